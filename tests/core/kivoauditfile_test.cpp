/*
 * Checks the binary audit format in both directions and the saving built on it. A small byte
 * builder assembles a reference file without using the writer; the reader must turn it into known
 * field values, and an object filled with those values must produce the same bytes. Altered,
 * shortened and oversized variants then pin down what a load does with bad input. The later tests
 * save into the working folder and check that the audit file and its key under "Audit Headers" in
 * kivo2.ini stay in step, also when a write fails or a session name cannot be stored.
 */
#include "model/kivoobjectunit.h"
#include "platform/configfile.h"
#include "platform/errors.h"
#include "storage/kivoauditfile.h"
#include "storage/kivoautofill.h"
#include "support/kivotest.h"

#include <QDir>
#include <QFile>
#include <climits>
#include <cstring>

using namespace kivo;
using kivo::test::TKivoTest;

namespace {

// Builds audit file bytes field by field, independently of the writer under test.
// Extended values are given as their ten bytes in file order.
class TBytes {
public:
    TBytes &Int(std::int32_t v)
    {
        // Shifting the unsigned copy gives the low byte first for negative values too: -2 becomes
        // FE FF FF FF.
        const std::uint32_t u = std::uint32_t(v);
        for (int i = 0; i < 4; ++i)
            FBytes += char((u >> (8 * i)) & 0xFF);
        return *this;
    }
    TBytes &Bool(bool b) { return Int(b ? 1 : 0); }
    TBytes &Ext(const char *hex)
    {
        FBytes += QByteArray::fromHex(hex);
        return *this;
    }
    TBytes &Str(const char *text)
    {
        // The prefix counts bytes and no terminator follows, so an empty text is just four zero
        // bytes.
        Int(std::int32_t(std::strlen(text)));
        FBytes += text;
        return *this;
    }
    TBytes &Flags(std::initializer_list<int> flags)
    {
        for (int f : flags)
            Int(f);
        return *this;
    }
    TBytes &Raw(const QByteArray &bytes)
    {
        FBytes += bytes;
        return *this;
    }
    qsizetype Size() const { return FBytes.size(); }
    const QByteArray &Bytes() const { return FBytes; }

private:
    QByteArray FBytes;
};

constexpr const char *Session = "H0711-C15L140537-2";
// The values behind these constants are sums of powers of two and fit a double exactly, so the
// tests can compare times with EXPECT_EQ instead of a tolerance.
constexpr const char *ExtDate = "000000000000B6B30E40";       // 46006.0
constexpr const char *ExtTime = "00000000000000E0FD3F";       // 0.4375 (10:30)
constexpr const char *ExtLastModified = "000000000080B6B30E40"; // 46006.5
constexpr const char *ExtStart = "000000000070B6B30E40";      // 46006.4375
constexpr const char *ExtFifty = "00000000000000C80440";      // 50.0
constexpr const char *ExtTimerEnd = "000000000870B6B30E40";   // 46006.4376220703125
constexpr const char *ExtRowA = "000000000072B6B30E40";       // 46006.4453125
constexpr const char *ExtRowB = "000000000073B6B30E40";       // 46006.44921875
constexpr const char *ExtZero = "00000000000000000000";

// Variations of the golden file for the failure rules.
struct TGolden {
    const char *Version = "1.1";
    std::int32_t Restored = 1;
    std::int32_t CommentLength = -2; // -2: the comment "late"; otherwise a bare length
    std::int32_t MomentMethod = 1;
    // Written as given and not derived from the rows, so a test can make the stored total disagree
    // with them. The defaults agree: one pass out of two observations, with the fixed 50 percent.
    std::int32_t StoredPass = 1;
    std::int32_t StoredTotal = 2;
    qsizetype VersionEnd = 0; // out: offset after the version text
};

// The layout table: header, two records with texts, three log entries.
QByteArray GoldenFile(TGolden &g)
{
    // The order of the calls is the layout. No field carries a tag, so one missing or extra field
    // would shift all that follow it.
    TBytes b;
    b.Str("kivo").Str(g.Version);
    // With "1.1" this is 15: 4 + 4 bytes for the signature and 4 + 3 for the version.
    g.VersionEnd = b.Size();
    b.Int(g.Restored).Str(Session);
    if (g.CommentLength == -2)
        b.Str("late");
    else
        b.Int(g.CommentLength);
    b.Str("Hospital A").Int(5).Str("3 West").Int(268).Int(711);
    b.Ext(ExtDate).Ext(ExtTime).Ext(ExtLastModified).Ext(ExtStart);
    b.Int(g.MomentMethod).Int(g.StoredPass).Int(g.StoredTotal).Ext(ExtFifty);
    // The record count. Each record is page, item, HCP type, letter, eleven flags, two timer
    // values, notes, scratchpad and its time of change.
    b.Int(2);
    // page 1 item 1: HCP 2, letter B; before patient contact, rub, gloves, rings
    b.Int(1).Int(1).Int(2).Int(66).Flags({1, 0, 0, 0, 0, 1, 0, 1, 0, 0, 1});
    b.Ext(ExtStart).Ext(ExtTimerEnd).Str("Note A").Str("pad").Ext(ExtRowA);
    // page 2 item 5: HCP 3, letter A; after patient contact, missed, bracelets, nails
    b.Int(2).Int(5).Int(3).Int(65).Flags({0, 0, 0, 1, 0, 0, 0, 0, 1, 1, 0});
    b.Ext(ExtZero).Ext(ExtZero).Str("two\r\nlines").Str("").Ext(ExtRowB);
    // The log count. Each entry is action, setting, time, page and item; item 0 marks entries that
    // belong to no row.
    b.Int(3);
    b.Int(aaHCP).Str("2").Ext(ExtStart).Int(1).Int(1);
    b.Int(aaComment).Str("late").Ext(ExtRowA).Int(1).Int(0);
    b.Int(aaSaveAudit).Str("H0711-C15L140537-2.kivo").Ext(ExtLastModified).Int(2).Int(0);
    return b.Bytes();
}

QByteArray GoldenFile()
{
    TGolden g;
    return GoldenFile(g);
}

TAuditRecord GoldenRowA()
{
    TAuditRecord r;
    r.HCP = 2;
    r.HCPLetter = 66;
    // These are flags 1, 6, 8 and 11 of the record in the file; a swapped pair in the reader or
    // writer would show up here.
    r.BefPat = r.Rub = r.Gloves = r.Rings = true;
    r.TimerStart = 46006.4375;
    r.TimerEnd = 46006.4376220703125;
    r.Notes = "Note A";
    r.Scratchpad = "pad";
    r.LastModified = 46006.4453125;
    return r;
}

TAuditRecord GoldenRowB()
{
    TAuditRecord r;
    r.HCP = 3;
    r.HCPLetter = 65;
    // Flags 4, 9 and 10. Neither rub nor wash is set, which makes this the observation that does
    // not pass, and the timers keep their default to match the zeros in the file.
    r.AftPat = r.Bracelets = r.Nails = true;
    r.Notes = "two\r\nlines";
    r.LastModified = 46006.44921875;
    return r;
}

// Page comes before item here, as in the file, whereas AddTransaction takes the item first.
struct TEntry {
    TAuditAction Action;
    const char *Setting;
    double Time;
    int Page;
    int Item;
};
const TEntry GoldenLog[] = {
    {aaHCP, "2", 46006.4375, 1, 1},
    {aaComment, "late", 46006.4453125, 1, 0},
    {aaSaveAudit, "H0711-C15L140537-2.kivo", 46006.5, 2, 0},
};

void ExpectLog(const TAuditObj &audit, const TEntry *expected, int count)
{
    // Must be an ASSERT: with fewer entries than expected the loop would ask for objects past the
    // end of the log. It ends this helper only, not the calling test.
    ASSERT_EQ(audit.Transactions().Count(), count);
    for (int i = 0; i < count; ++i) {
        const TAuditTransactionObj *e = audit.Transactions().GetObject(i);
        EXPECT_EQ(e->Action(), expected[i].Action) << i;
        EXPECT_EQ(e->Setting(), QString::fromLatin1(expected[i].Setting)) << i;
        EXPECT_EQ(e->Time(), expected[i].Time) << i;
        EXPECT_EQ(e->Page(), expected[i].Page) << i;
        EXPECT_EQ(e->Item(), expected[i].Item) << i;
    }
}

void ExpectGoldenHeader(const TAuditObj &a)
{
    // The comment is left out because the tests that vary it share this helper and check it
    // themselves.
    EXPECT_TRUE(a.Restored());
    EXPECT_EQ(a.SessionName(), Session);
    EXPECT_EQ(a.FacilityName(), "Hospital A");
    EXPECT_EQ(a.Facility(), 5);
    EXPECT_EQ(a.PatientCareName(), "3 West");
    EXPECT_EQ(a.PatientCareArea(), 268);
    EXPECT_EQ(a.Auditor(), 711);
    EXPECT_EQ(a.Date(), 46006.0);
    EXPECT_EQ(a.Time(), 0.4375);
    EXPECT_EQ(a.LastModified(), 46006.5);
    EXPECT_EQ(a.StartTime(), 46006.4375);
    EXPECT_EQ(a.MomentMethod(), mmFive_Moments_Method);
}

// Every row of the grid except the named ones is as a new object holds it.
void ExpectOtherRowsUntouched(const TAuditObj &a, std::initializer_list<std::pair<int, int>> named)
{
    TAuditRecord fresh;
    // Rows of a new object start with this letter, so the comparison record needs it before it can
    // equal an untouched row.
    fresh.HCPLetter = INITIALHCPLETTER;
    for (int page = 1; page <= MAXPAGES; ++page)
        for (int item = 1; item <= OBSERVATIONSPERPAGE; ++item) {
            bool isNamed = false;
            for (const auto &[p, i] : named)
                isNamed = isNamed || (p == page && i == item);
            if (!isNamed)
                EXPECT_EQ(a.GetRecord(page, item), fresh) << page << "/" << item;
        }
}

class AuditFileTest : public TKivoTest {};

} // namespace

