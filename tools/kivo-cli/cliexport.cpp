// export: every observation of every registered audit as CSV, for spreadsheets and
// statistics packages.
#include "cliaudits.h"
#include "clicommand.h"
#include "clioutput.h"
#include "reporting/csvwriter.h"
#include "foundation/kivolookupauditorunit.h"
#include "model/kivoobjectunit.h"
#include "platform/atomicfile.h"
#include "platform/clock.h"
#include "platform/configfile.h"

#include <QRegularExpression>

namespace kivo::cli {

namespace {

// AppendAudit fills its cells by position, so a column added, removed or moved here needs the same
// change there. The list also feeds the help text; it must stay above Group, whose callback reads
// it and might run during static initialization.
const QStringList CsvColumns = {
    "session", "facility", "area", "observer", "created", "page", "item", "group", "position",
    "hcp_type", "hcp_type_id", "letter", "before_patient", "before_aseptic", "after_body_fluid",
    "after_patient", "after_surroundings", "rub", "wash", "missed", "gloves", "nails", "bracelets",
    "rings", "result", "hand_hygiene_seconds", "note", "timer_stop",
};

QString Flag(bool b) { return b ? QStringLiteral("1") : QStringLiteral("0"); }

// Seconds of a stopped timer, to the millisecond; empty while never stopped.
QString TimerSeconds(const TAuditRecord &r)
{
    // Zero in either field means not set, so a timer that is still running gives an empty cell as
    // well.
    if (r.TimerStart == 0 || r.TimerEnd == 0)
        return QString();
    const double seconds = DaysToMSecs(r.TimerEnd - r.TimerStart) / 1000.0;
    // The pattern has to reach the end of the text, so only trailing zeros go, with the point if
    // nothing is left behind it: "12.500" becomes "12.5", and "10.000" becomes "10" with its own
    // zero kept.
    return QString::number(seconds, 'f', 3).remove(QRegularExpression("\\.?0+$"));
}

// Adds one line for each observation that has a result, going through all pages and items; both
// count from 1.
void AppendAudit(QByteArray &csv, const TAuditObj &audit, const QString &observerName)
{
    // The day and the fraction of the day add up to one date-time: 45000 and 0.75 give 18:00 on
    // day 45000.
    const QString created = IsoDateTime(audit.Date() + audit.Time());
    for (int page = 1; page <= MAXPAGES; ++page)
        for (int item = 1; item <= OBSERVATIONSPERPAGE; ++item) {
            const TPassFailState state = audit.GetPassFailState(page, item, iAll);
            // Unfinished rows are left out. This is also why the result cell can be a plain choice
            // of pass or fail.
            if (state == pfIncomplete)
                continue;
            const TAuditRecord &r = audit.GetRecord(page, item);
            const int type = audit.GetHCPType(page, item);
            // Index 0 stands for no type and leaves both type cells empty. The upper bound guards
            // only the name: a type beyond the list still gets its identifier.
            const auto &types = audit.HCPTypes();
            // The mapped number is an offset from the first letter. The cell below stays empty for
            // control characters and the blank (up to 32) and for values that do not fit the 16
            // bits of a QChar.
            const int letter = audit.MapHCPLetter(page, item) + INITIALHCPLETTER;
            // Names and notes come from users and go through CsvText; numbers, flags and fixed
            // words are passed as they are. A new text column needs CsvText too.
            AppendCsvLine(csv, {CsvText(audit.SessionName()),
                                CsvText(audit.FacilityName()),
                                CsvText(audit.PatientCareName()),
                                CsvText(observerName),
                                created,
                                QString::number(page),
                                QString::number(item),
                                QString::number(TAuditObj::ConvertToGroup(page, item)),
                                QString::number(TAuditObj::LookupSubGroup(item)),
                                type > 0 && type < int(types.size()) ? CsvText(types[size_t(type)].Text) : QString(),
                                type > 0 ? QString::number(audit.ConvertToHCPTypeDBID(type)) : QString(),
                                letter > 32 && letter < 0x10000 ? CsvText(QString(QChar(letter))) : QString(),
                                Flag(r.BefPat),
                                Flag(r.BefAsp),
                                Flag(r.AftBfl),
                                Flag(r.AftPat),
                                Flag(r.AftTps),
                                Flag(r.Rub),
                                Flag(r.Wash),
                                Flag(audit.GetMissedState(page, item)),
                                Flag(r.Gloves),
                                Flag(r.Nails),
                                Flag(r.Bracelets),
                                Flag(r.Rings),
                                state == pfPass ? QStringLiteral("pass") : QStringLiteral("fail"),
                                TimerSeconds(r),
                                CsvText(r.Notes),
                                TimerStopName(audit, page, item)});
        }
}

int Export(const TArgs &args)
{
    // Refuses a bad target before any audit is read.
    if (args.Has("-o"))
        CheckOutputTarget(args.Value("-o"), args.Has("--force"));
    const TIniFile ini = ReadConfig();
    // The whole CSV is collected in memory, so that FILE can be replaced in one step at the end.
    QByteArray csv;
    AppendCsvLine(csv, CsvColumns);
    // One object serves all audits, each load filling it anew, with the reference data taken from
    // the configuration once.
    TAuditObj audit(TReferenceData::FromConfig(ini));
    QStringList unreadable;
    for (const auto &[session, file] : RegisteredAudits()) {
        try {
            LoadAuditFile(file, audit);
        } catch (const TCliError &) {
            // The load comes before AppendAudit, so an audit that fails adds no lines. Only
            // TCliError is handled this way; other exceptions end the export.
            unreadable << session;
            continue;
        }
        AppendAudit(csv, audit, LookupObserverName(ini, QString::number(audit.Auditor())));
    }
    if (args.Has("-o")) {
        QString error;
        if (!WriteFileAtomically(args.Value("-o"), csv, true, &error))
            Failed(args.Value("-o") + ": " + error);
    } else {
        PrintRaw(csv);
    }
    // Comes after the output on purpose: with five audits registered and one unreadable, the lines
    // of the other four are written first, then the command fails and names the missing one.
    if (!unreadable.isEmpty())
        Failed(QStringLiteral("%1 registered audits could not be read and are not exported: %2")
                   .arg(unreadable.size())
                   .arg(unreadable.join(QLatin1String(", "))));
    return ExitOk;
}

void AddExportCommand(std::vector<TCommand> &table)
{
    table.push_back(
        {"export", {}, "every observation of the registered audits as CSV",
         "Writes one CSV line (RFC 4180, UTF-8, CR LF, header line first) per observation of every registered "
         "audit, to standard output or to FILE. Columns: " +
             CsvColumns.join(QLatin1String(", ")) +
             ". created is ISO 8601 local time; the moments and hand hygiene items are 1 or 0; result is pass or "
             "fail; hand_hygiene_seconds is the timer's stored duration once it ended, else empty, and timer_stop says how it "
             "ended: hand (stopped by the auditor, a measured duration) or auto (ended by the program when left "
             "running or when the audit stopped; the stored duration is then no measurement); hcp_type is the "
             "name and hcp_type_id the server's identifier of the group's HCP type. A text cell that begins with "
             "=, +, -, @, a tab or a carriage return gets a leading apostrophe, so that a spreadsheet shows it "
             "as text instead of running it as a formula. An audit that does not load "
             "is left out and the exit status is 1.",
         {{"-o", "FILE", "Write the CSV to FILE instead of standard output. An existing FILE is refused "
                         "unless --force is given; kivo2.ini and the audit, autosave and backup files of the "
                         "working folder are never written over."},
          ForceOption},
         Export});
}

// Rank 20 lists export ahead of the demonstration commands (50 and 51) and config (60).
const TCommandGroup Group(20, AddExportCommand);

} // namespace

} // namespace kivo::cli
