/*
 * Checks that sync payloads written from an audit can be read back, and that damaged ones are
 * refused with an error naming the line. The fixture builds audits in memory, writes them with
 * ConvertAuditToSync, reads the file's bytes and hands the decoded text to ParseSyncPayload.
 * Writer and reader share the fixture's Reference, so a test that changes it between the two steps
 * acts as a receiver with other reference data. Round trips compare audit fields as well as bytes.
 * The malformed cases instead replace one line of a good payload and check where the error points.
 */
#include "model/kivoobjectunit.h"
#include "model/kivoreferencedata.h"
#include "platform/codepage.h"
#include "platform/numberformat.h"
#include "storage/kivoautofill.h"
#include "storage/kivosyncpayload.h"
#include "storage/kivosyncpayloadreader.h"
#include "support/kivotest.h"
#include "sync/syncprotocol.h"

#include <QFile>
#include <QRegularExpression>
#include <cmath>
#include <functional>
#include <tuple>

using namespace kivo;
using kivo::test::TKivoTest;

namespace {

// Deliberately not in id order, and with ids below and above the list's length.
const QStringList HCPTypes = {"12=Nurse",   "7=Physician", "3=Allied",   "40=Student", "41=Porter",
                              "5=Cleaner",  "99=Visitor",  "8=Midwife",  "15=Dentist", "16=Pharmacist",
                              "17=Surgeon", "18=Therapist", "19=Radiographer", "20=Paramedic"};

// A completed row (after patient contact, rub), changed 7 minutes ago.
TAuditRecord Observed(int hcp, int letter)
{
    // The hcp argument is a 1-based position in HCPTypes, not an id: 2 selects "7=Physician". The
    // letter is a character code, so 65 is A. Rows after the first of a group pass 0 as type,
    // because the group's type is held on its first row.
    TAuditRecord r;
    r.HCP = hcp;
    r.HCPLetter = letter;
    r.AftPat = r.Rub = true;
    r.LastModified = Now() - 7 * 60 * OneSecond;
    return r;
}

// Holds the reference data and the helpers that the plain, edge-case and malformed tests share.
// Both parameterized fixtures derive from it.
class SyncPayloadReaderTest : public TKivoTest {
protected:
    void SetUp() override
    {
        // The base fixture is set up first; the list is then filled anew for each test, so a test
        // may overwrite Reference without affecting the next one.
        TKivoTest::SetUp();
        Reference.HCPTypes = HCPTypes;
    }

    // A device audit as the new-audit dialog leaves it, started 40 minutes ago.
    static void Header(TAuditObj &audit)
    {
        // Every field set here is one the payload carries and ExpectCarriedFieldsEqual compares,
        // so a test that needs another value must set it after this call.
        audit.SetFileName("Ward West");
        // The date takes the whole days of the clock and the time takes the fraction less 40
        // minutes, so their sum is the moment 40 minutes ago.
        audit.SetDate(std::floor(Now()));
        audit.SetTime(Now() - std::floor(Now()) - 40 * 60 * OneSecond);
        // Twelve seconds earlier than date plus time. A reader that took the creation time for the
        // start would miss by far more than the 1e-9 day the comparison allows.
        audit.SetStartTime(Now() - 40 * 60 * OneSecond - 12 * OneSecond);
        audit.SetAuditor(711);
        audit.SetPatientCareArea(268);
        audit.SetFacilityName("Hospital North");
        audit.SetPatientCareName("West Wing");
        audit.SetID(4711);
    }

    // Returns the exact bytes the writer puts on disk for this audit. The file is read before it
    // is removed, and the removal is itself checked, so several calls within one test each start
    // from a fresh file.
    QByteArray Payload(const TAuditObj &audit, TSyncMethod method = smTalvenor, const QString &email = {},
                       TkivoOutputFileFormats format = mfTalvenor) const
    {
        const QString name = ConvertAuditToSync(audit, Reference, method, email, format);
        const QByteArray bytes = ReadBytes(name);
        // A leftover would be updated in place by the next write.
        EXPECT_TRUE(QFile::remove(name));
        return bytes;
    }

    // Decodes with the payload's own code page, Windows-1252, and reads against whatever Reference
    // holds at the moment of the call, not what it held when the payload was written.
    TParsedSyncPayload Parse(const QByteArray &payload) const { return ParseSyncPayload(FromCp1252(payload), Reference); }

