/*
 * Answers requests for named program values and derives release and build texts from a file's
 * modification date. GetVariable is the single entry for callers holding a TVariableType, and
 * kinds without a value give an empty string. The date functions treat an empty name as the
 * running program's own file.
 */
#include "foundation/kivogetvariableunit.h"

#include "deployment.h"
#include "platform/clock.h"
#include "platform/configfile.h"
#include "platform/files.h"
#include "platform/numberformat.h"

#include <cmath>

namespace kivo {

QString GetVariable(TVariableType variableType)
{
    switch (variableType) {
    case vtApp:
    case vtAppName:
        return QStringLiteral("kivo");
    case vtURLHome:
        return QString::fromUtf8(deployment::URLHome);
    case vtSoftwareRelease:
        return SoftwareRelease(GetVariable(vtAppName), true);
    case vtBuildDate:
        return GetBuildDate(QString());
    case vtConfigurationFile:
        return QString::fromLatin1(DefaultConfigFile);
    case vtNone:
    case vtDefaultDirectory:
    default:
        return QString();
    }
}

namespace {
// There is no ".exe" here: an empty name, or the bare application name, means the
// running program's own file.
QString ProgramFile(const QString &appName)
{
    if (appName.isEmpty() || appName.compare(GetVariable(vtAppName), Qt::CaseInsensitive) == 0)
        return OwnExecutablePath();
    return appName;
}
} // namespace

QString SoftwareRelease(const QString &appName, bool formated)
{
    const double d = GetFileLastModifiedDate(ProgramFile(appName));
    if (!formated)
        return FloatToStr(d);
    // Year by its last digit, month and day unpadded: a file modified on 5 March 2024 gives
    // "4.3.5".
    const QDate date = QtFromDateTime(d).date();
    return QStringLiteral("%1.%2.%3").arg(date.year() % 10).arg(date.month()).arg(date.day());
}

QString GetBuildDate(const QString &appName)
{
    const double d = GetFileLastModifiedDate(appName.isEmpty() ? OwnExecutablePath() : appName.toLower());
    // Whole hundredths of a day, the rest cut off: 45000.567 gives "4500056".
    return QString::number(qint64(std::trunc(d * 100)));
}

QString PadL(const QString &s, int len, const QString &fill)
{
    // An empty fill would never lengthen the text, and the loop below would not end.
    if (fill.isEmpty())
        return s;
    QString out = s;
    while (out.size() < len)
        out.prepend(fill);
    return out;
}

} // namespace kivo
