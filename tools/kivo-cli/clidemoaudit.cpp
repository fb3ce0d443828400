// demo-audit: a filled audit to try the list, the summary, the export and sync on.
#include "clicommand.h"
#include "foundation/kivogetvariableunit.h"
#include "foundation/kivosettings.h"
#include "model/kivoobjectunit.h"
#include "platform/clock.h"
#include "platform/configfile.h"
#include "storage/kivoauditfile.h"
#include "storage/kivoautofill.h"

#include <QFile>
#include <QRandomGenerator>
#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>

namespace kivo::cli {

namespace {

// The session name the new audit dialog builds: "H", the observer in four digits,
// "-", month letter, day, year letter, hours, minutes, seconds, "-", the instance.
// The seconds are picked at random among those whose name is still free.
QString GenerateSessionName(const TIniFile &ini, int observerId, double dateTime, int instance)
{
    const QDateTime t = QtFromDateTime(dateTime);
    const QDate d = t.date();
    // years 2000..2025 "A".."Z", 2026..2051 "a".."z", then round again
    const int k = ((d.year() - 2000) % 52 + 52) % 52;
    const QChar yearLetter = QLatin1Char(char(k < 26 ? 'A' + k : 'a' + (k - 26)));
    const QString prefix = "H" + PadL(QString::number(observerId), 4, QStringLiteral("0")) + "-" +
                           QLatin1Char(char(64 + d.month())) + QStringLiteral("%1").arg(d.day(), 2, 10, QLatin1Char('0')) +
                           yearLetter +
                           QStringLiteral("%1%2").arg(t.time().hour(), 2, 10, QLatin1Char('0')).arg(t.time().minute(), 2, 10, QLatin1Char('0'));
    std::array<int, 60> seconds;
    std::iota(seconds.begin(), seconds.end(), 0);
    std::shuffle(seconds.begin(), seconds.end(), *QRandomGenerator::global());
    for (int s : seconds) {
        const QString name = prefix + QStringLiteral("%1").arg(s, 2, 10, QLatin1Char('0')) + "-" + QString::number(instance);
        bool taken = ini.ValueExists(cfg::AuditHeaders, name);
        for (const char *ext : {".kivo", ".kivoautosave", ".bak"})
            taken = taken || QFile::exists(GetVariable(vtDefaultDirectory) + name + QLatin1String(ext));
        if (!taken)
            return name;
    }
    Failed(QStringLiteral("no free session name for observer %1 in this minute; try again in a minute").arg(observerId));
}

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
    if (args.Has("--observer") && observer != 0 && !ini.ValueExists(cfg::Auditors, QString::number(observer)))
        BadInput(QStringLiteral("--observer: %1 is not in [Auditors] of kivo2.ini").arg(observer));
    const int pca = IdOption(args, "--pca", areas, cfg::PCA);
    if (!ini.ValueExists(cfg::PCA, QString::number(pca)))
        BadInput(QStringLiteral("--pca: %1 is not in [PCA] of kivo2.ini").arg(pca));
    const QString area = ini.ReadString(cfg::PCA, QString::number(pca), QString());

    TAuditObj audit;
    const double now = Now();
    const double date = std::floor(now);
    const QTime time = QtFromDateTime(now).time();
    audit.SetFileName(GenerateSessionName(ini, observer, now, audit.Instance()));
    audit.SetAuditor(observer);
    audit.SetPatientCareArea(pca);
    // the new audit dialog's facility entries carry no identifier
    audit.SetFacility(0);
    audit.SetDate(date);
    audit.SetTime((time.hour() * 60 + time.minute()) / 1440.0);
    audit.SetMomentMethod(GetCurrentMomentSetting());
    // as the new audit dialog splits "facility|area"
    const qsizetype bar = area.indexOf('|');
    audit.SetPatientCareName(bar < 0 ? area : area.mid(bar + 1));
    audit.SetFacilityName(bar < 0 ? QString() : area.left(bar).trimmed());
    audit.SetAutoStopDuration(GetAutoStopDuration());
    AutoFill(audit);
    SaveAudit(audit, QLatin1String(KIVOEXT));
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

const TCommandGroup Group(51, AddDemoAuditCommand);

} // namespace

} // namespace kivo::cli