TEST_F(AuditFileTest, GoldenFileReadsFieldByField)
{
    TAuditObj audit;
    // LoadFromBytes hands back the total stored in the header, while the fields, rows and log go
    // into the object.
    const TComplianceObj result = LoadFromBytes(audit, GoldenFile());
    EXPECT_TRUE(result.Loaded);
    EXPECT_EQ(result.Total.Pass, 1);
    EXPECT_EQ(result.Total.Total, 2);
    EXPECT_EQ(result.Total.Percentage, 50.0);
    EXPECT_EQ(result.M1.Total, 0); // only the total is stored
    ExpectGoldenHeader(audit);
    EXPECT_EQ(audit.Comment(), "late");
    EXPECT_EQ(audit.GetRecord(1, 1), GoldenRowA());
    EXPECT_EQ(audit.GetRecord(2, 5), GoldenRowB());
    ExpectOtherRowsUntouched(audit, {{1, 1}, {2, 5}});
    ExpectLog(audit, GoldenLog, 3);
    EXPECT_EQ(audit.ActivePage(), 1); // not in the file
}

TEST_F(AuditFileTest, ObjectWritesTheGoldenBytes)
{
    TAuditObj audit;
    audit.SetRestored(true);
    audit.SetFileName(Session);
    audit.SetComment("late");
    audit.SetFacilityName("Hospital A");
    audit.SetFacility(5);
    audit.SetPatientCareName("3 West");
    audit.SetPatientCareArea(268);
    audit.SetAuditor(711);
    audit.SetDate(46006.0);
    audit.SetTime(0.4375);
    audit.SetLastModified(46006.5);
    audit.SetStartTime(46006.4375);
    audit.SetMomentMethod(mmFive_Moments_Method);
    ASSERT_TRUE(audit.SetRecord(1, 1, GoldenRowA()));
    ASSERT_TRUE(audit.SetRecord(2, 5, GoldenRowB()));
    // Clearing after the setters leaves exactly the entries added below, whether or not a setter
    // logged something.
    audit.Transactions().Clear();
    for (const TEntry &e : GoldenLog) {
        audit.AddTransaction(e.Item, e.Page, e.Action, e.Setting);
        // AddTransaction takes no time, so the reference time is put on the entry just appended,
        // the last in the list.
        audit.Transactions().GetObject(audit.Transactions().Count() - 1)->SetTime(e.Time);
    }
    // Comparing hex text makes a mismatch readable. The match also covers the total, which the
    // writer has to work out from the rows: 1 of 2, 50 percent.
    EXPECT_EQ(AuditToBytes(audit).toHex(), GoldenFile().toHex());
}

