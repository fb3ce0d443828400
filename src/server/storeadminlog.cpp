// Server settings (maintenance) and the admin log.
#include "sqlstore.h"


namespace kivo::server {

// ---- settings and the admin log ----

bool TSqlStore::SetMaintenance(bool on, const QString &actor, QString *error)
{
    return Change(
        [&](TDbConnection &c, QString *e) {
            return c.Exec(QStringLiteral("INSERT INTO settings (name, value) VALUES ('maintenance', $1) ON "
                                         "CONFLICT (name) DO UPDATE SET value = excluded.value"),
                          {on ? QStringLiteral("1") : QStringLiteral("0")}, nullptr, e)
                   && AddAdminLog(c, actor, on ? QStringLiteral("maintenance on") : QStringLiteral("maintenance off"),
                                  QString(), e);
        },
        error);
}

std::optional<bool> TSqlStore::Maintenance(QString *error)
{
    TDbResult r;
    if (!Query(QStringLiteral("SELECT value FROM settings WHERE name = 'maintenance'"), {}, &r, error))
        return std::nullopt;
    return r.Rows() > 0 && r.Text(0, 0) == QLatin1String("1");
}

std::optional<QStringList> TSqlStore::HostedSenders(QString *error)
{
    TDbResult r;
    if (!Query(QStringLiteral("SELECT value FROM settings WHERE name = 'hosted_senders'"), {}, &r, error))
        return std::nullopt;
    return r.Rows() ? r.Text(0, 0).split(QLatin1Char('\n'), Qt::SkipEmptyParts) : QStringList();
}

bool TSqlStore::SetHostedSenders(const QStringList &senders, const QString &actor, QString *error)
{
    QStringList kept;
    for (const QString &text : senders) {
        const QString sender = HostedSender(text);
        if (sender.isEmpty()) {
            SetError(error, QStringLiteral("\"%1\" is neither an e-mail address nor @domain").arg(text));
            return false;
        }
        if (!kept.contains(sender))
            kept << sender;
    }
    kept.sort();
    return Change(
        [&](TDbConnection &c, QString *e) {
            return c.Exec(QStringLiteral("INSERT INTO settings (name, value) VALUES ('hosted_senders', $1) ON "
                                         "CONFLICT (name) DO UPDATE SET value = excluded.value"),
                          {kept.join(QLatin1Char('\n'))}, nullptr, e)
                   && AddAdminLog(c, actor, QStringLiteral("hosted senders"), kept.join(QStringLiteral(", ")), e);
        },
        error);
}

std::optional<std::vector<TAdminLogEntry>> TSqlStore::AdminLog(qint64 offset, qint64 limit, QString *error)
{
    TDbResult r;
    if (!Query(QStringLiteral("SELECT id, time, actor, action, detail FROM admin_log ORDER BY id DESC LIMIT $1 "
                              "OFFSET $2"),
               {std::max<qint64>(0, limit), std::max<qint64>(0, offset)}, &r, error))
        return std::nullopt;
    std::vector<TAdminLogEntry> entries;
    for (int i = 0; i < r.Rows(); ++i)
        entries.push_back({r.Int(i, 0), FromUtcText(r.Text(i, 1)), r.Text(i, 2), r.Text(i, 3), r.Text(i, 4)});
    return entries;
}

std::optional<qint64> TSqlStore::CountAdminLog(QString *error)
{
    TDbResult r;
    if (!Query(QStringLiteral("SELECT COUNT(*) FROM admin_log"), {}, &r, error))
        return std::nullopt;
    return r.Int(0, 0);
}

} // namespace kivo::server
