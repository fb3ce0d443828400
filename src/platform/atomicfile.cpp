#include "platform/atomicfile.h"
#include "platform/files.h"

#include <QFile>
#include <QFileInfo>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace kivo {

bool WriteFileAtomically(const QString &path, const QByteArray &bytes, bool durable, QString *error)
{
    static std::atomic<unsigned> counter{0};
    const QByteArray target = QFile::encodeName(path);
    QByteArray temp;
    auto fail = [&](const char *what) {
        const int saved = errno;
        if (error)
            *error = QStringLiteral("%1 %2: %3").arg(QString::fromLatin1(what), path, SystemReason(saved));
        return false;
    };
    // A file of that name can be the leftover of a killed program that had this
    // process id before: take the next name rather than fail.
    int fd = -1;
    for (int attempt = 0; attempt < 1000 && fd < 0; ++attempt) {
        temp = target + ".tmp" + QByteArray::number(qint64(getpid())) + "_" + QByteArray::number(counter++);
        fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0)
        return fail("Cannot create");
    const char *data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, data, size_t(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail("Cannot write");
            ::close(fd);
            ::unlink(temp.constData());
            return false;
        }
        data += n;
        left -= n;
    }
    if (durable && ::fdatasync(fd) != 0) {
        fail("Cannot flush");
        ::close(fd);
        ::unlink(temp.constData());
        return false;
    }
    if (::close(fd) != 0) {
        fail("Cannot write");
        ::unlink(temp.constData());
        return false;
    }
    if (::rename(temp.constData(), target.constData()) != 0) {
        fail("Cannot replace");
        ::unlink(temp.constData());
        return false;
    }
    if (durable) {
        // The rename itself lives in the folder: flush it too, or a power cut can
        // bring the old file back after the write was reported done.
        const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
        const int dirFd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirFd >= 0) {
            ::fsync(dirFd);
            ::close(dirFd);
        }
    }
    return true;
}

bool ReadWholeFile(const QString &path, QByteArray &bytes, QString *reason)
{
    QFile f(path);
    // a folder opens, then reads as nothing
    if (QFileInfo(path).isDir()) {
        if (reason)
            *reason = SystemReason(EISDIR);
        return false;
    }
    if (f.open(QIODevice::ReadOnly)) {
        bytes = f.readAll();
        if (f.error() == QFileDevice::NoError)
            return true;
    }
    if (reason)
        *reason = f.errorString();
    return false;
}

} // namespace kivo
