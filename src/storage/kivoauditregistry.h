#pragma once
#include <QString>
#include <QStringList>

namespace kivo {

// The audit registry (section [Audit Headers] of the configuration file: key = session
// name, value = audit file path) and the ".bak" backups around it. Files are named
// relative to the working directory. Registry writes, deletion, recovery and the
// backup count swallow their errors and show nothing.
class TAuditRegistry {
public:
    static QString Section();
    // Appended to the comment of a recovered audit.
    static QString DefaultComment();

    // Writes (or rewrites in place) the key fileName with the value pathAndFileName.
    static void RegisterAuditFile(const QString &fileName, const QString &pathAndFileName);
    static void UnregisterAuditFile(const QString &fileName);
    // Several keys in one durable rewrite (the push retires many audits).
    static void UnregisterAuditFiles(const QStringList &fileNames);
    // The registered path of a session; empty when not registered or unreadable.
    static QString RegisteredAuditFile(const QString &sessionName);

    // Renames an audit file to its ".bak" name, replacing an older backup of the
    // same session. False when the file stays where it was.
    static bool RetireAuditFile(const QString &fileName);
    // Moves a registered audit to the backups. The key goes only once the audit file
    // is gone from its registered name, so a failed rename never hides an audit.
    // True when no file is left under the registered name.
    static bool DeleteAuditBySessionName(const QString &sessionName);

    // Brings "<session>.bak" back as a registered, restored "<session>.kivo", unless
    // that audit file already exists.
    static void RecoverAuditBySessionName(const QString &sessionName);
    // Loads the audit, marks it restored and saves it as a registered audit.
    static void SetAuditFileToRestore(const QString &fileName);
    // Loads the audit, appends DefaultComment to its comment once, and saves it.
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
