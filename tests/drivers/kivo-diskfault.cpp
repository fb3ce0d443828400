// kivo-diskfault MODE DISK OUTSIDE KIVOCLI: stores settings and an audit in the empty
// folder DISK, then makes the disk fail and tries every kind of write. Each must fail
// with an error and leave what was stored exactly as it was.
//   full      DISK becomes a 64 KiB memory file system, filled to the last byte
//   readonly  DISK becomes a memory file system, mounted read-only after the set-up
//   folder    DISK loses its write permission (root ignores that: skipped)
// The mounts are made in a mount namespace of this process only (with a user
// namespace when not root). OUTSIDE is a writable folder for kivo-cli's files.
// Prints "PROBLEM ..." per broken promise, "SKIP reason" (exit status 77) when the
// fault cannot be made here, and "DONE n" with the number of failed writes checked.
#include "crashcycle.h"
#include "platform/files.h"
#include "platform/atomicfile.h"
#include "platform/configfile.h"
#include "platform/errors.h"
#include "storage/kivoauditfile.h"
#include "storage/kivoauditregistry.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

using namespace kivo;
using namespace kivo::crash;

namespace {

int Checked = 0;
// What the system says about the fault; every error message must carry it.
QString Reason;

// One line per problem, whatever the text holds.
void Problem(QString text)
{
    text.replace(QLatin1String("\r\n"), QLatin1String(" | ")).replace(QLatin1Char('\n'), QLatin1String(" | "));
    std::printf("PROBLEM %s\n", text.toUtf8().constData());
}

[[noreturn]] void Skip(const QString &reason)
{
    std::printf("SKIP %s\n", reason.toUtf8().constData());
    std::fflush(stdout);
    std::_Exit(77);
}

bool WriteText(const char *path, const QByteArray &text)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, text.constData(), size_t(text.size())) == text.size();
    ::close(fd);
    return ok;
}

// Before any thread exists: a user namespace needs a single-threaded process.
void EnterMountNamespace()
{
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWNS | (uid == 0 ? 0 : CLONE_NEWUSER)) != 0)
        Skip(QStringLiteral("no mount namespace here (%1)").arg(QString::fromLocal8Bit(std::strerror(errno))));
    if (uid != 0) {
        WriteText("/proc/self/setgroups", "deny");
        if (!WriteText("/proc/self/uid_map", "0 " + QByteArray::number(uid) + " 1") ||
            !WriteText("/proc/self/gid_map", "0 " + QByteArray::number(gid) + " 1"))
            Skip(QStringLiteral("the user namespace cannot map this user"));
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        Skip(QStringLiteral("mounts cannot be made private here (%1)").arg(QString::fromLocal8Bit(std::strerror(errno))));
}

void MountMemoryDisk(const QByteArray &disk, const char *options)
{
    if (::mount("tmpfs", disk.constData(), "tmpfs", MS_NOSUID | MS_NODEV, options) != 0)
        Skip(QStringLiteral("cannot mount a memory file system (%1)").arg(QString::fromLocal8Bit(std::strerror(errno))));
}

struct TSnapshot {
    QByteArray Config;
    QByteArray Audit;
    QStringList Files;
    bool operator==(const TSnapshot &) const = default;
};

// The configuration without [Instance]: the copies that name sessions take and
// return numbers there, which is not stored work.
TSnapshot Take()
{
    TSnapshot s;
    QByteArray bytes;
    ReadWholeFile(QStringLiteral("kivo2.ini"), bytes);
    TIniFile config = TIniFile::FromBytes(bytes);
    config.EraseSection(QStringLiteral("Instance"));
    s.Config = config.ToBytes();
    ReadWholeFile(QStringLiteral("STORED.kivo"), s.Audit);
    s.Files = QDir::current().entryList(QDir::Files | QDir::Hidden, QDir::Name);
    return s;
}

// An audit much bigger than the configuration file, so on a nearly full disk the
// registry entry still fits and the audit does not.
void FillLarge(TAuditObj &audit, int cycle)
{
    FillAudit(audit, cycle);
    for (int page = 5; page <= 10; ++page)
        for (int item = 1; item <= 16; ++item) {
            TAuditRecord r = audit.GetRecord(1, item);
            r.Scratchpad = QString(200, QLatin1Char('x'));
            audit.SetRecord(page, item, r);
        }
}

