// delete, recover, backups: moving registered audits to their ".bak" copies and back.
#include "clicommand.h"
#include "platform/configfile.h"
#include "platform/files.h"
#include "storage/kivoauditfile.h"
#include "storage/kivoauditregistry.h"

#include <QFileInfo>

namespace kivo::cli {

namespace {

// Finds the session without regard to case and returns the first match, or an empty text when
// there is none, which Delete reads as "not registered".
QString RegisteredFile(const QString &session)
{
    for (const auto &[name, file] : RegisteredAudits())
        if (name.compare(session, Qt::CaseInsensitive) == 0)
            return file;
    return QString();
}

int Delete(const TArgs &args)
{
    const QString session = args.Positional[0];
    // One locked sequence, so the answer is about this copy's own attempt and not
    // about another copy deleting the same audit at the same moment.
    TConfigLock lock;
    const QString file = RegisteredFile(session);
    if (file.isEmpty())
        Failed("no registered audit " + session + " (see kivo-cli list)");
    // Has to come before the deletion: a registry entry may point to a file elsewhere, and that
    // one must be neither renamed nor unregistered.
    if (!TAuditRegistry::IsWorkingFolderAuditFile(file))
        Failed(file + ": registered for " + session + " but not a .kivo file of the working folder; left alone");
    QString reason;
    if (!TAuditRegistry::DeleteAuditBySessionName(session, &reason))
        Failed(file + ": could not be moved to " + ChangeFileExt(file, QLatin1String(BACKUPEXT)) + ": " + reason +
               "; the audit stays registered");
    // The backup keeps the base name of the registered file: W12.kivo is reported as W12.bak.
    Print(ChangeFileExt(file, QLatin1String(BACKUPEXT)));
    return ExitOk;
}

// The lock covers the whole recovery, as in Delete. An empty file name from the registry class
// signals failure, with the reason in error. The printed name may differ from the operand, since a
// backup can hold another session.
int Recover(const TArgs &args)
{
    TConfigLock lock;
    QString error;
    const QString audit = TAuditRegistry::RecoverAuditBySessionName(args.Positional[0], &error);
    if (audit.isEmpty())
        Failed(error);
    Print(audit);
    return ExitOk;
}

// Reads file names alone and changes nothing, so it takes no lock. A backup is listed without
// being opened, and may therefore still fail to load in Recover.
int Backups(const TArgs &)
{
    QStringList found;
    FindFiles(QStringLiteral("*") + QLatin1String(BACKUPEXT), found);
    found.sort(Qt::CaseInsensitive);
    // Skips a folder that happens to match the pattern. Removing the extension turns W12.bak into
    // W12, the form that recover expects.
    for (const QString &name : found)
        if (QFileInfo(name).isFile())
            Print(ChangeFileExt(name, QString()));
    return ExitOk;
}

void AddBackupCommands(std::vector<TCommand> &table)
{
    table.push_back({"delete", {"SESSION"}, "move a registered audit to its backup",
                     "Renames the registered audit file of SESSION to SESSION.bak (replacing an older backup "
                     "of that session), removes it from the registry and prints the backup's name, as the "
                     "program's delete does. Exit status 1 when SESSION is not registered, its registered path "
                     "is not a .kivo file of the working folder (nothing is renamed then) or its file "
                     "cannot be moved; the audit then stays registered.",
                     {}, Delete});
    table.push_back({"recover", {"SESSION"}, "bring a backup back as a registered audit",
                     "Renames SESSION.bak to SESSION.kivo, registers it, marks it restored and adds the "
                     "note that it may have been synced already, as the program's recovery does, and prints "
                     "the file name. A backup holding another session (a renamed copy) comes back under "
                     "that session's name. Exit status 1 when there is no such backup, it does not load, "
                     "or the audit file of its session exists or the session is registered: an audit is "
                     "never replaced by a backup.",
                     {}, Recover});
    table.push_back({"backups", {}, "the sessions that have a backup",
                     "Prints the session name of every .bak file of the working folder, one a line.", {}, Backups});
}

// Rank 20 lists these after the audit commands, which have rank 10.
const TCommandGroup Group(20, AddBackupCommands);

} // namespace

} // namespace kivo::cli