    // audit -> payload -> audit -> payload: the second payload is the first, byte for byte.
    void ExpectRoundTrip(const TAuditObj &audit, TSyncMethod method = smTalvenor, const QString &email = {},
                         TkivoOutputFileFormats format = mfTalvenor)
    {
        // The first payload is the yardstick for the second, so a field the writer left out would
        // go unnoticed by the byte comparison alone. The field comparison below covers that.
        const QByteArray first = Payload(audit, method, email, format);
        const TParsedSyncPayload parsed = Parse(first);
        // Audit is null when loading fails, so this has to stop the helper before the pointer is
        // used. It returns from the helper only, not from the calling test.
        ASSERT_TRUE(parsed.Loaded) << parsed.Error.toStdString();
        EXPECT_EQ(parsed.SyncMethod, method);
        // Email and file format are expected back only from a standalone payload. With the other
        // method the reader must report an empty email and mfTalvenor, whatever was passed to the
        // writer.
        EXPECT_EQ(parsed.Email, method == smStandalone ? email : QString());
        EXPECT_EQ(parsed.FileFormat, method == smStandalone ? format : mfTalvenor);
        // The expected moment method comes from Reference, not from the original audit, so a test
        // using another method has to set it in both places.
        EXPECT_EQ(parsed.Audit->MomentMethod(), Reference.MomentMethod);
        ExpectCarriedFieldsEqual(audit, *parsed.Audit);
        // Written with the parsed method, email and format rather than the arguments, so a value
        // the reader lost also shows up as a difference in the bytes.
        const QByteArray second = Payload(*parsed.Audit, parsed.SyncMethod, parsed.Email, parsed.FileFormat);
        EXPECT_EQ(QString::fromLatin1(second).toStdString(), QString::fromLatin1(first).toStdString());
    }

    // What the payload carries, compared on the audits themselves (numbers at the 15
    // digits it carries), so that a reader that only echoed text would not pass.
    static void ExpectCarriedFieldsEqual(const TAuditObj &a, const TAuditObj &b)
    {
        EXPECT_EQ(a.SessionName(), b.SessionName());
        EXPECT_EQ(a.Comment(), b.Comment());
        EXPECT_EQ(a.ID(), b.ID());
        EXPECT_EQ(a.PatientCareArea(), b.PatientCareArea());
        EXPECT_EQ(a.Auditor(), b.Auditor());
        EXPECT_EQ(a.FacilityName(), b.FacilityName());
        EXPECT_EQ(a.PatientCareName(), b.PatientCareName());
        // The sum is compared, so it does not matter how the reader splits the moment between date
        // and time. FloatToStr brings both sides to the digits the payload can hold.
        EXPECT_EQ(FloatToStr(a.Date() + a.Time()), FloatToStr(b.Date() + b.Time()));
        for (int page = 1; page <= MAXPAGES; ++page)
            for (int item = 1; item <= OBSERVATIONSPERPAGE; ++item) {
                // True for a completed row whose type is above 0. For other rows the flag must be
                // false on both sides, which catches rows that were lost as well as rows that were
                // invented, and their fields are then skipped. Completed rows without a type are
                // left to the byte comparison of the callers.
                const bool sent = a.GetPassFailState(page, item, iAll) != pfIncomplete && a.GetHCPType(page, item) > 0;
                SCOPED_TRACE(testing::Message() << "page " << page << " item " << item);
                ASSERT_EQ(sent, b.GetPassFailState(page, item, iAll) != pfIncomplete);
                if (!sent)
                    continue;
                const TAuditRecord &x = a.GetRecord(page, item);
                const TAuditRecord &y = b.GetRecord(page, item);
                EXPECT_EQ(a.GetHCPType(page, item), b.GetHCPType(page, item));
                EXPECT_EQ(a.MapHCPLetter(page, item), b.MapHCPLetter(page, item));
                // The five moments, two actions and four further observations are compared as one
                // tuple; the trace above supplies the page and item when they differ.
                EXPECT_EQ(std::tie(x.BefPat, x.BefAsp, x.AftBfl, x.AftPat, x.AftTps, x.Rub, x.Wash, x.Gloves, x.Nails, x.Bracelets, x.Rings),
                          std::tie(y.BefPat, y.BefAsp, y.AftBfl, y.AftPat, y.AftTps, y.Rub, y.Wash, y.Gloves, y.Nails, y.Bracelets, y.Rings));
                EXPECT_EQ(FloatToStr(x.TimerStart), FloatToStr(y.TimerStart));
                EXPECT_EQ(FloatToStr(x.TimerEnd), FloatToStr(y.TimerEnd));
                // Not compared as text like the timers: a difference below 1e-9 day, about 0.09
                // milliseconds, is accepted here and for the audit's start time.
                EXPECT_LT(std::fabs(x.LastModified - y.LastModified), 1e-9);
                EXPECT_EQ(x.Notes, y.Notes);
                // A scratchpad belongs to a group and travels with its first row; the reader
                // refuses one given for another row.
                if (TAuditObj::LookupSubGroup(item) == 1)
                    EXPECT_EQ(x.Scratchpad, y.Scratchpad);
            }
        EXPECT_LT(std::fabs(a.StartTime() - b.StartTime()), 1e-9);
        // Must stop on a mismatch, because the loop below uses the count of one list to index
        // both.
        ASSERT_EQ(a.Transactions().Count(), b.Transactions().Count());
        for (int i = 0; i < a.Transactions().Count(); ++i) {
            const TAuditTransactionObj *x = a.Transactions().GetObject(i);
            const TAuditTransactionObj *y = b.Transactions().GetObject(i);
            // Built by value instead of with std::tie, since the casts and the FloatToStr results
            // are temporaries that std::tie cannot bind to.
            EXPECT_EQ(std::tuple(x->Page(), x->Item(), int(x->Action()), x->Setting(), FloatToStr(x->Time())),
                      std::tuple(y->Page(), y->Item(), int(y->Action()), y->Setting(), FloatToStr(y->Time())))
                << "entry " << i;
        }
    }

