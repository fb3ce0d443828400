#include "platform/files.h"

#include "platform/clock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <locale.h>
#include <sys/stat.h>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace kivo {

void FindFiles(const QString &mask, QStringList &files)
{
    const QFileInfo info(mask);
    QDir dir = info.dir();
    const QStringList found = dir.entryList(QStringList{info.fileName()},
                                            QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                            QDir::NoSort);
    files.append(found);
}

double GetFileLastModifiedDate(const QString &fileName)
{
    // The exact name, never a pattern: "[", "]", "?" and "*" are ordinary characters
    // of session names. Names compare without regard to case, as on the devices.
    QFileInfo info(fileName);
    if (!info.exists()) {
        const QString name = info.fileName();
        if (name.isEmpty())
            return 0;
        const QDir dir = info.dir();
        const QStringList entries = dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
        const auto same = std::find_if(entries.cbegin(), entries.cend(),
                                       [&](const QString &entry) { return entry.compare(name, Qt::CaseInsensitive) == 0; });
        if (same == entries.cend())
            return 0;
        info = QFileInfo(dir, *same);
    }
    const QDateTime modified = info.lastModified();
    return modified.isValid() ? DateTimeFromQt(modified) : 0;
}

namespace {
// One entry of the system user database, looked up by find with a buffer of the size
// the system asks for; nullptr when there is none.
template <typename TFind>
const passwd *LookUpAccount(std::vector<char> &buf, passwd &pwd, TFind find)
{
    const long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    buf.assign(size_t(size < 1024 ? 16384 : size), 0);
    passwd *result = nullptr;
    return find(&pwd, buf.data(), buf.size(), &result) == 0 ? result : nullptr;
}
} // namespace

QString UserName(unsigned uid)
{
    std::vector<char> buf;
    passwd pwd{};
    const passwd *found = LookUpAccount(buf, pwd, [&](passwd *p, char *b, size_t n, passwd **r) {
        return getpwuid_r(uid_t(uid), p, b, n, r);
    });
    if (!found || !found->pw_name)
        return QString();
    return QString::fromLocal8Bit(found->pw_name).left(253);
}

std::optional<TAccount> FindAccount(const QString &name)
{
    const QByteArray local = name.toLocal8Bit();
    std::vector<char> buf;
    passwd pwd{};
    const passwd *found = LookUpAccount(buf, pwd, [&](passwd *p, char *b, size_t n, passwd **r) {
        return getpwnam_r(local.constData(), p, b, n, r);
    });
    if (!found)
        return std::nullopt;
    return TAccount{unsigned(found->pw_uid), unsigned(found->pw_gid)};
}

QString GetCurrentUserName() { return UserName(geteuid()); }

int MakeFolderPath(const QString &dir, unsigned mode, unsigned parentMode)
{
    const QByteArray name = QFile::encodeName(dir);
    if (::mkdir(name.constData(), mode_t(mode)) == 0)
        return 0;
    if (errno == EEXIST)
        return QFileInfo(dir).isDir() ? 0 : ENOTDIR;
    if (errno != ENOENT)
        return errno;
    const QString parent = QFileInfo(dir).path();
    if (parent == dir)
        return ENOENT;
    if (const int failed = MakeFolderPath(parent, parentMode, parentMode))
        return failed;
    return ::mkdir(name.constData(), mode_t(mode)) == 0 || errno == EEXIST ? 0 : errno;
}

QString SystemReason(int error)
{
    // In the program's one language, whatever the process locale: the rest of every
    // message is English, and a comma-decimal locale must change no text.
    static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(0));
    return QString::fromLocal8Bit(c ? strerror_l(error, c) : std::strerror(error));
}

QString OwnExecutablePath()
{
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
}

QString ChangeFileExt(const QString &fileName, const QString &ext)
{
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    if (dot < 0 || dot < fileName.lastIndexOf(QLatin1Char('/')))
        return fileName + ext;
    return fileName.left(dot) + ext;
}

} // namespace kivo
