/*
 * Moves the program's settings between the configuration file and a TKivoSettings record, and
 * offers getters for callers that need one current value without the record. Loading and saving
 * each run inside one UpdateConfig cycle, so values are read, adjusted and written on the same
 * ini. Enumerations are stored as integers and cut to a byte when read. The getters swallow read
 * errors and give a default, while LoadHost, SaveHost and WriteDemoConfiguration let them reach
 * the caller.
 */
#include "foundation/kivosettings.h"

#include "foundation/kivogetvariableunit.h"
#include "platform/atomicfile.h"
#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/configfile.h"
#include "platform/errors.h"
#include "platform/inifile.h"
#include "deployment.h"

#include <exception>

namespace kivo {

namespace {
template <typename TEnum>
TEnum LowByte(int value)
{
    // Only the low eight bits count: 257 becomes 1 and -1 becomes 255, so the result need not name
    // a member of the enumeration.
    return static_cast<TEnum>(static_cast<std::uint8_t>(value));
}

// Writes "name=value" lines as keys of a freshly erased section; a line without a
// name or value leaves no key.
void WriteListSection(TIniFile &ini, const QString &section, const QStringList &lines)
{
    // Erased first, so that an id dropped from the list also disappears from the file.
    ini.EraseSection(section);
    for (const QString &line : lines) {
        const QString name = LineName(line);
        if (!name.trimmed().isEmpty())
            ini.WriteString(section, name, LineValue(line));
    }
}

// Runs get on a fresh read of the configuration. An exception from the read or from get itself
// gives the fallback, whose type follows from what get returns.
template <typename TGet>
auto ReadOrDefault(TGet get, decltype(get(TIniFile())) fallback)
{
    try {
        return get(ReadConfig());
    } catch (const std::exception &) {
        return fallback;
    }
}
} // namespace

TSyncMethod ReadSyncMethod(const TIniFile &ini)
{
    return LowByte<TSyncMethod>(ini.ReadInteger(cfg::Sync, cfg::Method, smTalvenor));
}

TMomentMethod ReadMomentMethod(const TIniFile &ini)
{
    // A pulled value outside the enumeration would give the audit window no column
    // layout: it counts as the four-moment method, as in an audit file.
    const auto method = LowByte<TMomentMethod>(
        ini.ReadInteger(cfg::AuditConfiguration, QStringLiteral("MomentMethod"), mmFour_Moments_Method));
    // The check sees the low byte only: 2 stays the two-moment method, 258 also becomes 2, while 3
    // and 255 give the four-moment method.
    return method <= mmTwo_Moments_Method ? method : mmFour_Moments_Method;
}

bool TKivoSettings::HostSetUp() const
{
    // A substring test, so the loopback address counts as not set up with a scheme or port around
    // it too.
    return !HostName.isEmpty() && !HostName.contains(QLatin1String("127.0.0.1"));
}

void TKivoSettings::CheckMaxPageSetting(TIniFile &ini) const
{
    // Decides by the FSyncMethod of this record, not by the Method key in ini, so the record must
    // be filled first.
    if (FSyncMethod == smStandalone)
        ini.WriteInteger(cfg::AuditConfiguration, QStringLiteral("Pages"), cfg::MaxPages);
}

void TKivoSettings::Read(const TIniFile &ini)
{
    HostName = ini.ReadString(cfg::Sync, cfg::Host, cfg::DefaultHost);
    KeepBackFilesCount = ini.ReadInteger(cfg::AuditConfiguration, cfg::AuditsToKeep, cfg::DefaultAuditsToKeep);
    EmailAddress = ini.ReadString(cfg::Options, cfg::EmailAddress, QString::fromUtf8(deployment::SupportEmail));
    MulipleInstanceEnabled = ini.ReadBool(cfg::Options, QStringLiteral("MultipleInstance"), false);
    WarnPendingAuditsOnExit = ini.ReadBool(cfg::Options, QStringLiteral("WarnPendingAuditsOnExit"), false);
    FileFormat = LowByte<TkivoOutputFileFormats>(ini.ReadInteger(cfg::Options, QStringLiteral("FileFormat"), mfJustCleanYourHands));
    FSyncMethod = ReadSyncMethod(ini);
    FMomentMethod = ReadMomentMethod(ini);
    // A missing key counts as on, although the member starts as off until Read has run.
    EnforceUsernameMatching = ini.ReadBool(cfg::Options, QStringLiteral("EnforceUsernameMatching"), true);
    HCPList = ini.ReadSectionValues(cfg::HCPTypes);
    PCAList = ini.ReadSectionValues(cfg::PCA);
}

void TKivoSettings::LoadHost(const QString &fileName)
{
    UpdateConfig(
        [this](TIniFile &ini) {
            // Read must come first: the page check looks at the FSyncMethod it has just set.
            Read(ini);
            CheckMaxPageSetting(ini);
        },
        true, fileName);
}

void TKivoSettings::SaveHost(const QString &fileName) const
{
    // Only the keys named here are written; sections such as [Auditors] or [Moments] are not
    // touched.
    UpdateConfig(
        [this](TIniFile &ini) {
            ini.WriteString(cfg::Sync, cfg::Host, HostName);
            ini.WriteInteger(cfg::AuditConfiguration, cfg::AuditsToKeep, KeepBackFilesCount);
            ini.WriteString(cfg::Options, cfg::EmailAddress, EmailAddress);
            ini.WriteInteger(cfg::Sync, cfg::Method, FSyncMethod);
            ini.WriteBool(cfg::Options, QStringLiteral("MultipleInstance"), MulipleInstanceEnabled);
            ini.WriteBool(cfg::Options, QStringLiteral("WarnPendingAuditsOnExit"), WarnPendingAuditsOnExit);
            ini.WriteInteger(cfg::Options, QStringLiteral("FileFormat"), FileFormat);
            ini.WriteInteger(cfg::AuditConfiguration, QStringLiteral("MomentMethod"), FMomentMethod);
            ini.WriteBool(cfg::Options, QStringLiteral("EnforceUsernameMatching"), EnforceUsernameMatching);
            // Saving a change to the standalone method therefore sets Pages in the same write.
            CheckMaxPageSetting(ini);
            // Both sections are replaced as a whole by the lists held in this record.
            WriteListSection(ini, cfg::HCPTypes, HCPList);
            WriteListSection(ini, cfg::PCA, PCAList);
        },
        true, fileName);
}

QString PCAFacilityName(const QString &value)
{
    // "Hospital A|3 West" has its bar at index 10, so the first ten characters are the facility.
    const qsizetype bar = value.indexOf(QLatin1Char('|'));
    return bar < 0 ? QString() : value.left(bar).trimmed();
}

QString PCAAreaName(const QString &value)
{
    const qsizetype bar = value.indexOf(QLatin1Char('|'));
    // Split at the first bar only and not trimmed: "A|B|C" gives "B|C".
    return bar < 0 ? value : value.mid(bar + 1);
}

int GetLastPage()
{
    const int pages = ReadOrDefault(
        [](const TIniFile &ini) { return ini.ReadInteger(cfg::AuditConfiguration, QStringLiteral("Pages"), cfg::MaxPages); },
        cfg::MaxPages);
    // 1 to 10 pass unchanged; 0, negative values and 11 upwards all give 10.
    return (pages <= 0 || pages > cfg::MaxPages) ? cfg::MaxPages : pages;
}

int GetAutoStopDuration()
{
    // A missing key and an unreadable file both give 0.
    return ReadOrDefault(
        [](const TIniFile &ini) { return ini.ReadInteger(cfg::AuditConfiguration, QStringLiteral("AutoStopTimer"), 0); }, 0);
}

TMomentMethod GetCurrentMomentSetting()
{
    return ReadOrDefault(
        [](const TIniFile &ini) { return ReadMomentMethod(ini); }, mmFour_Moments_Method);
}

QString FormatDemoDateTime(double dateTime)
{
    const QDateTime t = QtFromDateTime(dateTime);
    const int hour24 = t.time().hour();
    // Hours 0 and 12 both show as 12, told apart by AM and PM below; 13 shows as 01.
    const int hour12 = hour24 % 12 == 0 ? 12 : hour24 % 12;
    return QStringLiteral("%1 %2:%3 %4")
        .arg(t.date().toString(QStringLiteral("dd/MM/yyyy")))
        .arg(hour12, 2, 10, QLatin1Char('0'))
        .arg(t.time().toString(QStringLiteral("mm:ss")))
        .arg(hour24 < 12 ? QStringLiteral("AM") : QStringLiteral("PM"));
}

void WriteDemoConfiguration(const QString &fileName)
{
    // No Method line is written, so ReadSyncMethod falls back to smTalvenor, and the loopback Host
    // makes HostSetUp false.
    const QStringList lines = {
        QStringLiteral("[Sync]"),
        QStringLiteral("Host=127.0.0.1"),
        QStringLiteral("Last=") + FormatDemoDateTime(Now()),
        QStringLiteral("UserName=rtolver"),
        QStringLiteral("[Audit Configuration]"),
        QStringLiteral("Pages=3"),
        QStringLiteral("AutoStopTimer=15"),
        QStringLiteral("ShowTimer=1"),
        QStringLiteral("MomentMethod=0"),
        QStringLiteral("ShowCancelButton=1"),
        QStringLiteral("ShowLogo=1"),
        QStringLiteral("ShowAddButton=0"),
        QStringLiteral("kivobuild=4085955"),
        QStringLiteral("[Moments]"),
        QStringLiteral("BEF-PAT/ENV=Before Initial Patient / Patient Environment Contact"),
        QStringLiteral("BEF-ASP=Before Aspetic Procedure"),
        QStringLiteral("AFT-BFL=After Body Fluid Exposure Risk"),
        QStringLiteral("AFT-PAT/ENV=After Patient / Patient Environment Contact"),
        QStringLiteral("[PCA]"),
        QStringLiteral("268=Hospital A|3 West"),
        QStringLiteral("269=Hospital A|11 East"),
        QStringLiteral("270=Hospital A|11 South"),
        QStringLiteral("271=Hospital A|6 North"),
        QStringLiteral("272=Hospital B|2 South"),
        QStringLiteral("273=Hospital B|3 East"),
        QStringLiteral("274=Hospital C|2 West"),
        QStringLiteral("275=Hospital C|4 South"),
        QStringLiteral("[Auditors]"),
        QStringLiteral("711=rtolver"),
        QStringLiteral("709=sdanvik"),
        QStringLiteral("[HCP Types]"),
        QStringLiteral("1=Physician"),
        QStringLiteral("2=Nurse"),
        QStringLiteral("3=Medical Student"),
        QStringLiteral("4=Nursing Student"),
        QStringLiteral("5=Social Worker"),
        QStringLiteral("6=Pastoral Care"),
        QStringLiteral("7=IV Team / Blood Collection"),
        QStringLiteral("8=Physiotherapist"),
        QStringLiteral("9=Environmental Services Worker"),
        QStringLiteral("10=Patient Transporter"),
        QStringLiteral("11=Radiology Tech"),
        QStringLiteral("12=Respiratory Tech"),
        QStringLiteral("13=Dietician"),
        QStringLiteral("14=PSA,PSW,PCA"),
        QStringLiteral("15=Other"),
        QStringLiteral("[Notes]"),
        QStringLiteral("8=On Precautions"),
        QStringLiteral("9=User Interaction"),
        QStringLiteral("[BENCHMARKS]"),
        QStringLiteral("268=75"),
        QStringLiteral("269=65"),
        QStringLiteral("270=70"),
        QStringLiteral("271=75"),
        QStringLiteral("272=80"),
        QStringLiteral("273=90"),
        QStringLiteral("274=65"),
        QStringLiteral("275=70"),
    };
    // The lock and the write below must use this same name, or the lock would guard another file.
    const QString name = fileName.isEmpty() ? GetVariable(vtConfigurationFile) : fileName;
    // The exact lines, not a re-serialised document: the whole file is replaced.
    const QByteArray bytes = ToCp1252(lines.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n"));
    // Held until the function ends, also when the throw below leaves it, so the replacement
    // happens entirely under the lock.
    TConfigLock lock(name);
    QString error;
    if (!WriteFileAtomically(name, bytes, true, &error))
        throw EKivoError(error);
}

} // namespace kivo