    // Stands for the reference data of both sides. Its HCPTypes order gives the positions stored
    // in an audit, while the payload carries the ids.
    TReferenceData Reference;
};

} // namespace

// Sends one filled audit through both sync methods. The two added transactions cover a second
// entry kind and an entry on page 0, which the reader must take back in the same order and with
// the same settings.
TEST_F(SyncPayloadReaderTest, DemonstrationAuditRoundTrips)
{
    TAuditObj audit;
    Header(audit);
    AutoFill(audit, 20261215);
    audit.AddTransaction(3, 1, aaRub, "1");
    audit.AddTransaction(0, 2, aaComment, "a | b"); // the setting may hold the delimiter
    ExpectRoundTrip(audit);
    ExpectRoundTrip(audit, smStandalone, "audit@hospital.example", mfJustCleanYourHands);
}

// One round trip: Build fills an audit that already has its header and moment method, and the
// remaining fields choose how it is sent. A case that names only Name and Build uses four moments
// and a non-standalone sync without email.
struct TEdgeCase {
    const char *Name;
    std::function<void(TAuditObj &)> Build;
    TMomentMethod Method = mmFour_Moments_Method;
    TSyncMethod Sync = smTalvenor;
    const char *Email = "";
};

// Adds the TEdgeCase parameter to the shared fixture, so the edge cases use the same round-trip
// check as the plain tests.
class SyncPayloadReaderEdgeTest : public SyncPayloadReaderTest, public testing::WithParamInterface<TEdgeCase> {};

