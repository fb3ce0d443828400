/*
 * Answers a query for compliance figures by one grouping and writes the result as JSON or CSV.
 * MakeComplianceReport checks the parameters, reads the rows, reference data and settings from the
 * store, and turns each row into a line with interval, benchmark and status. The writers then work
 * from that finished report and do not go back to the store. JSON keeps moments nested in their
 * row, while CSV takes the flat list from Lines.
 */
#include "compliancereport.h"

#include "foundation/kivosettings.h"
#include "reporting/csvwriter.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

namespace kivo::server {

namespace {

// A line with its status against benchmark; units not audited say so instead.
TComplianceLine Line(const QString &key, const QString &label, qint64 pass, qint64 total, bool audited,
                     std::optional<double> benchmark, qint64 minimum)
{
    // The figure is computed for a unit without an audit too, so its counts stay usable; only the
    // status text differs.
    TComplianceLine line;
    line.Key = key;
    line.Label = label;
    line.Figure = Proportion(pass, total);
    line.Benchmark = benchmark;
    line.Audited = audited;
    line.Status = audited ? BenchmarkStatusName(CompareWithBenchmark(line.Figure, benchmark, minimum))
                          : QStringLiteral("not audited");
    return line;
}

} // namespace

std::vector<TComplianceLine> TComplianceReport::Lines() const
{
    // For hcp-moment the rows themselves are left out of the flat list, as their moments replace
    // them; a row without moments adds no line.
    if (Group != TGroup::HcpMoment)
        return Rows;
    std::vector<TComplianceLine> lines;
    for (const TComplianceLine &row : Rows)
        lines.insert(lines.end(), row.Moments.begin(), row.Moments.end());
    return lines;
}

QString TComplianceReport::FileName(const QString &extension) const
{
    return QStringLiteral("compliance-") + GroupName + PeriodSuffix(Filter) + extension;
}

const QStringList &ComplianceColumns()
{
    // The order must match the cells ComplianceCsv writes for each line: a column added or moved
    // here needs the same change there.
    static const QStringList columns = {"key", "label", "pass", "total", "percentage",
                                        "lower", "upper", "benchmark", "status", "audits"};
    return columns;
}

std::optional<TComplianceReport> MakeComplianceReport(TServerStore &store, const TApiQuery &query,
                                                      TReportFailure *failure)
{
    QString problem;
    const std::optional<TAuditFilter> filter = AuditFilterOf(query, {QStringLiteral("group")}, &problem);
    if (!filter) {
        *failure = {true, problem};
        return std::nullopt;
    }
    const QString name = query.value(QStringLiteral("group"));
    const std::optional<TGroup> group = GroupFromName(name);
    // An absent group and an unrecognised one both end here; the query tells them apart for the
    // message, and both count as the caller's mistake.
    if (!group) {
        *failure = {true, (query.contains(QStringLiteral("group")) ? "unknown group " + name : QStringLiteral("group is missing")) +
                              " (" + GroupNamesText() + ")"};
        return std::nullopt;
    }
    QString error;
    const auto rows = store.Compliance(*group, *filter, &error);
    // Each read runs only if the one before it succeeded, so error still holds the reason of the
    // first failure when it is passed on.
    const auto reference = rows ? store.ReferenceIni(&error) : std::nullopt;
    const auto settings = reference ? store.ReportSettings(&error) : std::nullopt;
    if (!rows || !reference || !settings) {
        *failure = {false, error};
        return std::nullopt;
    }
    TComplianceReport report;
    report.GroupName = name;
    report.Group = *group;
    report.Filter = *filter;
    report.Minimum = settings->MinimumOpportunities;
    // Benchmarks are the units' own ([BENCHMARKS] by unit id).
    const TIniEntries benchmarks = IniSection(*reference, cfg::Benchmarks);
    // and over time, one unit's periods against its benchmark
    const bool overTime = *group == TGroup::Week || *group == TGroup::Month || *group == TGroup::Period;
    // By unit, the row's own key finds the benchmark; over time, the filtered unit's applies to
    // every period. Other groups, a time series without a unit filter and an entry that is not a
    // number give none, and the status then stays empty for an audited row.
    const auto benchmarkOf = [&](const TComplianceRow &row) -> std::optional<double> {
        bool number = false;
        if (*group == TGroup::Pca || (overTime && !filter->Pca.isEmpty())) {
            const double figure = IniValue(benchmarks, *group == TGroup::Pca ? row.Key : filter->Pca).toDouble(&number);
            if (number)
                return figure;
        }
        return std::nullopt;
    };
    // A copy, because the units without audits are added to it. They become rows like the others,
    // so the loop below must handle both kinds.
    std::vector<TComplianceRow> listed = *rows;
    if (*group == TGroup::Pca)
        AddUnitsNotAudited(listed, *reference, *filter);
    qint64 pass = 0, total = 0;
    for (const TComplianceRow &row : listed) {
        TComplianceLine line = Line(row.Key, row.Label, row.Pass, row.Total, row.Audited, benchmarkOf(row), report.Minimum);
        // A unit not audited shows 0 audits, which differs from no value, where a count of audits
        // does not apply.
        line.Audits = row.Audited ? row.Audits : std::optional<qint64>(0);
        // Moments are stored from index 0 but numbered from 1: index 0 of row TYPE becomes key
        // TYPE/1. They carry no benchmark, so their status can only be empty or too few.
        for (size_t m = 0; m < row.Moments.size(); ++m)
            line.Moments.push_back(Line(row.Key + QLatin1Char('/') + QString::number(m + 1),
                                        row.Label + QStringLiteral(", moment ") + QString::number(m + 1),
                                        row.Moments[m].first, row.Moments[m].second, true, std::nullopt,
                                        report.Minimum));
        // The line is moved away here, so the sums below read from row.
        report.Rows.push_back(std::move(line));
        pass += row.Pass;
        total += row.Total;
    }
    // An observation of several moments counts under each: moment rows add up to no
    // overall figure.
    if (*group != TGroup::Moment && *group != TGroup::HcpMoment)
        report.Overall = Proportion(pass, total);
    return report;
}

QJsonDocument ComplianceJson(const TComplianceReport &report)
{
    QJsonArray array;
    for (const TComplianceLine &row : report.Rows) {
        // Inserting under a key already present replaces its value, so the row's own entries below
        // win over any of the same name in the figure.
        QJsonObject figure = ProportionJson(row.Figure, report.Minimum, row.Benchmark);
        figure.insert(QStringLiteral("key"), row.Key);
        figure.insert(QStringLiteral("label"), row.Label);
        figure.insert(QStringLiteral("audited"), row.Audited);
        figure.insert(QStringLiteral("status"), row.Status);
        if (row.Audits)
            figure.insert(QStringLiteral("audits"), *row.Audits);
        if (report.Group == TGroup::HcpMoment) {
            QJsonArray moments;
            for (size_t m = 0; m < row.Moments.size(); ++m) {
                QJsonObject moment = ProportionJson(row.Moments[m].Figure, report.Minimum, std::nullopt);
                moment.insert(QStringLiteral("moment"), int(m + 1));
                moments.append(moment);
            }
            figure.insert(QStringLiteral("moments"), moments);
        }
        if (report.Group == TGroup::Pca) {
            // the sample planner: opportunities still to observe for an interval of plus or
            // minus 5 and 10 points at the unit's rate (at none yet, the worst case)
            const qint64 total = row.Figure.Total;
            // At 87 of 100 a margin of 5 points needs 174 opportunities, so 74 more; 10 points
            // needs 44, and the maximum turns the negative remainder into 0. With nothing observed
            // the answers are 385 and 97.
            const double rate = total > 0 ? double(row.Figure.Pass) / double(total) : 0.5;
            figure.insert(QStringLiteral("moreFor5"), std::max<qint64>(0, OpportunitiesForPrecision(rate, 0.05) - total));
            figure.insert(QStringLiteral("moreFor10"), std::max<qint64>(0, OpportunitiesForPrecision(rate, 0.10) - total));
        }
        array.append(figure);
    }
    // A report without an overall figure still has the key, with null, so a reader can tell that
    // no total applies from a total of nothing observed.
    const QJsonValue overall = report.Overall
                                   ? QJsonValue(ProportionJson(*report.Overall, report.Minimum, std::nullopt))
                                   : QJsonValue(QJsonValue::Null);
    return QJsonDocument(QJsonObject{{QStringLiteral("group"), report.GroupName},
                                     {QStringLiteral("minimum"), report.Minimum},
                                     {QStringLiteral("overall"), overall},
                                     {QStringLiteral("rows"), array}});
}

QByteArray ComplianceCsv(const TComplianceReport &report)
{
    QByteArray text;
    AppendCsvLine(text, ComplianceColumns());
    // Shares become percentages with two decimals, 0.87 as 87.00. Without observations the cell
    // stays empty, since 0.00 would read as a measured rate of nought.
    const auto cell = [](bool shown, double share) { return shown ? QString::number(100 * share, 'f', 2) : QString(); };
    for (const TComplianceLine &line : report.Lines()) {
        const TProportion &p = line.Figure;
        // The cells follow the order of ComplianceColumns. Pass and total are written even when 0,
        // while a missing benchmark or audit count leaves its cell empty so that later columns
        // keep their place.
        AppendCsvLine(text, {CsvText(line.Key), CsvText(line.Label), QString::number(p.Pass), QString::number(p.Total),
                             cell(p.Observed(), p.Rate), cell(p.Observed(), p.Lower), cell(p.Observed(), p.Upper),
                             line.Benchmark ? QString::number(*line.Benchmark) : QString(), line.Status,
                             line.Audits ? QString::number(*line.Audits) : QString()});
    }
    return text;
}

} // namespace kivo::server
