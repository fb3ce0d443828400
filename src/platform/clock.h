#pragma once
#include <QDateTime>

#include <cmath>

// The one clock of the program. Date-times are day counts since 1899-12-30 in local
// time with the time of day as the fraction. Tests pin and advance it instead of sleeping.
namespace kivo {

double Now();
void PinClock(double dateTime);
void AdvanceClock(double seconds);
void ReleaseClock();
bool ClockPinned();

double DateTimeFromQt(const QDateTime &value);
QDateTime QtFromDateTime(double dateTime);
// The same wall-clock date and time without any zone (its spec is UTC, so no day of a
// daylight-saving change loses or repeats an hour); invalid when out of range. For
// times another machine recorded, which this machine's zone must not shift.
QDateTime WallClockFromDateTime(double dateTime);
double EncodeDateTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0, int msec = 0);

inline constexpr qint64 MSecsPerDay = 86400000;
inline constexpr double SecondsPerDay = MSecsPerDay / 1000.0;
inline constexpr double OneSecond = 1.0 / SecondsPerDay;

// A span of days in whole milliseconds, halves away from zero. Differences of
// date-times carry float noise well below a millisecond (65 s can come out as
// 64.9999994 s); comparisons and displays settle on whole milliseconds first.
inline qint64 DaysToMSecs(double days) { return std::llround(days * double(MSecsPerDay)); }

// hour:minute as a fraction of a day.
inline double DayFraction(int hour, int minute) { return (hour * 60 + minute) * 60.0 / SecondsPerDay; }

// A date-time as its whole day and the milliseconds into it, rounded; a rounding up
// to midnight counts as the next day.
struct TDayTime {
    double Day;
    qint64 MSecs;
};
TDayTime SplitDateTime(double dateTime);

} // namespace kivo