namespace {
// 255 Windows-1252 bytes, one of them a character outside ASCII.
QString Text255(QChar first) { return QString(first) + QString(254, QLatin1Char('x')); }

// Fills the first and the last group of the grid. With four rows to a group, page 10 item 16 is
// row 4 of group (10 - 1) * 4 + 4 = 40, whose first row is item 13. Several edge cases start from
// this audit and then change single rows.
void TwoGroups(TAuditObj &audit)
{
    TAuditRecord a = Observed(2, 66);
    // Observed already set a moment and the rub, so this row ends up with two moments and both
    // actions at once.
    a.BefPat = a.Wash = true;
    a.TimerStart = Now() - 5 * 60 * OneSecond;
    // The timer runs for 17 seconds and ends within the past, so start and end are different
    // values and swapping them would be noticed.
    a.TimerEnd = a.TimerStart + 17 * OneSecond;
    audit.SetRecord(1, 1, a);
    TAuditRecord b = Observed(0, 65);
    b.Rub = false; // missed
    b.Gloves = b.Nails = b.Bracelets = b.Rings = true;
    audit.SetRecord(1, 2, b);
    audit.SetRecord(10, 16, Observed(0, 65)); // last row of group 40, its first row empty
    // Read, changed and written back, so that only type and letter change. The row stays without
    // moment or action: it supplies the group's type but is not an observation.
    TAuditRecord first = audit.GetRecord(10, 13);
    // Position 14 is the last entry of HCPTypes, "20=Paramedic", which tests the upper end of the
    // mapping from position to id.
    first.HCP = 14;
    first.HCPLetter = 90;
    audit.SetRecord(10, 13, first);
}

// Each entry is one round trip. The texts are chosen around what the line format itself uses: line
// breaks, "=", "|", leading blanks, and characters that take one byte in Windows-1252 but more in
// UTF-8. The start times cover a session of hours and one of more than three days.
const TEdgeCase EdgeCases[] = {
    {"NotesWithLineBreaks",
     [](TAuditObj &audit) {
         TwoGroups(audit);
         TAuditRecord r = audit.GetRecord(1, 1);
         // Starts with an empty line, has another in the middle, keeps blanks at both ends of a
         // line, and contains the "=" and "|" the payload uses as delimiters. The reader must
         // rebuild all of it from numbered lines.
         r.Notes = "\r\nfirst = one | two\r\n\r\n  indented  \r\nlast";
         r.Scratchpad = "pad\r\nsecond";
         audit.SetRecord(1, 1, r);
         TAuditRecord s = audit.GetRecord(1, 2);
         s.Notes = "only";
         audit.SetRecord(1, 2, s);
     }},
    {"NoObservationsAtAll",
     [](TAuditObj &audit) {
         // The start comes from the elapsed time alone: 3 h 20 m.
         audit.SetStartTime(Now() - 200 * 60 * OneSecond);
         // The only content besides the header is this transaction, so the [Transaction] section
         // has to be read without any row to go with it.
         audit.AddTransaction(1, 1, aaHCP, "2");
     }},
    {"DaysLongSession", [](TAuditObj &audit) { audit.SetStartTime(Now() - 3 - 5 * 3600 * OneSecond); }},
    {"GroupsWithTypesButNoCompletedRows",
     [](TAuditObj &audit) {
         TAuditRecord typed;
         typed.HCP = 3;
         typed.HCPLetter = 67;
         typed.Rub = true; // no moment: not sent
         // A group can have a type and a letter while none of its rows is complete. The comparison
         // then requires that no row of it appears after reading.
         audit.SetRecord(2, 5, typed);
         audit.SetRecord(5, 1, Observed(1, 65)); // letter A
     }},
    {"ResetFirstRowLetter", [](TAuditObj &audit) { audit.SetRecord(3, 9, Observed(7, 0)); }},
    {"FiveMoments", TwoGroups, mmFive_Moments_Method},
    {"TwoMoments", TwoGroups, mmTwo_Moments_Method},
    {"FourMomentsStandalone", TwoGroups, mmFour_Moments_Method, smStandalone, "a@b.example"},
    {"StandaloneWithoutEmail", TwoGroups, mmFour_Moments_Method, smStandalone, ""},
    {"Texts255Bytes",
     [](TAuditObj &audit) {
         TwoGroups(audit);
         // 199 characters, which are 199 bytes in Windows-1252 but 200 in UTF-8, because the first
         // one takes two bytes there.
         audit.SetFileName(QString(QChar(0xE9)) + QString(198, QLatin1Char('n'))); // the longest storable name (UTF-8 on disk)
         // The euro sign is one byte in Windows-1252 and three in UTF-8, so this text is 255 bytes
         // only in the payload's code page. The texts below are built alike.
         audit.SetFacilityName(Text255(QChar(0x20AC)));
         audit.SetPatientCareName(Text255(QChar(0x0160)));
         audit.SetComment(Text255(QChar(0x201C)));
         TAuditRecord r = audit.GetRecord(1, 1);
         r.Notes = Text255(QChar(0x2026));
         r.Scratchpad = Text255(QChar(0x00FF));
         audit.SetRecord(1, 1, r);
     }},
    {"Windows1252Characters",
     [](TAuditObj &audit) {
         TwoGroups(audit);
         audit.SetFileName(QString::fromUtf8("Station Süd – Ärzte"));
         audit.SetFacilityName(QString::fromUtf8("Hôpital Œuvre"));
         audit.SetPatientCareName(QString::fromUtf8("Šárka ‰ €"));
         audit.SetComment(QString::fromUtf8("„zitiert“ • ™"));
         TAuditRecord r = audit.GetRecord(1, 1);
         // One character outside ASCII on each side of a line break, so both numbered note lines
         // depend on the code page.
         r.Notes = QString::fromUtf8("Ÿ\r\nñ");
         audit.SetRecord(1, 1, r);
     },
     mmFour_Moments_Method, smStandalone, "m\u00FCller@example"},
};

} // namespace

TEST_P(SyncPayloadReaderEdgeTest, RoundTrips)
{
    const TEdgeCase &edge = GetParam();
    // Set before writing and reading, and matched by the audit's own setting below, since the
    // reader takes the method from the reference data.
    Reference.MomentMethod = edge.Method;
    TAuditObj audit;
    Header(audit);
    audit.SetMomentMethod(edge.Method);
    edge.Build(audit);
    // The format is passed for every case but matters only for the standalone ones; elsewhere the
    // helper expects mfTalvenor back.
    ExpectRoundTrip(audit, edge.Sync, QString::fromUtf8(edge.Email), mfIScrub);
}

