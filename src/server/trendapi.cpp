// GET /api/trend: compliance over the last periods, each with the change from the one
// before and whether that change is more than chance.
#include "trendapi.h"
#include "httpserver.h"
#include "reportapi.h"
#include "websession.h"

#include "foundation/kivosettings.h"
#include "platform/clock.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <map>

namespace kivo::server {

namespace {

// Each period costs TrendReport one query of the store, so this bound on the periods parameter
// also caps the compliance queries of one request at 120.
constexpr int LongestTrend = 120;

// Sums of one period, or of one unit in one period. The zero defaults matter: TrendReport adds
// onto a fresh entry of its map and uses an empty point for a unit that has no rows in a period.
struct TPoint {
    qint64 Pass = 0;
    qint64 Total = 0;
    qint64 Audits = 0;
};

// to is the day the trend ends at. The JSON gives the period's own last day even where counting
// stops earlier: a period ending on 31 March with to at 10 March still says 31 March, and partial
// is true.
QJsonObject PeriodJson(const TReportPeriod &period, const QDate &to)
{
    return QJsonObject{{QStringLiteral("name"), period.Name},
                       {QStringLiteral("from"), period.First.toString(Qt::ISODate)},
                       {QStringLiteral("to"), period.Last.toString(Qt::ISODate)},
                       {QStringLiteral("partial"), period.Last > to}};
}

// The points of one line: each figure, and from the second on the change from the one
// before (a z-test at the 5 % level). fell: the last change is a significant fall between
// two periods that both reach the minimum.
QJsonArray Line(const std::vector<TPoint> &points, qint64 minimum, std::optional<double> benchmark, bool *fell)
{
    QJsonArray line;
    *fell = false;
    for (size_t i = 0; i < points.size(); ++i) {
        const TProportion p = Proportion(points[i].Pass, points[i].Total);
        QJsonObject point = ProportionJson(p, minimum, benchmark);
        point.insert(QStringLiteral("audits"), points[i].Audits);
        QJsonValue change(QJsonValue::Null);
        // The first point has nothing before it, so its change stays null; so does one where
        // CompareProportions gives no result.
        if (i > 0) {
            const TProportion before = Proportion(points[i - 1].Pass, points[i - 1].Total);
            if (const std::optional<TChange> c = CompareProportions(before, p)) {
                // Difference is a fraction and goes out in percentage points: −0.2 becomes −20.
                // The fell flag is rewritten at each comparison but can only become true at the
                // last point, so an earlier fall leaves no trace in it.
                change = QJsonObject{{QStringLiteral("difference"), 100 * c->Difference},
                                     {QStringLiteral("z"), c->Z},
                                     {QStringLiteral("significant"), c->Significant}};
                *fell = i + 1 == points.size() && c->Significant && c->Difference < 0 && before.Total >= minimum
                        && p.Total >= minimum;
            }
        }
        point.insert(QStringLiteral("change"), change);
        line.append(point);
    }
    return line;
}

} // namespace

// Runs one compliance query per period, keeps the sums by key, and turns them into lines at the
// end. An empty result means a read of the store failed; filter.From is ignored because each
// period sets its own.
std::optional<QJsonObject> TrendReport(TServerStore &store, const TAuditFilter &filter, int count, bool byUnit,
                                       QString *error)
{
    const QDate to = filter.To.isValid() ? filter.To : QtFromDateTime(Now()).date();
    // The three reads are chained: once one fails the rest are skipped, so testing the last is
    // enough and error keeps the text of the read that failed.
    const auto defined = store.ReportPeriods(error);
    const auto settings = defined ? store.ReportSettings(error) : std::nullopt;
    const auto reference = settings ? store.ReferenceIni(error) : std::nullopt;
    if (!reference)
        return std::nullopt;
    const std::vector<TReportPeriod> periods = TrendPeriods(*defined, to, count);
    const TIniEntries benchmarks = IniSection(*reference, cfg::Benchmarks);
    // Benchmarks are looked up by unit key and are in percent. An entry that is empty or not a
    // number gives no benchmark rather than one of 0.
    const auto benchmarkOf = [&](const QString &pca) -> std::optional<double> {
        bool number = false;
        const double figure = IniValue(benchmarks, pca).toDouble(&number);
        return number ? std::optional<double>(figure) : std::nullopt;
    };
    const qint64 minimum = settings->MinimumOpportunities;

    // each period's figures, by unit when asked (the days after to are not counted)
    std::vector<std::map<QString, TPoint>> figures;
    // Collects the keys of all periods, so a unit audited in just one of them still gets a line.
    // Where labels differ, the period handled last wins.
    std::map<QString, QString> labels;
    QJsonArray periodList;
    for (const TReportPeriod &period : periods) {
        // A fresh copy for each period keeps the caller's other criteria and replaces only the
        // dates.
        TAuditFilter part = filter;
        part.From = period.First;
        part.To = std::min(period.Last, to);
        const auto rows = store.Compliance(byUnit ? TGroup::Pca : TGroup::Month, part, error);
        if (!rows)
            return std::nullopt;
        // Added even when the period has no rows, so that figures and periodList keep the same
        // length and order.
        std::map<QString, TPoint> &points = figures.emplace_back();
        for (const TComplianceRow &row : *rows) {
            // Without units, all rows of the period add up under the empty key: months with 40 of
            // 50 and 30 of 50 become 70 of 100.
            TPoint &point = points[byUnit ? row.Key : QString()];
            point.Pass += row.Pass;
            point.Total += row.Total;
            point.Audits += row.Audits.value_or(0);
            labels[row.Key] = row.Label;
        }
        periodList.append(PeriodJson(period, to));
    }
    QJsonObject answer{{QStringLiteral("minimum"), minimum}, {QStringLiteral("periods"), periodList}};
    // Gives one point per period for a key, an empty one where the key is absent, so point i
    // belongs to period i in every line.
    const auto lineOf = [&](const QString &key) {
        std::vector<TPoint> points;
        for (const auto &period : figures)
            points.push_back(period.count(key) ? period.at(key) : TPoint{});
        return points;
    };
    if (!byUnit) {
        // Benchmarks belong to single units, so the overall line has one only when the filter
        // names a unit.
        const std::optional<double> benchmark = filter.Pca.isEmpty() ? std::nullopt : benchmarkOf(filter.Pca);
        bool fell = false;
        answer.insert(QStringLiteral("benchmark"), benchmark ? QJsonValue(*benchmark) : QJsonValue());
        answer.insert(QStringLiteral("points"), Line(lineOf(QString()), minimum, benchmark, &fell));
        answer.insert(QStringLiteral("fell"), fell);
        return answer;
    }
    // the units that fell first, then by name
    std::vector<std::pair<bool, QJsonObject>> units;
    for (const auto &[key, label] : labels) {
        const std::optional<double> benchmark = benchmarkOf(key);
        bool fell = false;
        const QJsonArray points = Line(lineOf(key), minimum, benchmark, &fell);
        units.push_back({fell, QJsonObject{{QStringLiteral("key"), key},
                                           {QStringLiteral("label"), label},
                                           {QStringLiteral("benchmark"), benchmark ? QJsonValue(*benchmark) : QJsonValue()},
                                           {QStringLiteral("fell"), fell},
                                           {QStringLiteral("points"), points}}});
    }
    // true sorts ahead of false in the first comparison. The sort is stable, so units whose labels
    // differ only in case stay in the key order of the map.
    std::stable_sort(units.begin(), units.end(), [](const auto &a, const auto &b) {
        return a.first != b.first ? a.first
                                  : a.second.value(QStringLiteral("label")).toString().compare(
                                        b.second.value(QStringLiteral("label")).toString(), Qt::CaseInsensitive)
                                        < 0;
    });
    QJsonArray list;
    for (const auto &unit : units)
        list.append(unit.second);
    answer.insert(QStringLiteral("units"), list);
    return answer;
}

// The handler keeps a reference to store, so the store must outlive the server's use of this
// route.
void RouteTrend(TReportApi &endpoints, TServerStore &store, THttpServer &server)
{
    endpoints.Endpoint(
        server, "GET", "/api/trend", {TRole::Viewer, TRole::Admin},
        [&store](const TWebCaller &, const TApiQuery &query, const httplib::Request &, httplib::Response &response) {
            const std::optional<TAuditFilter> filter = AuditFilter(query, {"periods", "by"}, response);
            if (!filter)
                return;
            // Refused openly because TrendReport would otherwise overwrite from without a word.
            if (filter->From.isValid()) {
                AnswerJsonError(response, 400,
                                QStringLiteral("a trend counts its periods back from to; it takes no from"));
                return;
            }
            // The default holds only when periods is absent; an empty value fails the conversion
            // and is answered with 400.
            int count = 12;
            if (query.contains(QStringLiteral("periods"))) {
                bool number = false;
                count = query.value(QStringLiteral("periods")).toInt(&number);
                if (!number || count < 2 || count > LongestTrend) {
                    AnswerJsonError(response, 400,
                                    QStringLiteral("periods must be a number from 2 to %1").arg(LongestTrend));
                    return;
                }
            }
            // After this check by is either empty or pca, which is why its being non-empty serves
            // as the byUnit flag below.
            const QString by = query.value(QStringLiteral("by"));
            if (!by.isEmpty() && by != QLatin1String("pca")) {
                AnswerJsonError(response, 400, QStringLiteral("by can only be pca (a line for each unit)"));
                return;
            }
            QString error;
            const std::optional<QJsonObject> answer = TrendReport(store, *filter, count, !by.isEmpty(), &error);
            if (!answer) {
                AnswerStoreFailure(response, QStringLiteral("cannot compute the trend"), error);
                return;
            }
            AnswerJson(response, QJsonDocument(*answer));
        });
}

} // namespace kivo::server
