#include "platform/clock.h"

#include <atomic>
#include <cmath>

namespace kivo {
namespace {
std::atomic<bool> pinned{false};
std::atomic<double> pinnedValue{0.0};
const qint64 BaseJulianDay = QDate(1899, 12, 30).toJulianDay();
constexpr qint64 MSecsPerMinute = 60000;
// 1970-01-01 counted from 1899-12-30
constexpr qint64 UnixEpochDay = 25569;

// Asking the system for local time re-reads the time zone file on every call (about
// 10 us), and every log entry reads the clock. Zone offsets change only on whole
// minutes, so the offset is looked up once per minute: (UTC minute << 32) | offset.
std::atomic<quint64> cachedOffset{~quint64(0)};

qint32 LocalOffsetSeconds(qint64 utcMSecs)
{
    const quint64 minute = quint64(utcMSecs / MSecsPerMinute);
    const quint64 cached = cachedOffset.load(std::memory_order_relaxed);
    if ((cached >> 32) == minute)
        return qint32(quint32(cached & 0xFFFFFFFFu));
    const qint32 offset = QDateTime::fromMSecsSinceEpoch(utcMSecs).offsetFromUtc();
    cachedOffset.store((minute << 32) | quint32(offset), std::memory_order_relaxed);
    return offset;
}
} // namespace

double DateTimeFromQt(const QDateTime &value)
{
    const QDateTime local = value.toLocalTime();
    const double days = double(local.date().toJulianDay() - BaseJulianDay);
    const double fraction = double(local.time().msecsSinceStartOfDay()) / double(MSecsPerDay);
    // Before the base date the fraction still counts forward in time; keep the
    // simple signed form, no stored value depends on older dates.
    return days + fraction;
}

QDateTime QtFromDateTime(double dateTime)
{
    const QDateTime wall = WallClockFromDateTime(dateTime);
    return wall.isValid() ? QDateTime(wall.date(), wall.time()) : QDateTime();
}

QDateTime WallClockFromDateTime(double dateTime)
{
    if (!std::isfinite(dateTime) || std::fabs(dateTime) > 3.0e6)
        return QDateTime();
    const TDayTime t = SplitDateTime(dateTime);
    const QDate date = QDate::fromJulianDay(BaseJulianDay + qint64(t.Day));
    return QDateTime(date, QTime::fromMSecsSinceStartOfDay(int(t.MSecs)), Qt::UTC);
}

TDayTime SplitDateTime(double dateTime)
{
    TDayTime t{std::floor(dateTime), 0};
    t.MSecs = DaysToMSecs(dateTime - t.Day);
    if (t.MSecs >= MSecsPerDay) {
        t.Day += 1;
        t.MSecs = 0;
    }
    return t;
}

double EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int msec)
{
    return DateTimeFromQt(QDateTime(QDate(year, month, day), QTime(hour, minute, second, msec)));
}

double Now()
{
    if (pinned.load())
        return pinnedValue.load();
    const qint64 utc = QDateTime::currentMSecsSinceEpoch();
    const qint64 local = utc + qint64(LocalOffsetSeconds(utc)) * 1000;
    const qint64 days = local / MSecsPerDay; // the clock is never before 1970
    return double(UnixEpochDay + days) + double(local - days * MSecsPerDay) / double(MSecsPerDay);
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
