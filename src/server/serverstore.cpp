/*
 * Helpers that work on their arguments alone, without a database: they translate role and group
 * names, check and build report periods, word a store failure for whoever asked, and decide
 * whether a hosted sender is accepted. TrendPeriods falls back on MonthPeriod when no periods are
 * defined, and HostedSenderAllowed normalises through HostedSender before it compares.
 */
#include "serverstore.h"

#include <QRegularExpression>

namespace kivo::server {

namespace {
// Indexed by the enum's value, so the order must stay that of TRole.
constexpr const char *RoleNames[] = {"auditor", "viewer", "admin"};
// In the order of TGroup: GroupFromName casts the index found here to the enum.
constexpr const char *GroupNames[] = {"facility", "pca",   "hcp",        "moment", "observer",
                                      "week",     "month", "hcp-moment", "period"};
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

QString GroupNamesText()
{
    QStringList names;
    for (const char *name : GroupNames)
        names << QLatin1String(name);
    const QString last = names.takeLast();
    return names.join(QLatin1String(", ")) + QStringLiteral(" or ") + last;
}

// Reports the first problem found. One day as both first and last is accepted.
QString ReportPeriodProblem(const TReportPeriod &period)
{
    if (period.Name.trimmed().isEmpty())
        return QStringLiteral("a period needs a name");
    if (period.Name.size() > 80)
        return QStringLiteral("a period's name has at most 80 characters");
    if (!period.First.isValid() || !period.Last.isValid())
        return QStringLiteral("a period needs its first and last day");
    if (period.First > period.Last)
        return QStringLiteral("the period %1 ends before it begins").arg(period.Name);
    return QString();
}

// For 2026-12-15: "2026-12", from 1 December to the day before 1 January.
TReportPeriod MonthPeriod(const QDate &day)
{
    const QDate first(day.year(), day.month(), 1);
    return {0, first.toString(QStringLiteral("yyyy-MM")), first, first.addMonths(1).addDays(-1)};
}

std::vector<TReportPeriod> TrendPeriods(const std::vector<TReportPeriod> &defined, const QDate &to, int count)
{
    std::vector<TReportPeriod> periods;
    if (count <= 0 || !to.isValid())
        return periods;
    if (defined.empty()) {
        // With count 3 and to in February 2026, back runs 2, 1, 0 and gives 2025-12, 2026-01,
        // 2026-02.
        for (int back = count - 1; back >= 0; --back)
            periods.push_back(MonthPeriod(QDate(to.year(), to.month(), 1).addMonths(-back)));
        return periods;
    }
    // Compares the first day only, so a period still running on to is included.
    for (const TReportPeriod &period : defined)
        if (period.First <= to)
            periods.push_back(period);
    // Drops from the front, which keeps the latest periods only because defined is sorted.
    if (int(periods.size()) > count)
        periods.erase(periods.begin(), periods.end() - count);
    return periods;
}

QString StoreProblem(const QString &error)
{
    // SQLite: SQLITE_FULL; PostgreSQL: SQLSTATE 53100 and the system's ENOSPC text
    static const char *const full[] = {"database or disk is full", "No space left on device", "53100",
                                       "could not extend file"};
    for (const char *text : full)
        if (error.contains(QLatin1String(text), Qt::CaseInsensitive))
            return QStringLiteral("the server's disk is full");
    // Any text not matched above ends here, even an empty one.
    return QStringLiteral("the server cannot reach its database");
}


QString HostedSender(const QString &text)
{
    // The part before the @ may be empty, which lets "@example.org" through as a domain.
    static const QRegularExpression address(QStringLiteral("^[^@\\s]*@[^@\\s]+\\.[^@\\s]+$"));
    const QString sender = text.trimmed().toLower();
    return address.match(sender).hasMatch() ? sender : QString();
}

bool HostedSenderAllowed(const QStringList &senders, const QString &email)
{
    const QString address = HostedSender(email);
    // A bare domain is a valid list entry but not a sender; without this test it would match its
    // own entry.
    if (address.isEmpty() || address.startsWith(QLatin1Char('@')))
        return false;
    const QString domain = address.mid(address.lastIndexOf(QLatin1Char('@')));
    return senders.contains(address) || senders.contains(domain);
}

} // namespace kivo::server