// The write must throw EKivoError with a message and change nothing stored.
void ExpectRefused(const QString &what, const std::function<void()> &write)
{
    ++Checked;
    const TSnapshot before = Take();
    try {
        write();
        Problem(what + ": reported success on a failing disk");
    } catch (const EKivoError &e) {
        if (!QString::fromUtf8(e.what()).contains(Reason))
            Problem(what + ": the error does not say \"" + Reason + "\": " + QString::fromUtf8(e.what()));
    } catch (const std::exception &e) {
        Problem(what + ": failed with an unexpected error: " + QString::fromUtf8(e.what()));
    }
    const TSnapshot after = Take();
    if (after.Config != before.Config)
        Problem(what + ": kivo2.ini changed:\n" + QString::fromLatin1(after.Config));
    if (after.Audit != before.Audit)
        Problem(what + ": the stored audit changed");
    if (after.Files != before.Files)
        Problem(what + ": the folder changed from " + before.Files.join(' ') + " to " + after.Files.join(' '));
}

// kivo-cli import of a new audit must fail with status 1 and one line naming the
// problem, and change nothing stored.
void ExpectCliRefuses(const QString &what, const QString &cli, const QString &outside)
{
    ++Checked;
    const TSnapshot before = Take();
    const QByteArray in = QFile::encodeName(outside + "/late.json");
    const QByteArray err = QFile::encodeName(outside + "/late.err");
    QFile json(QString::fromLocal8Bit(in));
    // as large as the audits above, so it fails wherever they fail
    QByteArray rows;
    for (int page = 1; page <= 10; ++page)
        for (int item = 1; item <= 16; ++item)
            rows += (rows.isEmpty() ? "" : ",") + QByteArray("{\"page\": ") + QByteArray::number(page) +
                    ", \"item\": " + QByteArray::number(item) + ", \"befPat\": true, \"rub\": true, \"scratchpad\": \"" +
                    QByteArray(200, 'x') + "\"}";
    if (!json.open(QIODevice::WriteOnly) ||
        json.write("{\"session\": \"LATE-CLI\", \"comment\": \"after the disk failed\", \"rows\": [" + rows + "]}") < 0) {
        Problem(what + ": cannot write the input outside the disk");
        return;
    }
    json.close();
    const QByteArray program = QFile::encodeName(cli);
    const QByteArray folder = QFile::encodeName(QDir::currentPath());
    char *argv[] = {const_cast<char *>(program.constData()), const_cast<char *>("--dir"),
                    const_cast<char *>(folder.constData()), const_cast<char *>("import"), const_cast<char *>("-"), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.constData(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (rc != 0 || ::waitpid(pid, &status, 0) != pid) {
        Problem(what + ": kivo-cli did not run");
        return;
    }
    QByteArray message;
    ReadWholeFile(QString::fromLocal8Bit(err), message);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 1)
        Problem(what + QStringLiteral(": kivo-cli import ended with status %1, not 1: ").arg(status) + QString::fromUtf8(message));
    if (!message.startsWith("kivo-cli: ") || message.count('\n') != 1 || !QString::fromUtf8(message).contains(Reason))
        Problem(what + ": kivo-cli import gave no one-line error saying \"" + Reason + "\": " + QString::fromUtf8(message));
    const TSnapshot after = Take();
    if (!(after == before))
        Problem(what + ": kivo-cli import changed what was stored:\n" + QString::fromLatin1(after.Config) + "\n" +
                after.Files.join(' '));
}

// Every kind of write, against the disk as it is now; with configuration false only
// the audits, which are far larger than the configuration file.
void TryEveryWrite(const QString &fault, const QString &cli, const QString &outside, bool configuration = true)
{
    ExpectRefused(fault + ", saving a stored audit again", [] {
        TAuditObj audit;
        LoadFromStream(audit, QStringLiteral("STORED.kivo"));
        FillLarge(audit, 2);
        SaveAudit(audit, QLatin1String(KIVOEXT));
    });
    if (configuration) {
        ExpectRefused(fault + ", saving the settings", [] { CycleSettings(2).SaveHost(); });
        ExpectRefused(fault + ", writing a configuration key", [] {
            UpdateConfig([](TIniFile &ini) { ini.WriteString(CounterSection, CounterKey(1), QStringLiteral("2")); });
        });
    }
    ExpectRefused(fault + ", saving a new audit", [] {
        TAuditObj audit;
        audit.SetFileName(QStringLiteral("LATE"));
        FillLarge(audit, 2);
        SaveAudit(audit, QLatin1String(KIVOEXT));
    });
    ExpectRefused(fault + ", an autosave copy", [] {
        TAuditObj audit;
        audit.SetFileName(QStringLiteral("LATE"));
        FillLarge(audit, 2);
        SaveAudit(audit, QLatin1String(AUTOSAVEEXT));
    });
    ExpectCliRefuses(fault + ", kivo-cli import", cli, outside);
}

// Fills the disk to its last byte; returns the filler's size.
qint64 FillDisk(int fd)
{
    static const QByteArray block(4096, 'f');
    qint64 size = 0;
    for (;;) {
        const ssize_t n = ::write(fd, block.constData(), size_t(block.size()));
        if (n <= 0)
            break;
        size += n;
    }
    return size;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: kivo-diskfault full|readonly|folder DISK OUTSIDE KIVOCLI\n");
        return 2;
    }
    const QByteArray mode = argv[1];
    const QByteArray disk = argv[2];
    if (mode == "full" || mode == "readonly") {
        EnterMountNamespace();
        MountMemoryDisk(disk, mode == "full" ? "size=64k" : "size=1m");
    } else if (mode == "folder") {
        if (::geteuid() == 0)
            Skip(QStringLiteral("root ignores folder permissions"));
    } else {
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QCoreApplication app(argc, argv);
    // After the application object: it sets the user's locale, in which the program
    // under test words its reasons too.
    // as the programs say it, whatever the locale
    Reason = SystemReason(mode == "full" ? ENOSPC : mode == "readonly" ? EROFS : EACCES);
    const QString cli = QString::fromLocal8Bit(argv[4]);
    const QString outside = QString::fromLocal8Bit(argv[3]);
    if (!QDir::setCurrent(QString::fromLocal8Bit(disk))) {
        Problem(QStringLiteral("cannot enter the disk folder"));
        return 1;
    }

    // What is stored before the fault.
    try {
        CycleSettings(1).SaveHost();
        TAuditObj audit;
        audit.SetFileName(QStringLiteral("STORED"));
        FillAudit(audit, 1);
        SaveAudit(audit, QLatin1String(KIVOEXT));
    } catch (const std::exception &e) {
        Problem(QStringLiteral("the set-up could not store: ") + QString::fromUtf8(e.what()));
        return 1;
    }
    const TSnapshot stored = Take();

    if (mode == "full") {
        const int fd = ::open("filler", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        const qint64 filled = FillDisk(fd);
        TryEveryWrite(QStringLiteral("full disk"), cli, outside);
        // Room for the configuration file but not for a large audit.
        if (::ftruncate(fd, filled - 2 * 4096) != 0)
            Problem(QStringLiteral("cannot shrink the filler"));
        TryEveryWrite(QStringLiteral("disk with 8 KiB free"), cli, outside, false);
        ::close(fd);
        ::unlink("filler");
    } else if (mode == "readonly") {
        if (::mount(nullptr, disk.constData(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) != 0)
            Skip(QStringLiteral("cannot remount read-only (%1)").arg(QString::fromLocal8Bit(std::strerror(errno))));
        TryEveryWrite(QStringLiteral("read-only disk"), cli, outside);
        ::mount(nullptr, disk.constData(), nullptr, MS_REMOUNT | MS_NOSUID | MS_NODEV, nullptr);
    } else {
        ::chmod(disk.constData(), 0555);
        TryEveryWrite(QStringLiteral("read-only folder"), cli, outside);
        ::chmod(disk.constData(), 0755);
    }

    // Once the disk works again, nothing was lost and saving works.
    const TSnapshot now = Take();
    if (now.Config != stored.Config || now.Audit != stored.Audit)
        Problem(QStringLiteral("what was stored before the fault changed"));
    try {
        TAuditObj audit;
        if (!LoadFromStream(audit, QStringLiteral("STORED.kivo")).Loaded || audit.GetNotes(1, 1) != CycleMark(1))
            Problem(QStringLiteral("the stored audit no longer loads as it was"));
        FillAudit(audit, 3);
        SaveAudit(audit, QLatin1String(KIVOEXT));
        if (TAuditRegistry::RegisteredAuditFile(QStringLiteral("STORED")) != QLatin1String("STORED.kivo"))
            Problem(QStringLiteral("the stored audit lost its registry entry"));
    } catch (const std::exception &e) {
        Problem(QStringLiteral("saving fails after the fault ended: ") + QString::fromUtf8(e.what()));
    }
    std::printf("DONE %d\n", Checked);
    return 0;
}
