/*
 * Checks TAuditObj, an audit held in memory as pages of observation rows plus header fields and a
 * log of changes. Most tests set the active page, call an operation that takes only a row number,
 * and compare rows and log with what they expect. One table of row operations serves two tests: on
 * a valid row each entry must have exactly its listed effect, and on positions outside the grid
 * none may have an effect. Time comes from a clock that the tests pin or advance, which is why
 * times can be compared for equality.
 */
#include "model/kivoobjectunit.h"
#include "platform/clock.h"
#include "platform/configfile.h"
#include "platform/numberformat.h"
#include "support/foldersnapshot.h"
#include "support/kivotest.h"

#include <functional>

using namespace kivo;
using kivo::test::TKivoTest;
using kivo::test::FileState;
using kivo::test::TFileState;

namespace {

// A log entry without its time, so that expected logs can be written as plain lists. Tests that
// care about the time read it from the transaction itself.
struct TLogged {
    TAuditAction Action;
    int Item;
    int Page;
    QString Setting;
    bool operator==(const TLogged &) const = default;
};

// GoogleTest finds this through the namespace of TLogged, so the two must stay together. Without
// it a failed comparison prints raw bytes.
void PrintTo(const TLogged &e, std::ostream *os)
{
    *os << "(action " << int(e.Action) << ", item " << e.Item << ", page " << e.Page << ", \""
        << e.Setting.toStdString() << "\")";
}

// Keeps the order of the log, so comparing two results checks order and number of entries as well
// as their content.
std::vector<TLogged> LogOf(const TAuditObj &audit)
{
    std::vector<TLogged> log;
    for (const auto &e : audit.Transactions())
        log.push_back({e->Action(), e->Item(), e->Page(), e->Setting()});
    return log;
}

// Copies every row, page after page, with pages and rows counted from 1. Row i of page p lands at
// index (p - 1) * OBSERVATIONSPERPAGE + i - 1, and RowOperation relies on that to find its row.
std::vector<TAuditRecord> GridOf(const TAuditObj &audit)
{
    std::vector<TAuditRecord> grid;
    for (int page = 1; page <= MAXPAGES; ++page)
        for (int item = 1; item <= OBSERVATIONSPERPAGE; ++item)
            grid.push_back(audit.GetRecord(page, item));
    return grid;
}

// Builds a row from pointers to the flags that shall be true; the others keep their defaults. The
// letter is set because rows of a new audit carry one, while a default-built record has 0 there,
// so Rec({}) equals an untouched row and TAuditRecord{} does not.
TAuditRecord Rec(std::initializer_list<bool TAuditRecord::*> flags, int hcp = 0)
{
    TAuditRecord r;
    r.HCPLetter = INITIALHCPLETTER;
    r.HCP = hcp;
    for (auto f : flags)
        r.*f = true;
    return r;
}

// A row with every field set, so a read of the wrong row never looks empty.
TAuditRecord FullRecord()
{
    TAuditRecord r = Rec({&TAuditRecord::BefPat, &TAuditRecord::BefAsp, &TAuditRecord::AftBfl, &TAuditRecord::AftPat,
                          &TAuditRecord::AftTps, &TAuditRecord::Rub, &TAuditRecord::Wash, &TAuditRecord::Gloves,
                          &TAuditRecord::Bracelets, &TAuditRecord::Nails, &TAuditRecord::Rings},
                         3);
    r.HCPLetter = 66;
    // There is a start but no end, so this row counts as a running timer, and a timer query that
    // reads it by mistake answers true.
    r.TimerStart = EncodeDateTime(2026, 12, 15, 9, 0, 0);
    r.Notes = "note";
    r.Scratchpad = "pad";
    r.LastModified = EncodeDateTime(2026, 12, 15, 9, 0, 1);
    return r;
}

// SetRecord stores a row as given and logs nothing, so a filled audit still has an empty log.
// RowsOutsideTheGridAreNeverTouched depends on that.
void FillGrid(TAuditObj &audit, const TAuditRecord &r)
{
    for (int page = 1; page <= MAXPAGES; ++page)
        for (int item = 1; item <= OBSERVATIONSPERPAGE; ++item)
            audit.SetRecord(page, item, r);
}

class AuditObj : public TKivoTest {};

// ---- lifecycle -------------------------------------------------------------------

// Objects that only read (list, summary, sync, reporter) come and go all the time:
// they must not rewrite the configuration file.
TEST_F(AuditObj, PlainObjectTakesNoInstanceNumberAndLeavesTheFileUntouched)
{
    // The file already holds an instance entry, so both a new claim and a cleanup of old ones
    // would show as a change.
    WriteLines("kivo2.ini", {"[Instance]", "3=46006.5", "[HCP Types]", "1=Physician"});
    const TFileState before = FileState("kivo2.ini");
    {
        TAuditObj audit(TReferenceData::FromDeviceConfig());
        EXPECT_EQ(audit.Instance(), -1);
        audit.ClearAll();
        EXPECT_EQ(audit.Instance(), -1);
        // The prompt entry plus Physician: the object did get data from the file, so the unchanged
        // file below is not just a file nobody opened.
        ASSERT_EQ(audit.HCPTypes().size(), 2u);
    }
    EXPECT_EQ(FileState("kivo2.ini"), before);
    EXPECT_FALSE(QFile::exists("kivo2.ini.lock"));

    // and in a folder without a configuration file it creates none
    ASSERT_TRUE(QFile::remove("kivo2.ini"));
    { TAuditObj audit; }
    EXPECT_FALSE(QFile::exists("kivo2.ini"));
    EXPECT_FALSE(QFile::exists("kivo2.ini.lock"));
}

// Numbers start at 0, and the keys of the [Instance] section are the numbers in use. The reader is
// made between the two claims to show that it uses none up: the second claim gets 1, not 2.
TEST_F(AuditObj, ClaimingObjectTakesAnInstanceNumberAndDestroyReturnsIt)
{
    {
        TAuditObj first(TInstanceClaim::Take);
        TAuditObj reader;
        TAuditObj second(TInstanceClaim::Take);
        EXPECT_EQ(first.Instance(), 0);
        EXPECT_EQ(reader.Instance(), -1);
        EXPECT_EQ(second.Instance(), 1);
        EXPECT_EQ(ReadConfig().ReadSection("Instance"), QStringList({"0", "1"}));
        first.ClearAll();
        EXPECT_EQ(first.Instance(), 0) << "a new audit keeps the object's number";
    }
    // Both claiming objects have been destroyed at the end of the block above, and each destructor
    // took its own key out of the section.
    EXPECT_TRUE(ReadConfig().ReadSection("Instance").isEmpty());
}

TEST_F(AuditObj, NewObjectIsAnEmptyAudit)
{
    const TAuditObj audit;
    TAuditRecord empty;
    // The letter is the one field in which a row of a new audit differs from a default-built
    // record.
    empty.HCPLetter = 65;
    for (const TAuditRecord &r : GridOf(audit))
        ASSERT_EQ(r, empty);
    EXPECT_EQ(audit.ActivePage(), 1);
    EXPECT_EQ(audit.Auditor(), -1);
    EXPECT_EQ(audit.Facility(), -1);
    EXPECT_EQ(audit.PatientCareArea(), -1);
    EXPECT_EQ(audit.StartTime(), Now());
    EXPECT_EQ(audit.MomentMethod(), mmFour_Moments_Method);
    EXPECT_EQ(audit.ID(), 0);
    EXPECT_EQ(audit.LastModified(), 0);
    EXPECT_TRUE(audit.SessionName().isEmpty());
    EXPECT_EQ(audit.Transactions().Count(), 0);
    ASSERT_EQ(audit.HCPTypes().size(), 1u);
    // The prompt always takes position 0 with identifier 0, so a row whose HCP is 0 has no type
    // chosen, and real types start at position 1.
    EXPECT_EQ(audit.HCPTypes()[0].Text, "Select an HCP ...");
    EXPECT_EQ(audit.HCPTypes()[0].ID, 0);
}

// Every header field gets a value other than its default first, so a field that ClearAll forgets
// shows up. What survives is listed at the end: the two names, the last-modified time, the
// instance number and the backup handler.
TEST_F(AuditObj, ClearAllStartsOverButKeepsNamesLastModifiedAndHandler)
{
    TAuditObj audit(TInstanceClaim::Take);
    int calls = 0;
    audit.SetOnBackup([&](TAuditObj *, const QString &) { ++calls; });
    audit.SetFileName("s");
    audit.SetComment("c");
    audit.SetFacility(4);
    audit.SetFacilityName("Hospital A");
    audit.SetPatientCareArea(268);
    audit.SetPatientCareName("3 West");
    audit.SetAuditor(711);
    audit.SetDate(46006);
    audit.SetTime(0.5);
    audit.SetAutoStopDuration(40);
    audit.SetMomentMethod(mmTwo_Moments_Method);
    audit.SetRestored(true);
    audit.SetID(99);
    audit.SetLastModified(46000.25);
    audit.SetBackupMessage("m");
    audit.SetActivePage(4);
    // Goes to row 2 of page 4, the active page at this point, and also leaves a log entry for
    // ClearAll to remove.
    audit.SetHCP(2, 3);
    // Moves the clock on, so that the start time can equal Now() below only if ClearAll sets it
    // again.
    AdvanceClock(90);

    audit.ClearAll();

    EXPECT_EQ(audit.GetRecord(4, 2), Rec({}));
    EXPECT_EQ(audit.Transactions().Count(), 0);
    EXPECT_TRUE(audit.SessionName().isEmpty());
    EXPECT_TRUE(audit.Comment().isEmpty());
    EXPECT_EQ(audit.Facility(), -1);
    EXPECT_EQ(audit.PatientCareArea(), -1);
    EXPECT_EQ(audit.Auditor(), -1);
    EXPECT_EQ(audit.Date(), 0);
    EXPECT_EQ(audit.Time(), 0);
    EXPECT_EQ(audit.AutoStopDuration(), 0);
    EXPECT_EQ(audit.MomentMethod(), mmFour_Moments_Method);
    EXPECT_FALSE(audit.Restored());
    EXPECT_EQ(audit.ID(), 0);
    EXPECT_EQ(audit.ActivePage(), 1);
    EXPECT_EQ(audit.StartTime(), Now());
    EXPECT_TRUE(audit.BackupMessage().isEmpty());
    // kept
    EXPECT_EQ(audit.FacilityName(), "Hospital A");
    EXPECT_EQ(audit.PatientCareName(), "3 West");
    EXPECT_EQ(audit.LastModified(), 46000.25);
    EXPECT_EQ(audit.Instance(), 0);
    audit.OnBackupStatus();
    // Exactly one call in total: the handler survived, and neither SetBackupMessage nor ClearAll
    // ran it by itself.
    EXPECT_EQ(calls, 1);
}

TEST_F(AuditObj, OnBackupStatusPassesSenderAndMessage)
{
    TAuditObj audit;
    audit.OnBackupStatus(); // no handler: nothing happens
    TAuditObj *sender = nullptr;
    QString message;
    audit.SetOnBackup([&](TAuditObj *s, const QString &m) {
        sender = s;
        message = m;
    });
    audit.SetBackupMessage("Backing up");
    audit.OnBackupStatus();
    EXPECT_EQ(sender, &audit);
    EXPECT_EQ(message, "Backing up");
}

// Header setters leave the log alone, apart from SetComment. SetCommentUnlogged stores the same
// field without an entry, for text that comes from a file and is no change by the user.
TEST_F(AuditObj, HeaderSettersStoreWithoutLoggingExceptComment)
{
    TAuditObj audit;
    audit.SetActivePage(3);
    audit.SetFileName("x");
    audit.SetDate(1);
    audit.SetTime(0.25);
    audit.SetAuditor(5);
    audit.SetFacility(6);
    audit.SetFacilityName("f");
    audit.SetPatientCareArea(7);
    audit.SetPatientCareName("p");
    audit.SetMomentMethod(mmFive_Moments_Method);
    audit.SetRestored(true);
    audit.SetAutoStopDuration(10);
    audit.SetID(8);
    audit.SetCommentUnlogged("read from a file");
    EXPECT_EQ(audit.Comment(), "read from a file");
    EXPECT_EQ(audit.Transactions().Count(), 0);
    audit.SetComment("late shift");
    // The comment belongs to the audit and not to a row, so its entry has item 0. The page is
    // still the active one, 3.
    EXPECT_EQ(LogOf(audit), std::vector<TLogged>({{aaComment, 0, 3, "late shift"}}));
    EXPECT_EQ(audit.Transactions().GetObject(0)->Time(), Now());
    EXPECT_EQ(audit.Comment(), "late shift");
}

// A bad key (a pull, a hand edit) must not stop the program: it is left out of the
// list, and the positions the rows store still map to the right server identifier.
TEST_F(AuditObj, HCPTypeKeysThatAreNoIntegerAreSkipped)
{
    // A key counts if it is a decimal whole number that fits an int, with spaces around it ignored
    // and a minus sign allowed. So " 30 " and "-4" stay, while "x", "3.5", "0x10" and 9999999999,
    // which is above 2147483647, drop out. The list follows the order in the file, not the order
    // of the numbers.
    WriteLines("kivo2.ini", {"[HCP Types]", "12=Physician", "x=Porter", "7=Nurse", "3.5=Odd", "9999999999=Huge",
                             "0x10=Hex", " 30 =Other", "-4=Negative"});
    TAuditObj audit(TReferenceData::FromDeviceConfig());
    const std::vector<std::pair<QString, int>> expected{
        {"Select an HCP ...", 0}, {"Physician", 12}, {"Nurse", 7}, {"Other", 30}, {"Negative", -4}};
    ASSERT_EQ(audit.HCPTypes().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(audit.HCPTypes()[i].Text, expected[i].first) << i;
        EXPECT_EQ(audit.HCPTypes()[i].ID, expected[i].second) << i;
        // the payload converts a row's position with this
        EXPECT_EQ(audit.ConvertToHCPTypeDBID(int(i)), expected[i].second) << i;
    }
    EXPECT_EQ(audit.ConvertToHCPTypeDBID(5), 5) << "past the list: the position itself";

    // a key that turns bad after the object was made
    UpdateConfig([](TIniFile &ini) { ini.WriteString("HCP Types", "y", "Porter"); });
    // Builds the list again from the file. The new bad key "y" is skipped like the others, so the
    // size stays at five.
    audit.SetReferenceData(TReferenceData::FromDeviceConfig());
    EXPECT_EQ(audit.HCPTypes().size(), expected.size());
}

// ---- row operations: what they log and what they change ---------------------------

const QString NowText = "<now>"; // stands for FloatToStr(Now()) in the table

// One row operation and its full expected effect. Op gets the audit and a row number and works on
// the active page. Logged holds the expected entries in order, without row and page, which the
// test adds. Touches tells whether LastModified moves to Now(). Change applies the other expected
// effects to a copy of the row, so any field it does not mention must stay the same.
struct TRowCase {
    const char *Name;
    std::function<void(TAuditObj &, int)> Op;
    std::vector<std::pair<TAuditAction, QString>> Logged;
    bool Touches;
    std::function<void(TAuditRecord &)> Change;
};

// The starting row is chosen so that each case can show something: a set moment and Wash for the
// "off" cases, Wash also to prove that Rub leaves it alone, a running timer for the stop cases,
// and a LastModified before the pinned clock so that a touch is visible.
const TAuditRecord BaseRow = [] {
    TAuditRecord r = Rec({&TAuditRecord::BefAsp, &TAuditRecord::Wash}, 1);
    r.HCPLetter = 66;
    r.TimerStart = EncodeDateTime(2026, 12, 15, 10, 14, 0);
    r.Notes = "n";
    r.LastModified = EncodeDateTime(2026, 12, 15, 10, 0, 0);
    return r;
}();

// Some cases are easy to misread. A moment number outside 1 to 5 changes and logs nothing, yet
// still touches the row. "missed" logs Wash and then Rub, even though Rub was already off.
// Stopping a timer with 0 ends it now and does not touch the row; with a duration of 12 it ends at
// 10:14:12, twelve seconds after the start, and does touch it, while the log entry holds the
// current time in both cases. The table uses NowText, so it must stay below that definition.
const TRowCase RowCases[] = {
    {"moment1", [](TAuditObj &a, int i) { a.SetMomentState(i, 1, true); }, {{aaBEFPAT, "1"}}, true,
     [](TAuditRecord &r) { r.BefPat = true; }},
    {"moment2off", [](TAuditObj &a, int i) { a.SetMomentState(i, 2, false); }, {{aaBEFASP, "0"}}, true,
     [](TAuditRecord &r) { r.BefAsp = false; }},
    {"moment3", [](TAuditObj &a, int i) { a.SetMomentState(i, 3, true); }, {{aaAFTBFL, "1"}}, true,
     [](TAuditRecord &r) { r.AftBfl = true; }},
    {"moment4", [](TAuditObj &a, int i) { a.SetMomentState(i, 4, true); }, {{aaAFTPAT, "1"}}, true,
     [](TAuditRecord &r) { r.AftPat = true; }},
    {"moment5", [](TAuditObj &a, int i) { a.SetMomentState(i, 5, true); }, {{aaAFTTPS, "1"}}, true,
     [](TAuditRecord &r) { r.AftTps = true; }},
    {"moment7", [](TAuditObj &a, int i) { a.SetMomentState(i, 7, true); }, {}, true, [](TAuditRecord &) {}},
    {"moment0", [](TAuditObj &a, int i) { a.SetMomentState(i, 0, true); }, {}, true, [](TAuditRecord &) {}},
    {"rubKeepsWash", [](TAuditObj &a, int i) { a.SetWashState(i, wtRub, true); }, {{aaRub, "1"}}, true,
     [](TAuditRecord &r) { r.Rub = true; }},
    {"washOff", [](TAuditObj &a, int i) { a.SetWashState(i, wtWash, false); }, {{aaWash, "0"}}, true,
     [](TAuditRecord &r) { r.Wash = false; }},
    {"missed", [](TAuditObj &a, int i) { a.SetWashState(i, wtMissed, true); }, {{aaWash, "0"}, {aaRub, "0"}}, true,
     [](TAuditRecord &r) { r.Wash = r.Rub = false; }},
    {"gloves", [](TAuditObj &a, int i) { a.SetGloveState(i, true); }, {{aaGloves, "1"}}, true,
     [](TAuditRecord &r) { r.Gloves = true; }},
    {"bracelets", [](TAuditObj &a, int i) { a.SetBraceletState(i, true); }, {{aaBracelets, "1"}}, true,
     [](TAuditRecord &r) { r.Bracelets = true; }},
    {"rings", [](TAuditObj &a, int i) { a.SetRingState(i, true); }, {{aaRings, "1"}}, true,
     [](TAuditRecord &r) { r.Rings = true; }},
    {"nails", [](TAuditObj &a, int i) { a.SetNailsState(i, true); }, {{aaNails, "1"}}, true,
     [](TAuditRecord &r) { r.Nails = true; }},
    {"hcp", [](TAuditObj &a, int i) { a.SetHCP(i, 14); }, {{aaHCP, "14"}}, true, [](TAuditRecord &r) { r.HCP = 14; }},
    {"letter", [](TAuditObj &a, int i) { a.SetHCPLetter(i, 67); }, {{aaLetter, "67"}}, false,
     [](TAuditRecord &r) { r.HCPLetter = 67; }},
    {"note", [](TAuditObj &a, int i) { a.SetNote(i, "On Precautions"); }, {{aaNote, "On Precautions"}}, false,
     [](TAuditRecord &r) { r.Notes = "On Precautions"; }},
    {"scratchpad", [](TAuditObj &a, int i) { a.SetScratchpadNote(i, "bed 4"); }, {{aaScratchpad, "bed 4"}}, false,
     [](TAuditRecord &r) { r.Scratchpad = "bed 4"; }},
    {"reset", [](TAuditObj &a, int i) { a.ResetObservation(i); }, {{aaStartAudit, "0"}}, true,
     [](TAuditRecord &r) { r = TAuditRecord{}; }},
    {"timerStart", [](TAuditObj &a, int i) { a.SetTimeStart(i); }, {{aaTimerStart, NowText}}, true,
     [](TAuditRecord &r) {
         // Only the stored start loses the 730 ms. The log entry and LastModified keep the full
         // time.
         r.TimerStart = EncodeDateTime(2026, 12, 15, 10, 15, 42); // milliseconds dropped
         r.TimerEnd = 0;
     }},
    {"timerEndNow", [](TAuditObj &a, int i) { a.SetTimeEnd(i, 0); }, {{aaTimerStop, NowText}}, false,
     [](TAuditRecord &r) { r.TimerEnd = Now(); }},
    {"timerEndDuration", [](TAuditObj &a, int i) { a.SetTimeEnd(i, 12); }, {{aaTimerStop, NowText}}, true,
     [](TAuditRecord &r) { r.TimerEnd = r.TimerStart + 12 * OneSecond; }},
    {"timerReset", [](TAuditObj &a, int i) { a.ResetTimer(i); }, {{aaTimerReset, "0"}}, true,
     [](TAuditRecord &r) { r.TimerStart = r.TimerEnd = 0; }},
    {"touch", [](TAuditObj &a, int i) { a.UpdateLastModified(i); }, {}, true, [](TAuditRecord &) {}},
};

class RowOperation : public TKivoTest, public ::testing::WithParamInterface<TRowCase> {};

// Compares the whole grid, not just row 3, so an operation that writes to a neighbour or to
// another page fails as well.
TEST_P(RowOperation, LogsChangesAndTouchesOnlyItsRowOfTheActivePage)
{
    const TRowCase &c = GetParam();
    TAuditObj audit;
    audit.SetActivePage(2);
    audit.SetRecord(2, 3, BaseRow);
    audit.SetRecord(3, 3, BaseRow); // same row on another page stays as it is
    std::vector<TAuditRecord> expectedGrid = GridOf(audit);
    // Pinned after the setup, at a time with milliseconds, so that cases which cut the time to the
    // second differ from those that do not.
    PinClock(EncodeDateTime(2026, 12, 15, 10, 15, 42, 730));

    c.Op(audit, 3);

    // Page 2, row 3: one full page of 16 rows, then index 2, which gives index 18.
    TAuditRecord &expected = expectedGrid[OBSERVATIONSPERPAGE + 2];
    c.Change(expected);
    // Must come after Change, because the "reset" case replaces the whole record and would wipe
    // out the new time.
    if (c.Touches)
        expected.LastModified = Now();
    EXPECT_EQ(GridOf(audit), expectedGrid);
    std::vector<TLogged> expectedLog;
    // NowText is resolved here and not in the table, because the table is built before the clock
    // is pinned.
    for (const auto &[action, setting] : c.Logged)
        expectedLog.push_back({action, 3, 2, setting == NowText ? FloatToStr(Now()) : setting});
    EXPECT_EQ(LogOf(audit), expectedLog);
    for (const auto &e : audit.Transactions())
        EXPECT_EQ(e->Time(), Now());
}

// The case name becomes part of the test name, so GoogleTest requires it to be unique and free of
// spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Table, RowOperation, ::testing::ValuesIn(RowCases),
                         [](const auto &info) { return std::string(info.param.Name); });

