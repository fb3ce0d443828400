#include "platform/configfile.h"

#include "foundation/kivogetvariableunit.h"
#include "platform/atomicfile.h"
#include "platform/errors.h"

#include <QFile>
#include <QHash>
#include <cerrno>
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
    return fileName.isEmpty() ? GetVariable(vtConfigurationFile) : fileName;
}
} // namespace

// flock rather than a lock file with a process id: the kernel releases it when its
// holder dies, so a crashed copy never blocks the others.
TConfigLock::TConfigLock(const QString &fileName)
    : FLockPath(ConfigName(fileName) + QStringLiteral(".lock"))
{
    ProcessMutex().lock();
    THeldLock &held = HeldLocks()[FLockPath];
    if (held.Depth++ > 0)
        return;
    held.Fd = ::open(QFile::encodeName(FLockPath).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (held.Fd >= 0) {
        while (::flock(held.Fd, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    // Without a lock file (read-only folder) the write that follows fails anyway.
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
    if (exists && !ReadWholeFile(name, bytes))
        throw EKivoError(QStringLiteral("Cannot read %1").arg(name));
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
