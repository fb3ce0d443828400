// report: the compliance breakdowns of the report pages on the command line, from the
// same computation as the API and its exports.
#include "servercommand.h"
#include "common/texttable.h"

#include "server/compliancereport.h"
#include "server/serverstore.h"
#include "server/xlsxexport.h"

#include <QDateTime>
#include <QJsonDocument>
#include <algorithm>

namespace kivo::servercli {

namespace {

// The command's options and the API parameters they stand for.
const std::pair<const char *, const char *> Parameters[] = {
    {"--group", "group"}, {"--from", "from"},       {"--to", "to"},         {"--facility", "facility"},
    {"--pca", "pca"},     {"--hcp", "hcp"},         {"--observer", "observer"}, {"--method", "method"},
};

// The formats Report accepts. Its last branch prints the table for whatever is not csv, json or
// xlsx, so a format added here needs a branch of its own there.
const QStringList Formats = {"table", "csv", "json", "xlsx"};

// A rate with its evidence as the pages word it: "87 % (79–92 %, n = 100)".
QString Evidence(const server::TComplianceLine &line, qint64 minimum)
{
    // A line without audits is told apart from one with a poor rate: it reads "not audited" and
    // its figure is not looked at. The minimum goes along because EvidenceText words a rate on too
    // few observations differently.
    return line.Audited ? EvidenceText(line.Figure, minimum) : QStringLiteral("not audited");
}

// Builds the text for --format table: headings, one row per line of the report and, if there is
// one, the overall figure. It returns the bytes and leaves writing them to Report, so that -o
// works for it as for the other formats.
QByteArray Table(const server::TComplianceReport &report)
{
    const std::vector<server::TComplianceLine> lines = report.Lines();
    // Without this an empty report would print bare headings; the sentence tells the user that the
    // filters matched nothing.
    if (lines.empty())
        return "no audits in these filters\n";
    // benchmark and status only where a breakdown has them (units)
    const bool judged = std::any_of(lines.begin(), lines.end(), [](const server::TComplianceLine &line) {
        return line.Benchmark || !line.Status.isEmpty();
    });
    QList<QStringList> rows{{"LABEL", "COMPLIANCE (95 % INTERVAL, N)"}};
    // The headings widen under the same condition as the rows below, which keeps the columns in
    // step: two cells without benchmark and status, four with them.
    if (judged)
        rows[0] << "BENCHMARK" << "STATUS";
    for (const server::TComplianceLine &line : lines) {
        rows << QStringList{line.Label, Evidence(line, report.Minimum)};
        // Within a judged table a single line may still lack a benchmark and then shows a dash. A
        // benchmark of 85 prints as "85.0 %", with one decimal.
        if (judged)
            rows.back() << (line.Benchmark ? QString::number(*line.Benchmark, 'f', 1) + " %" : QStringLiteral("–"))
                        << line.Status;
    }
    // The overall figure comes from the report and is not summed up from the rows. It is put into
    // a line of its own so that Evidence words it by the same rule; this row has no benchmark or
    // status cells.
    if (report.Overall) {
        server::TComplianceLine overall;
        overall.Figure = *report.Overall;
        rows << QStringList{"overall", Evidence(overall, report.Minimum)};
    }
    QByteArray text;
    // Trimming drops the padding after the last cell, so that no line ends in spaces. The text is
    // UTF-8, as the dashes are not ASCII.
    for (const QString &line : tools::TableLines(rows))
        text += line.trimmed().toUtf8() + '\n';
    return text;
}

// Turns the options into the query the API takes, computes the report once and writes it in the
// chosen format. The checks on options and format come first, so a mistyped call ends before the
// store is opened.
int Report(TContext &context)
{
    server::TApiQuery query;
    for (const auto &[option, parameter] : Parameters) {
        if (!context.Has(option))
            continue;
        // Each filter takes one value: --pca 1 --pca 2 is refused instead of one of them being
        // dropped silently.
        if (context.Values(option).size() > 1)
            BadInput(QStringLiteral("%1 is given more than once").arg(QLatin1String(option)));
        // Options that were not given stay out of the query altogether, so an absent filter is not
        // mistaken for an empty one.
        query.insert(QLatin1String(parameter), context.Value(option));
    }
    const QString format = context.Has("--format") ? context.Value("--format") : QStringLiteral("table");
    if (!Formats.contains(format))
        BadInput("unknown format " + tools::Printable(format) + " (table, csv, json, or xlsx with -o FILE)");
    if (format == "xlsx" && !context.Has("-o"))
        BadInput(QStringLiteral("--format xlsx needs -o FILE: a workbook is no text for a terminal"));

    const auto store = context.OpenStore();
    server::TReportFailure failure;
    const std::optional<server::TComplianceReport> report = server::MakeComplianceReport(*store, query, &failure);
    // The failure has two kinds. Trouble on the server's side ends here as a failed operation; a
    // bad filter value goes on to be reworded and ends as bad input, so the two give different
    // exit statuses.
    if (!report && !failure.BadInput)
        Failed("cannot compute the compliance report: " + failure.Text);
    if (!report) {
        // the problem names the API's parameter: name the option instead
        QString text = failure.Text;
        // A text starting with "group " becomes "--group ". The space in the comparison keeps a
        // parameter from matching the start of a longer word, and once the dashes are in front no
        // later parameter matches, so the loop needs no break.
        for (const auto &[option, parameter] : Parameters)
            if (text.startsWith(QLatin1String(parameter) + ' '))
                text = QLatin1String("--") + text;
        // The problem may quote what the user typed, so it is made printable before it reaches the
        // terminal.
        BadInput(tools::Printable(text));
    }
    if (format == "csv") {
        WriteOutput(context, server::ComplianceCsv(*report));
    } else if (format == "json") {
        const QByteArray json = server::ComplianceJson(*report).toJson(QJsonDocument::Compact);
        // A file gets the JSON bytes unchanged; standard output may be a terminal, so there the
        // bytes go through TerminalSafeJson first.
        WriteOutput(context, context.Has("-o") ? json : tools::TerminalSafeJson(json));
    } else if (format == "xlsx") {
        QString error;
        // The workbook is handed the present time in UTC. Building it can fail, unlike the csv and
        // json branches, and then nothing is written to FILE.
        const std::optional<QByteArray> xlsx = server::ComplianceXlsx(*report, QDateTime::currentDateTimeUtc(), &error);
        if (!xlsx)
            Failed(error);
        WriteOutput(context, *xlsx);
    } else {
        WriteOutput(context, Table(*report));
    }
    return ExitOk;
}

} // namespace

void AddReportCommands(std::vector<TCommand> &table)
{
    // The true after the --group entry marks it as required; RunCommand enforces that, which is
    // why Report does not test for it. This entry has to come after any command whose name starts
    // with the word report, as FindCommand takes the first match.
    table.push_back(
        {"report", {}, "a compliance breakdown of the report pages",
         "Prints the compliance of the audits in the filters, grouped by --group: facility, pca (unit), hcp (HCP "
         "type), moment, observer, week, month or hcp-moment (each HCP type's five moments), the figures the "
         "report pages and GET /api/compliance show. table (the default) aligns for a terminal each line's "
         "label, its rate with the 95 % interval and n (\"87 % (79–92 %, n = 100)\"), and for units their "
         "benchmark and status; a rate on fewer opportunities than config report's minimum shows as too few "
         "observations. csv is the web side's CSV export byte for byte, json the API's answer; xlsx (only with "
         "-o) its workbook. Days are the audits' own created days, inclusive. A bad option exits with status 2.",
         {{"--group", "G", "The breakdown (required): facility, pca, hcp, moment, observer, week, month or "
                           "hcp-moment.", true},
          {"--from", "YYYY-MM-DD", "Audits created on or after that day."},
          {"--to", "YYYY-MM-DD", "Audits created on or before that day."},
          {"--facility", "NAME", "Audits of that facility (its name)."},
          {"--pca", "ID", "Audits of that unit (its id)."},
          {"--hcp", "ID", "Observations of that HCP type (its id)."},
          {"--observer", "ID", "Audits of that observer (its id)."},
          {"--method", "M", "Audits of that moment method (0, 1 or 2)."},
          {"--format", "FORMAT", "table (the default), csv, json, or xlsx (with -o)."},
          {"-o", "FILE", "Write to FILE (replaced whole) instead of standard output."}},
         Report});
}

} // namespace kivo::servercli
