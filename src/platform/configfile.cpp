#include "platform/configfile.h"
#include "platform/files.h"

#include "platform/atomicfile.h"
#include "platform/errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <unistd.h>

namespace kivo {

namespace {
std::recursive_mutex &ProcessMutex()
{
    static std::recursive_mutex m;
    return m;
}

struct THeldLock {
    int Fd = -1;
    int Depth = 0;
};

// Only touched while ProcessMutex is held.
QHash<QString, THeldLock> &HeldLocks()
{
    static QHash<QString, THeldLock> held;
    return held;
}

QString ConfigName(const QString &fileName)
{
    return fileName.isEmpty() ? QString::fromLatin1(DefaultConfigFile) : fileName;
}
} // namespace

// flock rather than a lock file with a process id: the kernel releases it when its
// holder dies, so a crashed copy never blocks the others. flock needs no write access,
// so another user's lock file is opened for reading when it cannot be opened for
// writing. A write that cannot take the lock does not go ahead without it.
TConfigLock::TConfigLock(const QString &fileName)
    : FLockPath(ConfigName(fileName) + QStringLiteral(".lock"))
{
    ProcessMutex().lock();
    THeldLock &held = HeldLocks()[FLockPath];
    if (held.Depth++ > 0)
        return;
    const QByteArray path = QFile::encodeName(FLockPath);
    held.Fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (held.Fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS))
        held.Fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    int result = held.Fd < 0 ? -1 : 0;
    if (held.Fd >= 0) {
        while ((result = ::flock(held.Fd, LOCK_EX)) != 0 && errno == EINTR) {
        }
    }
    if (result != 0) {
        const int saved = errno;
        if (held.Fd >= 0)
            ::close(held.Fd);
        HeldLocks().remove(FLockPath);
        ProcessMutex().unlock();
        throw EKivoError(QStringLiteral("Cannot lock %1: %2").arg(QDir::toNativeSeparators(QFileInfo(FLockPath).absoluteFilePath()),
                                                               SystemReason(saved)));
    }
}

TConfigLock::~TConfigLock()
{
    THeldLock &held = HeldLocks()[FLockPath];
    if (--held.Depth == 0) {
        if (held.Fd >= 0) {
            ::flock(held.Fd, LOCK_UN);
            ::close(held.Fd);
        }
        HeldLocks().remove(FLockPath);
    }
    ProcessMutex().unlock();
}

TIniFile ReadConfig(const QString &fileName)
{
    return TIniFile::Load(ConfigName(fileName));
}

void UpdateConfig(const std::function<void(TIniFile &)> &change, bool durable, const QString &fileName)
{
    const QString name = ConfigName(fileName);
    TConfigLock lock(name);
    QByteArray bytes;
    const bool exists = QFile::exists(name);
    // An existing file that cannot be read must not be replaced by a nearly empty one.
    QString reason;
    if (exists && !ReadWholeFile(name, bytes, &reason))
        throw EKivoError(QStringLiteral("Cannot read %1: %2").arg(name, reason));
    TIniFile ini = TIniFile::FromBytes(bytes);
    change(ini);
    // Nothing changed (a load that only reads, a return of a number not held):
    // no write, and no file created where there was none.
    if (!ini.Modified())
        return;
    QString error;
    if (!WriteFileAtomically(name, ini.ToBytes(), durable, &error))
        throw EKivoError(error);
}

} // namespace kivo
