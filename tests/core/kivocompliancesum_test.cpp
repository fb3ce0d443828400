#include "support/testaudits.h"
#include "model/kivocompliancesum.h"
#include "model/kivoobjectunit.h"
#include "platform/configfile.h"
#include "storage/kivoauditregistry.h"
#include "support/kivotest.h"

#include <QFile>

using namespace kivo;
using namespace kivo::test;

namespace {

class CompositeComplianceTest : public TKivoTest {};

} // namespace

TEST(ComplianceSum, SumsCountsAndRoundsHalvesToEven)
{
    const struct {
        std::vector<std::pair<int, int>> Audits; // pass, total
        long long Percentage;
        const char *Text;
    } cases[] = {
        {{}, 0, "n/a"},
        {{{0, 0}, {0, 0}}, 0, "n/a"},
        {{{3, 4}, {1, 4}}, 50, "50 %"},
        {{{0, 4}, {0, 2}}, 0, "0 %"},      // observations, none passing: shown, not "n/a"
        {{{1, 101}, {0, 100}}, 0, "0 %"},  // 0.5 % rounds to 0 and still shows
        {{{1, 8}}, 12, "12 %"},            // 12.5 goes to the even neighbour
        {{{3, 8}}, 38, "38 %"},            // 37.5 too
        {{{2, 3}}, 67, "67 %"},
        {{{1, 1}, {0, 0}}, 100, "100 %"},  // sums, not the average of 100 % and nothing
        {{{1, 1}, {0, 3}}, 25, "25 %"},    // not the average of 100 % and 0 %
    };
    for (const auto &c : cases) {
        TComplianceSum sum;
        for (const auto &[pass, total] : c.Audits)
            sum.Add(ComplianceSubRecord{pass, total, 0});
        EXPECT_EQ(sum.Percentage(), c.Percentage) << c.Text;
        EXPECT_EQ(sum.Text(), c.Text);
    }
}

TEST_F(CompositeComplianceTest, RegisteredAuditsThatLoadCount)
{
    WriteTestConfiguration();
    EXPECT_EQ(TAuditRegistry::GetCompositeAuditCompliance().Text(), "n/a");
    SaveTestAudit({.Session = "a", .Pass = 3, .Fail = 1});
    SaveTestAudit({.Session = "b", .Pass = 1, .Fail = 3});
    // Neither a missing file nor one that is no audit adds anything; a backup is not registered.
    UpdateConfig([](TIniFile &ini) {
        ini.WriteString("Audit Headers", "gone", "gone.kivo");
        ini.WriteString("Audit Headers", "junk", "junk.kivo");
    });
    QFile junk("junk.kivo");
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    junk.write("not an audit");
    junk.close();
    SaveTestAudit({.Session = "c", .Pass = 5});
    ASSERT_TRUE(TAuditRegistry::DeleteAuditBySessionName("c"));

    EXPECT_EQ(TAuditRegistry::RegisteredAuditFiles(),
              (QStringList{"a.kivo", "b.kivo", "gone.kivo", "junk.kivo"}));
    const TComplianceSum sum = TAuditRegistry::GetCompositeAuditCompliance();
    EXPECT_EQ(sum.Pass, 4);
    EXPECT_EQ(sum.Total, 8);
    EXPECT_EQ(sum.Text(), "50 %");
}
