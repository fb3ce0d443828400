#include "platform/clock.h"

#include <QDateTime>
#include <gtest/gtest.h>

using namespace kivo;

// The running clock takes the zone offset from a per-minute cache; it must agree with
// a full local-time conversion.
TEST(Clock, RunningClockIsLocalTime)
{
    ReleaseClock();
    for (int i = 0; i < 3; ++i) {
        const double before = DateTimeFromQt(QDateTime::currentDateTime());
        const double now = Now();
        const double after = DateTimeFromQt(QDateTime::currentDateTime());
        EXPECT_GE(now, before - OneSecond / 1000);
        EXPECT_LE(now, after + OneSecond / 1000);
    }
    PinClock(40909.5);
    EXPECT_EQ(Now(), 40909.5);
    ReleaseClock();
}

// Day fractions settle on whole milliseconds; one that rounds up to midnight is the
// start of the next day, never a day with 86400000 ms.
TEST(Clock, SplitDateTimeRoundsToWholeMillisecondsAndCarriesMidnight)
{
    const double noonAnd65s = 46006.5 + 65 * OneSecond;
    struct {
        const char *what;
        double dateTime;
        double day;
        qint64 msecs;
    } cases[] = {
        {"midnight", 46006.0, 46006, 0},
        {"noon", 46006.5, 46006, 43200000},
        {"float noise of a difference", noonAnd65s, 46006, 43265000},
        {"half a millisecond before midnight", 46007.0 - 0.4 / MSecsPerDay, 46007, 0},
        {"last millisecond of the day", 46007.0 - 1.0 / MSecsPerDay, 46006, MSecsPerDay - 1},
    };
    for (const auto &c : cases) {
        const TDayTime t = SplitDateTime(c.dateTime);
        EXPECT_EQ(t.Day, c.day) << c.what;
        EXPECT_EQ(t.MSecs, c.msecs) << c.what;
    }
    EXPECT_EQ(DaysToMSecs(noonAnd65s - 46006.5), 65000);
    EXPECT_EQ(DaysToMSecs(-OneSecond), -1000);
    EXPECT_EQ(DayFraction(18, 0), 0.75);
    EXPECT_EQ(QtFromDateTime(46007.0 - 0.4 / MSecsPerDay), QDateTime(QDate(2025, 12, 16), QTime(0, 0)));
}
