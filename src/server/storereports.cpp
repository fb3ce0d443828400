// Compliance breakdowns: the per-audit rows and the month tables summed, never averaged.
#include "sqlstore.h"

#include <algorithm>
#include <map>

namespace kivo::server {

namespace {

// A compliance report's days: the whole months inside them, which the month tables
// answer (when they can), and the days a range cuts off at either end, which the
// per-audit rows answer.
struct TMonthSplit {
    // While this is false the other fields stay empty and the per-audit rows answer the whole
    // range on their own.
    bool Months = false;
    QString FirstMonth; // yyyy-MM; empty: open
    QString LastMonth;
    // Both dates of a pair are inclusive. There are at most two pairs, one ending the day before
    // FirstMonth and one starting the day after LastMonth, so no day is counted both here and in
    // the month tables.
    std::vector<std::pair<QDate, QDate>> Edges;
};

// Shrinks the filter's range to whole months and keeps what it cut off. For 2024-01-15 to
// 2024-04-10, first becomes 2024-02-01 and last 2024-03-31: the months are 2024-02 to 2024-03, the
// edges January 15 to 31 and April 1 to 10.
TMonthSplit SplitMonths(const TAuditFilter &filter, bool monthTables)
{
    TMonthSplit split;
    if (!monthTables)
        return split;
    const QDate &from = filter.From, &to = filter.To;
    // The start moves forward to the first of the next month unless it is one already. An invalid
    // date means an open end and stays invalid.
    const QDate first = !from.isValid() || from.day() == 1 ? from : QDate(from.year(), from.month(), 1).addMonths(1);
    // The end moves back to the last day of the month before, unless it closes its own month.
    const QDate last = !to.isValid() || to.day() == to.daysInMonth() ? to : QDate(to.year(), to.month(), 1).addDays(-1);
    // From 2024-03-05 to 2024-04-10, first is April 1 and last is March 31, so the per-audit rows
    // take the whole range. A reversed range ends here too, because first is never before From and
    // last never after To. With an open end there is always a whole month, so both dates must be
    // valid for this test.
    if (first.isValid() && last.isValid() && first > last)
        return split; // not one whole month
    // With both ends open nothing below runs, and the month tables answer without any date
    // condition.
    split.Months = true;
    if (first.isValid()) {
        split.FirstMonth = first.toString(QStringLiteral("yyyy-MM"));
        if (first != from)
            split.Edges.push_back({from, first.addDays(-1)});
    }
    if (last.isValid()) {
        split.LastMonth = last.toString(QStringLiteral("yyyy-MM"));
        if (last != to)
            split.Edges.push_back({last.addDays(1), to});
    }
    return split;
}

} // namespace

// Period calls this method again by month for each period. The other groups build one SELECT on
// the per-audit rows, one on the month tables, or both, and sum over their union, so that a key
// with lines in both sources comes out as one row. A failed query or failed reference lookup gives
// nullopt, not a partial report.
std::optional<std::vector<TComplianceRow>> TSqlStore::Compliance(TGroup group, const TAuditFilter &filter,
                                                      QString *error)
{
    if (group == TGroup::Period) {
        // each period's days within the filter's, summed from its months and edge days
        const auto defined = ReportPeriods(error);
        if (!defined)
            return std::nullopt;
        // With no periods defined the report falls back to plain months.
        if (defined->empty())
            return Compliance(TGroup::Month, filter, error);
        std::vector<TComplianceRow> rows;
        for (const TReportPeriod &period : *defined) {
            TAuditFilter part = filter;
            // The copy keeps the facility and HCP filters; only the days are narrowed. A filter
            // from 2024-02-10 on a period from 2024-01-01 to 2024-03-31 asks for 2024-02-10 to
            // 2024-03-31.
            part.From = filter.From.isValid() ? std::max(filter.From, period.First) : period.First;
            part.To = filter.To.isValid() ? std::min(filter.To, period.Last) : period.Last;
            // A period wholly outside the filter gets no row, while one inside it without audits
            // still gets a row, with Audited false.
            if (part.From > part.To)
                continue;
            // A period may start or end in mid-month: the call splits its days again, so a month's
            // row here holds just the days inside the period. Each period is asked for separately,
            // so an audit in two overlapping periods counts in both.
            const auto months = Compliance(TGroup::Month, part, error);
            if (!months)
                return std::nullopt;
            TComplianceRow row;
            row.Key = period.First.toString(Qt::ISODate) + QLatin1Char('_') + period.Last.toString(Qt::ISODate);
            row.Label = period.Name;
            // Audits is optional and must hold a value before the loop adds to it through the
            // dereference.
            row.Audits = 0;
            for (const TComplianceRow &month : *months) {
                row.Pass += month.Pass;
                row.Total += month.Total;
                *row.Audits += month.Audits.value_or(0);
            }
            row.Audited = !months->empty();
            rows.push_back(std::move(row));
        }
        return rows;
    }
    // The audits' own figures, unless the question is about observations: by HCP
    // type, by moment, or narrowed to one HCP type.
    const bool byMoment = group == TGroup::Moment || group == TGroup::HcpMoment;
    const bool observations = group == TGroup::Hcp || byMoment || !filter.Hcp.isEmpty();
    // the reference data's names label units, facilities, observers and HCP types and
    // resolve a facility filter; weeks, months and moments need them for nothing else
    const bool named = group == TGroup::Facility || group == TGroup::Pca || group == TGroup::Hcp
                       || group == TGroup::HcpMoment || group == TGroup::Observer || !filter.Facility.isEmpty();
    // Starts as an empty set of names, not as nullopt, because FilterClause is handed *names even
    // when nothing was loaded.
    std::optional<TReferenceNames> names = TReferenceNames{};
    if (named && !(names = ReferenceNames(error)))
        return std::nullopt;
    // hcp_months keeps no weeks
    const TMonthSplit split = SplitMonths(filter, !(observations && group == TGroup::Week));
    // The dates are taken out of the copy because each source needs them in its own form, by month
    // or by day; the loop below adds them.
    TAuditFilter rest = filter;
    rest.From = rest.To = QDate();
    // One list serves both SELECTs, since they run as a single statement: the second one's
    // placeholders count on from the first one's.
    TDbParams params;
    // Stores the value and returns its placeholder, so the first value gives $1 and the fourth $4.
    // A placeholder must come from here, or its number no longer matches its value.
    auto param = [&](TDbValue value) {
        params.push_back(std::move(value));
        return QLatin1Char('$') + QString::number(params.size());
    };
    auto andTerm = [](const QString &where, const QString &term) {
        return where + (where.isEmpty() ? QStringLiteral(" WHERE ") : QStringLiteral(" AND ")) + term;
    };
    // The per-audit rows and the month tables under one alias a; fig is the
    // alias of the per-HCP-type figures.
    QStringList parts;
    for (const bool months : {false, true}) {
        // The audits are skipped when whole months cover the range exactly, the month tables when
        // there is no whole month. One of the two always remains, so the union is never empty.
        if (months ? !split.Months : split.Months && split.Edges.empty())
            continue;
        // Only the join of audits with audit_hcp_figures has a second alias; in the other sources
        // the figures are columns of a itself.
        const QString fig = observations && !months ? QStringLiteral("f.") : QStringLiteral("a.");
        // Kept in a variable so that the pointer passed to FilterClause stays valid for the call.
        const QByteArray hcpColumn = (fig + QStringLiteral("hcp_id")).toLatin1();
        QString where;
        // The HCP column is null only when the filter names no HCP type, because a filter that
        // does sets observations.
        if (!FilterClause(rest, observations ? hcpColumn.constData() : nullptr, &params, &where, error, &*names))
            return std::nullopt;
        QStringList days;
        // The months are compared as text, which works because yyyy-MM sorts in date order.
        if (months) {
            if (!split.FirstMonth.isEmpty())
                where = andTerm(where, QStringLiteral("a.created_month >= ") + param(split.FirstMonth));
            if (!split.LastMonth.isEmpty())
                where = andTerm(where, QStringLiteral("a.created_month <= ") + param(split.LastMonth));
        } else if (split.Months) {
            // The two param calls may be evaluated in either order; each placeholder still belongs
            // to its own value. The outer brackets keep the OR from escaping the AND terms before
            // it.
            for (const auto &[first, last] : split.Edges)
                days << QStringLiteral("(a.created_day >= %1 AND a.created_day <= %2)")
                            .arg(param(first.toString(Qt::ISODate)), param(last.toString(Qt::ISODate)));
            where = andTerm(where, QLatin1Char('(') + days.join(QLatin1String(" OR ")) + QLatin1Char(')'));
        } else {
            // No whole months: the full range goes to the audits, both days included, and an
            // invalid date sets no limit.
            if (filter.From.isValid())
                where = andTerm(where, QStringLiteral("a.created_day >= ") + param(filter.From.toString(Qt::ISODate)));
            if (filter.To.isValid())
                where = andTerm(where, QStringLiteral("a.created_day <= ") + param(filter.To.toString(Qt::ISODate)));
        }
        const QString from = !months ? (observations ? QStringLiteral(" FROM audit_hcp_figures f JOIN audits a ON "
                                                                      "a.id = f.audit_id")
                                                     : QStringLiteral(" FROM audits a"))
                                     : (observations ? QStringLiteral(" FROM hcp_months a")
                                                     : QStringLiteral(" FROM audit_months a"));
        // n: the audits behind a line (an audit's figures for one HCP type are one line of
        // audit_hcp_figures, so summing n by HCP type counts the audits that observed it)
        const QString audits = !months ? QStringLiteral("1 AS n")
                                       : (observations ? QStringLiteral("a.figures AS n") : QStringLiteral("a.audits AS n"));
        QString columns;
        if (byMoment) {
            QStringList sums;
            // Moment has no key, as all its lines add up to a single row.
            if (group == TGroup::HcpMoment)
                sums << QStringLiteral("%1hcp_id AS k, %1hcp AS l1").arg(fig);
            // With fig "f." and m 3 this gives "f.pass3 AS p3, f.total3 AS t3".
            for (int m = 1; m <= 5; ++m)
                sums << QStringLiteral("%1pass%2 AS p%2, %1total%2 AS t%2").arg(fig).arg(m);
            columns = sums.join(QLatin1String(", ")) + QStringLiteral(", ") + audits;
        } else {
            // key, label parts
            QString key;
            // Each key has the three columns k, l1 and l2, with '' where there is no second label,
            // because UNION ALL matches columns by position.
            switch (group) {
            // a facility is its unit's in the reference data, so by unit and the name sent
            case TGroup::Facility: key = QStringLiteral("a.pca_id AS k, a.facility AS l1, '' AS l2"); break;
            case TGroup::Pca: key = QStringLiteral("a.pca_id AS k, a.facility AS l1, a.pca AS l2"); break;
            case TGroup::Hcp: key = QStringLiteral("%1hcp_id AS k, %1hcp AS l1, '' AS l2").arg(fig); break;
            case TGroup::Observer: key = QStringLiteral("a.observer_id AS k, a.observer AS l1, '' AS l2"); break;
            case TGroup::Week: key = QStringLiteral("a.created_week AS k, a.created_week AS l1, '' AS l2"); break;
            case TGroup::Month: key = QStringLiteral("a.created_month AS k, a.created_month AS l1, '' AS l2"); break;
            case TGroup::Moment:
            case TGroup::HcpMoment: break;
            }
            columns = key + QStringLiteral(", %1pass AS p, %1total AS t, ").arg(observations ? fig : QStringLiteral("a."))
                      + audits;
        }
        parts << QStringLiteral("SELECT ") + columns + from + where;
    }
    // UNION ALL and not UNION: two audits with equal figures give identical lines, and both must
    // count.
    const QString source = QStringLiteral(" FROM (") + parts.join(QLatin1String(" UNION ALL ")) + QStringLiteral(") s");
    std::vector<TComplianceRow> rows;
    TDbResult r;
    if (group == TGroup::Moment) {
        QStringList columns;
        for (int m = 1; m <= 5; ++m)
            columns << QStringLiteral("SUM(p%1), SUM(t%1)").arg(m);
        if (!Query(QStringLiteral("SELECT ") + columns.join(QLatin1String(", ")) + source, params, &r, error))
            return std::nullopt;
        const std::optional<TReferenceData> reference = Reference(error);
        if (!reference)
            return std::nullopt;
        for (int m = 1; m <= 5; ++m) {
            TComplianceRow row;
            row.Key = QString::number(m);
            row.Label = MomentName(*reference, m);
            // Pass and total alternate from column 0, so moment 3 reads columns 4 and 5.
            row.Pass = r.Int(0, 2 * (m - 1));
            row.Total = r.Int(0, 2 * (m - 1) + 1);
            // Moments without any observation are left out.
            if (row.Total > 0)
                rows.push_back(row);
        }
        return rows;
    }
    if (group == TGroup::HcpMoment) {
        QStringList columns{QStringLiteral("k"), QStringLiteral("MAX(l1)")};
        for (int m = 1; m <= 5; ++m)
            columns << QStringLiteral("SUM(p%1), SUM(t%1)").arg(m);
        columns << QStringLiteral("SUM(n)");
        if (!Query(QStringLiteral("SELECT ") + columns.join(QLatin1String(", ")) + source
                       + QStringLiteral(" GROUP BY k ORDER BY k"),
                   params, &r, error))
            return std::nullopt;
        for (int i = 0; i < r.Rows(); ++i) {
            TComplianceRow row;
            row.Key = r.Text(i, 0);
            row.Label = names->Hcp(r.Int(i, 0), r.Text(i, 1));
            // an observation counts under each of its moments: the row has no figure of its own
            for (int m = 1; m <= 5; ++m)
                row.Moments.push_back({r.Int(i, 2 * m), r.Int(i, 2 * m + 1)});
            // Column 12 follows the key, the label and the ten sums in columns 2 to 11.
            row.Audits = r.Int(i, 12);
            rows.push_back(std::move(row));
        }
        return rows;
    }
    if (group == TGroup::Facility) {
        if (!Query(QStringLiteral("SELECT k, l1, SUM(p), SUM(t), SUM(n)") + source + QStringLiteral(" GROUP BY k, l1"), params,
                   &r, error))
            return std::nullopt;
        // SQL can group only by unit and the name sent. Once the names are resolved, several of
        // those groups may belong to one facility, so they are added up here; the map also sorts
        // the rows by facility name.
        std::map<QString, TComplianceRow> facilities;
        for (int i = 0; i < r.Rows(); ++i) {
            const QString facility = names->Facility(r.Int(i, 0), r.Text(i, 1));
            TComplianceRow &row = facilities[facility];
            row.Key = row.Label = facility;
            row.Pass += r.Int(i, 2);
            row.Total += r.Int(i, 3);
            // The first group of a facility finds Audits unset and starts from 0.
            row.Audits = row.Audits.value_or(0) + r.Int(i, 4);
        }
        for (auto &[facility, row] : facilities)
            rows.push_back(std::move(row));
        return rows;
    }
    // Grouping by k alone keeps one row per id even when audits carry different spellings of the
    // name; MAX then picks one of them as the label to fall back on.
    if (!Query(QStringLiteral("SELECT k, MAX(l1), MAX(l2), SUM(p), SUM(t), SUM(n)") + source
                   + QStringLiteral(" GROUP BY k ORDER BY k"),
               params, &r, error))
        return std::nullopt;
    for (int i = 0; i < r.Rows(); ++i) {
        TComplianceRow row;
        row.Key = r.Text(i, 0);
        // Used only for units, HCP types and observers; the keys of weeks and months are text.
        const qint64 id = r.Int(i, 0);
        switch (group) {
        case TGroup::Pca:
            row.Label = names->Facility(id, r.Text(i, 1)) + QStringLiteral(" - ") + names->Pca(id, r.Text(i, 2));
            break;
        case TGroup::Hcp: row.Label = names->Hcp(id, r.Text(i, 1)); break;
        case TGroup::Observer: row.Label = names->Observers.value(id, r.Text(i, 1)); break;
        // Weeks and months are labelled with their own key, so they need no reference names.
        default: row.Label = r.Text(i, 1);
        }
        row.Pass = r.Int(i, 3);
        row.Total = r.Int(i, 4);
        row.Audits = r.Int(i, 5);
        rows.push_back(row);
    }
    return rows;
}

// Sums the audits by observer over the days from and to, both included. Unlike in Compliance
// neither end can be open: both dates always go into the condition.
std::optional<std::vector<TAuditorActivity>> TSqlStore::AuditorActivity(const QDate &from, const QDate &to,
                                                                     QString *error)
{
    const std::optional<TReferenceNames> names = ReferenceNames(error);
    TDbResult r;
    // Without the names the query does not run, so the error from loading them is the one
    // reported.
    if (!names || !Query(QStringLiteral("SELECT observer_id, MAX(observer), COUNT(*), SUM(total), COUNT(DISTINCT pca_id) "
                                        "FROM audits WHERE created_day >= $1 AND created_day <= $2 GROUP BY observer_id"),
                         {from.toString(Qt::ISODate), to.toString(Qt::ISODate)}, &r, error))
        return std::nullopt;
    std::vector<TAuditorActivity> rows;
    for (int i = 0; i < r.Rows(); ++i)
        rows.push_back({r.Int(i, 0), names->Observers.value(r.Int(i, 0), r.Text(i, 1)), r.Int(i, 2), r.Int(i, 3),
                        r.Int(i, 4)});
    // The busiest observers come first, and equal counts are ordered by name.
    std::sort(rows.begin(), rows.end(), [](const TAuditorActivity &a, const TAuditorActivity &b) {
        return a.Moments != b.Moments ? a.Moments > b.Moments : a.Name < b.Name;
    });
    return rows;
}

} // namespace kivo::server
