/*
 * Keeps three things in step for each session: its registry key, its audit file and its backup.
 * Retiring an audit renames the file first and drops the key afterwards, while recovery writes the
 * key first and renames afterwards, so an interruption between the two steps leaves the key in
 * place either way. Registry reads and writes go to the configuration file on each call, and no
 * copy is held between calls. Counting, cleaning up and bulk removal of files start from what
 * ListFiles finds in the working folder, not from the registry.
 */
#include "storage/kivoauditregistry.h"

#include "foundation/kivogetvariableunit.h"
#include "foundation/kivosettings.h"
#include "model/kivocompliancesum.h"
#include "model/kivoobjectunit.h"
#include "platform/configfile.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/numberformat.h"
#include "storage/kivoauditfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>

namespace kivo {

namespace {
// The highest count CleanupOldBackupFiles accepts: 100 is taken as given, 101 falls back to the
// default.
constexpr int MaxKeepBackFilesCount = 100;

// Masks and file names are appended to this value directly, so it has to end with a path
// separator.
QString WorkingDirectory() { return GetVariable(vtDefaultDirectory); }

// rename(2) replaces an existing target in one step; QFile::rename would refuse.
bool ReplaceFile(const QString &from, const QString &to)
{
    // The encoded names are temporaries that live until the whole expression ends, so both
    // pointers stay valid during the call. A failing rename leaves its cause in errno, which
    // DeleteAuditBySessionName picks up.
    return std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}

// Loads an audit into a new object, lets change adjust it and saves it registered.
// A file that does not load is left alone rather than saved back as an empty audit.
template <typename Change>
void ResaveAudit(const QString &fileName, Change change)
{
    // Callers cannot tell the outcomes apart: a file that does not load, a session that belongs to
    // another file and a failed save all end in a plain return.
    try {
        TAuditObj audit;
        if (!LoadFromStream(audit, fileName).Loaded)
            return;
        // Saving writes the stored session's file: never another audit's.
        if (AuditFileName(audit, QLatin1String(KIVOEXT)) != fileName)
            return;
        change(audit);
        SaveAudit(audit, QLatin1String(KIVOEXT));
    } catch (const std::exception &) {
    }
}
} // namespace

QString TAuditRegistry::DefaultComment()
{
    // SetRestoredAuditFileComment also searches for this text to see whether the notice is there
    // already. If the wording changes, an audit that carries the old one gets a second notice when
    // it is restored again.
    return QStringLiteral("This Audit may have already been sync'd to Talvenor.  Please confirm that it has not been duplicated.");
}

void TAuditRegistry::RegisterAuditFile(const QString &fileName, const QString &pathAndFileName)
{
    try {
        UpdateConfig([&](TIniFile &ini) { ini.WriteString(cfg::AuditHeaders, fileName, pathAndFileName); });
    } catch (const std::exception &) {
    }
}

void TAuditRegistry::RegisterSession(const QString &sessionName)
{
    // Stands outside the try block, so a refused name reaches the caller with its own exception
    // and not as a failed registry write.
    RequireStorableSessionName(sessionName);
    const QString fileName = SessionFileName(sessionName, QLatin1String(KIVOEXT));
    try {
        UpdateConfig([&](TIniFile &ini) { ini.WriteString(cfg::AuditHeaders, sessionName, fileName); });
    } catch (const std::exception &e) {
        // Wrapped as EKivoError because that is the type RecoverAuditBySessionName catches around
        // this call.
        throw EKivoError(QStringLiteral("the audit could not be registered: ") + QString::fromLocal8Bit(e.what()));
    }
}

void TAuditRegistry::UnregisterAuditFile(const QString &fileName)
{
    UnregisterAuditFiles({fileName});
}

void TAuditRegistry::UnregisterAuditFiles(const QStringList &fileNames)
{
    // Without this return an empty list would still go through UpdateConfig.
    if (fileNames.isEmpty())
        return;
    try {
        UpdateConfig([&](TIniFile &ini) {
            for (const QString &fileName : fileNames)
                ini.DeleteKey(cfg::AuditHeaders, fileName);
        });
    } catch (const std::exception &) {
    }
}

QString TAuditRegistry::RegisteredAuditFile(const QString &sessionName)
{
    return ReadConfig().ReadString(cfg::AuditHeaders, sessionName, QString());
}

QStringList TAuditRegistry::RegisteredAuditFiles(const TIniFile &config)
{
    QStringList files;
    // Each line reads "session=path", and only the path part is kept.
    for (const QString &line : config.ReadSectionValues(cfg::AuditHeaders))
        files << LineValue(line);
    return files;
}

QStringList TAuditRegistry::RegisteredAuditFiles()
{
    return RegisteredAuditFiles(ReadConfig());
}

TComplianceSum TAuditRegistry::GetCompositeAuditCompliance()
{
    TComplianceSum sum;
    TAuditObj scratch; // one object for every file
    for (const QString &file : RegisteredAuditFiles()) {
        // The figures come from the returned compliance object; the contents of scratch are not
        // read here.
        const TComplianceObj loaded = LoadFromStream(scratch, file);
        if (loaded.Loaded)
            sum.Add(loaded.Total);
    }
    return sum;
}

int TAuditRegistry::GetAuditsToSyncCount()
{
    // Counts keys without looking at the files, so an audit whose file is missing is included,
    // unlike in the composite compliance.
    return int(ReadConfig().ReadSection(cfg::AuditHeaders).size());
}

bool TAuditRegistry::IsWorkingFolderAuditFile(const QString &path)
{
    // Relative paths are resolved against the working directory, then "." and ".." are folded away
    // before the folders are compared. With the folder /data/kivo, "x/../a.kivo" becomes
    // /data/kivo/a.kivo and passes, while "../a.kivo" becomes /data/a.kivo and fails.
    const QFileInfo file(QDir::cleanPath(QDir(WorkingDirectory()).absoluteFilePath(path)));
    // The size test refuses a file named by the bare extension, which has no session name in front
    // of it.
    return file.fileName().endsWith(QLatin1String(KIVOEXT), Qt::CaseInsensitive) &&
           file.fileName().size() > qsizetype(qstrlen(KIVOEXT)) &&
           file.absolutePath() == QDir::cleanPath(QDir(WorkingDirectory()).absolutePath());
}

bool TAuditRegistry::RetireAuditFile(const QString &fileName)
{
    return IsWorkingFolderAuditFile(fileName) && QFile::exists(fileName) &&
           ReplaceFile(fileName, ChangeFileExt(fileName, QLatin1String(BACKUPEXT)));
}

bool TAuditRegistry::DeleteAuditBySessionName(const QString &sessionName, QString *reason)
{
    // An unregistered session and a path outside the working folder both return false without
    // touching reason; only a failed rename fills it.
    const QString path = RegisteredAuditFile(sessionName);
    if (path.isEmpty() || !IsWorkingFolderAuditFile(path))
        return false;
    // errno is read at once, before the next file call can change it. It counts only if the file
    // is still there: a file that was already missing also makes RetireAuditFile return false, but
    // then the key is simply dropped below.
    const int failed = RetireAuditFile(path) ? 0 : errno;
    if (QFile::exists(path)) {
        if (reason)
            *reason = SystemReason(failed ? failed : EIO);
        return false;
    }
    UnregisterAuditFile(sessionName);
    return true;
}

QString TAuditRegistry::RecoverAuditBySessionName(const QString &sessionName, QString *error)
{
    const auto refuse = [error](const QString &reason) {
        if (error)
            *error = reason;
        return QString();
    };
    const QString backup = SessionFileName(sessionName, QLatin1String(BACKUPEXT));
    if (!QFileInfo(backup).isFile())
        return refuse(backup + QStringLiteral(": no such backup"));
    // The backup's file name may differ from the session stored in it (a copied or
    // renamed file): the audit comes back under its own session, never over another.
    TAuditObj stored;
    if (!LoadFromStream(stored, backup).Loaded)
        return refuse(backup + QStringLiteral(": not an audit file"));
    // From here on the sessionName argument plays no part. A backup "Copy.bak" that holds the
    // session "Ward 3" comes back as "Ward 3.kivo".
    const QString session = stored.SessionName();
    const QString problem = SessionNameProblem(session);
    if (!problem.isEmpty())
        return refuse(backup + QStringLiteral(": ") + problem);
    const QString audit = SessionFileName(session, QLatin1String(KIVOEXT));
    if (QFile::exists(audit))
        return refuse(audit + QStringLiteral(": an audit file of that session exists; it is never replaced by a backup"));
    // The registered path can differ from the name built above, so it is tested separately. A key
    // whose file is gone does not block recovery.
    const QString registered = RegisteredAuditFile(session);
    if (!registered.isEmpty() && QFile::exists(registered))
        return refuse(QStringLiteral("session ") + session + QStringLiteral(" is registered with ") + registered +
                      QStringLiteral("; it is never replaced by a backup"));
    // Registered before the rename: a crash in between leaves a registered audit
    // with its backup, which recovery finds again, rather than an audit file that
    // is neither registered nor backed up and so drops out of sight.
    try {
        RegisterSession(session);
    } catch (const EKivoError &e) {
        return refuse(e.Message());
    }
    QFile backupFile(backup);
    // QFile::rename is used here instead of ReplaceFile because it refuses an existing target.
    if (!backupFile.rename(audit)) {
        // Only a key that RegisterSession has just created is taken back; a session that was
        // registered before stays registered.
        if (registered.isEmpty())
            UnregisterAuditFile(session);
        return refuse(backup + QStringLiteral(": could not be renamed to ") + audit + QStringLiteral(": ") +
                      backupFile.errorString());
    }
    // Both calls need the file under its final name, since ResaveAudit compares that name with the
    // stored session.
    SetAuditFileToRestore(audit);
    SetRestoredAuditFileComment(audit);
    return audit;
}

void TAuditRegistry::SetAuditFileToRestore(const QString &fileName)
{
    ResaveAudit(fileName, [](TAuditObj &audit) { audit.SetRestored(true); });
}

void TAuditRegistry::SetRestoredAuditFileComment(const QString &fileName)
{
    ResaveAudit(fileName, [](TAuditObj &audit) {
        const QString comment = audit.Comment();
        // Leaves only the lambda: ResaveAudit still saves the audit, with its comment unchanged.
        if (comment.contains(DefaultComment()))
            return;
        audit.SetComment(comment.isEmpty() ? DefaultComment() : comment + QStringLiteral("\r\n") + DefaultComment());
    });
}

QStringList TAuditRegistry::ListFiles(const QString &mask)
{
    QStringList found;
    FindFiles(WorkingDirectory() + mask, found);
    found.erase(std::remove_if(found.begin(), found.end(),
                               [](const QString &name) { return !QFileInfo(WorkingDirectory() + name).isFile(); }),
                found.end());
    return found;
}

int TAuditRegistry::GetRecoverableAuditCount()
{
    return int(ListFiles(QStringLiteral("*") + QLatin1String(BACKUPEXT)).size());
}

void TAuditRegistry::CleanupOldBackupFiles(int keepBackFilesCount)
{
    try {
        const QStringList backups = ListFiles(QStringLiteral("*") + QLatin1String(BACKUPEXT));
        if (keepBackFilesCount <= 0 || keepBackFilesCount > MaxKeepBackFilesCount)
            keepBackFilesCount = cfg::DefaultAuditsToKeep;
        if (backups.size() <= keepBackFilesCount)
            return;
        // Sort key: modification time x 10^8 as a number padded to 20 characters, so
        // that sorting the lines as text orders the backups from oldest to newest.
        QStringList ordered;
        for (const QString &name : backups) {
            const double modified = GetFileLastModifiedDate(WorkingDirectory() + name);
            // The file name travels behind the "=" so that LineValue can take it out again after
            // the sort.
            ordered << PadL(FloatToStr(modified * 100000000.0), 20, QStringLiteral(" ")) + QLatin1Char('=') + name;
        }
        ordered.sort(Qt::CaseInsensitive);
        // The newest keepBackFilesCount stay.
        const qsizetype excess = ordered.size() - keepBackFilesCount;
        for (qsizetype i = 0; i < excess; ++i)
            QFile::remove(WorkingDirectory() + LineValue(ordered.at(i)));
    } catch (const std::exception &) {
    }
}

void TAuditRegistry::RemoveAllFiles(const QString &filter)
{
    // The list is complete before the first removal, and a file that cannot be removed does not
    // stop the rest.
    for (const QString &name : ListFiles(filter))
        QFile::remove(WorkingDirectory() + name);
}

void TAuditRegistry::EraseAllAudits()
{
    // Has no try block, unlike the other registry writes, so an exception leaves the method before
    // either removal runs.
    UpdateConfig([](TIniFile &ini) { ini.EraseSection(cfg::AuditHeaders); });
    RemoveAllFiles(QStringLiteral("*") + QLatin1String(BACKUPEXT));
    RemoveAllFiles(QStringLiteral("*") + QLatin1String(KIVOEXT));
}

} // namespace kivo