TEST_F(AuditFileTest, FailureRules)
{
    TGolden version10;
    version10.Version = "1.0";
    TGolden badVersion;
    badVersion.Version = "1.x";
    TGolden commaVersion;
    commaVersion.Version = "1,1";
    struct {
        const char *name;
        QByteArray bytes;
        bool loaded;
        // A bad signature is refused before the object is changed. A version that does not parse
        // is found after the reset, so the object ends up empty.
        bool untouched; // false: reset by ClearAll or loaded
    } cases[] = {
        {"empty file", QByteArray(), false, true},
        {"wrong signature", TBytes().Str("KIVO").Str("1.1").Int(1).Bytes(), false, true},
        {"signature cut short", GoldenFile().left(6), false, true},
        {"unparsable version", GoldenFile(badVersion), false, false},
        {"version with a comma", GoldenFile(commaVersion), false, false},
        {"version below 1.1", GoldenFile(version10), true, false},
    };
    for (const auto &c : cases) {
        TAuditObj audit;
        // The name and one log entry serve as markers: both survive if the load left the object
        // alone, and both are gone after a reset.
        audit.SetFileName("before");
        audit.AddTransaction(3, 1, aaGloves, "1");
        const TComplianceObj result = LoadFromBytes(audit, c.bytes);
        EXPECT_EQ(result.Loaded, c.loaded) << c.name;
        if (c.untouched) {
            EXPECT_EQ(audit.SessionName(), "before") << c.name;
            EXPECT_EQ(audit.Transactions().Count(), 1) << c.name;
        } else if (!c.loaded) {
            EXPECT_EQ(audit.SessionName(), "") << c.name;
            EXPECT_EQ(audit.Transactions().Count(), 0) << c.name;
            EXPECT_EQ(result.Total.Total, 0) << c.name;
        }
    }

    // below 1.1: header and rows load, the log stays as it was
    TAuditObj old;
    old.AddTransaction(3, 1, aaGloves, "1");
    // The bytes still contain the three log entries, so a count of 1 afterwards proves that the
    // version alone decided against reading them.
    ASSERT_TRUE(LoadFromBytes(old, GoldenFile(version10)).Loaded);
    ExpectGoldenHeader(old);
    EXPECT_EQ(old.GetRecord(2, 5), GoldenRowB());
    ASSERT_EQ(old.Transactions().Count(), 1);
    EXPECT_EQ(old.Transactions().GetObject(0)->Action(), aaGloves);

    // a file that is not there resets the object
    TAuditObj missing;
    // Unlike an empty byte array, which leaves the object as it was.
    missing.SetFileName("before");
    EXPECT_FALSE(LoadFromStream(missing, "nothing.kivo").Loaded);
    EXPECT_EQ(missing.SessionName(), "");
}

