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
