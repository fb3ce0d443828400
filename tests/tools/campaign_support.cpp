/*
 * Starts helper programs without a shell, collects how they ended, and checks a working folder for
 * damage afterwards. A caller hands the pid from Spawn to WaitFor, which reaps the child; the
 * folder checks then look at what is on disk. CheckAuditFiles brings together the ini registry,
 * the directory listing and a LoadsWhole run per file, and gathers problems as text instead of
 * stopping at the first one.
 */
#include "tools/campaign_support.h"

#include "model/kivoobjectunit.h"
#include "platform/atomicfile.h"
#include "platform/files.h"
#include "platform/inifile.h"
#include "storage/kivoauditfile.h"

#include <QFile>
#include <QHash>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <vector>

extern char **environ;

namespace kivo::test {

int EnvInt(const char *name, int fallback)
{
    const char *text = std::getenv(name);
    if (!text || !*text)
        return fallback;
    char *end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // strtol leaves end at the first character it could not use, so the text counts only when it
    // was consumed to its end: "12" gives 12, while "12x" and "x" give fallback.
    return *end == '\0' ? int(value) : fallback;
}

pid_t Spawn(const QString &program, const QStringList &arguments, const QString &stdinPath,
            const QString &stdoutPath, const QString &stderrPath)
{
    // Owns the bytes argv points into, so it must stay alive and unchanged until posix_spawn has
    // returned.
    std::vector<QByteArray> storage;
    storage.push_back(QFile::encodeName(program));
    for (const QString &a : arguments)
        storage.push_back(a.toLocal8Bit());
    std::vector<char *> argv;
    for (QByteArray &a : storage)
        argv.push_back(a.data());
    // posix_spawn finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);

    const QByteArray in = stdinPath.isEmpty() ? QByteArray("/dev/null") : QFile::encodeName(stdinPath);
    const QByteArray out = stdoutPath.isEmpty() ? QByteArray("/dev/null") : QFile::encodeName(stdoutPath);
    const QByteArray err = stderrPath.isEmpty() ? QByteArray("/dev/null") : QFile::encodeName(stderrPath);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.constData(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    // argv[0] is taken as a path, with no search through PATH. Failure comes back as an error
    // number rather than in errno.
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

int WaitFor(pid_t pid)
{
    int status = 0;
    // A signal delivered to the caller can interrupt the wait; the child is still there to be
    // reaped, so the wait is repeated.
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1000;
    // A child killed by SIGKILL (9) gives -9. The -1000 above is far below any negated signal
    // number, so a failed wait cannot be taken for a killed child.
    if (WIFSIGNALED(status))
        return -WTERMSIG(status);
    return WEXITSTATUS(status);
}

QString BuiltProgram(const QString &name) { return QStringLiteral(KIVO_BINARY_DIR "/") + name; }

bool LoadsWhole(const QString &path, QString *why, QString *firstNote)
{
    QByteArray bytes;
    if (!ReadWholeFile(path, bytes)) {
        *why = QStringLiteral("cannot be read");
        return false;
    }
    TAuditObj audit;
    if (!LoadFromBytes(audit, bytes).Loaded) {
        *why = QStringLiteral("does not load (%1 bytes)").arg(bytes.size());
        return false;
    }
    // A successful load does not prove that every byte was used; writing the audit again and
    // comparing does.
    if (AuditToBytes(audit) != bytes) {
        *why = QStringLiteral("is not whole (%1 bytes, not what its contents write)").arg(bytes.size());
        return false;
    }
    // Reached only after all checks passed; on failure *firstNote keeps what the caller had in it.
    if (firstNote)
        *firstNote = audit.GetNotes(1, 1);
    return true;
}

QStringList CheckAuditFiles(const QDir &dir)
{
    QStringList problems;
    const auto exists = [&](const QString &name) { return QFile::exists(dir.filePath(name)); };
    const TIniFile config = TIniFile::Load(dir.filePath(QStringLiteral("kivo2.ini")));
    QHash<QString, QString> registered; // file name (lower case) -> session
    for (const QString &line : config.ReadSectionValues(QStringLiteral("Audit Headers"))) {
        const QString session = LineName(line);
        const QString file = LineValue(line);
        registered.insert(file.toLower(), session);
        // One of the three names is enough, so an audit whose file has been renamed to its backup
        // while still registered is no violation.
        if (!exists(file) && !exists(ChangeFileExt(file, QLatin1String(BACKUPEXT))) &&
            !exists(ChangeFileExt(file, QLatin1String(AUTOSAVEEXT))))
            problems << QStringLiteral("registered %1 has no file %2, no backup and no autosave copy").arg(session, file);
    }
    const QStringList audits = dir.entryList({QStringLiteral("*.kivo")}, QDir::Files);
    for (const QString &file : audits) {
        const QString session = ChangeFileExt(file, QString());
        // value() gives an empty string for an unknown file, which differs from the session, so a
        // missing entry and an entry under another session are caught alike. Case is ignored:
        // a.kivo registered as A passes.
        if (registered.value(file.toLower()).compare(session, Qt::CaseInsensitive) != 0 &&
            !exists(ChangeFileExt(file, QLatin1String(BACKUPEXT))))
            problems << QStringLiteral("%1 is neither registered nor backed up").arg(file);
    }
    // The passes above look at names alone; this one opens each file, so a cut-off copy is
    // reported even when its name is in order.
    for (const QString &file :
         dir.entryList({QStringLiteral("*.kivo"), QStringLiteral("*.bak"), QStringLiteral("*.kivoautosave")}, QDir::Files)) {
        QString why;
        if (!LoadsWhole(dir.filePath(file), &why))
            problems << file + ' ' + why;
    }
    return problems;
}

QStringList TemporaryFiles(const QDir &dir) { return dir.entryList({QStringLiteral("*.tmp*")}, QDir::Files); }

} // namespace kivo::test
