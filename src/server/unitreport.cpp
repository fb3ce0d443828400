/*
 * Builds a one-document HTML report on a unit's hand hygiene compliance and answers it over HTTP.
 * AnswerUnitReport checks the query, has UnitReportHtml make the page, and turns a
 * TUnitReportFailure into a status of 400, 404 or 500. UnitReportHtml settles the unit's names and
 * the period first, then reads all figures, and only then writes markup, so a failed read never
 * leaves half a page. The helpers before it each return a fragment of HTML or SVG, with names and
 * labels escaped on the way in. Rates are fractions from 0 to 1 in TProportion, but percentages in
 * the trend's JSON and in benchmarks, so each helper has to scale accordingly.
 */
#include "unitreport.h"
#include "compliancereport.h"
#include "reportapi.h"
#include "serverlog.h"
#include "trendapi.h"

#include "foundation/kivosettings.h"
#include "platform/clock.h"
#include "reporting/proportion.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>

#include <cmath>
#include <httplib.h>

namespace kivo::server {

namespace {

// The number of periods asked of TrendReport for the chart and its table. Each one costs a query
// of the store and narrows the columns of the chart.
constexpr int TrendCount = 8;

// Escapes the angle brackets, the ampersand and the double quote, but not the single quote, so an
// attribute that takes its result must be written in double quotes.
QString Esc(const QString &text) { return text.toHtmlEscaped(); }

// Gives YYYY-MM-DD, used both for the reader and as the from and to values of the query in
// UnitReportHtml.
QString Day(const QDate &day) { return day.toString(Qt::ISODate); }

// The period the caller names, or why none.
std::optional<TReportPeriod> ChosenPeriod(TServerStore &store, const QString &name, TUnitReportFailure *failure)
{
    // The name is tried in a fixed order: empty means the current period, then the name of a
    // defined period, then a calendar month. On failure the function fills *failure, so callers
    // must pass a valid pointer.
    QString error;
    const auto periods = store.ReportPeriods(&error);
    if (!periods) {
        *failure = {TUnitReportFailure::StoreFailed, error};
        return std::nullopt;
    }
    const QString wanted = name.trimmed();
    if (wanted.isEmpty()) {
        // Both ends of a period count as inside it. Should two defined periods overlap today, the
        // first in the store's order is taken.
        const QDate today = QtFromDateTime(Now()).date();
        for (const TReportPeriod &period : *periods)
            if (period.First <= today && today <= period.Last)
                return period;
        // between two of the programme's periods (or without any): this month
        return MonthPeriod(today);
    }
    // The match is exact, including case, and comes before the month pattern, so a defined period
    // that is itself named 2024-03 wins over the calendar month.
    for (const TReportPeriod &period : *periods)
        if (period.Name == wanted)
            return period;
    static const QRegularExpression month(QStringLiteral("^(\\d{4})-(\\d{2})$"));
    const QRegularExpressionMatch match = month.match(wanted);
    // The pattern checks only the digits; QDate checks the month. 2024-13 matches but gives an
    // invalid date, so it ends in the BadPeriod answer like any other unknown name.
    const QDate first = match.hasMatch() ? QDate(match.captured(1).toInt(), match.captured(2).toInt(), 1) : QDate();
    if (first.isValid())
        return MonthPeriod(first);
    // The message lists the defined names so that the caller can correct the request without
    // another query.
    QStringList names;
    for (const TReportPeriod &period : *periods)
        names << period.Name;
    *failure = {TUnitReportFailure::BadPeriod,
                "no audit period is named " + wanted + " (" +
                    (names.isEmpty() ? QStringLiteral("none are defined") : "the periods: " + names.join(QLatin1String(", "))) +
                    "), and it is no month as YYYY-MM"};
    return std::nullopt;
}

// The unit's facility and name: the reference data's, or for a unit no longer in it, as
// its audits carry them.
std::optional<std::pair<QString, QString>> UnitNames(TServerStore &store, qint64 unit, TUnitReportFailure *failure)
{
    // Both sources are read before either is searched, so a failed read is reported as StoreFailed
    // and not mistaken for an unknown unit.
    QString error;
    const auto reference = store.ReferenceIni(&error);
    const auto values = reference ? store.AuditValues(&error) : std::nullopt;
    if (!values) {
        *failure = {TUnitReportFailure::StoreFailed, error};
        return std::nullopt;
    }
    // The entry holds facility and name, parted by the first bar. The second section runs to the
    // end, so further bars stay in the name: North|ICU|2 gives North and ICU|2. Without a bar the
    // whole text is the facility and the name is empty.
    const QString value = IniValue(IniSection(*reference, cfg::PCA), QString::number(unit));
    if (!value.isEmpty())
        return std::pair{value.section(QLatin1Char('|'), 0, 0), value.section(QLatin1Char('|'), 1)};
    // Reached only when the reference data has no entry, or an empty one, for the unit.
    for (const TAuditValues::TPca &pca : values->Pcas)
        if (pca.Id == unit)
            return std::pair{pca.Facility, pca.Name};
    *failure = {TUnitReportFailure::UnknownUnit, QStringLiteral("there is no unit %1").arg(unit)};
    return std::nullopt;
}

// ---- the figures as the page words them ----

struct TStatusText {
    // A CSS class that Style defines: below, above, same or few. StatusOf sets it to string
    // literals, so nothing has to own or free it.
    const char *Class;
    QString Text;
};

// How a unit stands against its benchmark, in words a ward reads.
TStatusText StatusOf(const TComplianceLine &line, qint64 minimum)
{
    // Comes before the status is looked at, so a unit without audits or observations is described
    // as such and not as lacking a benchmark.
    if (!line.Audited || !line.Figure.Observed())
        return {"few", QStringLiteral("Not audited in this period")};
    // The status words are compared exactly as the compliance report writes them. If one were
    // renamed there, it would match nothing here and fall through to the text about a missing
    // benchmark.
    if (line.Status == QLatin1String("below"))
        return {"below", QStringLiteral("▼ Below the benchmark: the whole 95 % interval lies under it")};
    if (line.Status == QLatin1String("above"))
        return {"above", QStringLiteral("▲ Above the benchmark: the whole 95 % interval lies over it")};
    if (line.Status == QLatin1String("not distinguishable"))
        return {"same", QStringLiteral("≈ Not distinguishable from the benchmark: the 95 % interval holds it")};
    if (line.Status == QLatin1String("too few"))
        return {"few", QStringLiteral("Too few observations to judge: the programme asks for at least %1 in a period")
                           .arg(CountText(minimum))};
    return {"few", QStringLiteral("No benchmark is set for this unit")};
}

// A bar of the rate with its interval and the benchmark's mark, on 0..100 %.
QString Bar(const TProportion &p, std::optional<double> benchmark, bool enough)
{
    // The viewBox is 100 units wide and may be stretched freely, so an x coordinate is simply a
    // percentage, whatever width the style gives the bar.
    QString svg = QStringLiteral("<svg class=\"bar\" viewBox=\"0 0 100 10\" preserveAspectRatio=\"none\" aria-hidden=\"true\">"
                                 "<rect x=\"0\" y=\"2\" width=\"100\" height=\"6\" class=\"track\"/>");
    // Without observations only the grey track is drawn. A rate of 0.825 gives a fill 82.50 wide.
    if (p.Observed()) {
        svg += QStringLiteral("<rect x=\"0\" y=\"2\" width=\"%1\" height=\"6\" class=\"%2\"/>")
                   .arg(100 * p.Rate, 0, 'f', 2)
                   .arg(enough ? "fill" : "fill-few");
        // Under the minimum the fill turns pale and the interval is left out.
        if (enough)
            svg += QStringLiteral("<line x1=\"%1\" x2=\"%2\" y1=\"5\" y2=\"5\" class=\"interval\"/>")
                       .arg(100 * p.Lower, 0, 'f', 2)
                       .arg(100 * p.Upper, 0, 'f', 2);
    }
    // The benchmark is already in percent and is not multiplied, unlike the rates above. One
    // argument fills both places of %1, which makes the line vertical.
    if (benchmark)
        svg += QStringLiteral("<line x1=\"%1\" x2=\"%1\" y1=\"0\" y2=\"10\" class=\"benchmark\"/>").arg(*benchmark, 0, 'f', 2);
    return svg + QStringLiteral("</svg>");
}

// A figure's cells: the rate with its interval and n, then its bar.
QString FigureCells(const TProportion &p, qint64 minimum)
{
    // Both pieces go in with a single arg call. With chained calls, a percent sign and digit
    // inside the first piece would be taken for a place marker by the second.
    return QStringLiteral("<td class=\"num\">%1</td><td class=\"barcol\">%2</td>")
        .arg(Esc(EvidenceText(p, minimum)), Bar(p, std::nullopt, p.Total >= minimum));
}

// A table with a row header and one or more figures per row (each its evidence and bar);
// a row under the minimum of its first figure is greyed. minimums: each figure's.
struct TFigureRow {
    // Plain text; FiguresTable escapes it, so it must not be escaped beforehand.
    QString Label;
    // One figure for each heading after the first, in the same order as the minimums.
    std::vector<TProportion> Figures;
};
// heads must hold at least the row header's title, and minimums at least as many entries as the
// longest row has figures, since neither is checked.
QString FiguresTable(const QString &id, const QStringList &heads, const std::vector<TFigureRow> &rows,
                     const std::vector<qint64> &minimums, const QString &empty)
{
    QString html = QStringLiteral("<table id=\"%1\"><thead><tr><th scope=\"col\">%2</th>").arg(id, Esc(heads.first()));
    // Each figure takes two cells, its text and its bar, so its heading spans two columns.
    for (qsizetype i = 1; i < heads.size(); ++i)
        html += QStringLiteral("<th scope=\"col\" colspan=\"2\" class=\"fighead\">%1</th>").arg(Esc(heads[i]));
    html += QStringLiteral("</tr></thead><tbody>");
    for (const TFigureRow &row : rows) {
        // Only the first figure decides whether the row is greyed. A minimum of 0 is met even by a
        // figure without observations, so such a row keeps its normal colour.
        const bool enough = !row.Figures.empty() && row.Figures.front().Total >= minimums.front();
        html += QStringLiteral("<tr%1><th scope=\"row\">%2</th>")
                    .arg(enough ? QString() : QStringLiteral(" class=\"few\""), Esc(row.Label));
        for (size_t i = 0; i < row.Figures.size(); ++i)
            html += FigureCells(row.Figures[i], minimums[i]);
        html += QStringLiteral("</tr>");
    }
    // The row spans the label plus two cells per figure: two headings make 3 columns, three make
    // 5.
    if (rows.empty())
        html += QStringLiteral("<tr><td colspan=\"%1\" class=\"empty\">%2</td></tr>").arg(2 * heads.size() - 1).arg(Esc(empty));
    return html + QStringLiteral("</tbody></table>");
}

// A trend point's figure as the trend gave it (percent), back on the core's scale.
TProportion PointFigure(const QJsonObject &point)
{
    // A percentage of 82.5 becomes a rate of 0.825. Values that are null or missing read as 0, so
    // TrendTable calls this only for points with a total above 0.
    TProportion p;
    p.Pass = point.value(QStringLiteral("pass")).toInteger();
    p.Total = point.value(QStringLiteral("total")).toInteger();
    p.Rate = point.value(QStringLiteral("percentage")).toDouble() / 100;
    p.Lower = point.value(QStringLiteral("lower")).toDouble() / 100;
    p.Upper = point.value(QStringLiteral("upper")).toDouble() / 100;
    return p;
}

// "−20 points, beyond chance"; "–" where one of the two periods has no figure.
QString ChangeText(const QJsonValue &change)
{
    if (!change.isObject())
        return QStringLiteral("–");
    const double difference = change[QStringLiteral("difference")].toDouble();
    // Rounds the size without its sign, halves upwards: −19.5 gives 20 and −0.4 gives 0. The sign
    // is added below, so a tiny fall reads as no change and not as minus zero.
    const QString points = QString::number(std::floor(std::abs(difference) + 0.5), 'f', 0);
    const bool significant = change[QStringLiteral("significant")].toBool();
    const QString direction = points == QLatin1String("0") ? QStringLiteral("no change")
                              : difference < 0              ? QStringLiteral("−%1 points").arg(points)
                                                            : QStringLiteral("+%1 points").arg(points);
    return direction + (significant ? QStringLiteral(", beyond chance") : QStringLiteral(", within chance"));
}

// The trend as a small chart: each period's rate with its interval, the benchmark as a
// dashed line, a change beyond chance marked with a triangle.
QString TrendChart(const QJsonObject &trend)
{
    // The two arrays run in parallel: point i is the figure of period i.
    const QJsonArray periods = trend[QStringLiteral("periods")].toArray();
    const QJsonArray points = trend[QStringLiteral("points")].toArray();
    // The plot area within the 360 by 122 viewBox; the space on the left holds the scale and the
    // space below holds the period names.
    const double left = 30, right = 352, top = 10, bottom = 104, width = right - left, height = bottom - top;
    // SVG counts y downwards, so the percentage is taken off the bottom edge: 0 % lies at 104, 50
    // % at 57 and 100 % at 10.
    const auto y = [&](double percent) { return bottom - height * percent / 100; };
    QString svg = QStringLiteral("<svg class=\"trend\" viewBox=\"0 0 360 122\" role=\"img\" aria-label=\"Compliance in "
                                 "each of the last periods with its 95 % interval; the table below holds the same "
                                 "figures\">");
    for (const int tick : {0, 50, 100})
        svg += QStringLiteral("<line x1=\"%1\" x2=\"%2\" y1=\"%3\" y2=\"%3\" class=\"grid\"/><text x=\"%4\" y=\"%5\" "
                              "class=\"axis\" text-anchor=\"end\">%6 %</text>")
                   .arg(left).arg(right).arg(y(tick)).arg(left - 3).arg(y(tick) + 3).arg(tick);
    // TrendReport gives null where the unit has no benchmark, and then no line is drawn.
    const QJsonValue benchmark = trend[QStringLiteral("benchmark")];
    if (benchmark.isDouble())
        svg += QStringLiteral("<line x1=\"%1\" x2=\"%2\" y1=\"%3\" y2=\"%3\" class=\"benchmark\"/>")
                   .arg(left).arg(right).arg(y(benchmark.toDouble()));
    // Each point gets an equal column and sits in its middle: with 8 points a column is 322 / 8 =
    // 40.25 wide and the first x is 50.125. The test for an empty list avoids a division by zero.
    const double step = points.isEmpty() ? width : width / points.size();
    QStringList line;
    QString marks;
    for (qsizetype i = 0; i < points.size(); ++i) {
        const QJsonObject point = points[i].toObject();
        const double x = left + step * (i + 0.5);
        QString name = periods[i][QStringLiteral("name")].toString();
        // Long names would run into their neighbours. The cut comes before escaping, so it cannot
        // split an entity; 2024-Quarter becomes 2024-Qua followed by the ellipsis.
        if (name.size() > 9)
            name = name.left(8) + QStringLiteral("…");
        svg += QStringLiteral("<text x=\"%1\" y=\"117\" class=\"axis\" text-anchor=\"middle\">%2</text>").arg(x).arg(Esc(name));
        // A period without a rate keeps its name on the axis but gets no mark. It adds nothing to
        // line either, so the path runs straight from the period before to the one after.
        if (point[QStringLiteral("percentage")].isNull())
            continue;
        const bool enough = point[QStringLiteral("enough")].toBool();
        const double rate = point[QStringLiteral("percentage")].toDouble();
        line << QStringLiteral("%1,%2").arg(x).arg(y(rate));
        // The interval's ends are percentages here, as in the rest of the trend's JSON, and go to
        // y unscaled.
        if (enough)
            marks += QStringLiteral("<line x1=\"%1\" x2=\"%1\" y1=\"%2\" y2=\"%3\" class=\"interval\"/>")
                         .arg(x).arg(y(point[QStringLiteral("lower")].toDouble())).arg(y(point[QStringLiteral("upper")].toDouble()));
        marks += QStringLiteral("<circle cx=\"%1\" cy=\"%2\" r=\"3\" class=\"%3\"/>").arg(x).arg(y(rate)).arg(enough ? "dot" : "dot-few");
        const QJsonValue change = point[QStringLiteral("change")];
        // The triangle follows the significance alone, also for a point with too few observations.
        // This is looser than the fell flag in TrendReport, which asks both periods to reach the
        // minimum.
        if (change.isObject() && change[QStringLiteral("significant")].toBool()) {
            const bool fell = change[QStringLiteral("difference")].toDouble() < 0;
            marks += QStringLiteral("<text x=\"%1\" y=\"%2\" class=\"%3\" text-anchor=\"middle\">%4</text>")
                         .arg(x + 9).arg(y(rate) + 4).arg(fell ? "fell" : "rose", fell ? "▼" : "▲");
        }
    }
    // A path needs two points at least; a single figure shows as its dot alone.
    if (line.size() > 1)
        svg += QStringLiteral("<polyline points=\"%1\" class=\"path\"/>").arg(line.join(QLatin1Char(' ')));
    // SVG paints in document order, so adding the marks last puts the dots and intervals on top of
    // the path and the grid.
    return svg + marks + QStringLiteral("</svg>");
}

// Holds the same figures as TrendChart in words, which is what the chart's label refers a screen
// reader to; both must be given the same trend.
QString TrendTable(const QJsonObject &trend)
{
    const QJsonArray periods = trend[QStringLiteral("periods")].toArray();
    const QJsonArray points = trend[QStringLiteral("points")].toArray();
    const qint64 minimum = trend[QStringLiteral("minimum")].toInteger();
    QString html = QStringLiteral("<table id=\"trend-table\"><thead><tr><th scope=\"col\">Period</th>"
                                  "<th scope=\"col\" class=\"num\">Compliance (95 % interval, n)</th>"
                                  "<th scope=\"col\">Change</th></tr></thead><tbody>");
    for (qsizetype i = 0; i < points.size(); ++i) {
        const QJsonObject point = points[i].toObject();
        const QJsonObject period = periods[i].toObject();
        const QJsonValue change = point[QStringLiteral("change")];
        // A significant fall colours the row even if the period has too few observations, because
        // this class is chosen ahead of the grey one below.
        const bool fell = change.isObject() && change[QStringLiteral("significant")].toBool()
                          && change[QStringLiteral("difference")].toDouble() < 0;
        const bool enough = point[QStringLiteral("enough")].toBool();
        // All seven pieces go in with one arg call, so a percent sign in a period's name or figure
        // is not read as a marker. A total of 0 is worded as not audited instead of showing an
        // empty figure.
        html += QStringLiteral("<tr%1><th scope=\"row\" title=\"%2 to %3\">%4%5</th><td class=\"num\">%6</td><td>%7</td></tr>")
                    .arg(fell ? QStringLiteral(" class=\"below\"") : !enough ? QStringLiteral(" class=\"few\"") : QString(),
                         Esc(period[QStringLiteral("from")].toString()), Esc(period[QStringLiteral("to")].toString()),
                         Esc(period[QStringLiteral("name")].toString()),
                         period[QStringLiteral("partial")].toBool() ? QStringLiteral(" (so far)") : QString(),
                         point[QStringLiteral("total")].toInteger() > 0 ? Esc(EvidenceText(PointFigure(point), minimum))
                                                                        : QStringLiteral("not audited"),
                         Esc(ChangeText(change)));
    }
    return html + QStringLiteral("</tbody></table>");
}

// The class names and ids here must match those written by the functions above and below. The text
// is read as Latin-1 when it goes into the page, so it has to stay plain ASCII; any other
// character would come out garbled.
const char *Style = R"(
:root { --ink: #1d2733; --muted: #5a6675; --line: #d6dde5; --brand: #0b5c8e; --pass: #2f7d4f;
  --below: #b3261e; --below-bg: #fdecea; --page: #f3f5f8; }
* { box-sizing: border-box; }
html { background: var(--page); }
body { margin: 0 auto; max-width: 1120px; padding: 10mm 12mm; background: #fff; color: var(--ink);
  font: 9.5pt/1.35 "Noto Sans", "DejaVu Sans", "Liberation Sans", sans-serif; }
header.top { display: flex; justify-content: space-between; align-items: baseline; gap: 1em;
  border-bottom: 3px solid var(--brand); padding-bottom: 2mm; margin-bottom: 3mm; }
h1 { font-size: 17pt; margin: 0; line-height: 1.2; }
.sub { margin: 1mm 0 0; font-size: 10.5pt; }
.made { color: var(--muted); font-size: 8.5pt; text-align: right; white-space: nowrap; }
h2 { font-size: 10.5pt; margin: 0 0 1.5mm; color: var(--brand); }
section { break-inside: avoid; margin-bottom: 3.5mm; }
.headline { display: grid; grid-template-columns: auto 1fr; gap: 1mm 6mm; align-items: center;
  border: 1px solid var(--line); border-left: 6px solid var(--brand); border-radius: 6px; padding: 2.5mm 4mm; }
.headline.below { border-left-color: var(--below); background: var(--below-bg); }
.headline.above { border-left-color: var(--pass); }
.big { font-size: 28pt; font-weight: 700; line-height: 1; grid-row: span 3; }
.toofew { font-size: 16pt; color: var(--muted); }
.big small { font-size: 11pt; font-weight: 400; display: block; color: var(--muted); margin-top: 1mm; }
.status { font-weight: 700; }
.status.below { color: var(--below); } .status.above { color: var(--pass); } .status.same, .status.few { color: var(--muted); }
.cols { display: grid; grid-template-columns: minmax(0, 1fr) minmax(0, 1fr); gap: 0 6mm; }
.cols.trendrow { grid-template-columns: minmax(0, 1fr) auto; }
.cols.wideleft { grid-template-columns: minmax(0, 3fr) minmax(0, 2fr); }
.days { white-space: nowrap; }
table { border-collapse: collapse; width: 100%; font-size: 8.2pt; }
caption { text-align: left; color: var(--muted); font-size: 8pt; padding-bottom: .5mm; }
th, td { text-align: left; padding: .5mm 1.2mm; border-bottom: 1px solid var(--line); vertical-align: middle; font-weight: 400; }
thead th { font-weight: 700; color: var(--muted); font-size: 7.5pt; border-bottom: 1.5px solid var(--ink); }
tbody th { font-weight: 600; }
.num { text-align: right; white-space: nowrap; font-variant-numeric: tabular-nums; }
tr.few td, tr.few th { color: var(--muted); }
tr.below > * { background: var(--below-bg); }
tr.below td:last-child { color: var(--below); font-weight: 700; }
.empty { color: var(--muted); font-style: italic; }
.barcol { width: 16mm; padding-left: 0; }
svg.bar { width: 16mm; height: 3mm; display: block; }
.fighead { text-align: right; }
#indicator-table .barcol { display: none; }
#trend-table tbody th, #trend-table td:last-child { white-space: nowrap; }
.track { fill: #eef1f5; } .fill { fill: var(--brand); } .fill-few { fill: #b9c2cc; }
.interval { stroke: var(--ink); stroke-width: 1.2; } svg.bar .interval { stroke-width: 1.5; vector-effect: non-scaling-stroke; }
.benchmark { stroke: var(--ink); stroke-width: 1.2; stroke-dasharray: 4 3; }
svg.trend { width: 100%; max-width: 120mm; height: auto; display: block; margin-bottom: 1mm; }
.grid { stroke: var(--line); stroke-width: .8; } .axis { font-size: 8px; fill: var(--muted); }
.path { fill: none; stroke: var(--brand); stroke-width: 1.5; }
.dot { fill: var(--brand); } .dot-few { fill: #fff; stroke: #8a96a4; stroke-width: 1.2; }
.fell { fill: var(--below); font-size: 10px; } .rose { fill: var(--pass); font-size: 10px; }
.note { color: var(--muted); font-size: 7.5pt; margin: 1mm 0 0; }
.sr { position: absolute; width: 1px; height: 1px; overflow: hidden; clip: rect(0 0 0 0); }
footer { color: var(--muted); font-size: 7.5pt; border-top: 1px solid var(--line); padding-top: 1.5mm; }
@page { size: A4; margin: 12mm; }
@media print {
  html, body { background: #fff; }
  body { max-width: none; padding: 0; }
  .headline.below, tr.below > * { -webkit-print-color-adjust: exact; print-color-adjust: exact; }
}
@media screen and (max-width: 900px) {
  body { padding: 4mm; font-size: 10.5pt; }
  .cols, .cols.trendrow, .cols.wideleft { grid-template-columns: minmax(0, 1fr); }
  tr.few .num { white-space: normal; }
}
@media screen and (max-width: 560px) {
  header.top { display: block; } .made { text-align: left; }
  .barcol { display: none; }
}
)";

} // namespace

// Returns the whole page, or nothing with *failure filled in, so failure must not be null. made is
// only printed; which period is current is decided by the clock.
std::optional<QString> UnitReportHtml(TServerStore &store, qint64 unit, const QString &periodName, const QDateTime &made,
                                      TUnitReportFailure *failure)
{
    // The unit is looked up first, so a request wrong in both respects is answered with the
    // unknown unit and not with the bad period.
    const auto names = UnitNames(store, unit, failure);
    const auto period = names ? ChosenPeriod(store, periodName, failure) : std::nullopt;
    if (!period)
        return std::nullopt;
    // One query serves the three reports and, through AuditFilterOf, the auditors and indicators,
    // so all parts of the page cover the same unit and days.
    const TApiQuery query{{QStringLiteral("pca"), QString::number(unit)},
                          {QStringLiteral("from"), Day(period->First)},
                          {QStringLiteral("to"), Day(period->Last)}};
    // every breakdown from the one computation the API and the exports use
    std::optional<TComplianceReport> reports[3];
    // The order is relied on below: reports[0] is the unit itself, reports[1] its moments and
    // reports[2] its HCP types.
    const char *groups[3] = {"pca", "moment", "hcp"};
    for (int i = 0; i < 3; ++i) {
        // Copied anew in each round so that the group of one report does not carry over into the
        // next.
        TApiQuery asked = query;
        asked.insert(QStringLiteral("group"), QLatin1String(groups[i]));
        TReportFailure problem;
        reports[i] = MakeComplianceReport(store, asked, &problem);
        if (!reports[i]) {
            *failure = {TUnitReportFailure::StoreFailed, problem.Text};
            return std::nullopt;
        }
    }
    QString error;
    const std::optional<TAuditFilter> filter = AuditFilterOf(query, {}, &error);
    // Each read depends on the one before, so the single test of trend below covers them all and
    // error tells of the first failure.
    const auto observers = filter ? store.Compliance(TGroup::Observer, *filter, &error) : std::nullopt;
    const auto indicators = observers ? store.Indicators(*filter, &error) : std::nullopt;
    // The filter may be empty at this point if parsing failed; the default only avoids reading it
    // then, and the chain below skips the trend.
    TAuditFilter upToPeriod = filter.value_or(TAuditFilter());
    // Clears the start of the period. The end stays, so the trend counts back from the last day of
    // the chosen period and not from today.
    upToPeriod.From = QDate();
    // Asked for as one line and not by unit. The filter names the unit, so this line still carries
    // the unit's own benchmark.
    const auto trend = indicators ? TrendReport(store, upToPeriod, TrendCount, false, &error) : std::nullopt;
    if (!trend) {
        *failure = {TUnitReportFailure::StoreFailed, error};
        return std::nullopt;
    }
    const qint64 minimum = reports[0]->Minimum;
    // Grouped by unit and filtered to one, the report's first row is this unit. With no rows a
    // default line stands in, so the headline can still be written.
    const TComplianceLine unitLine = reports[0]->Rows.empty() ? TComplianceLine{} : reports[0]->Rows.front();
    const TStatusText status = StatusOf(unitLine, minimum);
    const auto &[facility, unitName] = *names;
    const QString days = Day(period->First) + QStringLiteral(" to ") + Day(period->Last);

    QString html;
    html += QStringLiteral("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
                           "<title>%1, %2: hand hygiene %3</title><style>%4</style></head><body>\n")
                .arg(Esc(unitName), Esc(facility), Esc(period->Name), QLatin1String(Style));
    // AnswerUnitReport passes UTC; the page shows the server's local time, with the zone's
    // abbreviation to make it unambiguous on paper.
    const QString when = made.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm ")) + made.toLocalTime().timeZoneAbbreviation();
    // True while days of the period still lie ahead; on its last day the note is already gone.
    const bool underWay = period->Last > QtFromDateTime(Now()).date();
    html += QStringLiteral("<header class=\"top\"><div><h1 id=\"unit\">%1</h1><p class=\"sub\" id=\"period\">%2 · "
                           "Hand hygiene compliance, period <strong>%3</strong>: <span class=\"days\">%4</span>%5</p></div>"
                           "<div class=\"made\">Made %6<br>kivo-server</div></header>\n")
                .arg(Esc(unitName), Esc(facility), Esc(period->Name), days,
                     underWay ? QStringLiteral(" (under way: figures so far)") : QString(), Esc(when));

    // the headline: the unit against its benchmark
    const TProportion &figure = unitLine.Figure;
    // The minimum itself is enough: if it is 30, a unit with 30 opportunities gets its rate in
    // large type, and one with 29 gets the words too few.
    const bool judged = figure.Observed() && figure.Total >= minimum;
    // under the minimum the rate is not shown as a headline: too few observations say too little
    const QString big = judged              ? WholePercentText(figure.Rate) + QStringLiteral(" %")
                        : figure.Observed() ? QStringLiteral("<span class=\"toofew\">too few</span>")
                                            : QStringLiteral("–");
    // The status class goes in twice, for the frame and for the status text, so their colours
    // agree. The counts are spelled out even under the minimum, where the large figure is
    // withheld.
    html += QStringLiteral("<section class=\"headline %1\" id=\"headline\"><div class=\"big\">%2<small>compliance</small></div>"
                           "<div id=\"figure\">%3</div><div id=\"benchmark\">%4</div>"
                           "<div class=\"status %1\" id=\"status\">%5</div></section>\n")
                .arg(QLatin1String(status.Class), big,
                     figure.Observed()
                         ? QStringLiteral("%1 of %2 observed opportunities passed: <strong>%3</strong>")
                               .arg(CountText(figure.Pass), CountText(figure.Total), Esc(EvidenceText(figure, minimum)))
                         : QStringLiteral("No opportunities were observed in this period."),
                     unitLine.Benchmark ? QStringLiteral("Benchmark <strong>%1 %</strong>").arg(*unitLine.Benchmark)
                                        : QStringLiteral("No benchmark set"),
                     Esc(status.Text));

    // the trend (chart beside its table) and the moments across the page; then the HCP
    // types beside gloves and auditors
    html += QStringLiteral("<section id=\"trend\"><h2>Trend over the last periods</h2><div class=\"cols trendrow\"><div>") +
            TrendChart(*trend) +
            QStringLiteral("<p class=\"note\">Each change is tested against the period before. Beyond chance (▼ ▲): "
                           "larger than chance explains in samples of this size; within chance: it may be chance "
                           "alone. Dashed line: the benchmark; vertical lines: 95 % intervals; hollow points: too few "
                           "observations to judge.</p></div>") +
            TrendTable(*trend) + QStringLiteral("</div></section>\n");

    // every moment the reference data names, observed or not, with the gloves worn at it
    // (gloves are shares of all observations, judged against no minimum)
    std::vector<TFigureRow> moments;
    // Moments are numbered from 1 in the report's keys but from 0 in the indicator arrays, hence m
    // - 1.
    for (int m = 1; m <= 5; ++m) {
        // Starts with the reference data's name and an empty compliance figure, so a moment nobody
        // observed still gets a row, along with its glove share.
        TFigureRow row{indicators->MomentNames[m - 1], {TProportion{}, Proportion(indicators->GlovesByMoment[m - 1].first,
                                                                                   indicators->GlovesByMoment[m - 1].second)}};
        // A report line for this moment replaces both the name and the empty figure; the glove
        // share in second place stays.
        for (const TComplianceLine &line : reports[1]->Rows)
            if (line.Key == QString::number(m)) {
                row.Label = line.Label;
                row.Figures.front() = line.Figure;
            }
        // A moment that neither the reference data nor the report names is left out.
        if (!row.Label.isEmpty())
            moments.push_back(row);
    }
    // The first minimum greys rows by their compliance. The 0 for gloves means that share is shown
    // with its interval however few its observations are.
    html += QStringLiteral("<section id=\"moments\"><h2>By moment</h2>") +
            FiguresTable(QStringLiteral("moment-table"),
                         {QStringLiteral("Moment"), QStringLiteral("Compliance (95 % interval, n)"),
                          QStringLiteral("Gloves worn (95 % interval, n)")},
                         moments, {minimum, 0}, QStringLiteral("No moments observed.")) +
            QStringLiteral("</section>\n");

    // The pair is the count with the property first, then all observations, in the order
    // Proportion takes them.
    const auto indicator = [](const QString &label, const std::pair<qint64, qint64> &counts) {
        return TFigureRow{label, {Proportion(counts.first, counts.second)}};
    };
    // Words one line on timing; least is the number of seconds an action must last to count as
    // long enough, and is only printed here. The first arg call fills %1 to %4, and the one after
    // it the %5 that remains.
    const auto timed = [](const char *action, const TIndicators::TTimed &t, double least) {
        // Without timed actions there is no median or share to give, so the sentence stops early.
        if (t.Timed == 0)
            return QStringLiteral("%1 timed: none").arg(QLatin1String(action));
        return QStringLiteral("%1 timed: %2, median %3 s, %4 of them at least %5 s")
            .arg(QLatin1String(action), CountText(t.Timed),
                 t.MedianSeconds ? QString::number(*t.MedianSeconds, 'f', 0) : QStringLiteral("–"),
                 CountText(t.LongEnough))
            .arg(least);
    };
    // Unlike the moments, only the HCP types that the report returns are listed; if there are
    // none, the table shows its empty text.
    std::vector<TFigureRow> hcps;
    for (const TComplianceLine &line : reports[2]->Rows)
        hcps.push_back({line.Label, {line.Figure}});
    // Opens the two-column block: this section is the left column, and the div opened at its end
    // is the right one, which stays open for the indicators and the auditors.
    html += QStringLiteral("<div class=\"cols wideleft\"><section id=\"hcp\"><h2>By HCP type</h2>") +
            FiguresTable(QStringLiteral("hcp-table"), {QStringLiteral("HCP type"), QStringLiteral("Compliance (95 % interval, n)")},
                         hcps, {minimum}, QStringLiteral("No professionals observed.")) +
            QStringLiteral("</section>\n<div>");
    // Both rows are always present, so the table needs no text for the empty case. The minimum of
    // 0 keeps them from being greyed.
    html += QStringLiteral("<section id=\"indicators\"><h2>Gloves and bare below the elbows</h2>") +
            FiguresTable(QStringLiteral("indicator-table"), {QStringLiteral("Of the observations"), QStringLiteral("Share (95 % interval, n)")},
                         {indicator(QStringLiteral("Gloves worn"), indicators->Gloves),
                          indicator(QStringLiteral("Bare below the elbows"), indicators->BareBelowElbows)},
                         {0}, QString()) +
            QStringLiteral("<p class=\"note\" id=\"durations\">%1; %2.</p></section>\n")
                .arg(timed("Hand rubs", indicators->Rub, TIndicators::RubMinimumSeconds),
                     timed("hand washes", indicators->Wash, TIndicators::WashMinimumSeconds));

    // Written by hand and not by FiguresTable, because it shows counts only: no auditor's
    // compliance rate appears on the page.
    html += QStringLiteral("<section id=\"auditors\"><h2>Auditors in this period</h2><table id=\"auditor-table\">"
                           "<thead><tr><th scope=\"col\">Auditor</th><th scope=\"col\" class=\"num\">Audits</th>"
                           "<th scope=\"col\" class=\"num\">Moments observed</th></tr></thead><tbody>");
    // Total is the number of opportunities the auditor observed in the period; a missing audit
    // count is shown as 0.
    for (const TComplianceRow &row : *observers)
        html += QStringLiteral("<tr><th scope=\"row\">%1</th><td class=\"num\">%2</td><td class=\"num\">%3</td></tr>")
                    .arg(Esc(row.Label), CountText(row.Audits.value_or(0)), CountText(row.Total));
    if (observers->empty())
        html += QStringLiteral("<tr><td colspan=\"3\" class=\"empty\">No audits in this period.</td></tr>");
    // Closes the auditors' section, then the right column, then the two-column block opened before
    // the HCP table.
    html += QStringLiteral("</tbody></table></section></div></div>\n");

    // The percent sign in 95 % is followed by a space and not a digit, so arg leaves it alone and
    // fills only %1.
    html += QStringLiteral("<footer>How to read: a figure is the share of observed opportunities where hands were "
                           "cleaned, with its 95 % interval (where the true rate lies, given this many observations) "
                           "and n, the opportunities observed. Figures are judged only from %1 opportunities in a "
                           "period; fewer show as too few observations.</footer>\n</body></html>\n")
                .arg(CountText(minimum));
    return html;
}

// Answers with the page, or with one line of plain text and an error status. Only failures of the
// store are logged; mistakes in the request are not.
void AnswerUnitReport(TServerStore &store, qint64 unit, const httplib::Request &request, httplib::Response &response)
{
    const auto answer = [&](int status, const QString &text) {
        response.status = status;
        response.set_content((text + QLatin1Char('\n')).toUtf8().toStdString(), "text/plain; charset=utf-8");
    };
    QString problem;
    const std::optional<TApiQuery> query = ParseQuery(request, &problem);
    // Compares all parameters with those named period: period=Q1 gives 1 and 1 and passes,
    // period=Q1 with pca=3 gives 2 and 1 and is refused. No parameters at all, 0 and 0, is fine
    // too.
    if (query && query->size() > query->count(QStringLiteral("period")))
        problem = QStringLiteral("the unit report takes only period (an audit period's name or a month as YYYY-MM)");
    // problem is filled either by ParseQuery or by the check above, so both kinds of bad query
    // leave here with 400.
    if (!query || !problem.isEmpty()) {
        answer(400, problem);
        return;
    }
    TUnitReportFailure failure;
    // If period is absent its value is empty, which ChosenPeriod takes as the current period.
    const std::optional<QString> html =
        UnitReportHtml(store, unit, query->value(QStringLiteral("period")), QDateTime::currentDateTimeUtc(), &failure);
    if (!html) {
        if (failure.Kind == TUnitReportFailure::StoreFailed) {
            // The log gets the store's text as it came; the caller gets what StoreProblem makes of
            // it.
            Log("cannot make a unit report: " + failure.Text);
            answer(500, StoreProblem(failure.Text));
        } else {
            // An unknown unit is a missing resource, hence 404; what remains is a bad period name,
            // a fault in the request.
            answer(failure.Kind == TUnitReportFailure::UnknownUnit ? 404 : 400, failure.Text);
        }
        return;
    }
    // Keeps browsers from guessing another type than the declared one. The policy after it must
    // match the page: a script or an outside file added to the HTML would be blocked until the
    // policy allows it.
    response.set_header("X-Content-Type-Options", "nosniff");
    // one document with its style inline and no script at all
    response.set_header("Content-Security-Policy",
                        "default-src 'none'; style-src 'unsafe-inline'; img-src data:; frame-ancestors 'none'");
    // The bytes must be UTF-8 because both this header and the page's meta tag say so, and the
    // page holds arrows, dashes and minus signs outside ASCII.
    response.set_content(html->toUtf8().toStdString(), "text/html; charset=utf-8");
}

} // namespace kivo::server
