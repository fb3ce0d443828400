#include "platform/clock.h"

#include <atomic>
#include <cmath>

namespace kivo {
namespace {
std::atomic<bool> pinned{false};
std::atomic<double> pinnedValue{0.0};
const qint64 BaseJulianDay = QDate(1899, 12, 30).toJulianDay();
} // namespace

double DateTimeFromQt(const QDateTime &value)
{
    const QDateTime local = value.toLocalTime();
    const double days = double(local.date().toJulianDay() - BaseJulianDay);
    const double fraction = double(local.time().msecsSinceStartOfDay()) / (SecondsPerDay * 1000.0);
    // Before the base date the fraction still counts forward in time; keep the
    // simple signed form, no stored value depends on older dates.
    return days + fraction;
}

QDateTime QtFromDateTime(double dateTime)
{
    if (!std::isfinite(dateTime) || std::fabs(dateTime) > 3.0e6)
        return QDateTime();
    double whole = std::floor(dateTime);
    qint64 msecs = qint64(std::llround((dateTime - whole) * SecondsPerDay * 1000.0));
    if (msecs >= qint64(SecondsPerDay * 1000)) {
        whole += 1;
        msecs = 0;
    }
    const QDate date = QDate::fromJulianDay(BaseJulianDay + qint64(whole));
    return QDateTime(date, QTime::fromMSecsSinceStartOfDay(int(msecs)));
}

double EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int msec)
{
    return DateTimeFromQt(QDateTime(QDate(year, month, day), QTime(hour, minute, second, msec)));
}

double Now()
{
    if (pinned.load())
        return pinnedValue.load();
    return DateTimeFromQt(QDateTime::currentDateTime());
}

void PinClock(double dateTime)
{
    pinnedValue.store(dateTime);
    pinned.store(true);
}

void AdvanceClock(double seconds)
{
    if (!pinned.load())
        PinClock(Now());
    pinnedValue.store(pinnedValue.load() + seconds / SecondsPerDay);
}

void ReleaseClock() { pinned.store(false); }
bool ClockPinned() { return pinned.load(); }

} // namespace kivo