// Setting the same field of the same row twice gives two entries. Nothing is merged, and a later
// change leaves the time of the earlier entry alone.
TEST_F(AuditObj, EveryChangeIsLoggedAtTheTimeOfItsCall)
{
    TAuditObj audit;
    audit.SetActivePage(2);
    const double first = Now();
    audit.SetGloveState(3, true);
    AdvanceClock(4);
    audit.SetGloveState(3, false);
    EXPECT_EQ(LogOf(audit), std::vector<TLogged>({{aaGloves, 3, 2, "1"}, {aaGloves, 3, 2, "0"}}));
    EXPECT_EQ(audit.Transactions().GetObject(0)->Time(), first);
    EXPECT_EQ(audit.Transactions().GetObject(1)->Time(), Now());
}

// ---- rows outside the grid ---------------------------------------------------------

TEST_F(AuditObj, RowsOutsideTheGridAreNeverTouched)
{
    TAuditObj audit;
    FillGrid(audit, FullRecord());
    const std::vector<TAuditRecord> before = GridOf(audit);
    // Both edges of rows and pages, plus the smallest int. Without a check, row 0 of page 2 would
    // work out to row 16 of page 1, and row 17 to row 1 of page 3; both are real rows, so only the
    // filled grid shows the mistake. With the smallest int, even subtracting 1 for an index would
    // overflow, so the range check has to come first.
    const std::pair<int, int> outside[] = {{2, 0}, {2, 17}, {0, 3}, {11, 3}, {-1, 3}, {1, -2147483647 - 1}};
    for (const auto &[page, item] : outside) {
        SCOPED_TRACE(testing::Message() << "page " << page << " item " << item);
        // The operations and the getters without a page argument take their page from here, so
        // this is how a bad page reaches them.
        audit.SetActivePage(page);
        for (const TRowCase &c : RowCases)
            c.Op(audit, item);
        EXPECT_EQ(GridOf(audit), before);
        EXPECT_EQ(audit.Transactions().Count(), 0);

        EXPECT_FALSE(audit.GetMomentState(item, 1));
        for (TWashType w : {wtMissed, wtRub, wtWash})
            EXPECT_FALSE(audit.GetWashState(item, w));
        // False although neither Rub nor Wash can be read there: a row that does not exist is not
        // a missed one.
        EXPECT_FALSE(audit.IsMissed(item));
        EXPECT_FALSE(audit.GloveSelected(item) || audit.BraceletSelected(item) || audit.RingSelected(item)
                     || audit.NailSelected(item) || audit.MomentSelected(item) || audit.HasNotes(item));
        EXPECT_EQ(audit.GetHCP(item), 0);
        // 0, not the initial letter 65 that an untouched row inside the grid has.
        EXPECT_EQ(audit.GetHCPLetter(item), 0);
        EXPECT_TRUE(audit.GetNotes(item).isEmpty());
        EXPECT_TRUE(audit.GetScratchpadNote(item).isEmpty());
        EXPECT_FALSE(audit.IsTimerRunning(item) || audit.IsTimerMomentSelected(item));
        EXPECT_EQ(audit.GetTimerStartTime(item), 0);
        EXPECT_EQ(audit.GetDuration(item), 0);
        EXPECT_EQ(audit.GetPassFailState(item, iAll), pfIncomplete);

        EXPECT_TRUE(audit.GetNotes(page, item).isEmpty());
        EXPECT_TRUE(audit.GetScratchpadNote(page, item).isEmpty());
        EXPECT_EQ(audit.GetHCPLetter(page, item), 0);
        EXPECT_FALSE(audit.GetMissedState(page, item));
        EXPECT_EQ(audit.GetPassFailState(page, item, iOne), pfIncomplete);
        EXPECT_EQ(audit.GetHCPType(page, item), 0);
        // A plain 0. Mapping a letter of 0 would give -65, as
        // GroupTypeAndLetterComeFromTheGroupsFirstRow shows for a reset row.
        EXPECT_EQ(audit.MapHCPLetter(page, item), 0);
        EXPECT_EQ(audit.GetRecord(page, item), TAuditRecord{});
        // SetRecord reports the refusal through its result, while the other operations do nothing
        // without a sign.
        EXPECT_FALSE(audit.SetRecord(page, item, TAuditRecord{}));
    }
    EXPECT_FALSE(audit.DataOnPage(0));
    EXPECT_FALSE(audit.DataOnPage(11));
    EXPECT_EQ(GridOf(audit), before);
}