TEST_F(AuditFileTest, OddFieldValues)
{
    // comment lengths 0, 256 and -1 consume only the length; the facility name follows
    for (std::int32_t length : {0, 256, -1}) {
        TGolden g;
        g.CommentLength = length;
        TAuditObj audit;
        ASSERT_TRUE(LoadFromBytes(audit, GoldenFile(g)).Loaded) << length;
        EXPECT_EQ(audit.Comment(), "") << length;
        ExpectGoldenHeader(audit);
        EXPECT_EQ(audit.GetRecord(1, 1), GoldenRowA()) << length;
        EXPECT_EQ(audit.Transactions().Count(), 3) << length;
    }
    TGolden g;
    // Values outside the known range: method 7 falls back to the four moments method, and a
    // Restored value of 2 reads as false.
    g.MomentMethod = 7;
    g.Restored = 2;
    g.StoredPass = 9;
    g.StoredTotal = 11;
    TAuditObj audit;
    const TComplianceObj result = LoadFromBytes(audit, GoldenFile(g));
    EXPECT_EQ(audit.MomentMethod(), mmFour_Moments_Method);
    EXPECT_FALSE(audit.Restored());
    // the stored total comes back as stored, not as the rows would give it today
    EXPECT_EQ(result.Total.Pass, 9);
    EXPECT_EQ(result.Total.Total, 11);
    // GetCompliance works from the loaded rows, which are still the two reference observations, so
    // it answers 2 where the file said 11.
    EXPECT_EQ(audit.GetCompliance(-1).Total.Total, 2);
}

TEST_F(AuditFileTest, TruncatedAtEveryOffset)
{
    TGolden g;
    const QByteArray golden = GoldenFile(g);
    TAuditObj audit;
    for (qsizetype k = 0; k < golden.size(); ++k) {
        // Input cut inside the signature leaves the object alone, so each round needs its own
        // clean start.
        audit.ClearAll();
        const TComplianceObj result = LoadFromBytes(audit, golden.left(k));
        // from the complete version text on, a short file still loads
        ASSERT_EQ(result.Loaded, k >= g.VersionEnd) << k;
        ASSERT_LE(audit.Transactions().Count(), 3) << k;
        // A time cut short must read as 0 and not as a number made from part of its ten bytes. The
        // log times in the reference file all lie above 46006.
        for (const auto &entry : audit.Transactions())
            EXPECT_TRUE(entry->Time() == 0 || entry->Time() > 46006) << k;
    }
    // cut inside the last entry's setting: its text and the fields after it are empty
    const qsizetype lastSetting = golden.size() - 4 - 4 - 10 - qsizetype(std::strlen("H0711-C15L140537-2.kivo"));
    audit.ClearAll();
    // Three bytes, "H07", remain of a text announced as 23 long. The entry still counts because
    // its action was read whole, but the partial text is dropped rather than kept.
    ASSERT_TRUE(LoadFromBytes(audit, golden.left(lastSetting + 3)).Loaded);
    const TEntry cut[] = {GoldenLog[0], GoldenLog[1], {aaSaveAudit, "", 0, 0, 0}};
    ExpectLog(audit, cut, 3);
    EXPECT_EQ(audit.GetRecord(2, 5), GoldenRowB());
}

