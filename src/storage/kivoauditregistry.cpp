#include "storage/kivoauditregistry.h"

#include "foundation/kivogetvariableunit.h"
#include "model/kivoobjectunit.h"
#include "platform/configfile.h"
#include "platform/files.h"
#include "platform/numberformat.h"
#include "storage/kivoauditfile.h"

#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cstdio>
#include <exception>

namespace kivo {

namespace {
constexpr int DefaultKeepBackFilesCount = 10;
constexpr int MaxKeepBackFilesCount = 100;

QString WorkingDirectory() { return GetVariable(vtDefaultDirectory); }

// rename(2) replaces an existing target in one step; QFile::rename would refuse.
bool ReplaceFile(const QString &from, const QString &to)
{
    return std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}

// Loads an audit into a new object, lets change adjust it and saves it registered.
// A file that does not load is left alone rather than saved back as an empty audit.
template <typename Change>
void ResaveAudit(const QString &fileName, Change change)
{
    try {
        TAuditObj audit;
        if (!LoadFromStream(audit, fileName).Loaded)
            return;
        change(audit);
        SaveAudit(audit, QLatin1String(KIVOEXT));
    } catch (const std::exception &) {
    }
}
} // namespace

QString TAuditRegistry::Section() { return QStringLiteral("Audit Headers"); }

QString TAuditRegistry::DefaultComment()
{
    return QStringLiteral("This Audit may have already been sync'd to Talvenor.  Please confirm that it has not been duplicated.");
}

void TAuditRegistry::RegisterAuditFile(const QString &fileName, const QString &pathAndFileName)
{
    try {
        UpdateConfig([&](TIniFile &ini) { ini.WriteString(Section(), fileName, pathAndFileName); });
    } catch (const std::exception &) {
    }
}

void TAuditRegistry::UnregisterAuditFile(const QString &fileName)
{
    UnregisterAuditFiles({fileName});
}

void TAuditRegistry::UnregisterAuditFiles(const QStringList &fileNames)
{
    if (fileNames.isEmpty())
        return;
    try {
        UpdateConfig([&](TIniFile &ini) {
            for (const QString &fileName : fileNames)
                ini.DeleteKey(Section(), fileName);
        });
    } catch (const std::exception &) {
    }
}

QString TAuditRegistry::RegisteredAuditFile(const QString &sessionName)
{
    return ReadConfig().ReadString(Section(), sessionName, QString());
}

bool TAuditRegistry::RetireAuditFile(const QString &fileName)
{
    return QFile::exists(fileName) && ReplaceFile(fileName, ChangeFileExt(fileName, QLatin1String(BACKUPEXT)));
}

bool TAuditRegistry::DeleteAuditBySessionName(const QString &sessionName)
{
    const QString path = RegisteredAuditFile(sessionName);
    if (path.isEmpty())
        return false;
    RetireAuditFile(path);
    if (QFile::exists(path))
        return false;
    UnregisterAuditFile(sessionName);
    return true;
}

void TAuditRegistry::RecoverAuditBySessionName(const QString &sessionName)
{
    const QString backup = SessionFileName(sessionName, QLatin1String(BACKUPEXT));
    const QString audit = ChangeFileExt(backup, QLatin1String(KIVOEXT));
    if (!QFile::exists(backup) || QFile::exists(audit))
        return;
    // Registered before the rename: a crash in between leaves a registered audit
    // with its backup, which recovery finds again, rather than an audit file that
    // is neither registered nor backed up and so drops out of sight.
    const QString session = ChangeFileExt(audit, QString());
    const bool registeredBefore = !RegisteredAuditFile(session).isEmpty();
    RegisterAuditFile(session, audit);
    if (!QFile::rename(backup, audit)) {
        if (!registeredBefore)
            UnregisterAuditFile(session);
        return;
    }
    SetAuditFileToRestore(audit);
    SetRestoredAuditFileComment(audit);
}

void TAuditRegistry::SetAuditFileToRestore(const QString &fileName)
{
    ResaveAudit(fileName, [](TAuditObj &audit) { audit.SetRestored(true); });
}

void TAuditRegistry::SetRestoredAuditFileComment(const QString &fileName)
{
    ResaveAudit(fileName, [](TAuditObj &audit) {
        const QString comment = audit.Comment();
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
            keepBackFilesCount = DefaultKeepBackFilesCount;
        if (backups.size() <= keepBackFilesCount)
            return;
        // Sort key: modification time x 10^8 as a number padded to 20 characters, so
        // that sorting the lines as text orders the backups from oldest to newest.
        QStringList ordered;
        for (const QString &name : backups) {
            const double modified = GetFileLastModifiedDate(WorkingDirectory() + name);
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
    for (const QString &name : ListFiles(filter))
        QFile::remove(WorkingDirectory() + name);
}

void TAuditRegistry::EraseAllAudits()
{
    UpdateConfig([](TIniFile &ini) { ini.EraseSection(Section()); });
    RemoveAllFiles(QStringLiteral("*") + QLatin1String(BACKUPEXT));
    RemoveAllFiles(QStringLiteral("*") + QLatin1String(KIVOEXT));
}

} // namespace kivo