// The case name becomes part of the test name, so it has to be unique and made of letters and
// digits only.
INSTANTIATE_TEST_SUITE_P(Cases, SyncPayloadReaderEdgeTest, testing::ValuesIn(EdgeCases),
                         [](const testing::TestParamInfo<TEdgeCase> &info) { return std::string(info.param.Name); });

TEST_F(SyncPayloadReaderTest, ReadsTheLinesOfADecodedPushBody)
{
    // What a server holds after decoding the form the push sends (UTF-8 on the wire).
    TAuditObj audit;
    Header(audit);
    // Contains "&", "=", "%" and blanks, which form encoding treats specially, and characters that
    // change length between Windows-1252 and UTF-8. The note below adds a plus sign and an empty
    // line.
    audit.SetComment(QString::fromUtf8("Größe & Maß = 100 % “ok”"));
    TAuditRecord r = Observed(3, 67);
    r.Notes = QString::fromUtf8("a+b=c\r\n\r\n€ 5");
    audit.SetRecord(2, 9, r);
    const QByteArray payload = Payload(audit, smStandalone, "x+y@example", mfIScrub);
    // The decoder returns a list of lines, so this also exercises the overload of ParseSyncPayload
    // that takes lines instead of one text.
    const QStringList lines = DecodeFormBody(EncodeFormBody(FromCp1252(payload)));
    const TParsedSyncPayload parsed = ParseSyncPayload(lines, Reference);
    ASSERT_TRUE(parsed.Loaded) << parsed.Error.toStdString();
    ExpectCarriedFieldsEqual(audit, *parsed.Audit);
    EXPECT_EQ(Payload(*parsed.Audit, parsed.SyncMethod, parsed.Email, parsed.FileFormat), payload);
}

TEST_F(SyncPayloadReaderTest, NumbersReadWithEitherDecimalSeparator)
{
    TAuditObj audit;
    Header(audit);
    AutoFill(audit, 7);
    const QByteArray payload = Payload(audit);
    const TParsedSyncPayload asWritten = Parse(payload);
    ASSERT_TRUE(asWritten.Loaded) << asWritten.Error.toStdString();

    // The same payload from a device whose system writes the other separator.
    const QString mine = QRegularExpression::escape(QString(DecimalSeparator()));
    const QString other = DecimalSeparator() == QLatin1Char('.') ? QStringLiteral(",") : QStringLiteral(".");
    QString swapped = FromCp1252(payload);
    // Replaces the separator only between two digits, so dots in words stay. With a point as own
    // separator, 66.5 becomes 66,5.
    swapped.replace(QRegularExpression("(\\d)" + mine + "(\\d)"), "\\1" + other + "\\2");
    // Without this check a payload holding no fractional number would let the test pass without
    // testing anything.
    ASSERT_NE(swapped, FromCp1252(payload));
    const TParsedSyncPayload fromOther = ParseSyncPayload(swapped, Reference);
    ASSERT_TRUE(fromOther.Loaded) << fromOther.Error.toStdString();
    // The audit is written with this system's separator again, so equal bytes show that no value
    // changed on the way.
    EXPECT_EQ(Payload(*fromOther.Audit), payload);
}

// A number with more digits than a device writes is held at the 15 it could carry, so
// the audit writes back as a device would; one within 15 digits reads as written.
TEST_F(SyncPayloadReaderTest, NumbersAreHeldAtFifteenDigits)
{
    TAuditObj audit;
    Header(audit);
    AutoFill(audit, 7);
    const QString payload = FromCp1252(Payload(audit));
    // Leading zeros do not count as digits. 0.00012345678901234567 has the significant digits
    // 12345678901234567; the first fifteen, rounded up because 67 follows, are 123456789012346.
    // The last two entries fit within fifteen digits and must come through unchanged.
    const struct {
        const char *Written;
        const char *Held;
    } cases[] = {
        {"66.66666666666666666", "66.6666666666667"},
        {"0.00012345678901234567", "0.000123456789012346"},
        {"66.6666666666667", "66.6666666666667"},
        {"12.5", "12.5"},
    };
    for (const auto &c : cases) {
        QString text = payload;
        // The pattern stops at the line end, so only the value of this one key is replaced.
        text.replace(QRegularExpression("Compliance=[^\r\n]*"), QStringLiteral("Compliance=") + c.Written);
        const TParsedSyncPayload parsed = ParseSyncPayload(text, Reference);
        ASSERT_TRUE(parsed.Loaded) << parsed.Error.toStdString();
        double held = 0;
        ASSERT_TRUE(TryStrToFloat(c.Held, held));
        // Compared exactly on purpose: the rounded and unrounded values of the first case lie only
        // about 3e-14 apart, which a tolerance would hide.
        EXPECT_EQ(parsed.Compliance, held) << c.Written;
    }
}

