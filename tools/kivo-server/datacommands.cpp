// config import | export: the reference data devices pull; audits list | export: what
// devices pushed.
#include "servercommand.h"
#include "common/texttable.h"
#include "reporting/csvwriter.h"

#include "platform/atomicfile.h"
#include "platform/codepage.h"
#include "server/serverstore.h"
#include "sync/kivosyncpull.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStringDecoder>

namespace kivo::servercli {

namespace {

// A device's configuration file is Windows-1252; one saved by a modern editor is
// UTF-8. Text that is valid UTF-8 is read as such, anything else as the code page.
QString IniText(const QByteArray &bytes)
{
    // Stateless makes a character cut off at the end of the bytes an error, instead of holding it
    // back for a next call. The result must be put in a QString here, because decode() only does
    // its work on that conversion and hasError() knows nothing before it.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = utf8.decode(bytes);
    // An é stored as the single byte E9 before a line end is not valid UTF-8, so the whole file is
    // read again as the code page; stored as C3 A9 it is kept as UTF-8.
    return utf8.hasError() ? FromCp1252(bytes) : text;
}

// A device's kivo2.ini as it is: the sections the device owns are blanked out (so that
// an error still names the file's own line number) and their names kept in *skipped.
QString WithoutDeviceSections(const QString &text, QStringList *skipped)
{
    // The CR LF pair stands first so that it counts as one break. Matched as two, it would double
    // the lines and spoil the line numbers in error messages.
    static const QRegularExpression lineBreak(QStringLiteral("\r\n|\r|\n"));
    QStringList lines = text.split(lineBreak);
    // Carries over from line to line: a header sets it and the lines below follow until the next
    // header. Lines before the first header are kept.
    bool device = false;
    for (QString &line : lines) {
        const QString trimmed = line.trimmed();
        if (trimmed.startsWith(QLatin1Char('[')) && trimmed.endsWith(QLatin1Char(']'))) {
            const QString name = trimmed.mid(1, trimmed.size() - 2).trimmed();
            device = IsDeviceOwnedSection(name);
            if (device)
                skipped->append(QLatin1Char('[') + name + QLatin1Char(']'));
        }
        if (device)
            line.clear();
    }
    // The lines are joined with CR LF whatever breaks the file had.
    return lines.join(QStringLiteral("\r\n"));
}

int Import(TContext &context)
{
    const QString file = context.Operands[0];
    QByteArray bytes;
    QString reason;
    // The file is read and filtered before the store is opened, so an unreadable one ends the
    // command without touching the store.
    if (!ReadWholeFile(file, bytes, &reason))
        BadInput(file + ": cannot be read: " + reason);
    QStringList skipped;
    const QString reference = WithoutDeviceSections(IniText(bytes), &skipped);
    const auto store = context.OpenStore();
    QString error;
    // A refused import is reported as bad input under the file's name, and it ends the command
    // before the note on skipped sections or the hash is printed.
    if (!store->ImportReference(reference, TContext::Actor(), &error))
        BadInput(file + ": " + error);
    if (!skipped.isEmpty())
        PrintError("skipped the device's own sections " + skipped.join(QStringLiteral(", ")));
    // Read back after the import, so the printed hash is the one for the new configuration.
    const std::optional<QString> hash = store->ConfigHash(&error);
    if (!hash)
        Failed(error);
    Print("imported " + file + "; configuration hash " + *hash);
    return ExitOk;
}

int Export(TContext &context)
{
    const auto store = context.OpenStore();
    QString error;
    const std::optional<QString> ini = store->ReferenceIni(&error);
    if (!ini)
        Failed(error);
    // the very bytes devices pull
    WriteOutput(context, ToCp1252(*ini));
    return ExitOk;
}

// Every stored audit, newest first, a page at a time.
std::vector<server::TStoredAudit> AllAudits(server::TServerStore &store)
{
    std::vector<server::TStoredAudit> all;
    constexpr qint64 Page = 1000;
    // 2500 audits come as pages of 1000, 1000 and 500, and the short page ends the loop. With
    // exactly 2000 a third, empty page ends it. A failed page ends the command, so no caller gets
    // a partial list.
    for (qint64 offset = 0;; offset += Page) {
        QString error;
        const auto page = store.ListAudits({}, offset, Page, &error);
        if (!page)
            Failed(error);
        all.insert(all.end(), page->begin(), page->end());
        if (qint64(page->size()) < Page)
            return all;
    }
}

// Written without a zone or a conversion, because it is the device's own local time; Received
// below is turned into UTC first.
QString Created(const server::TStoredAudit &audit) { return audit.Created.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")); }
QString Received(const server::TStoredAudit &audit) { return audit.Received.toUTC().toString(Qt::ISODate); }
QString Percentage(const server::TStoredAudit &audit)
{
    // No percentage gives an empty cell rather than 0, which would read as a real result. Up to 15
    // significant digits are kept, so 200/3 becomes 66.6666666666667.
    return audit.Percentage ? QString::number(*audit.Percentage, 'g', 15) : QString();
}

// The header of the CSV and part of the help text for audits export. ExportAudits writes its 17
// cells in this order, so a column added or moved here must be changed there as well.
const QStringList Columns = {"id",      "session",  "facility_id", "facility",      "pca_id",  "pca",
                             "observer_id", "observer", "created",  "moment_method", "comment", "pass",
                             "total",   "percentage", "received",  "pushed_by",     "email"};

int List(TContext &context)
{
    const auto store = context.OpenStore();
    const std::vector<server::TStoredAudit> audits = AllAudits(*store);
    if (context.Has("--json")) {
        QJsonArray array;
        // The keys are written out a second time in the help text of audits list and must stay in
        // step with it. They are in camel case, unlike the CSV column names.
        for (const server::TStoredAudit &a : audits)
            array.append(QJsonObject{
                {"id", a.Id},
                {"session", a.Session},
                {"facilityId", a.FacilityId},
                {"facility", a.Facility},
                {"pcaId", a.PcaId},
                {"pca", a.Pca},
                {"observerId", a.ObserverId},
                {"observer", a.Observer},
                {"created", Created(a)},
                {"momentMethod", a.MomentMethod},
                {"comment", a.Comment},
                {"pass", a.Pass},
                {"total", a.Total},
                {"percentage", a.Percentage ? QJsonValue(*a.Percentage) : QJsonValue(QJsonValue::Null)},
                {"received", Received(a)},
                {"pushedBy", a.PushedBy},
                {"email", a.Email},
            });
        PrintRaw(tools::TerminalSafeJson(QJsonDocument(array).toJson(QJsonDocument::Indented)));
        return ExitOk;
    }
    // The table is for reading and leaves out the ids, the comment, the moment method and the
    // sender. It rounds the percentage to one decimal, so 66.6666666666667 shows as 66.7, and a
    // missing one shows as n/a.
    QList<QStringList> rows{{"SESSION", "FACILITY", "PCA", "OBSERVER", "CREATED", "PASS", "TOTAL", "%", "RECEIVED"}};
    for (const server::TStoredAudit &a : audits)
        rows << QStringList{a.Session, a.Facility, a.Pca, a.Observer, Created(a), QString::number(a.Pass),
                            QString::number(a.Total), a.Percentage ? QString::number(*a.Percentage, 'f', 1) : "n/a",
                            Received(a)};
    for (const QString &line : tools::TableLines(rows))
        Print(line);
    return ExitOk;
}

int ExportAudits(TContext &context)
{
    const auto store = context.OpenStore();
    QByteArray csv;
    AppendCsvLine(csv, Columns);
    // Text goes through CsvText, which guards cells that a spreadsheet would run as a formula.
    // Numbers and times are formatted here and skip it, so a negative number would get no
    // apostrophe.
    for (const server::TStoredAudit &a : AllAudits(*store))
        AppendCsvLine(csv, {QString::number(a.Id), CsvText(a.Session), QString::number(a.FacilityId),
                                   CsvText(a.Facility), QString::number(a.PcaId), CsvText(a.Pca),
                                   QString::number(a.ObserverId), CsvText(a.Observer), Created(a),
                                   QString::number(a.MomentMethod), CsvText(a.Comment), QString::number(a.Pass),
                                   QString::number(a.Total), Percentage(a), Received(a), CsvText(a.PushedBy),
                                   CsvText(a.Email)});
    // Written in one go after all audits were read, so a read that fails halfway leaves no partial
    // output.
    WriteOutput(context, csv);
    return ExitOk;
}

// One definition for both config export and audits export, so the option reads the same in each.
const tools::TOptionSpec Output = {"-o", "FILE", "Write to FILE (replaced whole) instead of standard output."};

// The month tables against the audits: what a report sums must equal the audits.
int Check(TContext &context)
{
    const auto store = context.OpenStore();
    const bool repair = context.Has("--repair");
    QString error;
    // One call both compares and, when repair is set, rebuilds; the counts it returns choose the
    // message and the exit status.
    const auto check = store->CheckMonthTables(repair, &error);
    if (!check)
        Failed(error);
    if (check->AuditMonths == 0 && check->HcpMonths == 0) {
        Print(QStringLiteral("the month tables equal the audits"));
        return ExitOk;
    }
    Print(QStringLiteral("%1 rows of audit_months and %2 rows of hcp_months differ from the audits%3")
              .arg(check->AuditMonths)
              .arg(check->HcpMonths)
              .arg(repair ? QStringLiteral("; rebuilt from the audits") : QStringLiteral(" (--repair rebuilds them)")));
    // Differing rows are a failure only when they were left as they are. With 3 rows differing, a
    // plain check returns ExitFailed and one with --repair returns ExitOk.
    return repair ? ExitOk : ExitFailed;
}

// The report settings: shown, or changed where an option gives a value.
int ReportConfig(TContext &context)
{
    const auto store = context.OpenStore();
    QString error;
    // Starts from the stored values, so an option that is not given keeps its setting when the
    // whole struct is saved below.
    std::optional<server::TReportSettings> settings = store->ReportSettings(&error);
    if (!settings)
        Failed(error);
    bool changed = false;
    // Pairs each option with the member it sets, so both share the same parsing. A further setting
    // of the same type needs a line here, one in the printed text and one in the command's option
    // list.
    for (const auto &[option, member] :
         {std::pair{"--minimum-opportunities", &server::TReportSettings::MinimumOpportunities},
          std::pair{"--auditor-minimum-moments", &server::TReportSettings::AuditorMinimumMoments}}) {
        if (!context.Has(option))
            continue;
        // toLongLong clears number for text such as "30x" or "2.5". That ends the command before
        // anything is saved, even if the other option was good.
        bool number = false;
        const qint64 value = context.Value(option).toLongLong(&number);
        if (!number)
            BadInput(QStringLiteral("%1: expected a whole number, not %2").arg(QLatin1String(option), context.Value(option)));
        (*settings).*member = value;
        changed = true;
    }
    // The settings are judged and saved together once both options are read. Without an option
    // nothing is written, so simply showing the settings does not call SetReportSettings.
    if (changed) {
        if (const QString problem = server::ReportSettingsProblem(*settings); !problem.isEmpty())
            BadInput(problem);
        if (!store->SetReportSettings(*settings, TContext::Actor(), &error))
            Failed(error);
    }
    // Reached with or without a change, so after a change it shows both values now in force.
    Print(QStringLiteral("minimum opportunities per unit and period: %1\nminimum moments per auditor and year: %2")
              .arg(settings->MinimumOpportunities)
              .arg(settings->AuditorMinimumMoments));
    return ExitOk;
}

} // namespace

void AddDataCommands(std::vector<TCommand> &table)
{
    table.push_back({"check", {}, "check that the report's month sums equal the audits",
                     "Recomputes the month tables the compliance report reads (audit_months, hcp_months) from the "
                     "stored audits and compares them: prints how many rows differ and exits with status 1 when "
                     "any does. With --repair, rebuilds them from the audits in one transaction (also while "
                     "serve runs) and writes the admin log.",
                     {{"--repair", {}, "Rebuild the month tables from the audits when they differ."}}, Check});
    // The declared operand is what Import reads as Operands[0].
    table.push_back({"config import", {"FILE.ini"}, "replace the reference data devices pull",
                     "Replaces the reference data with the server-owned sections of FILE.ini ([Appliance], [Audit "
                     "Configuration], [PCA], [Auditors], [HCP Types], [Moments], [Notes], [BENCHMARKS]). A "
                     "device's kivo2.ini is taken as it is: the sections the device owns ([Sync], [Options], "
                     "[Audit Headers], [Instance]) are skipped, with one line on standard error naming them. A "
                     "file with any other section is refused and nothing changes. The file is read as UTF-8 "
                     "when it is valid UTF-8, else as Windows-1252 (a device's kivo2.ini). The configuration "
                     "hash changes, so devices show that a new configuration waits.",
                     {}, Import});
    // The defaults named in this text are not set here: ReportConfig starts from what the store
    // returns and leaves the limits to ReportSettingsProblem. A change to either has to be made in
    // this text by hand.
    table.push_back({"config report", {}, "show or set the minimums the reports judge by",
                     "Prints the report settings; an option sets that one (also while serve runs; the admin log "
                     "names the change). A unit's rate is judged against its benchmark only from the minimum "
                     "opportunities per period on (default 30); below it the pages grey it out as too few "
                     "observations. Auditors who observe fewer moments a year than the auditor minimum "
                     "(default 100) are listed for the lead. Each value is a whole number from 1 to 1000000.",
                     {{"--minimum-opportunities", "N", "Opportunities a unit needs in a period before its rate is judged."},
                      {"--auditor-minimum-moments", "N", "Moments an auditor should observe in a year."}},
                     ReportConfig});
    table.push_back({"config export", {}, "the reference data as devices pull it",
                     "Writes the reference data exactly as GET /sync.htm answers it (Windows-1252, CR LF).",
                     {Output}, Export});
    // The field names listed here are the JSON keys List writes, in the same order, and not the
    // entries of Columns.
    table.push_back({"audits list", {}, "list the stored audits",
                     "Lists every stored audit, newest created first, with the figures the device computed. "
                     "--json prints an array of objects: " +
                         QStringList{"id", "session", "facilityId", "facility", "pcaId", "pca", "observerId",
                                     "observer", "created", "momentMethod", "comment", "pass", "total",
                                     "percentage", "received", "pushedBy", "email"}
                             .join(", ") +
                         ". created is the device's local time (yyyy-MM-ddTHH:mm:ss), received the server's "
                         "clock in UTC; percentage is null when total is 0.",
                     {{"--json", {}, "Print JSON instead of a table."}}, List});
    // The column list in the help is joined from Columns, so it follows the header by itself. The
    // true marks --csv as required; ExportAudits does not look at it, as CSV is the one format it
    // writes.
    table.push_back({"audits export", {}, "the stored audits as CSV",
                     "Writes one CSV record (RFC 4180, UTF-8, CR LF, header first) per stored audit. Columns: " +
                         Columns.join(", ") +
                         ". A text cell that begins with =, +, -, @, a tab or a carriage return gets a leading "
                         "apostrophe, so that a spreadsheet shows it as text instead of running it.",
                     {{"--csv", {}, "CSV (required: the only format so far).", true}, Output}, ExportAudits});
}

} // namespace kivo::servercli
