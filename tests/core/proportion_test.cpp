#include "reporting/proportion.h"

#include <gtest/gtest.h>

using namespace kivo;

// Wilson score intervals without continuity correction as published: the first row is
// the README's worked example, the next four Newcombe's (Statistics in Medicine 1998,
// table I, method 3), the last the usual textbook ends.
TEST(Proportion, WilsonIntervalsMatchPublishedValues)
{
    struct Case {
        qint64 pass, total;
        double lower, upper; // to the published four decimals
    };
    const Case cases[] = {
        {87, 100, 0.7902, 0.9224}, {81, 263, 0.2553, 0.3662}, {15, 148, 0.0624, 0.1605},
        {0, 20, 0.0000, 0.1611},   {1, 29, 0.0061, 0.1718},   {0, 5, 0.0000, 0.4345},
        {5, 5, 0.5655, 1.0000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.pass << " of " << c.total);
        const TProportion p = Proportion(c.pass, c.total);
        EXPECT_NEAR(p.Lower, c.lower, 0.00005);
        EXPECT_NEAR(p.Upper, c.upper, 0.00005);
        EXPECT_DOUBLE_EQ(p.Rate, double(c.pass) / double(c.total));
        EXPECT_LE(p.Lower, p.Rate);
        EXPECT_GE(p.Upper, p.Rate);
    }
    // Nothing observed is no figure at all; counts out of order are held to 0..total.
    const TProportion none = Proportion(0, 0);
    EXPECT_FALSE(none.Observed());
    EXPECT_EQ(none.Lower, 0);
    EXPECT_EQ(none.Upper, 0);
    EXPECT_EQ(Proportion(7, 5).Pass, 5);
    EXPECT_EQ(Proportion(-1, 5).Pass, 0);
}

// Below only when the whole interval is under the benchmark, above only when it is over
// it; a rate resting on fewer opportunities than the minimum is never judged.
TEST(Proportion, BenchmarkStatusHasThreeValuesAndAMinimum)
{
    struct Case {
        qint64 pass, total;
        std::optional<double> benchmark;
        qint64 minimum;
        TBenchmarkStatus status;
        const char *name;
    };
    const Case cases[] = {
        {87, 100, 95.0, 30, TBenchmarkStatus::Below, "below"},               // 79.0-92.2 under 95
        {87, 100, 90.0, 30, TBenchmarkStatus::NotDistinguishable, "not distinguishable"},
        {87, 100, 75.0, 30, TBenchmarkStatus::Above, "above"},
        {8, 12, 95.0, 30, TBenchmarkStatus::TooFew, "too few"},              // 12 of 30
        {29, 30, 50.0, 30, TBenchmarkStatus::Above, "above"},                // the minimum itself counts
        {87, 100, std::nullopt, 30, TBenchmarkStatus::None, ""},
        {0, 0, 80.0, 0, TBenchmarkStatus::None, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.pass << " of " << c.total << " against " << c.benchmark.value_or(-1));
        const TBenchmarkStatus status = CompareWithBenchmark(Proportion(c.pass, c.total), c.benchmark, c.minimum);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(BenchmarkStatusName(status), c.name);
    }
}

TEST(Proportion, ChangesAreSignificantByTheTwoProportionTest)
{
    // 60 of 100 then 75 of 100: pooled 0.675, z = 0.15 / 0.06624 = 2.26
    const auto up = CompareProportions(Proportion(60, 100), Proportion(75, 100));
    ASSERT_TRUE(up);
    EXPECT_NEAR(up->Z, 2.2645, 0.0005);
    EXPECT_TRUE(up->Significant);
    EXPECT_NEAR(up->Difference, 0.15, 1e-12);
    // the same rates on a tenth of the opportunities are not
    const auto small = CompareProportions(Proportion(6, 10), Proportion(7, 10));
    ASSERT_TRUE(small);
    EXPECT_FALSE(small->Significant);
    EXPECT_GT(small->Z, 0);
    EXPECT_FALSE(CompareProportions(Proportion(0, 0), Proportion(5, 10)));
    const auto flat = CompareProportions(Proportion(10, 10), Proportion(20, 20));
    ASSERT_TRUE(flat);
    EXPECT_FALSE(flat->Significant);
}

TEST(Proportion, TheSampleAPrecisionNeeds)
{
    // 1.96^2 * 0.8 * 0.2 / 0.05^2 = 245.9, so 246; at plus or minus 10 points 61.5, so 62
    EXPECT_EQ(OpportunitiesForPrecision(0.8, 0.05), 246);
    EXPECT_EQ(OpportunitiesForPrecision(0.8, 0.10), 62);
    // at 0 or 100 % the worst case, p = 0.5: 384.1, so 385
    EXPECT_EQ(OpportunitiesForPrecision(1.0, 0.05), 385);
    EXPECT_EQ(OpportunitiesForPrecision(0.5, 0.05), 385);
    EXPECT_EQ(OpportunitiesForPrecision(0.5, 0), 0);
}

TEST(Proportion, MedianOfDurations)
{
    const struct {
        std::vector<double> values;
        std::optional<double> median;
    } cases[] = {
        {{}, std::nullopt},
        {{22.4}, 22.4},
        {{41, 12, 30}, 30},
        // an even count: the mean of the middle two, whatever the order given
        {{40, 10, 22, 18}, 20},
        {{25, 25, 3, 60}, 25},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.values.size());
        EXPECT_EQ(Median(c.values), c.median);
    }
}