TEST_F(SyncPayloadReaderTest, TypeIdsMapToPositionsOfTheReferenceData)
{
    // The payload's own [HCP Types] is only reported: the reference data decides.
    TAuditObj audit;
    Header(audit);
    audit.SetRecord(1, 1, Observed(2, 65)); // position 2: id 7
    // A number past the end of the list is kept as it is, and 30 is past every list used here. A
    // number within the list's length that is no id is refused instead, as the TypeUnknown case
    // shows for 2.
    audit.SetRecord(1, 5, Observed(30, 65)); // past the list: the writer sends 30
    const QByteArray payload = Payload(audit); // written against the whole list
    const TParsedSyncPayload parsed = Parse(payload);
    ASSERT_TRUE(parsed.Loaded) << parsed.Error.toStdString();
    EXPECT_EQ(parsed.Audit->GetHCPType(1, 1), 2);
    EXPECT_EQ(parsed.Audit->GetHCPType(1, 5), 30);
    // The list from the payload is handed back in its own order, even when the reference data
    // differs, as the second read below checks again.
    EXPECT_EQ(parsed.HCPTypes, HCPTypes);

    // Read where the server keeps other types: id 7 is found at its own position.
    Reference.HCPTypes = {"3=Allied", "7=Physician"};
    const TParsedSyncPayload other = Parse(payload);
    ASSERT_TRUE(other.Loaded) << other.Error.toStdString();
    EXPECT_EQ(other.Audit->GetHCPType(1, 1), 2);
    EXPECT_EQ(other.HCPTypes, HCPTypes);
    Reference.HCPTypes = {"7=Physician"};
    // With a single entry, id 7 moves to position 1. The payload is the same as before, so the
    // result follows from Reference alone.
    EXPECT_EQ(Parse(payload).Audit->GetHCPType(1, 1), 1);
}

TEST_F(SyncPayloadReaderTest, RowsOfAGroupWithoutTypeAreSentAndCountInTheFigures)
{
    // A completed row of a group without a type counts in the device's figures, so it
    // goes out (as type 0) and the server's sums over rows equal them.
    TAuditObj audit;
    Header(audit);
    TAuditRecord pass = Observed(1, 65);
    audit.SetRecord(1, 1, pass);
    TAuditRecord fail = Observed(0, 65);
    fail.Rub = false;
    audit.SetRecord(2, 1, fail);
    const TParsedSyncPayload parsed = Parse(Payload(audit));
    ASSERT_TRUE(parsed.Loaded) << parsed.Error.toStdString();
    // These three come from the payload's header: one pass out of two rows gives 50 percent.
    EXPECT_EQ(parsed.Pass, 1);
    EXPECT_EQ(parsed.Total, 2);
    EXPECT_EQ(parsed.Compliance, 50);
    // Counted afresh from the rows that were read, over all types, and must agree with the
    // header's figures. Asking for type 0 alone then finds just the missed row.
    const TComplianceObj rows = parsed.Audit->GetCompliance(-1);
    EXPECT_EQ(rows.Total.Pass, 1);
    EXPECT_EQ(rows.Total.Total, 2);
    EXPECT_EQ(parsed.Audit->GetHCPType(2, 1), 0);
    EXPECT_EQ(parsed.Audit->GetCompliance(0).Total.Total, 1);
}

// One way to damage a good payload. Replacing a line, even by an empty one, keeps the numbers of
// all other lines, so the expected position can be worked out from the changed list.
struct TMalformedCase {
    const char *Name;
    const char *LineStart;   // the first line starting with this is replaced
    const char *Replacement; // ... by this
    const char *Problem;     // a part of the error text
    const char *NamedLine = nullptr; // the line the error names, when not the replaced one
};

class SyncPayloadReaderMalformedTest : public SyncPayloadReaderTest,
                                       public testing::WithParamInterface<TMalformedCase> {};

