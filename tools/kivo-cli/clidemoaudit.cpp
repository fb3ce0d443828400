// demo-audit: a filled audit to try the list, the summary, the export and sync on.
#include "clicommand.h"
#include "foundation/kivosettings.h"
#include "model/kivoobjectunit.h"
#include "platform/clock.h"
#include "platform/configfile.h"
#include "storage/kivoauditfile.h"
#include "storage/kivoautofill.h"
#include "storage/kivosessionname.h"

#include <cmath>

namespace kivo::cli {

namespace {

// Without the option the identifier is the key of the section's first line, so a line "7=..."
// gives 7. With the option it is the given number, which is only parsed here: whether the section
// lists it is for the caller to check.
int IdOption(const TArgs &args, const QString &option, const QStringList &lines, const QString &section)
{
    if (!args.Has(option)) {
        if (lines.isEmpty())
            BadInput("no [" + section + "] entries in kivo2.ini: give " + option + " or run kivo-cli demo-config first");
        bool ok = false;
        const int id = LineName(lines.first()).toInt(&ok);
        if (!ok)
            BadInput("the first [" + section + "] entry of kivo2.ini has no numeric identifier");
        return id;
    }
    bool ok = false;
    const int id = args.Value(option).toInt(&ok);
    if (!ok)
        BadInput(option + ": expected a whole number, not " + args.Value(option));
    return id;
}

int DemoAudit(const TArgs &args)
{
    const TIniFile ini = ReadConfig();
    const QStringList observers = ini.ReadSectionValues(cfg::Auditors);
    const QStringList areas = ini.ReadSectionValues(cfg::PCA);
    const int observer = IdOption(args, "--observer", observers, cfg::Auditors);
    // Observer 0 is let through although [Auditors] need not list it. A default needs no check, as
    // it was taken from the section itself.
    if (args.Has("--observer") && observer != 0 && !ini.ValueExists(cfg::Auditors, QString::number(observer)))
        BadInput(QStringLiteral("--observer: %1 is not in [Auditors] of kivo2.ini").arg(observer));
    const int pca = IdOption(args, "--pca", areas, cfg::PCA);
    // Checked for the default as well, because the area's text is read below under exactly this
    // key.
    if (!ini.ValueExists(cfg::PCA, QString::number(pca)))
        BadInput(QStringLiteral("--pca: %1 is not in [PCA] of kivo2.ini").arg(pca));
    const QString area = ini.ReadString(cfg::PCA, QString::number(pca), QString());

    // the instance number is the last part of the session name
    TAuditObj audit(TInstanceClaim::Take);
    // The clock is read once, so the session name, date and time all belong to the same moment,
    // even when the command runs across midnight.
    const double now = Now();
    // A date-time counts days, with the time of day as the fraction: 45000.75 splits into day
    // 45000 and 18:00.
    const double date = std::floor(now);
    const QTime time = QtFromDateTime(now).time();
    const QTime clock = QtFromDateTime(now).time();
    const QString name = GenerateSessionName(ini, observer, now, clock.hour(), clock.minute(), audit.Instance());
    // An empty name means that none could be made for this observer and minute. Stopping here
    // leaves nothing saved.
    if (name.isEmpty())
        Failed(QStringLiteral("no free session name for observer %1 in this minute; try again in a minute").arg(observer));
    audit.SetFileName(name);
    audit.SetAuditor(observer);
    audit.SetPatientCareArea(pca);
    // the new audit dialog's facility entries carry no identifier
    audit.SetFacility(0);
    audit.SetDate(date);
    // Only hour and minute are kept: 18:00:42 is stored as 18:00, which is 0.75.
    audit.SetTime(DayFraction(time.hour(), time.minute()));
    audit.SetMomentMethod(GetCurrentMomentSetting());
    // One [PCA] entry holds both names, so area and facility are cut from the same text.
    audit.SetPatientCareName(PCAAreaName(area));
    audit.SetFacilityName(PCAFacilityName(area));
    audit.SetAutoStopDuration(GetAutoStopDuration());
    // The fill and the save work on the audit as set up so far, so any further field has to be set
    // before them.
    AutoFill(audit);
    SaveAudit(audit, QLatin1String(KIVOEXT));
    // Printed only once SaveAudit has come back, so a script that reads a name has an audit that
    // was saved.
    Print(audit.SessionName());
    return ExitOk;
}

void AddDemoAuditCommand(std::vector<TCommand> &table)
{
    table.push_back({"demo-audit", {}, "create, fill and register a demonstration audit",
                     "Creates an audit as the new audit dialog does (session name, observer, patient care area, "
                     "today's date and time, the configured moment method), fills every row as the audit "
                     "window's demonstration fill does, saves and registers it, and prints its session name.",
                     {{"--observer", "ID", "Observer identifier from [Auditors] (default: the first one)."},
                      {"--pca", "ID", "Patient care area identifier from [PCA] (default: the first one)."}},
                     DemoAudit});
}

// Rank 51 puts this group right behind demo-config, which has rank 50.
const TCommandGroup Group(51, AddDemoAuditCommand);

} // namespace

} // namespace kivo::cli
