#include "platform/files.h"

#include "platform/clock.h"

#include <QDir>
#include <QFileInfo>
#include <algorithm>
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

QString GetCurrentUserName()
{
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    if (size < 1024)
        size = 16384;
    std::vector<char> buf(size_t(size), 0);
    passwd pwd{};
    passwd *result = nullptr;
    if (getpwuid_r(geteuid(), &pwd, buf.data(), buf.size(), &result) != 0 || !result || !result->pw_name)
        return QString();
    return QString::fromLocal8Bit(result->pw_name).left(253);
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