TEST_F(AuditFileTest, HostileCountsAndRowsOutsideTheGrid)
{
    // The smallest complete header, with empty texts and zero numbers, ending in the record count,
    // which the caller may set to something the data does not bear out.
    auto header = [](std::int32_t records) {
        TBytes b;
        b.Str("kivo").Str("1.1").Int(0).Str("s").Str("").Str("").Int(0).Str("").Int(0).Int(0);
        b.Ext(ExtZero).Ext(ExtZero).Ext(ExtZero).Ext(ExtZero).Int(0).Int(0).Int(0).Ext(ExtZero).Int(records);
        return b;
    };
    auto record = [](TBytes &b, std::int32_t page, std::int32_t item) {
        b.Int(page).Int(item).Int(4).Int(67).Flags({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0});
        // The scratchpad length of -1 has no text behind it and must cost the reader only its own
        // four bytes, or the time after it would be misread.
        b.Ext(ExtZero).Ext(ExtZero).Str("n").Int(-1).Ext(ExtRowA);
    };

    // records naming rows outside the grid are read whole and dropped
    TBytes outside = header(7);
    // Valid pages are 1 to 10 and items 1 to 16, so these sit just outside each edge. INT_MIN
    // would overflow in plain arithmetic such as page - 1.
    const std::pair<int, int> bad[] = {{0, 1}, {11, 1}, {-1, 3}, {INT_MIN, 1}, {1, 0}, {1, 17}};
    for (const auto &[page, item] : bad)
        record(outside, page, item);
    // The one valid record comes last. It arrives intact only if the six before it were consumed
    // to their last byte.
    record(outside, 10, 16);
    outside.Int(0);
    TAuditObj audit;
    ASSERT_TRUE(LoadFromBytes(audit, outside.Bytes()).Loaded);
    EXPECT_EQ(audit.GetRecord(10, 16).HCP, 4);
    EXPECT_EQ(audit.GetRecord(10, 16).Notes, "n");
    ExpectOtherRowsUntouched(audit, {{10, 16}});

    // counts far beyond the data end with the data
    TBytes huge = header(INT_MAX);
    // One real record against a count of INT_MAX: the reader has to stop at the end of the data,
    // neither looping on nor reserving room for the promised number.
    record(huge, 1, 2);
    TAuditObj many;
    ASSERT_TRUE(LoadFromBytes(many, huge.Bytes()).Loaded);
    EXPECT_TRUE(many.GetRecord(1, 2).BefPat);
    // The log count itself is missing here, and a missing count reads as 0.
    EXPECT_EQ(many.Transactions().Count(), 0);

    TBytes log = header(0);
    // The same for the log: two entries follow, and just those two may be added.
    log.Int(INT_MAX);
    log.Int(aaRub).Str("1").Ext(ExtRowA).Int(1).Int(2);
    log.Int(aaWash).Str("0").Ext(ExtRowB).Int(1).Int(2);
    TAuditObj longLog;
    ASSERT_TRUE(LoadFromBytes(longLog, log.Bytes()).Loaded);
    EXPECT_EQ(longLog.Transactions().Count(), 2);

    // Negative counts behave like 0, and the load still succeeds.
    TBytes negative = header(-5);
    negative.Int(-3);
    TAuditObj none;
    EXPECT_TRUE(LoadFromBytes(none, negative.Bytes()).Loaded);
    ExpectOtherRowsUntouched(none, {});
}

