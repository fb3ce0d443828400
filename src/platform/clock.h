#pragma once
#include <QDateTime>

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
double EncodeDateTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0, int msec = 0);

inline constexpr double SecondsPerDay = 86400.0;
inline constexpr double OneSecond = 1.0 / SecondsPerDay;

} // namespace kivo