// ---- wash states and pass/fail -----------------------------------------------------

TEST_F(AuditObj, WashStatesOfRubAndWash)
{
    // With both flags set, all three states are false, so "neither rub nor wash" must not be read
    // as "missed". Ask for wtMissed or IsMissed instead.
    struct {
        bool Rub, Wash;
        bool Missed, IsRub, IsWash;
    } cases[] = {{false, false, true, false, false},
                 {true, false, false, true, false},
                 {false, true, false, false, true},
                 {true, true, false, false, false}}; // both: neither state, yet the row passes
    TAuditObj audit;
    for (const auto &c : cases) {
        // The row needs a moment, because without one the result is pfIncomplete whatever Rub and
        // Wash say.
        TAuditRecord r = Rec({&TAuditRecord::AftPat});
        r.Rub = c.Rub;
        r.Wash = c.Wash;
        audit.SetRecord(1, 1, r);
        SCOPED_TRACE(testing::Message() << "rub " << c.Rub << " wash " << c.Wash);
        EXPECT_EQ(audit.GetWashState(1, wtMissed), c.Missed);
        EXPECT_EQ(audit.GetWashState(1, wtRub), c.IsRub);
        EXPECT_EQ(audit.GetWashState(1, wtWash), c.IsWash);
        EXPECT_EQ(audit.IsMissed(1), c.Missed);
        EXPECT_EQ(audit.GetMissedState(1, 1), c.Missed);
        EXPECT_EQ(audit.GetPassFailState(1, iAll), c.Missed ? pfFail : pfPass);
    }
}

