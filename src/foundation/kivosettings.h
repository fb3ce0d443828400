#pragma once
#include "foundation/kivotypes.h"

#include <QString>
#include <QStringList>

namespace kivo {

class TIniFile;

// Section and key names of the configuration file that more than one unit uses.
namespace cfg {
inline const QString Sync = QStringLiteral("Sync");
inline const QString Options = QStringLiteral("Options");
inline const QString AuditConfiguration = QStringLiteral("Audit Configuration");
inline const QString HCPTypes = QStringLiteral("HCP Types");
inline const QString PCA = QStringLiteral("PCA");
inline const QString Auditors = QStringLiteral("Auditors");
inline const QString Moments = QStringLiteral("Moments");
inline const QString AuditHeaders = QStringLiteral("Audit Headers");
inline const QString Instance = QStringLiteral("Instance");
inline const QString Notes = QStringLiteral("Notes");
inline const QString Benchmarks = QStringLiteral("BENCHMARKS");
inline const QString Appliance = QStringLiteral("Appliance");
// keys
inline const QString Host = QStringLiteral("Host");
inline const QString Method = QStringLiteral("Method");
inline const QString Hash = QStringLiteral("Hash");
inline const QString LatestHash = QStringLiteral("LatestHash");
inline const QString Last = QStringLiteral("Last");
inline const QString UserName = QStringLiteral("UserName");
inline const QString EmailAddress = QStringLiteral("EmailAddress");
inline const QString AuditsToKeep = QStringLiteral("AuditsToKeep");
inline const QString DefaultHost = QStringLiteral("http://127.0.0.1");
// [Options]: "on" or "off" fixes the touch layout of the audit window; else it follows the screen.
inline const QString TouchLayout = QStringLiteral("TouchLayout");
inline constexpr int MaxPages = 10;
inline constexpr int DefaultAuditsToKeep = 10;
} // namespace cfg

// The main window's settings: loaded once at start-up, written back when the setup
// dialog is confirmed. The window forwards LoadHost/SaveHost to this record.
class TKivoSettings {
public:
    QString HostName;
    int KeepBackFilesCount = cfg::DefaultAuditsToKeep;
    QString EmailAddress;
    bool MulipleInstanceEnabled = false;
    bool WarnPendingAuditsOnExit = false;
    TkivoOutputFileFormats FileFormat = mfJustCleanYourHands;
    TSyncMethod FSyncMethod = smTalvenor;
    TMomentMethod FMomentMethod = mmFour_Moments_Method;
    bool EnforceUsernameMatching = false;
    QStringList HCPList; // "id=name" lines of [HCP Types]
    QStringList PCAList; // "id=facility|area" lines of [PCA]

    // Both run as one locked cycle of the configuration file (LoadHost writes only
    // when CheckMaxPageSetting changes Pages) and throw EKivoError when the file
    // cannot be read or written. fileName empty: the working directory's file.
    void LoadHost(const QString &fileName = QString());
    // What LoadHost reads, from ini, without its Pages check and so without writing.
    void Read(const TIniFile &ini);
    void SaveHost(const QString &fileName = QString()) const;
    // False while the host is empty or still the loopback default: the Sync command
    // asks for the appliance's address first.
    bool HostSetUp() const;
    // In the standalone method forces [Audit Configuration] Pages to 10 in ini.
    void CheckMaxPageSetting(TIniFile &ini) const;
};

// [Sync] Method as stored in the settings (low byte of the integer).
TSyncMethod ReadSyncMethod(const TIniFile &ini);
// [Audit Configuration] MomentMethod by its low byte; a value that names no
// method gives mmFour_Moments_Method.
TMomentMethod ReadMomentMethod(const TIniFile &ini);
// A [PCA] value "facility|area" as the new audit dialog splits it: the facility left
// of the bar, trimmed (empty without a bar); the area right of it (the whole value
// without a bar).
QString PCAFacilityName(const QString &value);
QString PCAAreaName(const QString &value);
// Getters read the file at the moment of the call and fall back to their defaults.
int GetLastPage();
int GetAutoStopDuration();
TMomentMethod GetCurrentMomentSetting();

// Replaces the whole configuration file with the demonstration configuration.
// Throws EKivoError when the file cannot be written; the old file is then untouched.
void WriteDemoConfiguration(const QString &fileName = QString());
// "dd/mm/yyyy hh:mm:ss AM/PM" with a 12-hour clock, the form of the demonstration Last.
QString FormatDemoDateTime(double dateTime);

} // namespace kivo