TEST_F(AuditFileTest, SaveAndLoadReproduceEveryStoredField)
{
    TAuditObj audit;
    // The dot shows that the extension is appended to the name: the file is "Ward 3.1.kivo", not
    // "Ward 3.kivo".
    audit.SetFileName("Ward 3.1");
    audit.SetFacilityName(QString::fromUtf8("Hôpital"));
    audit.SetFacility(2);
    audit.SetPatientCareName("ICU");
    audit.SetPatientCareArea(270);
    audit.SetAuditor(3);
    audit.SetDate(EncodeDateTime(2026, 12, 15));
    // 30 December 1899 is day zero of this date scale, so the result is a bare fraction of a day,
    // as 0.4375 is for 10:30.
    audit.SetTime(EncodeDateTime(1899, 12, 30, 10, 15));
    audit.SetMomentMethod(mmTwo_Moments_Method);
    AutoFill(audit, 1);
    audit.SetComment(QString(300, QLatin1Char('c')));
    // Row setters such as SetHCP work on the active page, so this decides where the next call
    // lands. It is also the page the save entry must name.
    audit.SetActivePage(3);
    audit.SetHCP(2, 5);
    SaveAudit(audit, KIVOEXT);

    TAuditObj back;
    const TComplianceObj result = LoadFromStream(back, "Ward 3.1.kivo");
    ASSERT_TRUE(result.Loaded);
    // 150 observations are 10 pages of 15 filled rows, which is why the row comparison below stops
    // at item 15.
    EXPECT_EQ(result.Total.Total, 150);
    EXPECT_EQ(result.Total.Pass, 100);
    // 100 of 150 has no exact binary form, yet it must return unchanged: the ten-byte format has
    // more precision than a double and so loses nothing.
    EXPECT_EQ(result.Total.Percentage, audit.GetCompliance(-1).Total.Percentage);
    // 300 characters went in; the file keeps the first 255.
    EXPECT_EQ(back.Comment(), QString(255, QLatin1Char('c')));
    EXPECT_EQ(back.SessionName(), audit.SessionName());
    EXPECT_EQ(back.FacilityName(), audit.FacilityName());
    EXPECT_EQ(back.PatientCareName(), audit.PatientCareName());
    EXPECT_EQ(back.Facility(), 2);
    EXPECT_EQ(back.PatientCareArea(), 270);
    EXPECT_EQ(back.Auditor(), 3);
    EXPECT_EQ(back.Date(), audit.Date());
    EXPECT_EQ(back.Time(), audit.Time());
    EXPECT_EQ(back.StartTime(), audit.StartTime());
    EXPECT_EQ(back.MomentMethod(), mmTwo_Moments_Method);
    for (int page = 1; page <= MAXPAGES; ++page)
        for (int item = 1; item <= 15; ++item)
            EXPECT_EQ(back.GetRecord(page, item), audit.GetRecord(page, item)) << page << "/" << item;
    ASSERT_EQ(back.Transactions().Count(), audit.Transactions().Count());
    const TAuditTransactionObj *last = back.Transactions().GetObject(back.Transactions().Count() - 1);
    // The save logs itself before the bytes are produced, so its own entry is the last one in the
    // file.
    EXPECT_EQ(last->Action(), aaSaveAudit);
    EXPECT_EQ(last->Setting(), "Ward 3.1.kivo");
    EXPECT_EQ(last->Page(), 3);
    EXPECT_EQ(last->Item(), 0);
    // Exact equality needs a clock that stands still between the save and this check; the
    // fixture's clock is moved with AdvanceClock.
    EXPECT_EQ(last->Time(), Now());
}

TEST_F(AuditFileTest, SavingAsAuditStopsTimersAndRegisters)
{
    TAuditObj audit;
    audit.SetFileName("A1");
    audit.SetMomentState(1, 1, true);
    audit.SetTimeStart(1);
    // An autosave happens in the middle of the work, so it must neither stop the running timer nor
    // list the audit.
    SaveAudit(audit, AUTOSAVEEXT);
    EXPECT_TRUE(QFile::exists("A1.kivoautosave"));
    EXPECT_TRUE(audit.IsTimerRunning(1));
    EXPECT_FALSE(ReadConfig().ValueExists("Audit Headers", "A1"));

    // Moves the clock on from the start time, so the end time checked below can only have been
    // taken by this save.
    AdvanceClock(5);
    SaveAudit(audit, KIVOEXT);
    EXPECT_FALSE(audit.IsTimerRunning(1));
    EXPECT_EQ(audit.GetTimerEndTime(1), Now());
    EXPECT_EQ(ReadConfig().ReadString("Audit Headers", "A1", ""), "A1.kivo");
    // Saving the same audit twice must replace its key, not add a second one.
    SaveAudit(audit, KIVOEXT);
    EXPECT_EQ(ReadConfig().ReadSection("Audit Headers"), QStringList{"A1"});

    // Only the file with the given extension goes; the saved audit itself stays.
    EXPECT_TRUE(DeleteAudit(audit, AUTOSAVEEXT));
    EXPECT_FALSE(QFile::exists("A1.kivoautosave"));
    EXPECT_TRUE(QFile::exists("A1.kivo"));
}

