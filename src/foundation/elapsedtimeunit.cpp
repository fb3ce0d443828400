/*
 * Turns a duration in days into a short text with its two largest units: days and hours, hours and
 * minutes, or minutes and seconds.
 */
#include "foundation/elapsedtimeunit.h"

#include "foundation/kivogetvariableunit.h"
#include "platform/clock.h"

#include <cmath>

namespace kivo {

QString CustomFormatStr(qint64 str, int places, const QString &units)
{
    // A zero part vanishes instead of showing as "00 m".
    if (str <= 0)
        return QString();
    return PadL(QString::number(str), places, QStringLiteral("0")) + QLatin1Char(' ') + units;
}

QString ElapsedTimeShortFormat(double elapsedTime, bool showBlankUpTime)
{
    // Far beyond any real duration; keeps the millisecond count inside 64 bits.
    constexpr double MaxDays = 1.0e9;
    // The sign is dropped, and NaN or infinity counts as zero.
    double t = std::fabs(elapsedTime);
    if (!std::isfinite(t))
        t = 0;
    t = std::fmin(t, MaxDays);
    // whole milliseconds first, then the fraction of the second is dropped
    const qint64 ms = DaysToMSecs(t);
    // For 1.5 days: 129600000 ms give 1 day, and the remaining 43200 s give 12 hours, so the day
    // branch is used.
    const qint64 days = ms / MSecsPerDay;
    const qint64 s = (ms % MSecsPerDay) / 1000;
    const qint64 hours = s / 3600;
    const qint64 minutes = (s % 3600) / 60;
    const qint64 seconds = s % 60;

    QString result;
    if (days == 0 && hours == 0)
        result = CustomFormatStr(minutes, 2, QStringLiteral("m")) + QLatin1Char(' ') + CustomFormatStr(seconds, 2, QStringLiteral("s"));
    else if (days == 0)
        result = CustomFormatStr(hours, 2, QStringLiteral("h")) + QLatin1Char(' ') + CustomFormatStr(minutes, 2, QStringLiteral("m"));
    else
        result = CustomFormatStr(days, 2, QStringLiteral("d")) + QLatin1Char(' ') + CustomFormatStr(hours, 2, QStringLiteral("h"));
    // Only durations under one second are blank here. Without showBlankUpTime the result is then a
    // single space, not an empty string.
    if (result.trimmed().isEmpty() && showBlankUpTime && seconds == 0)
        result = QStringLiteral("0 s");
    return result;
}

} // namespace kivo
