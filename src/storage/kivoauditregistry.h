#pragma once
#include <QString>
#include <QStringList>

namespace kivo {

class TIniFile;
struct TComplianceSum;

// The audit registry (section [Audit Headers] of the configuration file: key = session
// name, value = audit file path) and the ".bak" backups around it. Files are named
// relative to the working directory. Registry writes, deletion, recovery and the
// backup count swallow their errors and show nothing.
class TAuditRegistry {
public:
    // Appended to the comment of a recovered audit.
    static QString DefaultComment();

    // Writes (or rewrites in place) the key fileName with the value pathAndFileName.
    static void RegisterAuditFile(const QString &fileName, const QString &pathAndFileName);
    // Registers a session under its key with its ".kivo" file, both from its name.
    // Unlike RegisterAuditFile it throws EKivoError when the registry cannot be
    // written, so a save is never reported done while its audit is out of sight.
    static void RegisterSession(const QString &sessionName);
    static void UnregisterAuditFile(const QString &fileName);
    // Several keys in one durable rewrite (the push retires many audits).
    static void UnregisterAuditFiles(const QStringList &fileNames);
    // The registered path of a session; empty when not registered or unreadable.
    static QString RegisteredAuditFile(const QString &sessionName);
    // The paths of every registered audit, in registry order.
    static QStringList RegisteredAuditFiles(const TIniFile &config);
    static QStringList RegisteredAuditFiles();
    // The total pass and total counts of every registered audit that loads (the main
    // window's composite compliance); a missing or unreadable file adds nothing.
    static TComplianceSum GetCompositeAuditCompliance();
    // Number of registered audits: the audits a sync would send.
    static int GetAuditsToSyncCount();

    // True when path names a ".kivo" file directly in the working folder. The
    // registry is a text file anyone can edit: only such files are ever renamed.
    static bool IsWorkingFolderAuditFile(const QString &path);

    // Renames an audit file of the working folder to its ".bak" name, replacing an
    // older backup of the same session. False when the file stays where it was.
    static bool RetireAuditFile(const QString &fileName);
    // Moves a registered audit to the backups. The key goes only once the audit file
    // is gone from its registered name, so a failed rename never hides an audit; a
    // registered path outside the working folder is left alone (false).
    // True when no file is left under the registered name; else the system's reason
    // in *reason when the rename failed.
    static bool DeleteAuditBySessionName(const QString &sessionName, QString *reason = nullptr);

    // Brings the backup "<sessionName>.bak" back as a registered, restored audit under
    // the session stored in it ("<stored session>.kivo", usually the same name).
    // Returns that file name; empty, with the reason in error, when nothing was done:
    // no such backup, it does not load, its session name cannot be stored, or that
    // session has an audit file or a registered audit already (never written over).
    static QString RecoverAuditBySessionName(const QString &sessionName, QString *error = nullptr);
    // Loads the audit, marks it restored and saves it as a registered audit, only when
    // fileName is the audit file of the session stored in it.
    static void SetAuditFileToRestore(const QString &fileName);
    // Loads the audit, appends DefaultComment to its comment once, and saves it (same rule).
    static void SetRestoredAuditFileComment(const QString &fileName);

    static int GetRecoverableAuditCount();
    // Deletes the oldest backups (by modification time) until at most
    // keepBackFilesCount remain; a count outside 1..100 means 10.
    static void CleanupOldBackupFiles(int keepBackFilesCount);
    // Deletes every file of the working directory matching the mask.
    static void RemoveAllFiles(const QString &filter);
    // Clear All after its confirmation: the registry, every backup, every audit file.
    // Throws EKivoError when the registry cannot be erased; no file is deleted then.
    static void EraseAllAudits();

private:
    // Names of the plain files (no folders) of the working directory matching mask.
    static QStringList ListFiles(const QString &mask);
};

} // namespace kivo
