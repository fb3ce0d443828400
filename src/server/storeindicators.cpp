// Gloves, bare below the elbows and hand hygiene times: counts over the observation rows,
// timers read through the core's rule for telling a hand stop from an abandoned timer.
#include "sqlstore.h"

#include "model/kivotransactionunit.h"
#include "reporting/proportion.h"

#include <algorithm>
#include <map>
#include <tuple>

namespace kivo::server {

std::optional<TIndicators> TSqlStore::Indicators(const TAuditFilter &filter, QString *error)
{
    std::optional<TReferenceNames> names;
    if (!filter.Facility.isEmpty() && !(names = ReferenceNames(error)))
        return std::nullopt;
    const std::optional<TReferenceData> reference = Reference(error);
    if (!reference)
        return std::nullopt;
    TDbParams params;
    QString where;
    if (!FilterClause(filter, "o.hcp_id", &params, &where, error, names ? &*names : nullptr))
        return std::nullopt;
    const QString from = QStringLiteral(" FROM audits a JOIN observations o ON o.audit_id = a.id");

    // Gloves by moment: an observation counts for each moment ticked in it (flags are 0/1).
    // Nails, bracelets and rings are the professional's, on the first row of its group of
    // four; a group whose first row has no moment was not sent, so its marks are unknown.
    QStringList sums{QStringLiteral("COUNT(*)"), QStringLiteral("SUM(o.gloves)")};
    for (const char *moment : {"bef_pat", "bef_asp", "aft_bfl", "aft_pat", "aft_tps"})
        sums << QStringLiteral("SUM(o.%1 * o.gloves), SUM(o.%1)").arg(QLatin1String(moment));
    sums << QStringLiteral("SUM(CASE WHEN g.nails = 0 AND g.bracelets = 0 AND g.rings = 0 THEN 1 ELSE 0 END)")
         << QStringLiteral("COUNT(g.audit_id)");
    const QString counts = QStringLiteral("SELECT ") + sums.join(QLatin1String(", ")) + from
                           + QStringLiteral(" LEFT JOIN observations g ON g.audit_id = o.audit_id AND g.page = o.page "
                                            "AND g.item = o.item - (o.item - 1) % 4")
                           + where;

    // The timed rubs and washes, and the timer lines of their audits' logs: read apart, so
    // that each audit's log is scanned once, not once for every timed row of it.
    const QString timed = (where.isEmpty() ? QStringLiteral(" WHERE ") : where + QStringLiteral(" AND "))
                          + QStringLiteral("o.hh_seconds IS NOT NULL AND (o.rub = 1 OR o.wash = 1)");
    const QString timers = QStringLiteral("SELECT o.audit_id, o.page, o.item, o.wash, o.hh_seconds") + from + timed;
    TDbParams lineParams = params;
    QStringList actions;
    for (int action = 0; action < AuditActionCount; ++action)
        if (THandStopReader::Bears(action)) {
            lineParams.push_back(qint64(action));
            actions << QLatin1Char('$') + QString::number(lineParams.size());
        }
    const QString lines = QStringLiteral("SELECT t.audit_id, t.page, t.item, t.action FROM audit_transactions t "
                                         "WHERE t.action IN (%1) AND t.audit_id IN (SELECT o.audit_id")
                              .arg(actions.join(QLatin1String(", ")))
                          + from + timed + QStringLiteral(") ORDER BY t.audit_id, t.seq");

    TIndicators indicators;
    std::vector<double> rubs, washes;
    const bool ok = Read(
        [&](TDbConnection &c, QString *e) {
            indicators = {};
            rubs.clear();
            washes.clear();
            TDbResult r;
            if (!c.Exec(counts, params, &r, e))
                return false;
            // SUM over no rows is NULL, which reads as 0
            indicators.Gloves = {r.Int(0, 1), r.Int(0, 0)};
            for (int m = 0; m < 5; ++m)
                indicators.GlovesByMoment[m] = {r.Int(0, 2 + 2 * m), r.Int(0, 3 + 2 * m)};
            indicators.BareBelowElbows = {r.Int(0, 12), r.Int(0, 13)};
            if (!c.Exec(lines, lineParams, &r, e))
                return false;
            // each row's timer lines in log order
            std::map<std::tuple<qint64, qint64, qint64>, THandStopReader> stops;
            for (int i = 0; i < r.Rows(); ++i)
                stops[{r.Int(i, 0), r.Int(i, 1), r.Int(i, 2)}].Add(int(r.Int(i, 3)));
            if (!c.Exec(timers, params, &r, e))
                return false;
            for (int i = 0; i < r.Rows(); ++i) {
                const auto stop = stops.find({r.Int(i, 0), r.Int(i, 1), r.Int(i, 2)});
                if (stop != stops.end() && stop->second.ByHand())
                    (r.Int(i, 3) != 0 ? washes : rubs).push_back(r.Double(i, 4));
            }
            return true;
        },
        error);
    if (!ok)
        return std::nullopt;
    const auto timedOf = [](const std::vector<double> &seconds, double minimum) {
        TIndicators::TTimed t;
        t.Timed = qint64(seconds.size());
        t.MedianSeconds = Median(seconds);
        t.LongEnough = std::count_if(seconds.begin(), seconds.end(), [&](double s) { return s >= minimum; });
        return t;
    };
    for (int m = 0; m < 5; ++m)
        indicators.MomentNames[m] = MomentName(*reference, m + 1);
    indicators.Rub = timedOf(rubs, TIndicators::RubMinimumSeconds);
    indicators.Wash = timedOf(washes, TIndicators::WashMinimumSeconds);
    return indicators;
}

} // namespace kivo::server