// The moment decides whether an indicator applies, and Rub or Wash decides whether it passes. An
// indicator whose moment is not set is pfIncomplete, and iAll applies as soon as one moment is
// set. In the first case only AftPat is set and nothing was washed, so iAll and iFour fail and the
// rest are incomplete.
TEST_F(AuditObj, PassFailPerIndicator)
{
    using R = TAuditRecord;
    const TPassFailState I = pfIncomplete, F = pfFail, P = pfPass;
    struct {
        const char *Name;
        TAuditRecord Row;
        TPassFailState Expected[6]; // iAll, iOne .. iFive
    } cases[] = {
        {"after patient, missed", Rec({&R::AftPat}), {F, I, I, I, F, I}},
        {"before and after patient, rub", Rec({&R::BefPat, &R::AftPat, &R::Rub}), {P, P, I, I, P, I}},
        {"aseptic, rub and wash", Rec({&R::BefAsp, &R::Rub, &R::Wash}), {P, I, P, I, I, I}},
        {"all five, wash", Rec({&R::BefPat, &R::BefAsp, &R::AftBfl, &R::AftPat, &R::AftTps, &R::Wash}), {P, P, P, P, P, P}},
        {"fluid and surroundings, missed, gloves", Rec({&R::AftBfl, &R::AftTps, &R::Gloves}), {F, I, I, F, I, F}},
        {"no moment: hcp, gloves, rub", Rec({&R::Gloves, &R::Rub, &R::Nails}, 2), {I, I, I, I, I, I}},
    };
    TAuditObj audit;
    audit.SetActivePage(7);
    for (const auto &c : cases) {
        TAuditRecord row = c.Row;
        // A note and a timer start are added to each row to show that they do not affect the
        // result.
        row.Notes = "n";
        row.TimerStart = 1;
        audit.SetRecord(7, 9, row);
        // The loop value is also the index into Expected, so iAll must be 0 and the others must
        // follow it without gaps.
        for (int i = iAll; i <= iFive; ++i) {
            SCOPED_TRACE(testing::Message() << c.Name << ", indicator " << i);
            EXPECT_EQ(audit.CalcPassFail(7, 9, TIndicator(i)), c.Expected[i]);
            // The overloads without a page use the active page, 7, so they must agree with the
            // ones that name it.
            EXPECT_EQ(audit.CalcPassFail(9, TIndicator(i)), c.Expected[i]);
            EXPECT_EQ(audit.GetPassFailState(9, TIndicator(i)), c.Expected[i]);
            EXPECT_EQ(audit.GetPassFailState(7, 9, TIndicator(i)), c.Expected[i]);
        }
        // A row counts as an observation when it has a moment. Type, gloves, nails, notes or Rub
        // alone do not make it one, and the count is at most 1 because each case overwrites the
        // same row.
        EXPECT_EQ(audit.MomentSelected(9), c.Expected[iAll] != pfIncomplete);
        EXPECT_EQ(audit.CompletedObservations(), c.Expected[iAll] != pfIncomplete ? 1 : 0);
        EXPECT_EQ(audit.DataOnPage(7), c.Expected[iAll] != pfIncomplete);
    }
}

