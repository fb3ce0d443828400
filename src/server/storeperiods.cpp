// The programme's audit periods: named day ranges that reports go by.
#include "sqlstore.h"

namespace kivo::server {

namespace {

// Used for the admin log and the overlap message, for example "Spring (2024-03-01 to 2024-05-31)".
QString PeriodText(const TReportPeriod &period)
{
    return QStringLiteral("%1 (%2 to %3)")
        .arg(period.Name, period.First.toString(Qt::ISODate), period.Last.toString(Qt::ISODate));
}

// Expects the columns id, name, first_day, last_day in that order. SelectPeriods and the RETURNING
// list in RemoveReportPeriod both keep to it.
std::vector<TReportPeriod> PeriodRows(const TDbResult &r)
{
    std::vector<TReportPeriod> periods;
    for (int i = 0; i < r.Rows(); ++i)
        periods.push_back({r.Int(i, 0), r.Text(i, 1), QDate::fromString(r.Text(i, 2), Qt::ISODate),
                           QDate::fromString(r.Text(i, 3), Qt::ISODate)});
    return periods;
}

const QString SelectPeriods = QStringLiteral("SELECT id, name, first_day, last_day FROM report_periods");

} // namespace

std::optional<std::vector<TReportPeriod>> TSqlStore::ReportPeriods(QString *error)
{
    TDbResult r;
    if (!Query(SelectPeriods + QStringLiteral(" ORDER BY first_day, id"), {}, &r, error))
        return std::nullopt;
    return PeriodRows(r);
}

// An Id of 0 adds a period, another Id changes the one it names. The caller's period gets its name
// trimmed at once, but a new Id only when the save succeeds.
TEditOutcome TSqlStore::SaveReportPeriod(TReportPeriod &period, const QString &actor, QString *error)
{
    period.Name = period.Name.trimmed();
    if (const QString problem = ReportPeriodProblem(period); !problem.isEmpty()) {
        SetError(error, problem);
        return TEditOutcome::Invalid;
    }
    const bool postgres = FDb->Engine() == TDbEngine::PostgreSQL;
    TEditOutcome outcome = TEditOutcome::Done;
    TReportPeriod saved = period;
    const bool ok = Change(
        [&](TDbConnection &c, QString *e) {
            // Both are set again on each run of the lambda, so it does not depend on what an
            // earlier run left in them.
            outcome = TEditOutcome::Done;
            saved = period;
            // Two admins adding overlapping periods at once: the second waits and then sees
            // the first (SQLite's writers take turns anyway).
            if (postgres && !c.Exec(QStringLiteral("LOCK TABLE report_periods IN SHARE ROW EXCLUSIVE MODE"), {},
                                    nullptr, e))
                return false;
            TDbResult r;
            // Two ranges overlap when each starts no later than the other ends. Both ends count:
            // after a period ending on 2024-03-31, one starting that day conflicts and one
            // starting on 2024-04-01 does not. The id test keeps a period being changed from
            // conflicting with itself.
            if (!c.Exec(SelectPeriods + QStringLiteral(" WHERE id <> $1 AND (name = $2 OR (first_day <= $3 AND "
                                                       "last_day >= $4)) ORDER BY first_day"),
                        {period.Id, period.Name, period.Last.toString(Qt::ISODate), period.First.toString(Qt::ISODate)},
                        &r, e))
                return false;
            if (r.Rows() > 0) {
                const TReportPeriod other = PeriodRows(r).front();
                outcome = TEditOutcome::Conflict;
                // The query finds name clashes and overlaps alike, so the first row is looked at
                // again to word the right message.
                SetError(e, other.Name == period.Name
                                ? QStringLiteral("there is a period named %1 already").arg(period.Name)
                                : QStringLiteral("%1 overlaps %2").arg(PeriodText(period), PeriodText(other)));
                return false;
            }
            const TDbParams values{period.Name, period.First.toString(Qt::ISODate), period.Last.toString(Qt::ISODate)};
            if (period.Id == 0) {
                if (!c.Exec(QStringLiteral("INSERT INTO report_periods (name, first_day, last_day) VALUES ($1, $2, $3) "
                                           "RETURNING id"),
                            values, &r, e))
                    return false;
                // The new id goes into the copy, not into period, which stays unchanged if the log
                // entry then fails.
                saved.Id = r.Int(0, 0);
                return AddAdminLog(c, actor, QStringLiteral("period add"), PeriodText(saved), e);
            }
            TDbParams update = values;
            update.push_back(period.Id);
            if (!c.Exec(QStringLiteral("UPDATE report_periods SET name = $1, first_day = $2, last_day = $3 WHERE id = $4 "
                                       "RETURNING id"),
                        update, &r, e))
                return false;
            // RETURNING gives no row when the id does not exist, which tells a missing period from
            // a failed statement.
            if (r.Rows() == 0) {
                outcome = TEditOutcome::NotFound;
                SetError(e, QStringLiteral("there is no period %1").arg(period.Id));
                return false;
            }
            return AddAdminLog(c, actor, QStringLiteral("period change"), PeriodText(saved), e);
        },
        error);
    if (ok)
        period = saved;
    // A failure with the outcome still at Done came from the database, not from a conflict or a
    // missing id, so it is reported as Failed.
    return ok ? TEditOutcome::Done : (outcome == TEditOutcome::Done ? TEditOutcome::Failed : outcome);
}

TEditOutcome TSqlStore::RemoveReportPeriod(qint64 id, const QString &actor, QString *error)
{
    bool found = true;
    const bool ok = Change(
        [&](TDbConnection &c, QString *e) {
            TDbResult r;
            // The deleted row is returned so that the log can name the period after it is gone.
            if (!c.Exec(QStringLiteral("DELETE FROM report_periods WHERE id = $1 RETURNING id, name, first_day, last_day"),
                        {id}, &r, e))
                return false;
            // Stays true when the statement itself fails, so that the last line gives Failed and
            // not NotFound.
            found = r.Rows() > 0;
            if (!found) {
                SetError(e, QStringLiteral("there is no period %1").arg(id));
                return false;
            }
            return AddAdminLog(c, actor, QStringLiteral("period remove"), PeriodText(PeriodRows(r).front()), e);
        },
        error);
    return ok ? TEditOutcome::Done : (found ? TEditOutcome::Failed : TEditOutcome::NotFound);
}

} // namespace kivo::server
