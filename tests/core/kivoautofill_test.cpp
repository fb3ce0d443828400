/*
 * Checks the generator of demonstration audits, which fills every page with made-up observations.
 * The seed may vary details of a row, but passes, failures and compliance totals must come out the
 * same. One test checks the totals for several seeds, one walks through the rows in memory, and
 * the last sends a filled audit through its saved form to see which rows survive.
 */
#include "model/kivoobjectunit.h"
#include "storage/kivoauditfile.h"
#include "storage/kivoautofill.h"
#include "support/kivotest.h"

#include <cmath>
#include <set>

using namespace kivo;
using kivo::test::TKivoTest;

namespace {
class AutoFillTest : public TKivoTest {};
} // namespace

TEST_F(AutoFillTest, ComplianceIsAlwaysTheSame)
{
    // Different seeds must not move the totals. Fifteen completed rows on each of ten pages give
    // 150, and five failing items per page make 50 failures, leaving 100 passes.
    for (std::uint32_t seed : {1u, 2u, 12345u}) {
        TAuditObj audit;
        AutoFill(audit, seed);
        const TComplianceObj c = audit.GetCompliance(-1);
        EXPECT_EQ(c.Total.Total, 150);
        // 100 of 150 is 66.666..., and the tolerance accepts the value both rounded to two places
        // and unrounded.
        EXPECT_EQ(c.Total.Pass, 100);
        EXPECT_NEAR(c.Total.Percentage, 66.67, 0.005);
        const ComplianceSubRecord moments[] = {c.M1, c.M2, c.M3, c.M4, c.M5};
        const int passes[] = {20, 30, 20, 20, 10};
        for (int m = 0; m < 5; ++m) {
            EXPECT_EQ(moments[m].Total, 30) << "moment " << m + 1;
            EXPECT_EQ(moments[m].Pass, passes[m]) << "moment " << m + 1;
        }
        EXPECT_EQ(audit.CompletedObservations(), 150);
    }
}

TEST_F(AutoFillTest, RowsFollowTheirItemNumber)
{
    TAuditObj audit;
    audit.SetFileName("Demo");
    audit.SetFacility(4);
    audit.SetDate(46000);
    // One entry is logged beforehand, so the count of 1 below shows that filling neither adds to
    // the log nor clears it.
    audit.AddTransaction(1, 1, aaRub, "1");
    // Taken before the fill and compared exactly below, which works only while the clock returns
    // the same value during the fill.
    const double now = Now();
    AutoFill(audit);

    EXPECT_EQ(audit.Comment(), "This is an autofill audit, and does not contain any real data.");
    EXPECT_EQ(audit.SessionName(), "Demo");
    EXPECT_EQ(audit.Facility(), 4);
    EXPECT_EQ(audit.Date(), 46000);
    ASSERT_EQ(audit.Transactions().Count(), 1); // nothing logged
    EXPECT_EQ(audit.Transactions().GetObject(0)->Action(), aaRub);

    // Pass or fail and the presence of a timer depend on the item number alone, so these sets hold
    // for every page.
    const std::set<int> failing = {3, 5, 9, 11, 15};
    const std::set<int> timed = {1, 4, 6, 9, 11, 14};
    for (int page = 1; page <= MAXPAGES; ++page)
        for (int item = 1; item <= OBSERVATIONSPERPAGE; ++item) {
            const TAuditRecord &r = audit.GetRecord(page, item);
            const TPassFailState state = audit.GetPassFailState(page, item, iAll);
            // Row 16 gets notes, a worker and rings like the others but never counts as an
            // observation.
            if (item == 16)
                EXPECT_EQ(state, pfIncomplete);
            else
                EXPECT_EQ(state, failing.count(item) ? pfFail : pfPass) << page << "/" << item;
            EXPECT_GE(r.HCP, 1);
            EXPECT_LE(r.HCP, 14);
            EXPECT_GE(r.HCPLetter, 'A');
            EXPECT_LE(r.HCPLetter, 'X');
            EXPECT_EQ(r.Gloves, item == 2 || item == 8 || item == 12) << item;
            EXPECT_EQ(r.Rings, item % 5 == 1) << item;
            EXPECT_FALSE(r.Bracelets || r.Nails);
            // The item comes first: item 5 on page 2 reads "Note 5-2".
            EXPECT_EQ(r.Notes, QStringLiteral("Note %1-%2").arg(item).arg(page));
            EXPECT_EQ(r.Scratchpad, "");
            EXPECT_EQ(r.LastModified, now);
            if (timed.count(item)) {
                EXPECT_EQ(r.TimerStart, now);
                // Times are fractions of a day, hence the factor 86400. The length is a whole
                // number of seconds from 0 to 14, and the small tolerances absorb the rounding of
                // subtracting two large day values.
                const double seconds = (r.TimerEnd - r.TimerStart) * 86400.0;
                EXPECT_GE(seconds, -1e-6);
                EXPECT_LE(seconds, 14 + 1e-6);
                EXPECT_NEAR(seconds, std::round(seconds), 1e-4);
            } else {
                EXPECT_EQ(r.TimerStart, 0);
                EXPECT_EQ(r.TimerEnd, 0);
            }
        }
    EXPECT_TRUE(audit.GetRecord(1, 4).Rub && audit.GetRecord(1, 4).Wash);
}

TEST_F(AutoFillTest, SavedDemonstrationHoldsFifteenRecordsPerPage)
{
    TAuditObj audit;
    AutoFill(audit, 7);
    // A fresh object, so whatever it holds after loading came from the bytes. Row 16 had notes in
    // memory, and their absence here shows that saving leaves that row out.
    TAuditObj back;
    ASSERT_TRUE(LoadFromBytes(back, AuditToBytes(audit)).Loaded);
    EXPECT_EQ(back.CompletedObservations(), 150);
    for (int page = 1; page <= MAXPAGES; ++page)
        EXPECT_EQ(back.GetRecord(page, 16).Notes, "") << page; // row 16 is no observation
}