// ---- compliance --------------------------------------------------------------------

TEST_F(AuditObj, ComplianceOverAllRowsAndByHCPType)
{
    using R = TAuditRecord;
    TAuditObj audit;
    // group 1 of page 1 is type 1; its first row carries the type
    audit.SetRecord(1, 1, Rec({&R::BefPat, &R::AftPat, &R::Rub}, 1));
    audit.SetRecord(1, 2, Rec({&R::AftPat}, 5)); // a type on a non-first row is not consulted
    audit.SetRecord(1, 3, Rec({&R::Gloves, &R::Rub})); // no moment: counts nowhere
    // group 3 of page 3 is type 2
    audit.SetRecord(3, 9, Rec({}, 2));
    audit.SetRecord(3, 10, Rec({&R::BefAsp, &R::Wash}));
    audit.SetRecord(3, 11, Rec({&R::AftTps}));
    audit.SetRecord(3, 12, Rec({&R::AftBfl, &R::Rub}));
    // last row of the audit, no type chosen
    audit.SetRecord(10, 16, Rec({&R::BefPat}));

    struct TTally {
        int Pass, Total;
    };
    // -1 takes all rows, and another number takes the rows whose group has that type; 0 finds
    // groups without one, here only the last row. A row counts once in Total but once under each
    // of its moments: row 1 of page 1 has two, so it adds one pass to Total and one each to M1 and
    // M4. For -1 that gives 6 rows with a moment, of which 3 have Rub or Wash. Type 5 stands only
    // on a second row, so it finds nothing.
    struct {
        int HCPID;
        TTally Expected[6]; // Total, M1 .. M5
    } cases[] = {
        {-1, {{3, 6}, {1, 2}, {1, 1}, {1, 1}, {1, 2}, {0, 1}}},
        {1, {{1, 2}, {1, 1}, {0, 0}, {0, 0}, {1, 2}, {0, 0}}},
        {2, {{2, 3}, {0, 0}, {1, 1}, {1, 1}, {0, 0}, {0, 1}}},
        {0, {{0, 1}, {0, 1}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}},
        {5, {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}},
    };
    for (const auto &c : cases) {
        const TComplianceObj result = audit.GetCompliance(c.HCPID);
        // Must have the same order as the columns of Expected.
        const ComplianceSubRecord *got[] = {&result.Total, &result.M1, &result.M2, &result.M3, &result.M4, &result.M5};
        for (int i = 0; i < 6; ++i) {
            SCOPED_TRACE(testing::Message() << "HCPID " << c.HCPID << ", tally " << i);
            EXPECT_EQ(got[i]->Pass, c.Expected[i].Pass);
            EXPECT_EQ(got[i]->Total, c.Expected[i].Total);
            // No passes gives 0 directly, which also covers a total of 0, where a division would
            // have no usable result.
            const double pct = c.Expected[i].Pass > 0 ? 100.0 * c.Expected[i].Pass / c.Expected[i].Total : 0.0;
            EXPECT_DOUBLE_EQ(got[i]->Percentage, pct);
        }
        EXPECT_FALSE(result.Loaded);
    }
    EXPECT_DOUBLE_EQ(audit.GetCompliance(2).Total.Percentage, 200.0 / 3.0); // not rounded to 66.67
    // The same 6 as the Total for all rows: both count rows with a moment.
    EXPECT_EQ(audit.CompletedObservations(), 6);
    EXPECT_TRUE(audit.DataOnPage(1));
    EXPECT_FALSE(audit.DataOnPage(2));
    EXPECT_TRUE(audit.DataOnPage(10));
}