// A [Data] value has 20 fields, each followed by "|", including the last. GroupDisagrees gives row
// 1:2 the type 12 while 1:1 of the same group has 7. RowTwice writes the key as 01:1, which must
// count as 1:1. TypeUnknown uses 2, which is a position in the list but not an id.
const TMalformedCase MalformedCases[] = {
    {"TooFewFields", "1:1=", "1:1=7|1|1|0|0|0|0|0|0|0|0|1|0|0|0|0|0|0|46371|", "19 fields, not 20"},
    {"NoFinalDelimiter", "1:1=", "1:1=7|1|1|0|0|0|0|0|0|0|0|1|0|0|0|0|0|0|46371|46371", "does not end with"},
    {"BooleanNotZeroOrOne", "1:1=", "1:1=7|1|true|0|0|0|0|0|0|0|0|1|0|0|0|0|0|0|46371|46371|", "field 3 (before patient contact)"},
    {"TimerNotANumber", "1:1=", "1:1=7|1|1|noon|0|0|0|0|0|0|0|1|0|0|0|0|0|0|46371|46371|", "field 4 (timer start)"},
    {"ReservedFieldSet", "1:1=", "1:1=7|1|1|0|0|0|0|1|0|0|0|1|0|0|0|0|0|0|46371|46371|", "reserved"},
    {"MissedContradictsRub", "1:1=", "1:1=7|1|1|0|0|0|0|0|0|0|0|1|0|1|0|0|0|0|46371|46371|", "field 14 (missed)"},
    {"NoMoment", "1:1=", "1:1=7|1|0|0|0|0|0|0|0|0|0|1|0|0|0|0|0|0|46371|46371|", "no moment is set"},
    {"TypeNegative", "1:1=", "1:1=-3|1|1|0|0|0|0|0|0|0|0|1|0|0|0|0|0|0|46371|46371|", "HCP type -3 is not an id"},
    {"TypeUnknown", "1:1=", "1:1=2|1|1|0|0|0|0|0|0|0|0|1|0|0|0|0|0|0|46371|46371|", "HCP type 2 is not in the reference data"},
    {"GroupDisagrees", "1:2=", "1:2=12|1|1|0|0|0|0|0|0|0|0|1|0|0|0|0|0|0|46371|46371|", "differ from line"},
    {"RowOutsideGrid", "1:2=", "41:1=7|1|1|0|0|0|0|0|0|0|0|1|0|0|0|0|0|0|46371|46371|", "no row"},
    {"RowTwice", "1:2=", "01:1=7|1|1|0|0|0|0|0|0|0|0|1|0|0|0|0|0|0|46371|46371|", "already given at line"},
    {"RowTimeUnfit", "1:1=", "1:1=7|1|1|0|0|0|0|0|0|0|0|1|0|0|0|0|0|0|46371|0.000123456789012345|", "field 20 (row time) does not fit"},
    {"NotesOfAnUnsentRow", "[Notes:1:1]", "[Notes:9:1]", "not in [Data]"},
    {"ScratchpadOffTheFirstRow", "[ScratchPad:1:1]", "[ScratchPad:1:2]", "first row of a group"},
    {"NoteLineNumberNotANumber", "0=note", "x=note", "not a line number"},
    {"TransactionOutOfOrder", "0=1|0|", "5=1|1|4|1|46371|", "expected key 0"},
    {"TransactionActionUnknown", "0=1|0|", "0=1|1|22|1|46371|", "action 22 is not 0..21"},
    {"TransactionTooShort", "0=1|0|", "0=1|1|4|", "not page|item|action|setting|time|"},
    {"UnknownSection", "[Transaction]", "[Colours]", "not a section of a sync payload"},
    {"SectionTwice", "[Transaction]", "[Data]", "already given at line 1"},
    {"KeyBeforeAnySection", "[Data]", "1:1", "a key before the first section"},
    {"LineWithoutEquals", "OS=", "Windows", "neither a section nor key=value"},
    {"UnknownHeaderKey", "OS=", "Colour=red", "not a key of [Header]"},
    {"HeaderKeyTwice", "Version=", "OS=Windows", "given twice"},
    {"MissingSyncTime", "Sync Time=", "", "no \"Sync Time\" key", "[Header]"},
    {"SyncTimeNotANumber", "Sync Time=", "Sync Time=soon", "Sync Time is \"soon\", not a number"},
    {"ElapsedNotAsWritten", "Elapsed Time=", "Elapsed Time=40 minutes", "not an elapsed time"},
    {"ElapsedNotCanonical", "Elapsed Time=", "Elapsed Time=00 h 40 m", "not an elapsed time"},
    {"SessionNameWithSlash", "Name=", "Name=a/b", "\"/\""},
    {"FileFormatUnknown", "FileFormat=", "FileFormat=3", "not 0, 1 or 2"},
    {"OutsideWindows1252", "Comment=", "Comment=\u65E5\u672C", "outside Windows-1252"},
};

