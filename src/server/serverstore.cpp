#include "serverstore.h"

#include <QRegularExpression>

namespace kivo::server {

namespace {
constexpr const char *RoleNames[] = {"auditor", "viewer", "admin"};
constexpr const char *GroupNames[] = {"facility", "pca", "hcp", "moment", "observer", "week", "month", "hcp-moment"};
} // namespace

QString RoleName(TRole role) { return QString::fromLatin1(RoleNames[int(role)]); }

std::optional<TRole> RoleFromName(const QString &name)
{
    for (int i = 0; i < int(std::size(RoleNames)); ++i)
        if (name == QLatin1String(RoleNames[i]))
            return TRole(i);
    return std::nullopt;
}

std::optional<TGroup> GroupFromName(const QString &name)
{
    for (int i = 0; i < int(std::size(GroupNames)); ++i)
        if (name == QLatin1String(GroupNames[i]))
            return TGroup(i);
    return std::nullopt;
}

QString StoreProblem(const QString &error)
{
    // SQLite: SQLITE_FULL; PostgreSQL: SQLSTATE 53100 and the system's ENOSPC text
    static const char *const full[] = {"database or disk is full", "No space left on device", "53100",
                                       "could not extend file"};
    for (const char *text : full)
        if (error.contains(QLatin1String(text), Qt::CaseInsensitive))
            return QStringLiteral("the server's disk is full");
    return QStringLiteral("the server cannot reach its database");
}


QString HostedSender(const QString &text)
{
    static const QRegularExpression address(QStringLiteral("^[^@\\s]*@[^@\\s]+\\.[^@\\s]+$"));
    const QString sender = text.trimmed().toLower();
    return address.match(sender).hasMatch() ? sender : QString();
}

bool HostedSenderAllowed(const QStringList &senders, const QString &email)
{
    const QString address = HostedSender(email);
    if (address.isEmpty() || address.startsWith(QLatin1Char('@')))
        return false;
    const QString domain = address.mid(address.lastIndexOf(QLatin1Char('@')));
    return senders.contains(address) || senders.contains(domain);
}

} // namespace kivo::server