// With nothing observed the percentage is a real 0. Dividing 0 by 0 would give a value that is not
// equal to anything.
TEST_F(AuditObj, EmptyAuditHasZeroCompliance)
{
    const TAuditObj audit;
    const TComplianceObj result = audit.GetCompliance(-1);
    for (const ComplianceSubRecord *t : {&result.Total, &result.M1, &result.M2, &result.M3, &result.M4, &result.M5}) {
        EXPECT_EQ(t->Pass, 0);
        EXPECT_EQ(t->Total, 0);
        EXPECT_EQ(t->Percentage, 0);
    }
    EXPECT_FALSE(result.Loaded);
    EXPECT_EQ(audit.CompletedObservations(), 0);
}

// ---- timers ------------------------------------------------------------------------

TEST_F(AuditObj, AbandonedTimersEndAfterTheLimitWithTwentyFiveSeconds)
{
    // A limit of 0 or less means 25 seconds, and a timer ends only when it is past its limit: 25
    // still runs, 26 ends. The limit decides when a timer counts as abandoned, not what it
    // records: with a limit of 40 and 41 seconds gone, the end is still set to 25 seconds after
    // the start.
    struct {
        int AutoStop;
        int Elapsed; // whole seconds after the start
        bool Ended;
    } cases[] = {{0, 20, false}, {0, 25, false}, {0, 26, true}, {0, 30, true},
                 {40, 30, false}, {40, 40, false}, {40, 41, true}, {-5, 26, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "limit " << c.AutoStop << ", elapsed " << c.Elapsed);
        // The start is cut to 10:15:42, but the clock keeps its 730 ms, so the case with 25
        // seconds is really 25.73 after the start. It still runs, so the fraction must not count.
        PinClock(EncodeDateTime(2026, 12, 15, 10, 15, 42, 730));
        TAuditObj audit;
        audit.SetAutoStopDuration(c.AutoStop);
        audit.SetActivePage(4);
        audit.SetTimeStart(6);
        const double start = audit.GetTimerStartTime(6);
        const double touched = audit.GetRecord(4, 6).LastModified;
        audit.SetActivePage(1); // whatever page is shown
        AdvanceClock(c.Elapsed);

        audit.KillAbandonedTimers();

        const TAuditRecord &r = audit.GetRecord(4, 6);
        EXPECT_EQ(r.TimerEnd == 0, !c.Ended);
        if (c.Ended)
            EXPECT_DOUBLE_EQ(r.TimerEnd, start + 25 * OneSecond);
        // Ending an abandoned timer neither touches the row nor adds a log entry, unlike
        // SetTimeEnd with a duration.
        EXPECT_EQ(r.LastModified, touched);
        EXPECT_EQ(audit.Transactions().Count(), 1); // the start only
    }
}