TEST_P(SyncPayloadReaderMalformedTest, ErrorNamesTheLine)
{
    const TMalformedCase &bad = GetParam();
    TAuditObj audit;
    Header(audit);
    // The audit has to produce a line for each LineStart in the table, hence the comment, note,
    // scratchpad and second row, and the standalone method that brings the file format.
    audit.SetComment("checked");
    TAuditRecord r = Observed(2, 65);
    r.BefPat = true;
    r.Notes = "note";
    r.Scratchpad = "pad";
    audit.SetRecord(1, 1, r);
    audit.SetRecord(1, 2, Observed(0, 65));
    QStringList lines = FromCp1252(Payload(audit, smStandalone, "a@b.example", mfIScrub)).split("\r\n");

    // A list search with a regular expression has to match the whole line, hence the trailing
    // ".*". Escaping keeps "[" and "|" in LineStart literal.
    const qsizetype at = lines.indexOf(QRegularExpression(QRegularExpression::escape(QString::fromUtf8(bad.LineStart)) + ".*"));
    ASSERT_GE(at, 0) << bad.LineStart;
    lines[at] = QString::fromUtf8(bad.Replacement);
    const QString named = bad.NamedLine ? QString::fromUtf8(bad.NamedLine) : lines[at];
    const qsizetype namedAt = lines.lastIndexOf(named);
    ASSERT_GE(namedAt, 0);

    const TParsedSyncPayload parsed = ParseSyncPayload(lines, Reference);
    EXPECT_FALSE(parsed.Loaded);
    EXPECT_EQ(parsed.Audit, nullptr);
    // Errors count lines from 1, list indexes from 0.
    const QString expected = QStringLiteral("line %1 \"%2\": ").arg(namedAt + 1).arg(named);
    EXPECT_TRUE(parsed.Error.startsWith(expected)) << parsed.Error.toStdString() << "\nexpected start: " << expected.toStdString();
    EXPECT_TRUE(parsed.Error.contains(QString::fromUtf8(bad.Problem))) << parsed.Error.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Cases, SyncPayloadReaderMalformedTest, testing::ValuesIn(MalformedCases),
                         [](const testing::TestParamInfo<TMalformedCase> &info) { return std::string(info.param.Name); });

TEST_F(SyncPayloadReaderTest, PayloadWithoutHeaderIsRefused)
{
    const TParsedSyncPayload parsed = ParseSyncPayload(QStringLiteral("[Data]\r\n"), Reference);
    EXPECT_FALSE(parsed.Loaded);
    EXPECT_EQ(parsed.Error, "no [Header] section");
    // An empty text is refused as well, not taken for an empty audit.
    EXPECT_FALSE(ParseSyncPayload(QString(), Reference).Loaded);
}

TEST_F(SyncPayloadReaderTest, FuzzSeedsAreReadablePayloads)
{
    // The fuzzer starts from these; a seed the reader refuses would explore nothing past it.
    const QDir seeds(QStringLiteral(KIVO_SOURCE_DIR "/fuzz/corpus/syncpayload"));
    const QStringList names = seeds.entryList(QDir::Files);
    // A wrong path gives an empty list, and the loop would then pass without reading anything.
    ASSERT_FALSE(names.isEmpty());
    for (const QString &name : names) {
        QFile file(seeds.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        // The seeds are decoded as UTF-8, not with Parse, which expects the payload's Windows-1252
        // bytes.
        const TParsedSyncPayload parsed = ParseSyncPayload(QString::fromUtf8(file.readAll()), Reference);
        EXPECT_TRUE(parsed.Loaded) << name.toStdString() << ": " << parsed.Error.toStdString();
    }
}

TEST_F(SyncPayloadReaderTest, StartFromRowsDoesNotDependOnTheElapsedTime)
{
    // The session time of the rows decides the start; the elapsed time it gives back
    // is then far beyond what the formatter shows (it stops at 10^9 days), and the
    // second read must not test it against the start.
    const QStringList payload = {"[Data]", "1:1=7|0|1|0|0|0|0|0|0|0|0|1|0|0|0|0|0|0|1E300|1E300|", "[Header]",
                                 "OS=Windows", "Version=4.12.2", "ID=0", "PCA=0", "ObserverID=0", "Created=0.5",
                                 "Compliance=100", "Pass=1", "Sync Time=1E300", "Total=1", "Elapsed Time="};
    const TParsedSyncPayload first = ParseSyncPayload(payload, Reference);
    ASSERT_TRUE(first.Loaded) << first.Error.toStdString();
    // The clock is set to the sync time just read, so the next payload is written as if at 1E300
    // and its elapsed time reaches the formatter's limit.
    PinClock(first.SyncTime);
    const QByteArray written = Payload(*first.Audit);
    ASSERT_TRUE(written.contains("Elapsed Time=1000000000 d \r\n"));
    const TParsedSyncPayload second = Parse(written);
    ASSERT_TRUE(second.Loaded) << second.Error.toStdString();
    EXPECT_EQ(second.Audit->StartTime(), first.Audit->StartTime());
}