TEST_F(AuditFileTest, EmptyAuditHoldsHeaderAndItsSaveEntry)
{
    TAuditObj audit;
    audit.SetFileName("E");
    SaveAudit(audit, KIVOEXT);
    const QByteArray bytes = ReadBytes("E.kivo");
    // 8 + 7 + 4 + 5 + 4 + 4 + 4 + 4 + 4 + 4 + 4 x 10 + 4 + 4 + 4 + 10 + N + M + the entry
    const qsizetype header = 8 + 7 + 4 + 5 + 4 + 4 + 4 + 4 + 4 + 4 + 40 + 4 + 4 + 4 + 10;
    // Action, the setting "E.kivo" with its length, time, page and item: 28 bytes, so the whole
    // file has 146.
    const qsizetype entry = 4 + (4 + 6) + 10 + 4 + 4;
    ASSERT_EQ(bytes.size(), header + 4 + 4 + entry);
    // No records, then one log entry.
    EXPECT_EQ(bytes.mid(header, 8), QByteArray::fromHex("0000000001000000"));
}

// The group's first row carries its HCP type and letter, so it is written with any
// observed row of its group, and N counts it.
TEST_F(AuditFileTest, FirstRowOfAnObservedGroupIsWritten)
{
    TAuditObj audit;
    audit.SetFileName("G");
    // The setters below take only a row number and apply it to this page.
    audit.SetActivePage(4);
    audit.SetHCP(5, 2);
    audit.SetHCPLetter(5, 67);
    // The observation is on row 6, whose group begins at row 5. Row 5 holds the type and letter
    // but has no observation of its own.
    audit.SetMomentState(6, 4, true);
    audit.SetWashState(6, wtRub, true);
    audit.SetHCP(13, 3); // a group with no observation stays out
    const QByteArray bytes = AuditToBytes(audit);

    TAuditObj back;
    ASSERT_TRUE(LoadFromBytes(back, bytes).Loaded);
    // Asked for row 6, these answer with what was set on row 5: type 2, and letter 67, a "C",
    // which maps to 2. They would come back wrong if row 5 had not been written.
    EXPECT_EQ(back.GetHCPType(4, 6), 2);
    EXPECT_EQ(back.MapHCPLetter(4, 6), 2);
    EXPECT_TRUE(back.GetRecord(4, 6).AftPat);
    EXPECT_EQ(back.GetRecord(4, 13).HCP, 0);
    EXPECT_EQ(back.CompletedObservations(), 1);

    // N is the number of records written
    const qsizetype countAt = 8 + 7 + 4 + 5 + 4 + 4 + 4 + 4 + 4 + 4 + 40 + 4 + 4 + 4 + 10;
    // Rows 5 and 6 make two records although only one observation is complete, so the count must
    // not be taken from CompletedObservations.
    EXPECT_EQ(bytes.mid(countAt, 4), QByteArray::fromHex("02000000"));
}

// A save that cannot be written registers nothing new, and takes nothing away from
// an audit that was registered before.
TEST_F(AuditFileTest, FailedSaveLeavesTheRegistryAsItWas)
{
    ASSERT_TRUE(QDir().mkdir("BLOCKED.kivo")); // the rename onto a folder fails
    TAuditObj blocked;
    blocked.SetFileName("BLOCKED");
    EXPECT_THROW(SaveAudit(blocked, KIVOEXT), EKivoError);
    // A name that was not listed before the failed save must not be listed after it, or the
    // registry would point to an audit that does not exist.
    EXPECT_FALSE(ReadConfig().ValueExists("Audit Headers", "BLOCKED"));

    TAuditObj kept;
    kept.SetFileName("KEPT");
    SaveAudit(kept, KIVOEXT);
    // Swapping the saved file for a folder makes the second save fail where the first succeeded,
    // with the key already in place.
    ASSERT_TRUE(QFile::remove("KEPT.kivo"));
    ASSERT_TRUE(QDir().mkdir("KEPT.kivo"));
    EXPECT_THROW(SaveAudit(kept, KIVOEXT), EKivoError);
    EXPECT_EQ(ReadConfig().ReadString("Audit Headers", "KEPT", QString()), "KEPT.kivo");
}

TEST_F(AuditFileTest, FailedWriteThrowsAndLeavesNoFile)
{
    TAuditObj audit;
    audit.SetFileName("missing-folder/x");
    // SaveToStream uses the path as given, and its folder does not exist. AuditFileName, by
    // contrast, turns the slash into "_" and so stays in the working folder.
    EXPECT_THROW(SaveToStream(audit, "missing-folder/x.kivo"), EKivoError);
    // session names never lead out of the working folder
    EXPECT_EQ(AuditFileName(audit, KIVOEXT), "missing-folder_x.kivo");
}