TEST_F(AuditObj, StopAllTimersEndsRunningTimersOnEveryPage)
{
    TAuditObj audit;
    TAuditRecord running;
    running.TimerStart = EncodeDateTime(2026, 12, 15, 10, 14, 0);
    TAuditRecord stopped = running;
    stopped.TimerEnd = EncodeDateTime(2026, 12, 15, 10, 14, 9);
    TAuditRecord odd; // an end without a start is not a running timer
    odd.TimerEnd = 5;
    audit.SetRecord(1, 2, running);
    audit.SetRecord(4, 16, running);
    audit.SetRecord(2, 1, stopped);
    audit.SetRecord(2, 2, odd);
    audit.SetActivePage(3);
    // The quarter second shows that the end takes the full current time, whereas a start is cut to
    // whole seconds.
    AdvanceClock(7.25);

    audit.StopAllTimers();

    // Only TimerEnd may differ from the original row, so LastModified must not move here either.
    TAuditRecord ended = running;
    ended.TimerEnd = Now();
    EXPECT_EQ(audit.GetRecord(1, 2), ended);
    EXPECT_EQ(audit.GetRecord(4, 16), ended);
    EXPECT_EQ(audit.GetRecord(2, 1), stopped);
    EXPECT_EQ(audit.GetRecord(2, 2), odd);
    EXPECT_EQ(audit.Transactions().Count(), 0);

    audit.SetActivePage(2);
    EXPECT_FALSE(audit.IsTimerRunning(2));
    EXPECT_NEAR(audit.GetDuration(1), 9 * OneSecond, OneSecond / 1000); // day counts near 46000 keep about 1 µs
}

TEST_F(AuditObj, TimerStatesAndTimerMoments)
{
    TAuditObj audit;
    EXPECT_FALSE(audit.IsTimerRunning(1));
    audit.SetTimeStart(1);
    EXPECT_TRUE(audit.IsTimerRunning(1));
    AdvanceClock(3);
    // Without a duration the timer ends at the current time, as with 0.
    audit.SetTimeEnd(1);
    EXPECT_FALSE(audit.IsTimerRunning(1));
    EXPECT_EQ(audit.GetTimerEndTime(1), Now());
    // Starting again has to clear the old end, since a timer runs only while it has a start and no
    // end.
    audit.SetTimeStart(1); // a stopped timer starts again
    EXPECT_TRUE(audit.IsTimerRunning(1));
    // Equal only because the clock stands on a whole second here. With milliseconds the stored
    // start would be earlier than Now().
    EXPECT_EQ(audit.GetTimerStartTime(1), Now());
    audit.ResetTimer(1);
    EXPECT_FALSE(audit.IsTimerRunning(1));
    EXPECT_EQ(audit.GetTimerStartTime(1), 0);

    using R = TAuditRecord;
    // Only the moments before and after the patient are timer moments; the other three together
    // still give false.
    const std::pair<TAuditRecord, bool> moments[] = {{Rec({&R::BefPat}), true},    {Rec({&R::AftPat}), true},
                                                     {Rec({&R::BefAsp, &R::AftBfl, &R::AftTps}), false}};
    for (const auto &[row, selected] : moments) {
        audit.SetRecord(1, 5, row);
        EXPECT_EQ(audit.IsTimerMomentSelected(5), selected);
    }
}

// The time is cut, not rounded: 23:59:59.999 must not become midnight of the next day. Times that
// are already whole seconds must come back as the same double, because a day fraction slightly too
// small would otherwise lose a second when cut.
TEST_F(AuditObj, OnTheSecondTimeDropsMilliseconds)
{
    const std::pair<double, double> cases[] = {
        {EncodeDateTime(2026, 12, 15, 10, 15, 42, 730), EncodeDateTime(2026, 12, 15, 10, 15, 42)},
        {EncodeDateTime(2026, 12, 15, 23, 59, 59, 999), EncodeDateTime(2026, 12, 15, 23, 59, 59)},
        {EncodeDateTime(2026, 12, 16), EncodeDateTime(2026, 12, 16)},
        {EncodeDateTime(2026, 12, 16, 0, 0, 1), EncodeDateTime(2026, 12, 16, 0, 0, 1)},
    };
    for (const auto &[now, expected] : cases) {
        PinClock(now);
        EXPECT_EQ(TAuditObj::OnTheSecondTime(), expected);
    }
}

