/*
 * Checks how instance numbers 0 to 50 are claimed and returned, kept as "number=time" entries in
 * the "Instance" section of kivo2.ini. One test hands key lists straight to the choosing function.
 * The fixture tests claim and return through IncInstanceCount and DecInstanceCount, or run the
 * cleanup by itself, then read the section back to see what was stored. The last test compares the
 * text shown when no number is left.
 */
#include "deployment.h"
#include "foundation/instancepool.h"
#include "platform/configfile.h"
#include "platform/numberformat.h"
#include "support/kivotest.h"

#include <QDir>
#include <QFile>

using namespace kivo;
using kivo::test::TKivoTest;

namespace {
class InstancePoolTest : public TKivoTest {
protected:
    // Reads the configuration again at each call, so it shows the effect of the last claim or
    // return. Keys come in file order, which the expiry test relies on.
    QStringList Taken() const { return ReadConfig().ReadSection("Instance"); }
};

QStringList Keys(std::initializer_list<int> numbers)
{
    QStringList lines;
    for (int n : numbers)
        lines << QStringLiteral("%1=").arg(n) + FloatToStr(Now());
    return lines;
}

QStringList Range(int from, int to)
{
    QStringList lines;
    for (int n = from; n <= to; ++n)
        lines << QStringLiteral("%1=").arg(n) + FloatToStr(Now());
    return lines;
}
} // namespace

TEST(InstancePool, FindNextAvailablePrefersOneToFifty)
{
    // 0 goes out for an empty section, or as the last resort when 1 to 50 are taken; otherwise the
    // lowest free number from 1 up wins. Keys such as "x" or "51" block no number but make the
    // section non-empty, hence 1 and not 0.
    struct {
        const char *what;
        QStringList lines;
        int expected;
    } cases[] = {
        {"empty section", {}, 0},
        {"0 taken", Keys({0}), 1},
        {"1 taken, 0 free", Keys({1}), 2},
        {"0 and 2 taken", Keys({0, 2}), 1},
        {"1..50 taken", Range(1, 50), 0},
        {"0..49 taken", Range(0, 49), 50},
        {"all taken", Range(0, 50), -1},
        {"keys that are not numbers", {"x=1", "51=2"}, 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(FindNextAvailableInstance(c.lines), c.expected) << c.what;
}

TEST_F(InstancePoolTest, FirstClaimTakesZeroAndStampsIt)
{
    int mine = -1;
    EXPECT_EQ(IncInstanceCount(mine), 0);
    EXPECT_EQ(mine, 0);
    // Times count in days, so 1e-9 is under a tenth of a millisecond: room for rounding in the
    // stored text.
    EXPECT_NEAR(ReadConfig().ReadDateTime("Instance", "0", 0), Now(), 1e-9);
}

TEST_F(InstancePoolTest, ReturnedZeroIsNotReusedWhileOneIsHeld)
{
    int a = -1, b = -1, c = -1, d = -1;
    IncInstanceCount(a);
    IncInstanceCount(b);
    // a, b and c hold 0, 1 and 2. Once 0 and 2 are back the section still lists 1, so the next
    // claim looks from 1 upwards and gets 2.
    EXPECT_EQ(IncInstanceCount(c), 2);
    DecInstanceCount(a);
    DecInstanceCount(c);
    EXPECT_EQ(Taken(), QStringList{"1"});
    EXPECT_EQ(IncInstanceCount(d), 2);
    DecInstanceCount(b);
    DecInstanceCount(d);
    EXPECT_TRUE(Taken().isEmpty());
}

TEST_F(InstancePoolTest, ClaimRemovesExpiredAndUnreadableEntries)
{
    const double now = Now();
    WriteLines("kivo2.ini", {"[Instance]",
                             "1=" + FloatToStr(now - 3), // three days old
                             "2=" + FloatToStr(now - 1), // yesterday
                             "3=" + FloatToStr(now - 2 + 60 * OneSecond), // a minute short of two days
                             "4=not a date", "5=0", "6="});
    int mine = -1;
    EXPECT_EQ(IncInstanceCount(mine), 1);
    // 2 and 3 are less than two days old and stay; the freed 1 is claimed again and its key lands
    // behind them.
    EXPECT_EQ(Taken(), (QStringList{"2", "3", "1"}));
}

TEST_F(InstancePoolTest, CleanupAloneLeavesLiveEntries)
{
    WriteLines("kivo2.ini", {"[Instance]", "7=" + FloatToStr(Now() - 2.5), "8=" + FloatToStr(Now())});
    CleanupInstancePool();
    EXPECT_EQ(Taken(), QStringList{"8"});
}

TEST_F(InstancePoolTest, FullPoolGivesMinusOneWritesNothingAndReturnsNothing)
{
    QStringList lines{"[Instance]"};
    lines << Range(0, 50);
    WriteLines("kivo2.ini", lines);
    const QByteArray before = ReadBytes("kivo2.ini");
    // Starts at 0, so the -1 checked at the end must come from the failed claim.
    int mine = 0;
    EXPECT_EQ(IncInstanceCount(mine), -1);
    DecInstanceCount(mine); // holds nothing: must not free another copy's number
    EXPECT_EQ(ReadBytes("kivo2.ini"), before);
    EXPECT_EQ(mine, -1);
}

TEST_F(InstancePoolTest, UnreadableFileGivesZero)
{
    ASSERT_TRUE(QDir().mkdir("kivo2.ini"));
    int mine = -1;
    EXPECT_EQ(IncInstanceCount(mine), 0);
    EXPECT_EQ(mine, 0);
    mine = 5;
    DecInstanceCount(mine);
    EXPECT_EQ(mine, 0);
}

TEST(InstancePool, ExhaustedMessageNamesTheSupportContacts)
{
    EXPECT_EQ(InstancePoolExhaustedMessage(),
              QStringLiteral("There are no more instance token's available to start kivo.\n\n"
                             "Either wait a few minutes for a token to be released and try again or contact toll free at %1"
                             " or via email at %2.\n\nShutting down kivo.")
                  .arg(QString::fromUtf8(deployment::SupportPhone), QString::fromUtf8(deployment::SupportEmail)));
}
