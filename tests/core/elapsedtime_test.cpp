/*
 * Checks how a duration becomes text, first one number with its unit, then the two largest units
 * of a span. Fixed tables cover the edges, and a loop over each whole second below one hour feeds
 * in real differences of date-times.
 */
#include "foundation/elapsedtimeunit.h"
#include "platform/clock.h"

#include <gtest/gtest.h>

using namespace kivo;

// Zero and negative values give no text at all. The places are a minimum filled with zeros, never
// a cut: 5 becomes "05 m", while 123 keeps its three digits.
TEST(ElapsedTime, CustomFormatStr)
{
    struct {
        qint64 value;
        int places;
        const char *units, *text;
    } cases[] = {{5, 2, "m", "05 m"}, {123, 2, "d", "123 d"}, {0, 2, "s", ""}, {-4, 2, "s", ""}, {7, 0, "h", "7 h"}, {42, 4, "s", "0042 s"}};
    for (const auto &c : cases)
        EXPECT_EQ(CustomFormatStr(c.value, c.places, c.units), c.text) << c.value;
}

// A unit that is zero leaves its text out but the joining blank stays, so 60 s gives "01 m " and 7
// s gives " 07 s". The two forms differ only below one second.
TEST(ElapsedTime, TwoLargestUnitsWithTheirBlanks)
{
    constexpr double S = OneSecond;
    struct {
        double duration;
        const char *plain, *blankUp;
    } cases[] = {
        {0, " ", "0 s"},
        {7 * S, " 07 s", " 07 s"},
        {65 * S, "01 m 05 s", "01 m 05 s"},
        {60 * S, "01 m ", "01 m "},
        {3660 * S, "01 h 01 m", "01 h 01 m"},
        {7200 * S, "02 h ", "02 h "},
        {3725 * S, "01 h 02 m", "01 h 02 m"},                // seconds dropped from one hour on
        {1 + 5400 * S, "01 d 01 h", "01 d 01 h"},             // minutes dropped from one day on
        {100 + 5 * 3600 * S, "100 d 05 h", "100 d 05 h"},
        {1, "01 d ", "01 d "},
        {-65 * S, "01 m 05 s", "01 m 05 s"},                  // the sign is ignored
        {59.9 * S, " 59 s", " 59 s"},                         // tenths dropped, not rounded
        {0.4 * S, " ", "0 s"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ElapsedTimeShortFormat(c.duration, false), c.plain) << c.duration / S << " s";
        EXPECT_EQ(ElapsedTimeShortFormat(c.duration, true), c.blankUp) << c.duration / S << " s";
    }
}

// Timer durations are differences of two date-times near 46000 days, whose float
// noise can fall just below the whole second.
TEST(ElapsedTime, WholeSecondsSurviveDateTimeSubtraction)
{
    const double start = EncodeDateTime(2026, 12, 15, 10, 15, 0);
    auto unit = [](int n, const char *u) { return n > 0 ? QStringLiteral("%1 %2").arg(n, 2, 10, QLatin1Char('0')).arg(u) : QString(); };
    // Stops short of 3600, because from one hour on the seconds are no longer shown.
    for (int seconds = 1; seconds < 3600; ++seconds) {
        const double end = EncodeDateTime(2026, 12, 15, 10, 15, 0) + seconds * OneSecond;
        const QString expected = unit(seconds / 60, "m") + ' ' + unit(seconds % 60, "s");
        ASSERT_EQ(ElapsedTimeShortFormat(end - start, false), expected) << seconds << " s";
    }
    // 25 hours: one day and one hour.
    EXPECT_EQ(ElapsedTimeShortFormat(EncodeDateTime(2026, 12, 16, 11, 0, 0) - EncodeDateTime(2026, 12, 15, 10, 0, 0), false), "01 d 01 h");
}
