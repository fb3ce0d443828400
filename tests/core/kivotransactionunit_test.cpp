/*
 * Checks who owns the entries of an object list and what a fresh audit entry contains. Each list
 * entry refers to a counter in the test, which therefore shows whether the list has kept, freed or
 * handed over its entries.
 */
#include "model/kivotransactionunit.h"
#include "platform/clock.h"
#include "support/kivotest.h"

using namespace kivo;
using kivo::test::TKivoTest;

namespace {
// Counts live instances, so the tests see when the list frees its entries.
struct TCounted {
    explicit TCounted(int &live) : FLive(live) { ++FLive; }
    ~TCounted() { --FLive; }
    int &FLive;
};
} // namespace

TEST(ObjectList, GetObjectOutsideTheListIsNoObject)
{
    // Declared before the list: locals are destroyed in reverse order, and each entry's destructor
    // still writes to this counter.
    int live = 0;
    TObjectList<TCounted> list;
    EXPECT_EQ(list.GetObject(0), nullptr);
    TCounted *a = list.Add(std::make_unique<TCounted>(live));
    TCounted *b = list.Add(std::make_unique<TCounted>(live));
    EXPECT_EQ(list.GetObject(0), a);
    EXPECT_EQ(list.GetObject(1), b);
    EXPECT_EQ(list.GetObject(-1), nullptr);
    EXPECT_EQ(list.GetObject(list.Count()), nullptr);
}

TEST(ObjectList, ClearAndDestructionFreeEveryEntry)
{
    // Outlives the inner block, so it can be read after the list is gone.
    int live = 0;
    {
        TObjectList<TCounted> list;
        list.Clear(); // empty: nothing happens
        EXPECT_EQ(list.Count(), 0);
        for (int i = 0; i < 3; ++i)
            list.Add(std::make_unique<TCounted>(live));
        list.Clear();
        EXPECT_EQ(list.Count(), 0);
        EXPECT_EQ(live, 0);
        for (int i = 0; i < 2; ++i)
            list.Add(std::make_unique<TCounted>(live));
        // Two, not five: Clear freed the first three, and the list stays usable afterwards.
        EXPECT_EQ(live, 2);
    }
    EXPECT_EQ(live, 0);
}

TEST(ObjectList, ExtractHandsEntriesOverWithoutFreeing)
{
    int live = 0;
    TObjectList<TCounted> list;
    TCounted *a = list.Add(std::make_unique<TCounted>(live));
    auto items = list.Extract();
    EXPECT_EQ(list.Count(), 0);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].get(), a);
    EXPECT_EQ(live, 1);
    items.clear();
    EXPECT_EQ(live, 0);
}

class TransactionObj : public TKivoTest {};

TEST_F(TransactionObj, NewEntryIsStampedNowAndOtherwiseEmpty)
{
    AdvanceClock(2.5);
    const TAuditTransactionObj entry;
    // Exact equality holds only while the clock stands still between the two readings.
    EXPECT_EQ(entry.Time(), Now());
    EXPECT_EQ(entry.Action(), aaStartAudit);
    EXPECT_EQ(entry.Item(), 0);
    EXPECT_EQ(entry.Page(), 0);
    EXPECT_TRUE(entry.Setting().isEmpty());
}