// ---- HCP types and letters ---------------------------------------------------------

// The types are the object's own copy of the reference data it was given: no file is
// read, a configuration file in the folder changes nothing, ClearAll keeps them and
// only SetReferenceData replaces them.
TEST_F(AuditObj, HCPTypesFollowTheReferenceDataGiven)
{
    // The types in this file differ from the ones given to the object, so reading it by mistake
    // would change the list.
    WriteLines("kivo2.ini", {"[HCP Types]", "1=Dietician", "2=Porter"});
    const TFileState before = FileState("kivo2.ini");
    TReferenceData data;
    data.HCPTypes = {"12=Physician", "7=Nurse", "30=IV Team / Blood Collection"};
    TAuditObj audit(data);
    ASSERT_EQ(audit.HCPTypes().size(), 4u);
    const std::pair<QString, int> expected[] = {
        {"Select an HCP ...", 0}, {"Physician", 12}, {"Nurse", 7}, {"IV Team / Blood Collection", 30}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(audit.HCPTypes()[i].Text, expected[i].first);
        EXPECT_EQ(audit.HCPTypes()[i].ID, expected[i].second);
    }
    // Positions outside the list come back unchanged at both ends: 4 is one past the last entry
    // and -1 is before the first.
    const std::pair<int, int> ids[] = {{0, 0}, {1, 12}, {2, 7}, {3, 30}, {4, 4}, {-1, -1}};
    for (const auto &[index, id] : ids)
        EXPECT_EQ(audit.ConvertToHCPTypeDBID(index), id) << index;
    EXPECT_EQ(audit.ReferenceData(), data);

    audit.ClearAll();
    EXPECT_EQ(audit.HCPTypes().size(), 4u) << "a new audit keeps the reference data";
    EXPECT_EQ(audit.ConvertToHCPTypeDBID(1), 12);

    data.HCPTypes = {"5=Dietician"};
    // Position 1 now means identifier 5 and no longer 12. Rows store positions, so replacing the
    // list also changes which type the rows already filled in refer to.
    audit.SetReferenceData(data);
    ASSERT_EQ(audit.HCPTypes().size(), 2u);
    EXPECT_EQ(audit.HCPTypes()[1].Text, "Dietician");
    EXPECT_EQ(audit.ConvertToHCPTypeDBID(1), 5);
    EXPECT_EQ(audit.ConvertToHCPTypeDBID(2), 2); // past the list: the index itself

    // without reference data: the prompt entry only, whatever the folder holds
    const TAuditObj plain;
    ASSERT_EQ(plain.HCPTypes().size(), 1u);
    EXPECT_EQ(plain.ConvertToHCPTypeDBID(1), 1);
    EXPECT_EQ(FileState("kivo2.ini"), before);
}

// Four rows form a group and four groups a page, and group numbers run on across pages. Row 7 of
// page 2: four groups on page 1, then the second group of this page, so group 6, and the third row
// in it.
TEST(HCPGroups, GroupAndPositionArithmetic)
{
    struct {
        int Page, Item, Group, SubGroup;
    } cases[] = {{1, 1, 1, 1}, {1, 4, 1, 4},  {1, 5, 2, 1},  {1, 16, 4, 4},
                 {2, 1, 5, 1}, {2, 7, 6, 3},  {10, 16, 40, 4}, {3, 11, 11, 3}};
    for (const auto &c : cases) {
        EXPECT_EQ(TAuditObj::ConvertToGroup(c.Page, c.Item), c.Group) << c.Page << "," << c.Item;
        EXPECT_EQ(TAuditObj::LookupSubGroup(c.Item), c.SubGroup) << c.Item;
    }
    // Rows outside the page give 0, which is no valid position. A bare remainder would turn 17
    // into position 1.
    for (int item : {0, 17, -3})
        EXPECT_EQ(TAuditObj::LookupSubGroup(item), 0) << item;
}

// A group's type and mapped letter are read from its first row, whichever of its rows is asked
// for. Here rows 5 to 8 form the group, so rows 7 and 8 report type 3, while rows 4 and 9 belong
// to neighbouring groups without a type.
TEST_F(AuditObj, GroupTypeAndLetterComeFromTheGroupsFirstRow)
{
    TAuditObj audit;
    audit.SetActivePage(2);
    audit.SetHCP(5, 3);
    audit.SetHCP(6, 9); // not the first row: ignored for the group
    audit.SetHCPLetter(5, 'C');
    const std::pair<int, int> types[] = {{5, 3}, {7, 3}, {8, 3}, {9, 0}, {4, 0}};
    for (const auto &[item, type] : types) {
        EXPECT_EQ(audit.GetHCPType(2, item), type) << item;
        // The mapped letter counts from 65, so 'C', which is 67, gives 2, and groups with the
        // initial letter give 0.
        EXPECT_EQ(audit.MapHCPLetter(2, item), type ? 2 : 0) << item;
    }
    EXPECT_EQ(audit.GetHCPType(1, 7), 0);
    EXPECT_EQ(audit.GetHCPType(11, 1), 0);
    EXPECT_EQ(audit.GetHCPLetter(2, 7), 65); // the row's own letter
    EXPECT_EQ(audit.GetHCPLetter(5), 'C');

    audit.ResetObservation(5);
    // The reset left row 5 with letter 0, so the whole group maps to 0 - 65.
    EXPECT_EQ(audit.MapHCPLetter(2, 7), -65);
    EXPECT_EQ(audit.GetHCPType(2, 7), 0);
    // Puts the initial letter back into the reset row, which brings the mapped value to 65 - 65 =
    // 0. After a reset this call is needed before the letter can be used again.
    audit.SetInitialHCPNumbers();
    EXPECT_EQ(audit.MapHCPLetter(2, 7), 0);
    EXPECT_EQ(audit.Transactions().Count(), 4); // two types, a letter, the reset; not the initial numbers
}

} // namespace
