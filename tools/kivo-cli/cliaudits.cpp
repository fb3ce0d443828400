// list, show, import, verify: the registered audits and single audit files.
#include "cliaudits.h"

#include "auditjson.h"
#include "clicommand.h"
#include "foundation/kivolookupauditorunit.h"
#include "model/kivoobjectunit.h"
#include "platform/atomicfile.h"
#include "platform/clock.h"
#include "platform/configfile.h"
#include "reporting/proportion.h"
#include "storage/kivoauditfile.h"
#include "storage/kivoauditregistry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QJsonArray>
#include <QJsonDocument>
#include <cstdio>

namespace kivo::cli {

// Checks run from the plain file tests to the decoding, so each failure carries its own reason.
// The audit stays untouched until the bytes are in memory; after a failure of the last check it
// has already been cleared, so a caller that catches the error must not use its former contents.
TComplianceObj LoadAuditFile(const QString &fileName, TAuditObj &audit)
{
    const QFileInfo info(fileName);
    if (!info.exists())
        Failed(fileName + ": no such file");
    if (!info.isFile())
        Failed(fileName + ": not a file");
    QByteArray bytes;
    QString reason;
    if (!ReadWholeFile(fileName, bytes, &reason))
        Failed(fileName + ": cannot be read: " + reason);
    if (bytes.isEmpty())
        Failed(fileName + ": the file is empty");
    // List and Verify pass the same object for file after file, so it is reset here before each
    // load rather than by the callers.
    audit.ClearAll();
    // The returned total is the one the file holds; nothing here recounts it from the rows.
    const TComplianceObj stored = LoadFromBytes(audit, bytes);
    if (!stored.Loaded)
        Failed(fileName + ": not an audit file (wrong signature or unreadable version)");
    return stored;
}

// Takes the first match in registry order. A session that is registered but whose file does not
// load ends in the error of LoadAuditFile (failed), not in the bad input error below.
TComplianceObj LoadRegisteredAudit(const QString &session, TAuditObj &audit)
{
    // registry keys compare without regard to case, as INI keys do
    for (const auto &[name, file] : RegisteredAudits())
        if (name.compare(session, Qt::CaseInsensitive) == 0)
            return LoadAuditFile(file, audit);
    // Throws, which is why no return follows.
    BadInput("no registered audit " + session + " (see kivo-cli list)");
}

namespace {

// Expects a value already on the 0 to 100 scale: 87.5 gives "87.5 %". IntervalText, in contrast,
// starts from fractions and multiplies by 100 itself.
QString Percent(double percentage) { return QString::number(percentage, 'f', 1) + " %"; }

// Fills the JSON array and the text table in one pass and prints one of them at the end. An audit
// that does not load becomes an entry with an error and leaves the exit status at success; Verify
// is the command that turns such a finding into a failure.
int List(const TArgs &args)
{
    const bool json = args.Has("--json");
    // Read once before the loop and handed to each observer lookup.
    const TIniFile ini = ReadConfig();
    TAuditObj audit;
    QJsonArray array;
    // The heading is row 0, so a size of 1 further down means that no audit is registered.
    QList<QStringList> table{{"SESSION", "CREATED", "FACILITY", "AREA", "OBSERVER", "COMPLIANCE", "NOTE"}};
    for (const auto &[session, file] : RegisteredAudits()) {
        QString error;
        TComplianceObj stored;
        // LoadAuditFile throws the same error type for a missing and for a damaged file, and its
        // message is dropped below. This test is what keeps the two words apart.
        if (!QFileInfo::exists(file)) {
            error = QStringLiteral("missing");
        } else {
            try {
                stored = LoadAuditFile(file, audit);
            } catch (const TCliError &) {
                // Other exception types are not caught here; they end the command and are reported
                // by RunCli.
                error = QStringLiteral("unreadable");
            }
        }
        // The continue matters: after a failed load the shared audit object does not hold this
        // session's data, so none of its fields may be printed under this name.
        if (!error.isEmpty()) {
            array.append(QJsonObject{{"session", session}, {"file", file}, {"error", error}});
            table << QStringList{session, QString(), QString(), QString(), QString(), QString(), error + ": " + file};
            continue;
        }
        const QString observerName = LookupObserverName(ini, QString::number(audit.Auditor()));
        // Date and time are both in days, so their sum is one day number: 45000 and 0.5 give
        // 45000.5, noon of day 45000.
        const double created = audit.Date() + audit.Time();
        array.append(QJsonObject{{"session", session},
                                 {"file", file},
                                 {"facilityName", audit.FacilityName()},
                                 {"pcaName", audit.PatientCareName()},
                                 {"observer", audit.Auditor()},
                                 {"observerName", observerName},
                                 {"created", created},
                                 {"pass", stored.Total.Pass},
                                 {"total", stored.Total.Total},
                                 {"percentage", stored.Total.Percentage},
                                 {"restored", audit.Restored()}});
        // The creation time is cut to minutes: "2024-03-05T14:07:31" becomes "2024-03-05 14:07",
        // which is 16 characters. A zero date-time is an empty text from IsoDateTime and stays
        // empty here.
        table << QStringList{session,
                             IsoDateTime(created).replace('T', ' ').left(16),
                             audit.FacilityName(),
                             audit.PatientCareName(),
                             observerName,
                             QStringLiteral("%1/%2 %3")
                                 .arg(stored.Total.Pass)
                                 .arg(stored.Total.Total)
                                 .arg(Percent(stored.Total.Percentage)),
                             audit.Restored() ? QStringLiteral("restored") : QString()};
    }
    // JSON is tested first so that an empty registry still prints an array, [], and not the
    // sentence meant for people.
    if (json)
        PrintRaw(QJsonDocument(array).toJson(QJsonDocument::Indented));
    else if (table.size() == 1)
        Print(QStringLiteral("No registered audits."));
    else
        PrintTable(table);
    return ExitOk;
}

// " (95 % interval 79.0-92.2 %)", as kivo-server computes it; empty without observations.
QString IntervalText(const TProportion &p)
{
    if (!p.Observed())
        return QString();
    // Lower and Upper are fractions: 0.79 and 0.922 print as 79.0 and 92.2. The "%" signs followed
    // by a blank or a bracket survive, because arg() replaces a "%" that has a place number after
    // it.
    return QStringLiteral(" (95 % interval %1-%2 %)").arg(100 * p.Lower, 0, 'f', 1).arg(100 * p.Upper, 0, 'f', 1);
}

// "12.4 s by hand", "25 s auto" (stored, but never measured) or empty.
QString TimerText(const TAuditObj &audit, int page, int item)
{
    // Defined at the end of this file, outside the unnamed namespace, and declared in cliaudits.h.
    // An empty name means the timer has no ending to report, so no duration is worked out.
    const QString stop = TimerStopName(audit, page, item);
    if (stop.isEmpty())
        return QString();
    const TAuditRecord &r = audit.GetRecord(page, item);
    // The timer fields are day numbers, so their difference goes through milliseconds: 12400 ms
    // gives "12.4". The divisor is 1000.0 to keep the tenths, which a whole-number division would
    // drop.
    const QString seconds = QString::number(DaysToMSecs(r.TimerEnd - r.TimerStart) / 1000.0, 'f', 1);
    // An empty name has returned above, so whatever is not "hand" here is "auto".
    return seconds + (stop == QLatin1String("hand") ? QStringLiteral(" s by hand") : QStringLiteral(" s auto"));
}

// Prints a header table, a table of the observations and the number of log entries. The compliance
// line comes from the total stored in the file, while the RESULT column is worked out from the
// rows by GetPassFailState, so the two have separate sources.
void PrintAuditText(const TAuditObj &audit, const TComplianceObj &stored)
{
    const QString observerName = LookupObserverName(QString::number(audit.Auditor()));
    // The interval is computed here from the stored pass and total counts. Its text brings its own
    // leading blank, which is why %3 and %4 stand together; without observations it adds nothing.
    QList<QStringList> header{
        {"Session:", audit.SessionName()},
        {"Facility:", QStringLiteral("%1 (%2)").arg(audit.FacilityName()).arg(audit.Facility())},
        {"Area:", QStringLiteral("%1 (%2)").arg(audit.PatientCareName()).arg(audit.PatientCareArea())},
        {"Observer:", QStringLiteral("%1 (%2)").arg(observerName).arg(audit.Auditor())},
        {"Created:", IsoDateTime(audit.Date() + audit.Time())},
        {"Started:", IsoDateTime(audit.StartTime())},
        {"Moment method:", QString::number(int(audit.MomentMethod()))},
        {"Restored:", audit.Restored() ? QStringLiteral("yes") : QStringLiteral("no")},
        {"Compliance:", QStringLiteral("%1 of %2 passed, %3%4")
                            .arg(stored.Total.Pass)
                            .arg(stored.Total.Total)
                            .arg(Percent(stored.Total.Percentage))
                            .arg(IntervalText(Proportion(stored.Total.Pass, stored.Total.Total)))},
        {"Comment:", audit.Comment()},
    };
    PrintTable(header);
    QList<QStringList> rows{{"PAGE", "ITEM", "HCP", "LETTER", "MOMENTS", "HAND HYGIENE", "RESULT", "TIMER", "NOTE"}};
    // Pages and items both count from 1, up to and including their maximum.
    for (int page = 1; page <= MAXPAGES; ++page)
        for (int item = 1; item <= OBSERVATIONSPERPAGE; ++item) {
            const TAuditRecord &r = audit.GetRecord(page, item);
            // Incomplete rows are left out of the table. For the remaining ones, any state other
            // than pfPass is shown as "fail".
            const TPassFailState state = audit.GetPassFailState(page, item, iAll);
            if (state == pfIncomplete)
                continue;
            QString moments;
            // The order of this array sets the moment numbers: entry m prints as digit m + 1, or
            // as "-" when not set. A row with BefPat and AftPat gives "1--4-".
            const bool flags[] = {r.BefPat, r.BefAsp, r.AftBfl, r.AftPat, r.AftTps};
            for (int m = 0; m < 5; ++m)
                moments += flags[m] ? QString::number(m + 1) : QStringLiteral("-");
            // The letter is read from the first row of the item's group, so all rows of a group
            // show the same one. LookupSubGroup serves as the position within the group, counted
            // from 1: item 7 at position 3 leads back to item 7 - 3 + 1 = 5.
            const int first = item - TAuditObj::LookupSubGroup(item) + 1;
            const int groupLetter = audit.GetHCPLetter(page, first);
            // Letter codes 33 to 126 are shown as characters, so 65 prints "A"; 0, a blank or a
            // control code leaves the cell empty. Rub together with wash has to be tested before
            // each alone, or the pair would print as "rub".
            rows << QStringList{QString::number(page),
                                QString::number(item),
                                QString::number(audit.GetHCPType(page, item)),
                                groupLetter > 32 && groupLetter < 127 ? QString(QChar(groupLetter)) : QString(),
                                moments,
                                r.Rub && r.Wash ? QStringLiteral("rub+wash")
                                : r.Rub         ? QStringLiteral("rub")
                                : r.Wash        ? QStringLiteral("wash")
                                                : QStringLiteral("missed"),
                                state == pfPass ? QStringLiteral("pass") : QStringLiteral("fail"),
                                TimerText(audit, page, item),
                                r.Notes};
        }
    Print(QString());
    if (rows.size() == 1)
        Print(QStringLiteral("No observations."));
    else
        PrintTable(rows);
    Print(QStringLiteral("\n%1 log entries.").arg(audit.Transactions().Count()));
}

// Takes any file path, registered or not, relative to the working folder that RunCommand has
// entered. Reading Positional[0] needs no size check, since CommandArgs has refused a call without
// FILE.
int Show(const TArgs &args)
{
    TAuditObj audit;
    const TComplianceObj stored = LoadAuditFile(args.Positional[0], audit);
    if (args.Has("--json"))
        PrintRaw(QJsonDocument(AuditToJson(audit, stored)).toJson(QJsonDocument::Indented));
    else
        PrintAuditText(audit, stored);
    return ExitOk;
}

// Unlike LoadAuditFile, this reports unreadable input as bad input and not as a failed operation.
// Empty input is passed on as it is and left to the JSON reading.
QByteArray ReadInput(const QString &name)
{
    QByteArray bytes;
    if (name == QLatin1String("-")) {
        // QFile works on the already open stdin and does not close it afterwards.
        QFile in;
        if (!in.open(stdin, QIODevice::ReadOnly))
            BadInput("cannot read standard input: " + in.errorString());
        // Waits for the end of the input, so a pipe is read whole before parsing starts.
        return in.readAll();
    }
    if (!QFileInfo::exists(name))
        BadInput(name + ": no such file");
    QString reason;
    if (!ReadWholeFile(name, bytes, &reason))
        BadInput(name + ": cannot be read: " + reason);
    return bytes;
}

// The work goes from checks that touch nothing to the save: parse, check the session name, check
// that the file can keep the content, then lock, look for an existing audit and save. Keep new
// checks ahead of SaveAudit, so that a refusal leaves no audit file behind.
int Import(const TArgs &args)
{
    const QByteArray text = ReadInput(args.Positional[0]);
    TAuditObj audit;
    AuditFromJson(text, audit);
    // The registry key and the file name are the session name: one that neither can
    // hold as given would be registered under another key or not at all.
    const QString nameProblem = SessionNameProblem(audit.SessionName());
    // Tested before AuditFileName builds a path from the session name.
    if (!nameProblem.isEmpty())
        BadInput(QStringLiteral("session: ") + nameProblem);
    CheckAuditSurvivesFile(audit);
    const QString fileName = AuditFileName(audit, QLatin1String(KIVOEXT));
    // The checks and the save as one locked sequence: otherwise two copies importing
    // one session at once both pass the checks and the later one replaces the other.
    TConfigLock lock;
    // An audit of that name is someone's recorded work: never replaced by an import.
    if (QFileInfo::exists(fileName))
        Failed(fileName + ": an audit file of that session already exists");
    // Needed besides the file test above: the registry can still hold a session whose file is
    // missing, or one registered under another path.
    if (!TAuditRegistry::RegisteredAuditFile(audit.SessionName()).isEmpty())
        Failed("session " + audit.SessionName() + " is already registered");
    // Throws, having written no audit file, when the registration fails.
    SaveAudit(audit, QLatin1String(KIVOEXT));
    // Reached after a save that did not throw, so a printed name stands for a saved audit.
    Print(fileName);
    return ExitOk;
}

// One thing verify found: kind is missing, unreadable, unregistered or autosave.
struct TFinding {
    QString Kind;
    // Empty for files found by looking through the folder; the outputs then leave the session out.
    QString Session;
    // The path as the registry gives it, or the bare name from the folder listing.
    QString File;
    // A full message that already names the file, so the text output adds no more than the session
    // in front.
    QString Detail;
};

// Lists the current folder, which is the working folder by the time a command runs, as bare names
// sorted by name. The pattern has to match the whole name: "*.kivo" finds "a.kivo" but not
// "a.kivoautosave".
QStringList FolderFiles(const char *ext)
{
    return QDir::current().entryList({QStringLiteral("*") + QLatin1String(ext)}, QDir::Files, QDir::Name);
}

// Gathers all findings first and prints afterwards, so the text and JSON outputs rest on the same
// list. The registry is walked before the folder, because the search for unregistered files needs
// the complete set of registered paths.
int Verify(const TArgs &args)
{
    TAuditObj audit;
    std::vector<TFinding> findings;
    QSet<QString> registeredFiles;
    int count = 0;
    int failing = 0;
    for (const auto &[session, file] : RegisteredAudits()) {
        ++count;
        // Canonical paths let a full path in the registry match the bare name from the folder
        // listing. The path is added before the load, so a registered file that does not load is
        // not reported a second time as unregistered. A missing file yields an empty path, which
        // matches no listed file.
        registeredFiles.insert(QFileInfo(file).canonicalFilePath());
        try {
            LoadAuditFile(file, audit);
        } catch (const TCliError &e) {
            ++failing;
            // Both kinds arrive as the same exception; whether the file exists tells them apart.
            findings.push_back({QFileInfo::exists(file) ? QStringLiteral("unreadable") : QStringLiteral("missing"),
                                session, file, e.Message()});
        }
    }
    int unregistered = 0;
    for (const QString &file : FolderFiles(KIVOEXT))
        if (!registeredFiles.contains(QFileInfo(file).canonicalFilePath())) {
            ++unregistered;
            findings.push_back({"unregistered", {}, file, file + ": an audit file that is not registered (it is never synced)"});
        }
    int autosaves = 0;
    for (const QString &file : FolderFiles(AUTOSAVEEXT)) {
        ++autosaves;
        // Removes the last suffix and keeps earlier dots: "Ward 3.1.kivoautosave" gives "Ward
        // 3.1".
        const QString base = QFileInfo(file).completeBaseName();
        // Takes the first hit, so a .kivo file is named in preference to a .bak file when both
        // exist.
        QString saved;
        for (const char *ext : {KIVOEXT, BACKUPEXT})
            if (saved.isEmpty() && QFileInfo::exists(base + QLatin1String(ext)))
                saved = base + QLatin1String(ext);
        findings.push_back({"autosave", {}, file,
                            saved.isEmpty() ? file + ": an autosave copy left behind; the program offers it for recovery at "
                                                     "its next start (or it has the audit open now)"
                                            : file + ": an autosave copy left behind of an audit saved as " + saved});
    }
    if (args.Has("--json")) {
        QJsonArray problems;
        for (const TFinding &f : findings) {
            // The session key is added for registered audits and otherwise left out, not written
            // as an empty text.
            QJsonObject o{{"kind", f.Kind}, {"file", f.File}, {"detail", f.Detail}};
            if (!f.Session.isEmpty())
                o["session"] = f.Session;
            problems.append(o);
        }
        // Printed even without findings, as an empty problems array, so a script gets the same
        // shape each time. The registered count includes the audits that failed to load.
        PrintRaw(QJsonDocument(QJsonObject{{"registered", count}, {"problems", problems}}).toJson(QJsonDocument::Indented));
    } else if (findings.empty()) {
        Print(QStringLiteral("%1 registered audits, all load; no other audit or autosave files.").arg(count));
    } else {
        // With its session a finding reads, for example, "W12: W12.kivo: no such file".
        for (const TFinding &f : findings)
            Print(f.Session.isEmpty() ? f.Detail : f.Session + ": " + f.Detail);
    }
    // The exit status follows the findings, whichever output form was asked for.
    if (findings.empty())
        return ExitOk;
    // Joins the parts whose count is above zero, such as "1 of 5 registered audits do not load; 2
    // autosave copies are left". It goes to standard error, so JSON on standard output remains
    // parseable.
    QStringList summary;
    if (failing > 0)
        summary << QStringLiteral("%1 of %2 registered audits do not load").arg(failing).arg(count);
    if (unregistered > 0)
        summary << QStringLiteral("%1 audit files are not registered").arg(unregistered);
    if (autosaves > 0)
        summary << QStringLiteral("%1 autosave copies are left").arg(autosaves);
    PrintError(summary.join(QLatin1String("; ")));
    return ExitFailed;
}

// Each entry gives name, operands, summary, description, options and the function to run. The
// operands and options are also what CommandArgs checks a call against, so they must agree with
// what the function reads from its arguments.
void AddAuditCommands(std::vector<TCommand> &table)
{
    // An empty argument name marks a plain switch; CommandArgs stores it as "1" when given.
    const TOptionSpec json{"--json", {}, "Print JSON instead of a table."};
    table.push_back({"list", {}, "the registered audits with their stored compliance",
                     "Lists the registered audits in registry order: session, creation date-time, facility, "
                     "area, observer and the compliance stored in each file. A registered file that is "
                     "missing or does not load is listed with the error \"missing\" or \"unreadable\".\n"
                     "JSON: an array of {session, file, facilityName, pcaName, observer, observerName, "
                     "created, pass, total, percentage, restored}, or {session, file, error}. Date-times are "
                     "day numbers since 1899-12-30.",
                     {json}, List});
    table.push_back({"show", {"FILE"}, "decode one audit file",
                     "Decodes one audit file (.kivo, .kivoautosave or .bak): header, stored compliance, "
                     "observations and the number of log entries. With --json every stored field: "
                     "{version, session, restored, comment, facilityName, facility, pcaName, pca, observer, "
                     "date, time, lastModified, startTime, momentMethod, stored {pass, total, percentage}, "
                     "rows [{page, item, hcp, letter, befPat, befAsp, aftBfl, aftPat, aftTps, rub, wash, "
                     "gloves, bracelets, nails, rings, timerStart, timerEnd, timerStop, notes, scratchpad, lastModified}], "
                     "log [{action, setting, time, page, item}]}. Date-times are day numbers as stored, "
                     "letter is the character code, timerStop (once a timer ended) hand when the auditor stopped it "
                     "and auto when the program ended it (its stored duration is no measurement), action the ordinal of "
                     "the log action. Exit status 1 "
                     "when the file does not load.",
                     {json}, Show});
    table.push_back({"import", {"JSON"}, "save an audit given as JSON and register it",
                     "Builds an audit from a JSON file (\"-\" for standard input) of the shape that show "
                     "--json prints, saves it as SESSION.kivo, which registers it, and prints the file name. "
                     "version and stored are ignored (the file's total is computed from the rows); rows and "
                     "log entries are taken as given, and saving adds its own log entry. Missing fields take "
                     "the values of a new audit. Invalid JSON, an unknown field, a wrong type, a row outside "
                     "the grid, or anything the audit file could not keep as given (a row without a moment "
                     "that does not begin an observed group, a text over 255 bytes or outside Windows-1252, "
                     "a session name that cannot be its registry key and file name as given: one with \"=\", "
                     "\"/\", \"\\\", a control character, a blank at either end or a leading \";\", \"[\" "
                     "or \"#\") gives exit status 2 naming the field; nothing is written then. An existing audit of "
                     "the same session is never replaced (exit status 1).",
                     {}, Import});
    table.push_back({"verify", {}, "check the registered audits and look for stray audit files",
                     "Loads every registered audit and looks through the working folder for what the registry "
                     "does not account for: a registry key whose file is missing or does not load, a .kivo file "
                     "that is not registered (it would never be synced), and autosave copies left behind (after a "
                     "crash, or while the program has that audit open). Exit status 0 when nothing is found; "
                     "otherwise 1, with one line per finding on standard output and a summary on standard error.\n"
                     "JSON: {registered, problems: [{kind, session, file, detail}]}, kind being missing, "
                     "unreadable, unregistered or autosave; session only for registered audits.",
                     {json}, Verify});
}

// Constructing this object during static initialisation is what registers the commands. Rank 10
// places them before the backup commands, which use 20.
const TCommandGroup Group(10, AddAuditCommands);

} // namespace

// Any ending other than the two named gives an empty text. TimerText compares against "hand", so
// the word has to change in both places.
QString TimerStopName(const TAuditObj &audit, int page, int item)
{
    switch (audit.TimerEnding(page, item)) {
    case TAuditObj::TTimerEnding::ByHand: return QStringLiteral("hand");
    case TAuditObj::TTimerEnding::NotByHand: return QStringLiteral("auto");
    default: return QString();
    }
}

} // namespace kivo::cli
