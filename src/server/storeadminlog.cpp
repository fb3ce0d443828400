// Server settings (maintenance) and the admin log.
#include "sqlstore.h"


namespace kivo::server {

// ---- settings and the admin log ----

bool TSqlStore::SetMaintenance(bool on, const QString &actor, QString *error)
{
    return Change(
        [&](TDbConnection &c, QString *e) {
            // An upsert, since the store may have no row for the setting yet. The && leaves out
            // the log line when the write fails.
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
    // An emptied list is stored as an empty text; SkipEmptyParts turns that back into no senders
    // rather than one empty sender.
    return r.Rows() ? r.Text(0, 0).split(QLatin1Char('\n'), Qt::SkipEmptyParts) : QStringList();
}

bool TSqlStore::SetHostedSenders(const QStringList &senders, const QString &actor, QString *error)
{
    QStringList kept;
    for (const QString &text : senders) {
        // HostedSender gives the form that is stored, or an empty text for an entry that is
        // refused. Checking ends before Change starts, so a bad entry leaves the stored list as it
        // was.
        const QString sender = HostedSender(text);
        if (sender.isEmpty()) {
            SetError(error, QStringLiteral("\"%1\" is neither an e-mail address nor @domain").arg(text));
            return false;
        }
        // Compared after HostedSender, so two spellings with the same stored form count once.
        if (!kept.contains(sender))
            kept << sender;
    }
    // Sorted, so the stored text does not depend on the order in which the senders were given.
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

namespace {

// The report settings as rows of settings, by name.
struct TReportSetting {
    const char *Name;
    // A pointer to member lets reading, checking and saving run over one table instead of naming
    // the fields.
    qint64 TReportSettings::*Member;
    const char *Caption;
};
// ReportSettings names the settings in its SELECT as well: a row added here is checked and saved,
// but read back only once that list has it too.
const TReportSetting ReportSettingRows[] = {
    {"minimum_opportunities", &TReportSettings::MinimumOpportunities, "minimum opportunities per unit and period"},
    {"auditor_minimum_moments", &TReportSettings::AuditorMinimumMoments, "minimum moments per auditor and year"},
};
constexpr qint64 LargestReportSetting = 1000000;

} // namespace

std::optional<TReportSettings> TSqlStore::ReportSettings(QString *error)
{
    TDbResult r;
    if (!Query(QStringLiteral("SELECT name, value FROM settings WHERE name IN ('minimum_opportunities', "
                              "'auditor_minimum_moments')"),
               {}, &r, error))
        return std::nullopt;
    // Starts from the defaults; a row that is missing, or whose value is not a whole number,
    // leaves its default in place.
    TReportSettings settings;
    for (int i = 0; i < r.Rows(); ++i)
        for (const TReportSetting &row : ReportSettingRows) {
            bool number = false;
            const qint64 value = r.Text(i, 1).toLongLong(&number);
            if (r.Text(i, 0) == QLatin1String(row.Name) && number)
                settings.*row.Member = value;
        }
    return settings;
}

// Empty when both values are usable, else the text for the first one out of range: 0 opportunities
// gives "the minimum opportunities per unit and period must be between 1 and 1000000, not 0".
QString ReportSettingsProblem(const TReportSettings &settings)
{
    for (const TReportSetting &row : ReportSettingRows) {
        const qint64 value = settings.*row.Member;
        if (value < 1 || value > LargestReportSetting)
            return QStringLiteral("the %1 must be between 1 and %2, not %3")
                .arg(QLatin1String(row.Caption)).arg(LargestReportSetting).arg(value);
    }
    return QString();
}

bool TSqlStore::SetReportSettings(const TReportSettings &settings, const QString &actor, QString *error)
{
    const QString problem = ReportSettingsProblem(settings);
    if (!problem.isEmpty()) {
        SetError(error, problem);
        return false;
    }
    QStringList detail;
    // Built outside the work, so a repeated try logs the same text.
    for (const TReportSetting &row : ReportSettingRows)
        detail << QStringLiteral("%1 %2").arg(QLatin1String(row.Caption)).arg(settings.*row.Member);
    return Change(
        [&](TDbConnection &c, QString *e) {
            // A write that fails ends the work with false and gives up the whole change, so one
            // setting is not kept without the other.
            for (const TReportSetting &row : ReportSettingRows)
                if (!c.Exec(QStringLiteral("INSERT INTO settings (name, value) VALUES ($1, $2) ON CONFLICT (name) DO "
                                           "UPDATE SET value = excluded.value"),
                            {QString::fromLatin1(row.Name), QString::number(settings.*row.Member)}, nullptr, e))
                    return false;
            return AddAdminLog(c, actor, QStringLiteral("report settings"), detail.join(QStringLiteral(", ")), e);
        },
        error);
}

std::optional<std::vector<TAdminLogEntry>> TSqlStore::AdminLog(qint64 offset, qint64 limit, QString *error)
{
    TDbResult r;
    // Ordered by id, not by time, so entries written in the same millisecond keep their order from
    // page to page. The clamp to 0 matters because the engines disagree on a negative LIMIT:
    // SQLite reads it as no limit, PostgreSQL reports an error.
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
    // COUNT gives one row even for an empty log, so row 0 can be read without a check.
    return r.Int(0, 0);
}

} // namespace kivo::server