// The session name is the registry key and the file name: one either would change or
// lose is refused before anything is written; ordinary names keep both exactly.
TEST_F(AuditFileTest, SessionNamesStoredFaithfullyOrNotAtAll)
{
    const struct {
        QString Name;
        // A piece of the expected message, not the whole of it. Both slashes share one message,
        // and the limit of 200 counts bytes: 100 times "é" is exactly 200 and passes, 101 makes
        // 202 and is refused.
        const char *Problem; // null: storable
    } cases[] = {
        {"H0711-C15L140537-2", nullptr},
        {"Ward 3.1", nullptr},
        {"Ward 3.", nullptr},
        {QStringLiteral("Zoë – Station B"), nullptr},
        {"a[1];x#y", nullptr},
        {QString(200, 'n'), nullptr},
        {QString(100, QChar(0xE9)), nullptr}, // two bytes each in the file name
        {"", "is empty"},
        {"E2=x", "holds \"=\""},
        {";E3", "begins with \";\""},
        {"[Sync]", "begins with \"[\""},
        {"#c", "begins with \"#\""},
        {":ward 1", "begins with \":\""},
        {"Ward 1:2", nullptr},
        {" pad", "blank"},
        {"pad ", "blank"},
        {"a\r\nb", "control character"},
        {QString::fromLatin1("a\0b", 3), "control character"},
        {"a\tb", "control character"},
        {"../up", "\"/\""},
        {"a\\b", "\"/\""},
        {QStringLiteral("病房"), "outside Windows-1252"},
        {QString(201, 'n'), "longer than 200 bytes"},
        {QString(101, QChar(0xE9)), "longer than 200 bytes"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name.toStdString());
        EXPECT_EQ(IsStorableSessionName(c.Name), !c.Problem);
        TAuditObj audit;
        audit.SetFileName(c.Name);
        audit.SetMomentState(1, 1, true);
        // Taken anew for each name, because the storable ones before it have already left files
        // and keys behind.
        const QByteArray configBefore = ReadBytes("kivo2.ini");
        const QStringList filesBefore = QDir().entryList(QDir::Files | QDir::NoDotAndDotDot);
        if (c.Problem) {
            EXPECT_TRUE(SessionNameProblem(c.Name).contains(QString::fromUtf8(c.Problem))) << SessionNameProblem(c.Name).toStdString();
            // Autosave registers nothing, yet it must refuse the same names, since the name
            // becomes part of its file name too.
            for (const char *ext : {KIVOEXT, AUTOSAVEEXT}) {
                try {
                    SaveAudit(audit, ext);
                    // Reached only when SaveAudit did not throw.
                    ADD_FAILURE() << "saved with " << ext;
                } catch (const EKivoError &e) {
                    EXPECT_TRUE(e.Message().contains(QString::fromUtf8(c.Problem))) << e.Message().toStdString();
                }
            }
            // The refusal must come before the first write: no key added or changed, and no file
            // left over, not even a temporary one.
            EXPECT_EQ(ReadBytes("kivo2.ini"), configBefore);
            EXPECT_EQ(QDir().entryList(QDir::Files | QDir::NoDotAndDotDot), filesBefore);
        } else {
            SaveAudit(audit, KIVOEXT);
            EXPECT_EQ(ReadConfig().ReadString("Audit Headers", c.Name, QString()), c.Name + ".kivo");
            // Finding the value by its key is not enough. The name must also come back unaltered
            // when the section is listed, as that is how an audit is found again.
            EXPECT_TRUE(ReadConfig().ReadSection("Audit Headers").contains(c.Name));
            TAuditObj back;
            ASSERT_TRUE(LoadFromStream(back, c.Name + ".kivo").Loaded);
            EXPECT_EQ(back.SessionName(), c.Name);
        }
    }
}

// A save whose registration cannot be written fails and writes no audit file: an
// audit nothing lists is as good as lost.
TEST_F(AuditFileTest, SaveFailsWhenTheRegistryCannotBeWritten)
{
    ASSERT_TRUE(QDir().mkdir("kivo2.ini")); // a folder in its place, even for root
    TAuditObj audit;
    audit.SetFileName("S");
    audit.SetMomentState(1, 1, true);
    try {
        SaveAudit(audit, KIVOEXT);
        ADD_FAILURE() << "saved";
    } catch (const EKivoError &e) {
        EXPECT_TRUE(e.Message().contains("could not be registered")) << e.Message().toStdString();
    }
    // Together with the failed save tests above, this ties the two writes together: a new audit
    // ends up with both its file and its key, or with neither.
    EXPECT_FALSE(QFile::exists("S.kivo"));
    // the autosave copy needs no registry
    EXPECT_NO_THROW(SaveAudit(audit, AUTOSAVEEXT));
    EXPECT_TRUE(QFile::exists("S.kivoautosave"));
}
