#include "platform/files.h"

#include "platform/clock.h"

#include <QDir>
#include <QFileInfo>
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
    QStringList matches;
    FindFiles(fileName, matches);
    if (matches.isEmpty())
        return 0;
    const QFileInfo info(QFileInfo(fileName).dir(), matches.first());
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
