/*
 * Exercises the server's store end to end: an audit is built in memory, written as the sync file a
 * device pushes, parsed back as the server reads it, stored, and checked through the store's own
 * queries or by plain SQL. Push makes the payload, Store_ and StoreAs hand it to StoreAudit and
 * return the outcome, and Audits and Breakdown read the result. These helpers share the fixture's
 * Reference, Db and Store, which SetUp makes anew for each test and engine. Tests that need
 * planted damage, an older schema or independent sums open a second TDatabase on the same database
 * beside the store.
 */
#include "model/kivoobjectunit.h"
#include "model/kivoreferencedata.h"
#include "platform/clock.h"
#include "platform/codepage.h"
#include "server/serverbackup.h"
#include "server/serverdb.h"
#include "server/serverschema.h"
#include "server/serverstore.h"
#include "storage/kivoautofill.h"
#include "storage/kivosyncpayload.h"
#include "storage/kivosyncpayloadreader.h"
#include "support/kivotest.h"
#include "support/observationsums.h"
#include "support/testaudits.h"
#include "support/testdatabase.h"

#include <QFile>
#include <QTemporaryDir>
#include <QRandomGenerator>
#include <atomic>
#include <tuple>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <thread>

using namespace kivo;
using namespace kivo::server;
using kivo::test::TTestDatabase;
using kivo::test::TTestEngine;

namespace {

// The demonstration's HCP types: its audit uses the first fourteen.
const QStringList DemoHCPTypes = {"1=Physician", "2=Nurse", "3=Medical Student", "4=Nursing Student", "5=Social Worker",
                                  "6=Pastoral Care", "7=IV Team / Blood Collection", "8=Physiotherapist",
                                  "9=Environmental Services Worker", "10=Patient Transporter", "11=Radiology Tech",
                                  "12=Respiratory Tech", "13=Dietician", "14=PSA,PSW,PCA", "15=Other"};

// The server-owned sections of the demonstration configuration.
const QStringList DemoReference = QStringList{
    "[Audit Configuration]", "Pages=3", "AutoStopTimer=15", "ShowTimer=1", "MomentMethod=0",
    "[Moments]", "BEF-PAT/ENV=Before Initial Patient / Patient Environment Contact", "BEF-ASP=Before Aspetic Procedure",
    "AFT-BFL=After Body Fluid Exposure Risk", "AFT-PAT/ENV=After Patient / Patient Environment Contact",
    "[PCA]", "268=Hospital A|3 West", "269=Hospital A|11 East", "272=Hospital B|2 South",
    "[Auditors]", "711=rtolver", "709=sdanvik",
    "[HCP Types]"} + DemoHCPTypes + QStringList{
    "[Notes]", "8=On Precautions", "9=User Interaction",
    "[BENCHMARKS]", "268=75", "269=65", "272=80"};

// One observed row: its group's HCP type (position in the reference list), one moment, passed or missed.
struct TRow {
    // A position in the reference list counted from 1, not the type's id; 0 makes a group with no
    // type chosen, which reports show as "(no HCP type chosen)".
    int Hcp = 1;
    // 1 to 5, in the order BefPat, BefAsp, AftBfl, AftPat, AftTps that Push tests for; any other
    // number would leave the row without a moment.
    int Moment = 4;
    // A pass becomes a rub in Push; a miss is the same row with the moment set and no hand hygiene
    // recorded.
    bool Pass = true;
};

// The defaults make one valid audit without rows, so a test sets just the fields it is about. The
// field order matters: StoreComplianceTest and others fill the first six by position. Two specs
// with the same Session, Created, Auditor and FirstAction are the same audit to the store,
// whatever else differs.
struct TAuditSpec {
    QString Session = "Ward A";
    // Days since 30 December 1899 as a double, the time of day in the fraction; Header splits it
    // into the audit's separate date and time.
    double Created = EncodeDateTime(2026, 12, 15, 9, 30);
    // An id, not a name. The store shows 711 as rtolver when the demonstration reference is
    // imported, and as "711" when it is not.
    int Auditor = 711;
    int Pca = 268;
    // The names the payload carries for the unit. For a Pca the imported reference data knows,
    // reports use the reference's names instead, so these show through just for unknown units.
    QString Facility = "Hospital A";
    QString Area = "3 West";
    QString Comment;
    std::vector<TRow> Rows; // each its own group, so each carries its type
    // The time of its first logged action, as every audit saved on a device has; 0:
    // none (an audit of the first file format, or an import without a log).
    double FirstAction = EncodeDateTime(2026, 12, 15, 9, 30, 5);
};

// The raw text and what was parsed from it, kept together because StoreAudit takes both: the rows
// come from Parsed, and Text is kept as the payload. They have to belong together, which is why
// Edited parses again after changing the text.
struct TPayload {
    TParsedSyncPayload Parsed;
    QString Text;
};

// One set of tests for both engines: the parameter picks the database, and nothing in the helpers
// depends on which one it is apart from the SQL that single tests write themselves.
class StoreTest : public kivo::test::TKivoTest, public testing::WithParamInterface<TTestEngine> {
protected:
    void SetUp() override
    {
        // The base fixture goes first, as in the other fixtures; the steps after it build on each
        // other: OpenStore needs Db, and the tests need Store.
        TKivoTest::SetUp();
        // This is the device's side of the reference data, used to convert and parse payloads. The
        // store has its own copy, empty until a test calls ImportDemoReference, so names in
        // reports depend on that call and not on this line.
        Reference.HCPTypes = DemoHCPTypes;
        Db = std::make_unique<TTestDatabase>(GetParam());
        KIVO_REQUIRE_DATABASE(*Db);
        Store = OpenStore();
        ASSERT_TRUE(Store);
    }

    // Opens another store on the test's database. SetUp uses it for the main one; tests call it
    // again to act as a second server process or to reopen after a reset. A failure is recorded
    // here and gives null, so callers assert on the result before using it.
    std::unique_ptr<TServerStore> OpenStore()
    {
        QString error;
        std::unique_ptr<TServerStore> store = TServerStore::Open(Db->DataDir(), Db->Url(), &error);
        EXPECT_TRUE(store) << error.toStdString();
        return store;
    }

    // The payload the device would push for the audit, and what the server reads from it.
    TPayload Push(const TAuditObj &audit) const
    {
        // The conversion writes a file and returns its name; Push(const TAuditObj &) fixes the
        // method and leaves the e-mail empty, so a test of hosted pushes has to call it directly.
        const QString name = ConvertAuditToSync(audit, Reference, smTalvenor, QString(), mfTalvenor);
        QFile file(name);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        TPayload p;
        // The file is in code page 1252 while the store works with text, so the bytes are
        // converted once here, and the same text then serves both the parser and the payload
        // comparison.
        p.Text = FromCp1252(file.readAll());
        file.close();
        // The content is in memory by now. Removing the file keeps tests that make dozens of
        // payloads from leaving them in the working folder.
        file.remove();
        // Parsed with the same Reference the audit was built on, so that a type's position in the
        // list means the same on both sides.
        p.Parsed = ParseSyncPayload(p.Text, Reference);
        // Not fatal, since this function returns a value: a payload that failed to load is still
        // handed back, and the failure shows in the test's result.
        EXPECT_TRUE(p.Parsed.Loaded) << p.Parsed.Error.toStdString();
        return p;
    }

    // Fills just the header, leaving rows and log to the caller. Called with {} it gives the
    // default audit: session Ward A, 15 December 2026 at 9:30, observer 711, unit 268.
    static void Header(TAuditObj &audit, const TAuditSpec &spec)
    {
        audit.SetFileName(spec.Session);
        // The serial number splits into day and time here and in the next call: 46371.3958 becomes
        // day 46371, which is 15 December 2026, and 0.3958 of a day, which is 9:30. The start time
        // keeps the undivided value.
        audit.SetDate(std::floor(spec.Created));
        audit.SetTime(spec.Created - std::floor(spec.Created));
        audit.SetStartTime(spec.Created);
        audit.SetAuditor(spec.Auditor);
        audit.SetPatientCareArea(spec.Pca);
        audit.SetFacilityName(spec.Facility);
        audit.SetPatientCareName(spec.Area);
        audit.SetCommentUnlogged(spec.Comment);
    }

    // Builds the audit the spec describes and passes it to the other overload. Rows are written
    // directly as records, without log entries, so the log holds at most the one first action.
    TPayload Push(const TAuditSpec &spec) const
    {
        TAuditObj audit(Reference);
        Header(audit, spec);
        for (size_t i = 0; i < spec.Rows.size(); ++i) {
            TAuditRecord r;
            r.HCP = spec.Rows[i].Hcp;
            r.HCPLetter = INITIALHCPLETTER;
            // The five comparisons set exactly one moment flag for a number from 1 to 5, which is
            // what lets tests predict the figures of each moment by counting rows.
            r.BefPat = spec.Rows[i].Moment == 1;
            r.BefAsp = spec.Rows[i].Moment == 2;
            r.AftBfl = spec.Rows[i].Moment == 3;
            r.AftPat = spec.Rows[i].Moment == 4;
            r.AftTps = spec.Rows[i].Moment == 5;
            r.Rub = spec.Rows[i].Pass;
            // Four rows a page, four items apart, so that each row opens a group and keeps its own
            // HCP type. Row 0 lands on page 1 item 1, row 3 on page 1 item 13, row 4 on page 2
            // item 1. Rows placed side by side would share a group and so a type.
            audit.SetRecord(int(i) / 4 + 1, int(i) % 4 * 4 + 1, r);
        }
        // With 0 the log stays empty, and the store has nothing to tell this audit from another of
        // the same session, time and observer. AuditsThatCannotBeToldApartAreBothKept depends on
        // that.
        if (spec.FirstAction != 0)
            kivo::test::LogFirstAction(audit, spec.FirstAction);
        return Push(audit);
    }

    // Pushes as rtolver, so two calls with versions of one audit have the same owner and the
    // second may replace the first. Tests of ownership, devices or moment methods need StoreAs
    // with a context of their own.
    TStoreOutcome Store_(const TPayload &p, const QString &address = "10.0.0.5")
    {
        return StoreAs(p, {"rtolver", address, QDateTime::currentDateTimeUtc()});
    }

    // A refusal is an outcome and not a failure: StoreAudit returns true for Refused and Outdated
    // as well, with the reason left in error. The expectation therefore holds for those too, and
    // why hands the reason to the test.
    TStoreOutcome StoreAs(const TPayload &p, const TPushContext &context, QString *why = nullptr)
    {
        TStoreOutcome outcome{};
        QString error;
        EXPECT_TRUE(Store->StoreAudit(p.Parsed, p.Text, context, &outcome, &error)) << error.toStdString();
        if (why)
            *why = error;
        return outcome;
    }

    // The payload with some of its lines replaced (a forged or damaged push), read again.
    TPayload Edited(const TPayload &p, const std::vector<std::pair<QString, QString>> &lines) const
    {
        TPayload edited;
        // Splitting on CRLF makes each element one complete line, so a replacement such as
        // "Pass=3" has to match a whole line and cannot hit "Pass=30".
        QStringList text = p.Text.split("\r\n");
        for (const auto &[from, to] : lines) {
            // Finds the first line equal to from, and just that one is replaced. A line that is
            // missing is reported rather than skipped in silence, because the test would otherwise
            // go on with an unchanged payload and prove nothing.
            const qsizetype at = text.indexOf(from);
            EXPECT_GE(at, 0) << from.toStdString();
            if (at >= 0)
                text[at] = to;
        }
        edited.Text = text.join("\r\n");
        // Parsed from the changed text, so the store receives what the server would have read from
        // such a push and not the rows of the payload it was made from.
        edited.Parsed = ParseSyncPayload(edited.Text, Reference);
        EXPECT_TRUE(edited.Parsed.Loaded) << edited.Parsed.Error.toStdString();
        return edited;
    }

    // A failed query is recorded as a test failure and gives an empty list, so callers can loop
    // over the result or take its text without a check of their own.
    std::vector<TComplianceRow> Breakdown(TGroup group, const TAuditFilter &filter = {})
    {
        QString error;
        auto rows = Store->Compliance(group, filter, &error);
        EXPECT_TRUE(rows) << error.toStdString();
        return rows.value_or(std::vector<TComplianceRow>{});
    }

    // Opens the test database beside the store, for what only SQL can do to it.
    std::unique_ptr<TDatabase> Raw() const
    {
        // Both the file path and the URL are passed, so one call serves either engine. The file
        // name has to be the store's own, kivo-server.db in the data folder, or the SQLite run
        // would look at another database.
        QString error;
        auto db = TDatabase::Open(QDir(Db->DataDir()).filePath("kivo-server.db"), Db->Url(), &error);
        EXPECT_TRUE(db) << error.toStdString();
        return db;
    }

    // Gives the store the names for units, observers and HCP types. The import writes a line to
    // the admin log, so a test that counts log lines takes its starting count after this call.
    void ImportDemoReference()
    {
        QString error;
        ASSERT_TRUE(Store->ImportReference(DemoReference.join("\n"), "admin", &error)) << error.toStdString();
    }

    // The newest created audit comes first. The limit of 1000 is far above what these tests store,
    // so the size of the result can be taken as the number of matching audits.
    std::vector<TStoredAudit> Audits(const TAuditFilter &filter = {})
    {
        QString error;
        auto audits = Store->ListAudits(filter, 0, 1000, &error);
        EXPECT_TRUE(audits) << error.toStdString();
        return audits.value_or(std::vector<TStoredAudit>{});
    }

    // An audit whose log has one entry, as every saved audit's has.
    TAuditObj &FirstActionAudit()
    {
        // The fixture owns the audit, so the returned reference stays valid until the next call or
        // the end of the test.
        Kept = std::make_unique<TAuditObj>(Reference);
        Header(*Kept, {});
        // Logged before the fill so that this is entry 0 of the log. FillVersion2Store reads the
        // time of entry 0, and it is what identifies the audit when it is pushed again after the
        // upgrade.
        Kept->AddTransaction(1, 1, aaHCP, "1");
        AutoFill(*Kept, 4);
        return *Kept;
    }

    // A store at schema version 2 holding the audit of p as that version kept it:
    // its row, payload, one observation, HCP figures and log. Its id.
    static qint64 FillVersion2Store(const TTestDatabase &older, const TPayload &p)
    {
        QString error;
        // The id stays 0 when the database cannot be opened or the first insert fails, so a caller
        // comparing ids sees a mismatch.
        qint64 id = 0;
        std::unique_ptr<TDatabase> db =
            TDatabase::Open(QDir(older.DataDir()).filePath("kivo-server.db"), older.Url(), &error);
        EXPECT_TRUE(db) << error.toStdString();
        // The expectation above does not leave the function, and an ASSERT cannot be used in one
        // that returns a value; without this return the next line would use a null database.
        if (!db)
            return 0;
        const TDbEngine engine = db->Engine();
        // Schema and rows go in as one transaction, so the older store is either complete or not
        // there. The session, created time and observer written below are those of Header with {},
        // which makes the row the same audit as p.
        EXPECT_TRUE(db->Transaction(true, [&](TDbConnection &c, QString *e) {
            TDbResult r;
            // Migrates up to version 2 and stops, so the tables have the columns of that version.
            // The insert runs just when the migration succeeded, and its RETURNING gives the id
            // the dependent rows need.
            if (!MigrateTo(c, engine, 2, e)
                || !c.Exec("INSERT INTO audits (session, created, observer_id, observer, created_serial, "
                           "created_day, created_week, created_month, facility_id, facility, pca_id, pca, "
                           "device_audit_id, moment_method, comment, pass, total, percentage, sync_method, email, "
                           "file_format, received, pushed_by, address) VALUES ('Ward A', "
                           "'2026-12-15T09:30:00.000', 711, 'rtolver', 46371.3958333333, '2026-12-15', '2026-W51', "
                           "'2026-12', 0, 'Hospital A', 268, '3 West', 0, 0, 'stored before', 1, 1, 100, 0, '', 0, "
                           "'2026-12-15T09:31:00.000Z', 'rtolver', '10.0.0.5') RETURNING id",
                           {}, &r, e))
                return false;
            // Captured by reference, as the inserts below bind it and the caller gets it back.
            id = r.Int(0, 0);
            // as the server stored it: the time as the payload carried it
            const double firstAction = p.Parsed.Audit->Transactions().GetObject(0)->Time();
            // Each insert runs when the one before it succeeded. The rows describe one Physician
            // observation that passed, the 1/1 that ExpectUpgradedAudit looks for. The first
            // action's time is bound as a parameter and not written into the SQL, so it stays
            // equal to the payload's to the last bit.
            return c.Exec("INSERT INTO audit_payloads (audit_id, received, pushed_by, address, payload) VALUES "
                          "($1, '2026-12-15T09:31:00.000Z', 'rtolver', '10.0.0.5', 'the payload')",
                          {id}, nullptr, e)
                   && c.Exec("INSERT INTO observations VALUES ($1, 1, 1, 1, 1, 'Physician', 'A', 0, 0, 0, 1, 0, 1, "
                             "0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, NULL, 'a note')",
                             {id}, nullptr, e)
                   && c.Exec("INSERT INTO audit_hcp_figures VALUES ($1, 1, 'Physician', 1, 1, 0, 0, 0, 0, 0, 0, 1, "
                             "1, 0, 0)",
                             {id}, nullptr, e)
                   && c.Exec("INSERT INTO audit_transactions VALUES ($1, 0, 1, 1, $2, '1', $3)",
                             {id, qint64(aaHCP), firstAction}, nullptr, e);
        }, &error)) << error.toStdString();
        return id;
    }

    // Passed to every conversion and parse in the helpers; a test may change it before calling
    // Push, as the moment method test does.
    TReferenceData Reference;
    // Declared before Store, so it is destroyed after it: the store closes its connections before
    // the test database they use goes away.
    std::unique_ptr<TTestDatabase> Db;
    std::unique_ptr<TServerStore> Store;
    // Holds the audit FirstActionAudit returns a reference to.
    std::unique_ptr<TAuditObj> Kept;
};

// Shortens the expected tables. Key is what the rows are grouped by, an id for units, observers
// and types, and Label is what a report shows for it.
TComplianceRow Row(const QString &key, const QString &label, qint64 pass, qint64 total) { return {key, label, pass, total}; }

// Turns a breakdown into one line of text such as "[268|Hospital A - 3 West|2/3] ". Comparing
// these texts checks keys, labels, counts and the order of the rows at once, and a mismatch prints
// both tables in full.
std::string Describe(const std::vector<TComplianceRow> &rows)
{
    std::string text;
    for (const TComplianceRow &r : rows)
        text += QStringLiteral("[%1|%2|%3/%4] ").arg(r.Key, r.Label).arg(r.Pass).arg(r.Total).toStdString();
    return text;
}

// The audit of p in an upgraded store: whole, and replaced by a push of p.
void ExpectUpgradedAudit(TServerStore &store, const TTestDatabase &at, qint64 id, const TPayload &p)
{
    // Checks the old content first and pushes p afterwards, as the push replaces the very rows the
    // first half looks at.
    QString error;
    auto audits = store.ListAudits({}, 0, 10, &error);
    ASSERT_TRUE(audits) << error.toStdString();
    ASSERT_EQ(audits->size(), 1u);
    EXPECT_EQ(audits->front().Id, id);
    EXPECT_EQ(audits->front().Comment, "stored before");
    // The placeholder text written by FillVersion2Store must come back unchanged: an upgrade
    // carries payloads over and does not rebuild them.
    EXPECT_EQ(store.AuditPayloads(id, &error).value_or(QStringList()), QStringList{"the payload"});
    const auto observations = store.Compliance(TGroup::Hcp, {}, &error);
    ASSERT_TRUE(observations) << error.toStdString();
    EXPECT_EQ(Describe(*observations), Describe({Row("1", "Physician", 1, 1)})) << "the rows of the audit survive";

    TStoreOutcome outcome{};
    ASSERT_TRUE(store.StoreAudit(p.Parsed, p.Text, {"rtolver", "10.0.0.5", QDateTime::currentDateTimeUtc()}, &outcome,
                                  &error))
        << error.toStdString();
    // Stored or Ambiguous here would mean that the upgrade lost the time of the first logged
    // action, and that each audit pushed again after an upgrade would be counted twice.
    EXPECT_EQ(outcome, TStoreOutcome::Replaced);
    EXPECT_EQ(store.CountAudits({}, &error).value_or(-1), 1);
    // The old payload is kept ahead of the new one, since the two texts differ; a replacement
    // changes the audit's rows but not its history.
    EXPECT_EQ(store.AuditPayloads(id, &error).value_or(QStringList()), (QStringList{"the payload", p.Text}));
    // the month sums the upgrade made for the old rows went out with them
    std::unique_ptr<TDatabase> db = TDatabase::Open(QDir(at.DataDir()).filePath("kivo-server.db"), at.Url(), &error);
    // A plain connection beside the store, so that the expected sums come from the observation
    // rows themselves and not from the tables the breakdowns read.
    ASSERT_TRUE(db) << error.toStdString();
    for (TGroup group : {TGroup::Hcp, TGroup::Pca, TGroup::Moment}) {
        const auto rows = store.Compliance(group, {}, &error);
        ASSERT_TRUE(rows) << error.toStdString();
        // Had the old contribution stayed in the month tables, Physician would show one pass and
        // one opportunity more than the rows add up to.
        const auto expected = kivo::test::ObservationSums(*db, group, {}, &error);
        ASSERT_TRUE(expected) << error.toStdString();
        EXPECT_EQ(kivo::test::SumsOf(*rows), *expected);
    }
}

} // namespace

// Follows one filled audit from the device's model through the payload into the store, and
// compares three levels with the device's own figures: the audit's totals, each observation row,
// and the breakdowns by moment and by HCP type.
TEST_P(StoreTest, DemonstrationAuditIsStoredAsTheDeviceComputedIt)
{
    ImportDemoReference();
    TAuditObj audit(Reference);
    Header(audit, {});
    // The number seeds the fill, so each run and both engines see the same observations.
    AutoFill(audit, 20261215);
    // Gives the log an entry, as an audit saved on a device has; with an empty log the audit would
    // be of the kind the store cannot identify for certain.
    audit.AddTransaction(3, 1, aaRub, "1");
    const TPayload p = Push(audit);
    EXPECT_EQ(Store_(p), TStoreOutcome::Stored);

    const std::vector<TStoredAudit> audits = Audits();
    ASSERT_EQ(audits.size(), 1u);
    const TStoredAudit &a = audits[0];
    // An argument of -1 asks for the figures over all HCP types; a position in the reference list,
    // as used at the end of this test, asks for one type.
    const TComplianceObj device = audit.GetCompliance(-1);
    EXPECT_EQ(a.Session, "Ward A");
    EXPECT_EQ(a.Pass, device.Total.Pass);
    EXPECT_EQ(a.Total, device.Total.Total);
    // The fixed numbers stand beside the comparison with the device on purpose: a change in the
    // shared core that moved both sides together would pass the two checks above and fail here.
    EXPECT_EQ(a.Pass, 100);
    EXPECT_EQ(a.Total, 150);
    ASSERT_TRUE(a.Percentage);
    EXPECT_DOUBLE_EQ(*a.Percentage, device.Total.Percentage);
    EXPECT_EQ(a.Observer, "rtolver");
    EXPECT_EQ(a.ObserverId, 711);
    EXPECT_EQ(a.PcaId, 268);
    EXPECT_EQ(a.Pca, "3 West");
    EXPECT_EQ(a.Facility, "Hospital A");
    // Built without a zone, because the device sends none; the store has to return the wall clock
    // time it was given.
    EXPECT_EQ(a.Created, QDateTime(QDate(2026, 12, 15), QTime(9, 30)));
    EXPECT_EQ(a.PushedBy, "rtolver");
    EXPECT_EQ(a.Comment, audit.Comment());

    QString error;
    const auto payloads = Store->AuditPayloads(a.Id, &error);
    ASSERT_TRUE(payloads) << error.toStdString();
    EXPECT_EQ(*payloads, QStringList{p.Text});

    // Every row the payload carried, with the core's pass/fail.
    const auto observations = Store->AuditObservations(a.Id, &error);
    ASSERT_TRUE(observations) << error.toStdString();
    EXPECT_EQ(int(observations->size()), device.Total.Total);
    // Counts through the stored rows while the loops walk the audit by page and item. The two stay
    // in step just when the store returns its rows in that order and holds one for each complete
    // position.
    size_t n = 0;
    for (int page = 1; page <= MAXPAGES; ++page)
        for (int item = 1; item <= OBSERVATIONSPERPAGE; ++item) {
            // Positions without a finished observation are not counted by the device and have no
            // row in the store, so n must not move on for them.
            if (audit.GetPassFailState(page, item, iAll) == pfIncomplete)
                continue;
            // Fatal, because the next line reads the row at n; a store with too few rows would
            // otherwise be read past its end.
            ASSERT_LT(n, observations->size());
            const TStoredObservation &o = (*observations)[n++];
            const TAuditRecord &r = audit.GetRecord(page, item);
            SCOPED_TRACE(testing::Message() << "page " << page << " item " << item);
            EXPECT_EQ(std::tuple(o.Page, o.Item, o.Group), std::tuple(page, item, TAuditObj::ConvertToGroup(page, item)));
            // GetHCPType gives a position in the reference list, while the store keeps the id in
            // front of the equals sign. In this list the two happen to be the same number, but the
            // conversion is what the store has to match.
            EXPECT_EQ(o.HcpId, audit.ConvertToHCPTypeDBID(audit.GetHCPType(page, item)));
            // Positions start at 1 and the list at 0, hence the subtraction. Position 2 gives
            // "2=Nurse", and the part after the equals sign is the name the store keeps.
            EXPECT_EQ(o.Hcp, DemoHCPTypes[audit.GetHCPType(page, item) - 1].section('=', 1));
            EXPECT_EQ(o.Letter, QString(QChar(INITIALHCPLETTER + audit.MapHCPLetter(page, item))));
            // The eleven flags are compared in one go with the record they came from; both lists
            // have to name them in the same order.
            EXPECT_EQ(std::tie(o.BefPat, o.BefAsp, o.AftBfl, o.AftPat, o.AftTps, o.Rub, o.Wash, o.Gloves, o.Nails,
                               o.Bracelets, o.Rings),
                      std::tie(r.BefPat, r.BefAsp, r.AftBfl, r.AftPat, r.AftTps, r.Rub, r.Wash, r.Gloves, r.Nails,
                               r.Bracelets, r.Rings));
            EXPECT_EQ(o.Missed, audit.GetMissedState(page, item));
            EXPECT_EQ(o.State, audit.GetPassFailState(page, item, iAll));
            // The indicators of the moments are numbered from 1 and the stored array from 0, so
            // moment 4 is found at index 3.
            for (int m = 1; m <= 5; ++m)
                EXPECT_EQ(o.MomentStates[m - 1], audit.GetPassFailState(page, item, TIndicator(m))) << "moment " << m;
            // A duration exists when the timer was started and did not end before its start;
            // otherwise the store has to hold no value at all, not a zero.
            if (r.TimerStart > 0 && r.TimerEnd >= r.TimerStart) {
                ASSERT_TRUE(o.HandHygieneSeconds);
                // The timer's values are in days, so the difference is scaled to seconds. A
                // millisecond of tolerance covers the rounding that comes with subtracting two
                // large day numbers.
                EXPECT_NEAR(*o.HandHygieneSeconds, (r.TimerEnd - r.TimerStart) * SecondsPerDay, 1e-3);
            } else
                EXPECT_FALSE(o.HandHygieneSeconds);
            EXPECT_EQ(o.Note, r.Notes);
        }

    // The observations carry the core's pass/fail: by moment they give the device's own
    // per-moment figures, by HCP type its per-type figures.
    const auto moments = Store->Compliance(TGroup::Moment, {}, &error);
    ASSERT_TRUE(moments) << error.toStdString();
    // Pointers to the device's five figures let the loop below address moment m as element m - 1.
    const ComplianceSubRecord *perMoment[] = {&device.M1, &device.M2, &device.M3, &device.M4, &device.M5};
    for (int m = 1; m <= 5; ++m) {
        const auto found = std::find_if(moments->begin(), moments->end(),
                                        [&](const TComplianceRow &r) { return r.Key == QString::number(m); });
        // A moment nobody observed has no row in the breakdown, as opposed to a row of 0/0, so the
        // search has to come back empty.
        if (perMoment[m - 1]->Total == 0) {
            EXPECT_EQ(found, moments->end()) << "moment " << m;
            continue;
        }
        ASSERT_NE(found, moments->end()) << "moment " << m;
        EXPECT_EQ(found->Pass, perMoment[m - 1]->Pass) << "moment " << m;
        EXPECT_EQ(found->Total, perMoment[m - 1]->Total) << "moment " << m;
    }
    // The rows come in the order of their keys, which puts moment 1 in front. Its label is the
    // text the imported reference data gives for it.
    EXPECT_EQ(moments->front().Label, "Before Initial Patient / Patient Environment Contact");
    const auto types = Store->Compliance(TGroup::Hcp, {}, &error);
    ASSERT_TRUE(types) << error.toStdString();
    for (const TComplianceRow &row : *types) {
        // Finds the position of the row's type by putting its reference line together again, for
        // example "2=Nurse". A type that is not in the list gives -1 + 1 = 0, which the assertion
        // below rejects before 0 is used as a position.
        const int index = Reference.HCPTypes.indexOf(row.Key + "=" + row.Label) + 1;
        ASSERT_GT(index, 0) << row.Key.toStdString() << " " << row.Label.toStdString();
        const TComplianceObj ofType = audit.GetCompliance(index);
        EXPECT_EQ(row.Pass, ofType.Total.Pass) << row.Label.toStdString();
        EXPECT_EQ(row.Total, ofType.Total.Total) << row.Label.toStdString();
    }
}

// Pushes one audit three times, the second and third time with the same changed text, then varies
// one part of its identity at a time.
TEST_P(StoreTest, RepushReplacesTheAuditAndKeepsEveryDistinctPayload)
{
    TAuditSpec spec;
    spec.Rows = {{1, 4, true}, {2, 4, false}};
    const TPayload first = Push(spec);
    EXPECT_EQ(Store_(first), TStoreOutcome::Stored);
    // The comment and the rows are not part of an audit's identity: changing them leaves session,
    // created time, observer and first action alone, so the next push replaces the first.
    spec.Comment = "pushed again";
    spec.Rows.push_back({2, 1, true});
    const TPayload second = Push(spec);
    EXPECT_EQ(Store_(second), TStoreOutcome::Replaced);
    EXPECT_EQ(Store_(second), TStoreOutcome::Replaced);

    const std::vector<TStoredAudit> audits = Audits();
    ASSERT_EQ(audits.size(), 1u);
    EXPECT_EQ(audits[0].Comment, "pushed again");
    // Two passes of three: the Physician's row and the Nurse's added row pass, the Nurse's first
    // one misses. Rows added to the old ones instead of replacing them would give 3 of 5.
    EXPECT_EQ(audits[0].Pass, 2);
    EXPECT_EQ(audits[0].Total, 3);
    QString error;
    EXPECT_EQ(Store->AuditPayloads(audits[0].Id, &error).value_or(QStringList()),
              (QStringList{first.Text, second.Text}))
        << "the same text twice (a lost answer, a retried transaction) is kept once";
    // The replaced observations are gone, not added to.
    const auto types = Store->Compliance(TGroup::Hcp, {}, &error);
    ASSERT_TRUE(types) << error.toStdString();
    EXPECT_EQ(Describe(*types), Describe({Row("1", "Physician", 1, 1), Row("2", "Nurse", 1, 2)}));

    // Another observer, or another created time, is another audit.
    spec.Auditor = 709;
    // The spec keeps its session, time and first action here, so the observer alone makes this a
    // new audit.
    EXPECT_EQ(Store_(Push(spec)), TStoreOutcome::Stored);
    // One second is enough to make a third, although the session and the logged action are still
    // the same.
    spec.Created += OneSecond;
    EXPECT_EQ(Store_(Push(spec)), TStoreOutcome::Stored);
    EXPECT_EQ(Store->CountAudits({}, &error).value_or(-1), 3);
}

// One auditor starts an audit on each of two tablets in the same minute: the session
// name (whose seconds are random) and the created time can match. The first logged
// action of each tells them apart; the same audit edited and pushed again is replaced.
TEST_P(StoreTest, TwoTabletsOfOneAuditorInOneMinuteKeepTwoAudits)
{
    // The clock is pinned before the transaction is added, because the entry takes its time from
    // it. The header is the same for both tablets, so this time and the rows from the seed are
    // what differ.
    const auto onTablet = [&](TAuditObj &audit, double firstAction, std::uint32_t seed) {
        Header(audit, {});
        PinClock(firstAction);
        audit.AddTransaction(1, 1, aaHCP, "1");
        AutoFill(audit, seed);
    };
    const double start = EncodeDateTime(2026, 12, 15, 9, 30, 12);
    TAuditObj first(Reference), second(Reference);
    onTablet(first, start, 3);
    // A quarter of a second apart: the time of the first action has to be stored finely enough to
    // keep the two audits separate.
    onTablet(second, start + 0.25 * OneSecond, 5);
    EXPECT_EQ(Store_(Push(first)), TStoreOutcome::Stored);
    EXPECT_EQ(Store_(Push(second)), TStoreOutcome::Stored);

    // Moves the clock on a minute, so the edit is logged later than the first action. The first
    // entry stays as it was, and with it the audit's identity.
    PinClock(start + 60 * OneSecond);
    first.SetCommentUnlogged("edited after the push");
    first.AddTransaction(2, 1, aaRub, "1");
    const TPayload edited = Push(first);
    EXPECT_EQ(Store_(edited), TStoreOutcome::Replaced);

    std::vector<TStoredAudit> audits = Audits();
    ASSERT_EQ(audits.size(), 2u);
    // Both audits have the same created time, so the list's order by date does not decide which
    // comes first. Sorting by id puts the audit stored first in front.
    std::sort(audits.begin(), audits.end(), [](const auto &a, const auto &b) { return a.Id < b.Id; });
    EXPECT_EQ(audits[0].Comment, "edited after the push");
    // The edit of the first audit must leave the second one's figures as its tablet computed them.
    EXPECT_EQ(audits[1].Pass, second.GetCompliance(-1).Total.Pass);
    EXPECT_EQ(audits[1].Total, second.GetCompliance(-1).Total.Total);
    QString error;
    // The first audit keeps its original and its edited payload, the second just its one.
    EXPECT_EQ(Store->AuditPayloads(audits[0].Id, &error).value_or(QStringList()).size(), 2);
    EXPECT_EQ(Store->AuditPayloads(audits[1].Id, &error).value_or(QStringList()).size(), 1);
}

// A store made before audits were told apart by their first logged action: opening
// it keeps every audit with its rows, and a push of a stored audit still replaces it.
TEST_P(StoreTest, AnOlderStoreIsUpgradedWithItsAuditsWhole)
{
    // A database apart from the fixture's own, which SetUp has already brought to the current
    // schema.
    TTestDatabase older(GetParam());
    KIVO_REQUIRE_DATABASE(older);
    const TPayload p = Push(FirstActionAudit());
    const qint64 id = FillVersion2Store(older, p);
    QString error;
    // This call does the upgrade: opening a store whose schema is older migrates it before it is
    // handed out.
    std::unique_ptr<TServerStore> store = TServerStore::Open(older.DataDir(), older.Url(), &error);
    ASSERT_TRUE(store) << error.toStdString();
    // The id goes along because references to an audit must still lead to it after the upgrade.
    ExpectUpgradedAudit(*store, older, id, p);
}

// A backup taken before that, restored into a store this program has made: the same.
TEST_P(StoreTest, AnOlderBackupRestoresIntoANewStore)
{
    TTestDatabase older(GetParam());
    KIVO_REQUIRE_DATABASE(older);
    const TPayload p = Push(FirstActionAudit());
    const qint64 id = FillVersion2Store(older, p);
    QString error;
    // The backup goes into the test's own folder, outside both data folders, as neither store is
    // to find it among its files.
    const QString backup = QDir(Dir()).filePath("older.backup");
    ASSERT_EQ(BackupStore(older.DataDir(), older.Url(), backup, &error), TBackupOutcome::Done) << error.toStdString();
    TTestDatabase fresh(GetParam());
    KIVO_REQUIRE_DATABASE(fresh);
    // The store made here is closed again at once; it serves to give the fresh database the
    // current schema, so the restore below brings old data into new tables and not into an empty
    // database.
    ASSERT_TRUE(TServerStore::Open(fresh.DataDir(), fresh.Url(), &error)) << error.toStdString();
    ASSERT_EQ(RestoreStore(backup, fresh.DataDir(), fresh.Url(), &error), TBackupOutcome::Done) << error.toStdString();
    std::unique_ptr<TServerStore> store = TServerStore::Open(fresh.DataDir(), fresh.Url(), &error);
    ASSERT_TRUE(store) << error.toStdString();
    // The same checks as after an upgrade in place, but on the fresh database, which is the one
    // the raw sums have to be read from.
    ExpectUpgradedAudit(*store, fresh, id, p);
}

// Eight threads push the same payload through two stores at once. Whichever comes first creates
// the audit, and the rest must find it and replace it.
TEST_P(StoreTest, ConcurrentPushesOfOneAuditEndAsOneAudit)
{
    TAuditObj audit(Reference);
    Header(audit, {});
    AutoFill(audit, 7);
    // Made once before the threads start and then just read by them, so they compete in the store
    // and nowhere else.
    const TPayload p = Push(audit);
    // Two stores on one database, as two server processes, each with several threads.
    std::unique_ptr<TServerStore> other = OpenStore();
    ASSERT_TRUE(other);
    constexpr int Threads = 8;
    std::atomic<int> stored{0}, failed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < Threads; ++i)
        threads.emplace_back([&, i] {
            // Even threads use the fixture's store and odd ones the second, so the pushes meet
            // both within one store and between two, where nothing but the database can keep them
            // apart.
            TServerStore &store = i % 2 ? *other : *Store;
            TStoreOutcome outcome{};
            QString error;
            if (!store.StoreAudit(p.Parsed, p.Text, {"u", "10.0.0.9", QDateTime::currentDateTimeUtc()}, &outcome, &error)) {
                ADD_FAILURE() << error.toStdString();
                ++failed;
            } else if (outcome == TStoreOutcome::Stored)
                ++stored;
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(failed, 0);
    // One Stored means that a single push created the audit; two would mean that two threads both
    // found none and each inserted its own.
    EXPECT_EQ(stored, 1);
    const std::vector<TStoredAudit> audits = Audits();
    ASSERT_EQ(audits.size(), 1u);
    EXPECT_EQ(audits[0].Total, 150);
    QString error;
    // Eight identical texts count as one payload, in the same way as one text sent again later.
    EXPECT_EQ(Store->AuditPayloads(audits[0].Id, &error).value_or(QStringList()).size(), 1);
    const auto byType = Store->Compliance(TGroup::Hcp, {}, &error);
    ASSERT_TRUE(byType);
    qint64 total = 0;
    for (const TComplianceRow &row : *byType)
        total += row.Total;
    // Rows left behind by a second push would show here as a multiple of the audit's 150
    // opportunities, even if the totals on the audit itself were right.
    EXPECT_EQ(total, audit.GetCompliance(-1).Total.Total) << "observations of one push only";
}

// Tablets behind one address (a ward's NAT) push at once from two server processes
// while more of them report for the first time: every push stamps all their device
// rows, and two pushes that took those row locks in different orders (the order of
// each update's scan, or a device added between a push's lock and its update)
// deadlocked, failing pushes after the retries.
TEST_P(StoreTest, ConcurrentPushesFromDevicesSharingAnAddressAllSucceed)
{
    QString error;
    // Thirty devices are known before the pushes begin, and eight threads send six audits each, 48
    // in all.
    constexpr int Devices = 30, Threads = 8, PerThread = 6;
    const auto report = [](TServerStore &store, const QString &mac, QString *e) {
        return store.RecordStateReport({mac, "TAB", "192.168.1.2", "4.12", 0, 711, 268, "10.0.0.9",
                                        QDateTime::currentDateTimeUtc()},
                                       e);
    };
    for (int d = 0; d < Devices; ++d)
        ASSERT_TRUE(report(*Store, QStringLiteral("02:00:00:00:00:%1").arg(d, 2, 16, QChar('0')), &error))
            << error.toStdString();
    // The payloads are made up front because each goes through a file; the threads then spend
    // their time in the store, where the conflict is looked for.
    std::vector<TPayload> payloads;
    for (int i = 0; i < Threads * PerThread; ++i) {
        TAuditSpec spec;
        spec.Session = QStringLiteral("nat%1").arg(i);
        spec.Rows = {{1, 4, true}, {2, 1, false}};
        payloads.push_back(Push(spec));
    }
    std::unique_ptr<TServerStore> other = OpenStore();
    ASSERT_TRUE(other);
    std::atomic<int> failed{0};
    std::atomic<bool> pushing{true};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([&, t] {
            TServerStore &store = t % 2 ? *other : *Store;
            for (int i = 0; i < PerThread; ++i) {
                // Gives each thread a run of its own: thread 2 takes payloads 12 to 17. No two
                // threads push the same audit, so the device rows are what they contend for.
                const TPayload &p = payloads[size_t(t * PerThread + i)];
                TStoreOutcome outcome{};
                // A string for each push, as the threads must not write to the error declared
                // outside.
                QString e;
                if (!store.StoreAudit(p.Parsed, p.Text, {"u", "10.0.0.9", QDateTime::currentDateTimeUtc()}, &outcome, &e)) {
                    ++failed;
                    ADD_FAILURE() << p.Parsed.Audit->SessionName().toStdString() << ": " << e.toStdString();
                }
            }
        });
    // new tablets at that address, their MACs sorting before the others
    std::thread newcomers([&] {
        // Runs until the pushes are done or 200 devices are reported, whichever comes first, so
        // new rows keep appearing while the pushes hold their locks.
        for (int d = 0; d < 200 && pushing; ++d) {
            QString e;
            if (!report(*other, QStringLiteral("01:00:00:00:%1").arg(d, 4, 16, QChar('0')), &e))
                ADD_FAILURE() << e.toStdString();
        }
    });
    for (std::thread &t : threads)
        t.join();
    // Cleared after the pushing threads have ended and before the join, so the newcomers overlap
    // with the pushes for their whole length but do not run on needlessly.
    pushing = false;
    newcomers.join();
    EXPECT_EQ(failed, 0);
    // Each session name is its own audit, so 48 must be there; a push that gave up after its
    // retries would leave fewer.
    EXPECT_EQ(Store->CountAudits({}, &error).value_or(-1), Threads * PerThread);
}

// The observer's name comes from the reference data, from the id itself when that does not know
// it, or from the e-mail address of a hosted push. Observer 0 is shown as "admin".
TEST_P(StoreTest, ObserverIsNamedAsTheDeviceNamesIt)
{
    ImportDemoReference();
    const struct {
        int Auditor;
        TSyncMethod Method;
        const char *Email;
        const char *Observer;
    } cases[] = {
        {711, smTalvenor, "", "rtolver"},
        {999, smTalvenor, "", "999"}, // not in [Auditors]: its id
        {0, smTalvenor, "", "admin"},
        {711, smStandalone, "lead@hospital.example", "lead@hospital.example"}, // hosted: the e-mail address
    };
    for (const auto &c : cases) {
        TAuditObj audit(Reference);
        TAuditSpec spec;
        spec.Auditor = c.Auditor;
        // Auditor and method together make the name, so the two cases with auditor 711 are
        // different audits and each can be found again in the list.
        spec.Session = QStringLiteral("S%1%2").arg(c.Auditor).arg(int(c.Method));
        Header(audit, spec);
        // Converted here and not with Push, which has no place for the method and the e-mail
        // address that the cases vary.
        const QString name = ConvertAuditToSync(audit, Reference, c.Method, c.Email, mfJustCleanYourHands);
        TPayload p;
        p.Text = FromCp1252(ReadBytes(name));
        p.Parsed = ParseSyncPayload(p.Text, Reference);
        QFile::remove(name);
        ASSERT_TRUE(p.Parsed.Loaded) << p.Parsed.Error.toStdString();
        Store_(p);
        const std::vector<TStoredAudit> audits = Audits({});
        const auto found = std::find_if(audits.begin(), audits.end(),
                                        [&](const TStoredAudit &a) { return a.Session == spec.Session; });
        ASSERT_NE(found, audits.end());
        EXPECT_EQ(found->Observer, c.Observer);
        EXPECT_EQ(found->Email, c.Email);
        // With nothing observed there is no percentage to give; a 0 would read as an audit in
        // which everybody missed.
        EXPECT_FALSE(found->Percentage) << "no observations";
        EXPECT_EQ(found->Total, 0);
    }
}

// A payload that did not load must be refused as a whole, with an error and no audit left behind.
TEST_P(StoreTest, AnUnreadPayloadStoresNothing)
{
    // The created time is a word and not a date, and an audit without a time cannot be identified.
    TParsedSyncPayload bad = ParseSyncPayload(QStringLiteral("[Header]\r\nCreated=yesterday\r\n"), Reference);
    ASSERT_FALSE(bad.Loaded);
    QString error;
    // Unlike a refused push, this is a failure of the call: it returns false. The outcome pointer
    // may be null for a caller that has no use for it.
    EXPECT_FALSE(Store->StoreAudit(bad, "x", {}, nullptr, &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(Store->CountAudits({}, &error).value_or(-1), 0);
}

namespace {

// Four audits: A and B in Hospital A, C and D in Hospital B; D has no observation.
struct TComplianceCase {
    // Shown in the trace, so that a failure names the case and not just a line of the loop.
    const char *Name;
    TGroup Group;
    // Filled by position: first day, last day, facility, unit id, HCP type id, observer id, moment
    // method. Empty entries do not restrict anything.
    TAuditFilter Filter;
    // In the order the store has to return the rows, as Describe compares that too.
    std::vector<TComplianceRow> Expected;
};

// Worked from the rows set up below: A has 2 of 3, B 1 of 1, C 0 of 2, D nothing. Unit, week or
// month of D therefore shows 0/0, while types and moments have no row for it. C of 30 November and
// A of 1 December are in different months but both in week 49, which gives that week 2/5.
const TComplianceCase ComplianceCases[] = {
    // 3/4, where the average of A's 66.7 % and B's 100 % would be 83.3 %.
    {"FacilitySumsCounts", TGroup::Facility, {}, {Row("Hospital A", "Hospital A", 3, 4), Row("Hospital B", "Hospital B", 0, 2)}},
    {"Pca", TGroup::Pca, {}, {Row("268", "Hospital A - 3 West", 2, 3), Row("269", "Hospital A - 11 East", 1, 1),
                              Row("272", "Hospital B - 2 South", 0, 2)}},
    {"Observer", TGroup::Observer, {}, {Row("709", "sdanvik", 1, 1), Row("711", "rtolver", 2, 5)}},
    {"Hcp", TGroup::Hcp, {}, {Row("1", "Physician", 1, 4), Row("2", "Nurse", 2, 2)}},
    {"Moment", TGroup::Moment, {}, {Row("1", "Before Initial Patient / Patient Environment Contact", 2, 2),
                                    Row("4", "After Patient / Patient Environment Contact", 1, 4)}},
    // 2027-01-01 is a Friday of the 53rd week of 2026.
    {"WeekIsIso", TGroup::Week, {}, {Row("2026-W49", "2026-W49", 2, 5), Row("2026-W50", "2026-W50", 1, 1),
                                     Row("2026-W53", "2026-W53", 0, 0)}},
    {"Month", TGroup::Month, {}, {Row("2026-11", "2026-11", 0, 2), Row("2026-12", "2026-12", 3, 4),
                                  Row("2027-01", "2027-01", 0, 0)}},
    {"FacilityFilter", TGroup::Pca, {{}, {}, "Hospital A"}, {Row("268", "Hospital A - 3 West", 2, 3),
                                                             Row("269", "Hospital A - 11 East", 1, 1)}},
    {"DaysInclusive", TGroup::Facility, {QDate(2026, 12, 1), QDate(2026, 12, 8)}, {Row("Hospital A", "Hospital A", 3, 4)}},
    {"FromOnly", TGroup::Month, {QDate(2026, 12, 2)}, {Row("2026-12", "2026-12", 1, 1), Row("2027-01", "2027-01", 0, 0)}},
    // One HCP type: the figures come from its observations.
    {"HcpFilterCountsObservations", TGroup::Facility, {{}, {}, {}, {}, "1"},
     {Row("Hospital A", "Hospital A", 1, 2), Row("Hospital B", "Hospital B", 0, 2)}},
    {"ObserverFilter", TGroup::Month, {{}, {}, {}, {}, {}, "711"}, {Row("2026-11", "2026-11", 0, 2), Row("2026-12", "2026-12", 2, 3)}},
    {"PcaFilter", TGroup::Observer, {{}, {}, {}, "272"}, {Row("709", "sdanvik", 0, 0), Row("711", "rtolver", 0, 2)}},
    {"NothingMatches", TGroup::Hcp, {QDate(2030, 1, 1)}, {}},
};

} // namespace

// The data set for the table of cases: four audits over three units, two observers and three
// months, small enough to add up by hand.
class StoreComplianceTest : public StoreTest {
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        // A skip or a fatal failure returns from the base's SetUp but not from this one. Without
        // the check the lines below would go on with a store that was never opened.
        if (IsSkipped() || HasFatalFailure())
            return;
        ImportDemoReference();
        // The first six fields are given by position and the rest keep their defaults, so the four
        // audits share one first action; their sessions and times tell them apart.
        TAuditSpec a{"A", EncodeDateTime(2026, 12, 1, 10, 0), 711, 268, "Hospital A", "3 West"};
        a.Rows = {{1, 1, true}, {1, 4, false}, {2, 4, true}};
        // A week after A and by the other observer, in the second unit of Hospital A, so that
        // facility sums differ from unit sums.
        TAuditSpec b{"B", EncodeDateTime(2026, 12, 8, 10, 0), 709, 269, "Hospital A", "11 East"};
        b.Rows = {{2, 1, true}};
        // The last minute of November. A shift by a time zone or by rounding would move it into
        // December and change the month figures.
        TAuditSpec c{"C", EncodeDateTime(2026, 11, 30, 23, 59), 711, 272, "Hospital B", "2 South"};
        c.Rows = {{1, 4, false}, {1, 4, false}};
        // One minute into the new year and without any rows: it tests the week that belongs to the
        // old year, and breakdowns of audits with nothing observed.
        TAuditSpec d{"D", EncodeDateTime(2027, 1, 1, 0, 1), 709, 272, "Hospital B", "2 South"};
        for (const TAuditSpec &spec : {a, b, c, d})
            Store_(Push(spec));
    }
};

// Runs the table against one data set, as the cases do nothing but read.
TEST_P(StoreComplianceTest, BreakdownsSumPassAndTotalCounts)
{
    for (const TComplianceCase &c : ComplianceCases) {
        SCOPED_TRACE(c.Name);
        QString error;
        const auto rows = Store->Compliance(c.Group, c.Filter, &error);
        ASSERT_TRUE(rows) << error.toStdString();
        EXPECT_EQ(Describe(*rows), Describe(c.Expected));
    }
}

// Covers order, paging and filters of the audit list, and the count that goes with it.
TEST_P(StoreComplianceTest, AuditListFiltersAndPages)
{
    const std::vector<TStoredAudit> all = Audits();
    ASSERT_EQ(all.size(), 4u);
    QStringList order;
    for (const TStoredAudit &a : all)
        order << a.Session;
    EXPECT_EQ(order, (QStringList{"D", "B", "A", "C"})) << "newest created first";
    EXPECT_FALSE(all[0].Percentage) << "no observations: no percentage";
    ASSERT_TRUE(all[2].Percentage);
    // The third in the list is A, with two passes of three: 66.67 percent, stored unrounded.
    EXPECT_NEAR(*all[2].Percentage, 200.0 / 3, 1e-9);

    QString error;
    // Skips one audit and takes two: of D, B, A, C that leaves B and A.
    const auto page = Store->ListAudits({}, 1, 2, &error);
    ASSERT_TRUE(page) << error.toStdString();
    ASSERT_EQ(page->size(), 2u);
    EXPECT_EQ((*page)[0].Session, "B");
    EXPECT_EQ((*page)[1].Session, "A");

    // By hand: Hospital B has C and D, a Nurse was seen in A and B, observer 709 made B and D, and
    // 1 December alone finds A, as both ends of a range belong to it. A unit that does not exist
    // gives 0 and no error.
    const struct {
        TAuditFilter Filter;
        qint64 Count;
    } counts[] = {{{}, 4}, {{{}, {}, "Hospital B"}, 2}, {{{}, {}, {}, {}, "2"}, 2}, {{{}, {}, {}, {}, {}, "709"}, 2},
                  {{QDate(2026, 12, 1), QDate(2026, 12, 1)}, 1}, {{{}, {}, {}, "999"}, 0}};
    for (const auto &c : counts)
        EXPECT_EQ(Store->CountAudits(c.Filter, &error).value_or(-1), c.Count) << error.toStdString();

    // An id that is no number is refused, not read as 0.
    for (TAuditFilter bad : {TAuditFilter{{}, {}, {}, "3 West"}, TAuditFilter{{}, {}, {}, {}, "x"},
                             TAuditFilter{{}, {}, {}, {}, {}, "1; DROP TABLE audits"}}) {
        // Emptied so that each filter has to produce its own message and cannot pass on the one
        // before it.
        error.clear();
        EXPECT_FALSE(Store->CountAudits(bad, &error));
        EXPECT_FALSE(Store->Compliance(TGroup::Facility, bad, &error));
        EXPECT_TRUE(error.contains("is not a number")) << error.toStdString();
    }
    // The filter that carries SQL in the observer's place was refused as text, and the four audits
    // are still there.
    EXPECT_EQ(Store->CountAudits({}, &error).value_or(-1), 4);
}

// The month tables behind the breakdowns: after pushes around month ends and pushes
// that replace an audit (one moving it to another unit), every breakdown, under every
// filter and for ranges that cut months, gives what the observation rows sum to.
TEST_P(StoreComplianceTest, BreakdownsEqualTheObservationRowsAfterReplacementsAndAtCutMonths)
{
    // The method is set on the parsed audit because the text of a device's payload does not carry
    // it. It gives the filter by method something to select, and the expected outcome shows
    // whether the push was a new audit or a replacement.
    auto push = [&](const TAuditSpec &spec, int method, TStoreOutcome expected) {
        const TPayload p = Push(spec);
        p.Parsed.Audit->SetMomentMethod(TMomentMethod(method));
        EXPECT_EQ(Store_(p), expected) << spec.Session.toStdString();
    };
    // E falls in the last minute of October and F in the first of November, so a range that starts
    // on 1 November has to part two audits a minute from each other.
    TAuditSpec e{"E", EncodeDateTime(2026, 10, 31, 23, 59), 709, 269, "Hospital A", "11 East"};
    e.Rows = {{3, 1, true}, {3, 4, false}, {2, 4, true}};
    TAuditSpec f{"F", EncodeDateTime(2026, 11, 1, 0, 0), 711, 268, "Hospital A", "3 West"};
    f.Rows = {{2, 1, false}, {1, 4, true}};
    TAuditSpec g{"G", EncodeDateTime(2026, 11, 15, 12, 0), 709, 272, "Hospital B", "2 South"};
    g.Rows = {{1, 1, true}};
    TAuditSpec h{"H", EncodeDateTime(2026, 12, 31, 23, 59), 711, 269, "Hospital A", "11 East"};
    h.Rows = {{2, 4, true}, {2, 4, true}};
    push(e, 1, TStoreOutcome::Stored);
    push(f, 2, TStoreOutcome::Stored);
    push(g, 0, TStoreOutcome::Stored);
    push(h, 1, TStoreOutcome::Stored);
    // A leaves 3 West, the only unit of its December, and C gets other rows
    TAuditSpec a{"A", EncodeDateTime(2026, 12, 1, 10, 0), 711, 272, "Hospital B", "2 South"};
    // Same session, time and observer as the A of SetUp, so it replaces that audit although
    // facility, unit, type and method are all new. Its old contribution has to leave the figures
    // of 3 West.
    a.Rows = {{3, 4, true}};
    push(a, 1, TStoreOutcome::Replaced);
    TAuditSpec c{"C", EncodeDateTime(2026, 11, 30, 23, 59), 711, 272, "Hospital B", "2 South"};
    // Three rows where C had two, and both types it has now instead of Physician alone; its month
    // and unit stay the same.
    c.Rows = {{2, 1, true}, {2, 4, true}, {1, 1, false}};
    push(c, 0, TStoreOutcome::Replaced);
    push(c, 0, TStoreOutcome::Replaced); // the same again changes nothing

    QString error;
    std::unique_ptr<TDatabase> db =
        TDatabase::Open(QDir(Db->DataDir()).filePath("kivo-server.db"), Db->Url(), &error);
    ASSERT_TRUE(db) << error.toStdString();
    // The pairs around a month's edge move the range by one day. Starting on 2 November drops F,
    // and ending on 29 November drops C, made in the last minute of the 30th. The last filter sets
    // all fields at once.
    const struct {
        const char *Name;
        TAuditFilter Filter;
    } filters[] = {
        {"everything", {}},
        {"one whole month", {QDate(2026, 12, 1), QDate(2026, 12, 31)}},
        {"a month and the days either side", {QDate(2026, 10, 31), QDate(2026, 12, 8)}},
        {"no whole month", {QDate(2026, 11, 2), QDate(2026, 11, 30)}},
        {"from a month's first day", {QDate(2026, 11, 1)}},
        {"from a month's second day", {QDate(2026, 11, 2)}},
        {"to a month's last day", {{}, QDate(2026, 11, 30)}},
        {"to a month's last but one day", {{}, QDate(2026, 11, 29)}},
        {"facility", {{}, {}, "Hospital A"}},
        {"unit", {{}, {}, {}, "272"}},
        {"HCP type", {{}, {}, {}, {}, "2"}},
        {"observer", {{}, {}, {}, {}, {}, "709"}},
        {"method", {{}, {}, {}, {}, {}, {}, "1"}},
        {"every filter", {QDate(2026, 10, 15), QDate(2026, 12, 31), "Hospital A", "269", "2", "709", "1"}},
    };
    // Every way of grouping that this file uses; a group whose sums take a different route through
    // the tables is checked on its own.
    const TGroup groups[] = {TGroup::Facility, TGroup::Pca,  TGroup::Hcp,  TGroup::Moment,
                             TGroup::Observer, TGroup::Week, TGroup::Month};
    for (const auto &filter : filters)
        for (TGroup group : groups) {
            SCOPED_TRACE(std::string(filter.Name) + ", group " + std::to_string(int(group)));
            const auto rows = Store->Compliance(group, filter.Filter, &error);
            ASSERT_TRUE(rows) << error.toStdString();
            // The expected figures are summed from the observation rows under the same filter, so
            // any difference lies in the month tables or in how a range is cut into months.
            const auto expected = kivo::test::ObservationSums(*db, group, filter.Filter, &error);
            ASSERT_TRUE(expected) << error.toStdString();
            EXPECT_EQ(kivo::test::SumsOf(*rows), *expected);
        }
    // and what the observations say for one case, by hand
    const auto units = Store->Compliance(TGroup::Pca, {QDate(2026, 12, 1), QDate(2026, 12, 31)}, &error);
    ASSERT_TRUE(units) << error.toStdString();
    // The fixed figures guard against both sides being wrong in the same way. In 11 East, B with
    // 1/1 and H with 2/2 give 3/3, and the moved A gives unit 272 its 1/1. C is of November and D
    // of January, so neither counts.
    EXPECT_EQ(Describe(*units), Describe({Row("269", "Hospital A - 11 East", 3, 3), Row("272", "Hospital B - 2 South", 1, 1)}))
        << "3 West is gone with A; B 1/1 and H 2/2 in 11 East";
}

// What is exported has one fixed form, whatever form the imported text had, and importing an
// export gives the same text again.
TEST_P(StoreTest, ReferenceImportExportsInPullOrder)
{
    QString error;
    EXPECT_EQ(Store->ReferenceIni(&error).value_or("x"), "") << "nothing imported yet";
    // Taken before any import, to show that the first import changes the hash the devices compare.
    const QString hash0 = Store->ConfigHash(&error).value_or("");
    // Sections out of order, LF line ends, blanks, a comment and a section name in other case.
    const QString text = "; from the old appliance\n[hcp types]\n1=Physician\n\n2 = Nurse\n[PCA]\n268=Hospital A|3 West\n"
                         "[Appliance]\nIP=10.1.1.1\n[Notes]\n";
    ASSERT_TRUE(Store->ImportReference(text, "alice", &error)) << error.toStdString();
    // The sections come out in the order of a pull, with their names spelled as the store knows
    // them, CRLF line ends, no spaces around the equals sign, no comment, and a blank line between
    // sections. A section without entries, here [Notes], is kept.
    EXPECT_EQ(Store->ReferenceIni(&error).value_or(""),
              "[Appliance]\r\nIP=10.1.1.1\r\n\r\n[PCA]\r\n268=Hospital A|3 West\r\n\r\n[HCP Types]\r\n1=Physician\r\n"
              "2=Nurse\r\n\r\n[Notes]\r\n");
    const auto reference = Store->Reference(&error);
    ASSERT_TRUE(reference) << error.toStdString();
    // The lists hold complete lines with key and value, the form in which the device's model reads
    // them.
    EXPECT_EQ(reference->HCPTypes, (QStringList{"1=Physician", "2=Nurse"}));
    EXPECT_EQ(reference->PCAList, QStringList{"268=Hospital A|3 West"});
    const QString hash1 = Store->ConfigHash(&error).value_or("");
    EXPECT_EQ(hash1.size(), 40);
    EXPECT_NE(hash1, hash0);
    // Reading must not move the hash, or each check by a device would look like a change and make
    // it pull again.
    EXPECT_EQ(Store->ConfigHash(&error).value_or(""), hash1) << "stable while nothing changes";

    // Its own export imports again to the same text; the hash still moves, as an admin
    // saving the same data asks the devices to sync once more.
    const QString exported = Store->ReferenceIni(&error).value_or("");
    // Imports the store's own output. The text stays the same while the hash moves, so the hash
    // cannot be computed from the text alone.
    ASSERT_TRUE(Store->ImportReference(exported, "alice", &error)) << error.toStdString();
    EXPECT_EQ(Store->ReferenceIni(&error).value_or(""), exported);
    EXPECT_NE(Store->ConfigHash(&error).value_or(""), hash1);

    const auto log = Store->AdminLog(0, 10, &error);
    ASSERT_TRUE(log);
    // Two imports, two lines: the second is logged although it changed nothing in the text.
    ASSERT_EQ(log->size(), 2u);
    EXPECT_EQ((*log)[0].Actor, "alice");
    EXPECT_EQ((*log)[0].Action, "reference import");
}

// Each text is wrong in one way, and the message names the line, counted from 1, with its content,
// so that an admin can find it in a long file.
TEST_P(StoreTest, ReferenceImportRefusesWhatIsNotReferenceData)
{
    ImportDemoReference();
    QString error;
    // Text and hash are kept to show afterwards that the refusals left no trace, not even a hash
    // that would send the devices to pull.
    const QString before = Store->ReferenceIni(&error).value_or("");
    const QString hash = Store->ConfigHash(&error).value_or("");
    const struct {
        const char *Text;
        const char *Error;
    } cases[] = {
        {"[PCA]\n268=A|B\n[Sync]\nHost=x", "line 3 \"[Sync]\": not a section of the reference data"},
        {"[PCA]\n268 Hospital A", "line 2 \"268 Hospital A\": not a key=value line"},
        {"268=A|B\n[PCA]", "line 1 \"268=A|B\": a line before the first section"},
        {"[PCA\n268=A|B", "line 1 \"[PCA\": a section header ends with \"]\""},
        {"[PCA]\n268=A|B\n268=C|D", "line 3 \"268=C|D\": the key appears twice in its section"},
        {"[PCA]\n=A|B", "line 2 \"=A|B\": the key is empty"},
        {"[PCA]\n[Notes]\n[pca]", "line 3 \"[pca]\": the section appears twice"},
        {"", "no section of the reference data in the text"},
    };
    for (const auto &c : cases) {
        error.clear();
        EXPECT_FALSE(Store->ImportReference(c.Text, "admin", &error)) << c.Text;
        // The complete message is compared, as its wording is what the admin gets to see.
        EXPECT_EQ(error.toStdString(), c.Error);
    }
    EXPECT_EQ(Store->ReferenceIni(&error).value_or(""), before);
    EXPECT_EQ(Store->ConfigHash(&error).value_or(""), hash);
}

// Takes three accounts through each change there is, then reads the same story back from the admin
// log.
TEST_P(StoreTest, UsersAreAddedChangedAndRemoved)
{
    QString error;
    // No such user and a failed query both give an empty result; the error text is what tells them
    // apart, and here it has to stay empty.
    EXPECT_FALSE(Store->FindUser("alice", &error));
    EXPECT_TRUE(error.isEmpty()) << "no such user is no error";
    ASSERT_TRUE(Store->AddUser({"alice", TRole::Viewer, "$argon2id$a"}, "root", &error)) << error.toStdString();
    ASSERT_TRUE(Store->AddUser({"bob", TRole::Auditor, "$argon2id$b"}, "root", &error)) << error.toStdString();
    // an admin besides alice, so that she may be disabled
    ASSERT_TRUE(Store->AddUser({"root", TRole::Admin, "$argon2id$r"}, "root", &error)) << error.toStdString();
    // A name can be taken once. The refused call must not change the role or the password alice
    // already has, which the log at the end confirms by having no line for it.
    EXPECT_FALSE(Store->AddUser({"alice", TRole::Admin, "$argon2id$c"}, "root", &error));
    EXPECT_EQ(error, "user \"alice\" exists already");

    // Three separate changes, each with a log line of its own; alice becomes an admin before she
    // is disabled, which the store allows because root is an enabled admin too.
    ASSERT_TRUE(Store->SetPasswordHash("alice", "$argon2id$new", "root", &error));
    ASSERT_TRUE(Store->SetRole("alice", TRole::Admin, "root", &error));
    ASSERT_TRUE(Store->SetDisabled("alice", true, "root", &error));
    std::optional<TUser> alice = Store->FindUser("alice", &error);
    ASSERT_TRUE(alice);
    EXPECT_EQ(alice->PasswordHash, "$argon2id$new");
    EXPECT_EQ(alice->Role, TRole::Admin);
    EXPECT_TRUE(alice->Disabled);
    EXPECT_TRUE(alice->Created.isValid());
    ASSERT_TRUE(Store->SetDisabled("alice", false, "root", &error));
    EXPECT_FALSE(Store->FindUser("alice", &error)->Disabled);

    // The four ways to change a user, all tried on a name that does not exist: each must fail with
    // the same message and leave no line in the log.
    for (const auto &change : std::vector<std::function<bool()>>{
             [&] { return Store->RemoveUser("carol", "root", &error); },
             [&] { return Store->SetPasswordHash("carol", "h", "root", &error); },
             [&] { return Store->SetRole("carol", TRole::Admin, "root", &error); },
             [&] { return Store->SetDisabled("carol", true, "root", &error); }}) {
        error.clear();
        EXPECT_FALSE(change());
        EXPECT_EQ(error, "no user \"carol\"");
    }
    ASSERT_TRUE(Store->RemoveUser("bob", "root", &error));
    // The order matters here: alice was enabled again above, and without her root would be the
    // last enabled admin and could not be removed.
    ASSERT_TRUE(Store->RemoveUser("root", "root", &error)) << "alice is an enabled admin";
    const auto users = Store->ListUsers(&error);
    ASSERT_TRUE(users);
    ASSERT_EQ(users->size(), 1u);
    EXPECT_EQ((*users)[0].Name, "alice");

    // Every change is in the admin log, newest first, and no hash ever is.
    const auto log = Store->AdminLog(0, 100, &error);
    ASSERT_TRUE(log);
    QStringList actions;
    // The loop both collects the lines and checks that none repeats a password hash, which in this
    // test all contain "argon2".
    for (const TAdminLogEntry &e : *log) {
        actions << e.Action + ": " + e.Detail;
        EXPECT_EQ(e.Actor, "root");
        EXPECT_FALSE(e.Detail.contains("argon2"));
    }
    // Nine lines for nine changes that took effect. The second alice and the four attempts on
    // carol are missing, as refused changes are not logged. A password change names the user and
    // nothing more.
    EXPECT_EQ(actions, (QStringList{"user remove: root", "user remove: bob", "user enable: alice",
                                    "user disable: alice", "user role: alice: admin", "user password: alice",
                                    "user add: root (admin)", "user add: bob (auditor)", "user add: alice (viewer)"}));
    // Skips two and takes two, so the page starts at the third newest line, the one that enabled
    // alice.
    const auto page = Store->AdminLog(2, 2, &error);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->size(), 2u);
    EXPECT_EQ((*page)[0].Action, "user enable");
    EXPECT_GT((*log)[0].Id, (*log)[1].Id);
}

// Nobody could administer a server without an enabled admin: the last one cannot be
// removed, disabled or given another role, whoever tries; with another, it can.
TEST_P(StoreTest, TheLastEnabledAdminStays)
{
    QString error;
    ASSERT_TRUE(Store->AddUser({"ada", TRole::Admin, "$argon2id$a"}, "cli", &error)) << error.toStdString();
    // A disabled admin, so the store holds two admins of whom one counts. A check on the role
    // alone would let ada go.
    ASSERT_TRUE(Store->AddUser({"old", TRole::Admin, "$argon2id$o", true}, "cli", &error)) << error.toStdString();
    ASSERT_TRUE(Store->AddUser({"vic", TRole::Viewer, "$argon2id$v"}, "cli", &error)) << error.toStdString();
    // Taken after the accounts are made, so it stands for the state the refused changes have to
    // leave.
    const qint64 logBefore = Store->CountAdminLog(&error).value_or(-1);
    // The three ways to lose an admin. A change carries role, disabled and password hash as
    // optionals in that order, and an empty one leaves its field alone; the second and third
    // entries each set a single field.
    const std::vector<std::pair<const char *, std::function<bool(TEditOutcome *)>>> lastAdmin = {
        {"removed", [&](TEditOutcome *o) { return Store->RemoveUser("ada", "ada", &error, o); }},
        {"disabled", [&](TEditOutcome *o) { return Store->UpdateUser("ada", {std::nullopt, true, std::nullopt}, "ada", &error, o); }},
        {"made a viewer", [&](TEditOutcome *o) { return Store->UpdateUser("ada", {TRole::Viewer, std::nullopt, std::nullopt}, "ada", &error, o); }},
    };
    for (const auto &[what, change] : lastAdmin) {
        SCOPED_TRACE(what);
        // Starts as Done, so the Conflict expected below must have been written by the call.
        TEditOutcome outcome = TEditOutcome::Done;
        EXPECT_FALSE(change(&outcome));
        EXPECT_EQ(outcome, TEditOutcome::Conflict);
        EXPECT_TRUE(error.contains("last enabled admin")) << error.toStdString();
        const std::optional<TUser> ada = Store->FindUser("ada", &error);
        ASSERT_TRUE(ada);
        EXPECT_EQ(ada->Role, TRole::Admin);
        EXPECT_FALSE(ada->Disabled);
    }
    EXPECT_EQ(Store->CountAdminLog(&error).value_or(-1), logBefore) << "nothing done, nothing logged";
    // other users are no admins to keep; with a second enabled admin, ada may go
    EXPECT_TRUE(Store->RemoveUser("vic", "ada", &error)) << error.toStdString();
    // With old enabled there are two admins that count, and the change refused above goes through
    // for ada.
    ASSERT_TRUE(Store->SetDisabled("old", false, "ada", &error)) << error.toStdString();
    EXPECT_TRUE(Store->SetRole("ada", TRole::Viewer, "old", &error)) << error.toStdString();
}

// An admin's change of several fields of a user is all or nothing: a refusal of the
// last field (here a trigger the test plants) leaves the earlier ones unchanged.
TEST_P(StoreTest, AUserChangeThatFailsPartWayChangesNothing)
{
    QString error;
    ASSERT_TRUE(Store->AddUser({"alice", TRole::Viewer, "$argon2id$a"}, "root", &error)) << error.toStdString();
    // The trigger is planted over a second connection to the same database, while the store stays
    // open and does not know of it.
    const QString sqlite = QDir(Db->DataDir()).filePath("kivo-server.db");
    std::unique_ptr<TDatabase> db = TDatabase::Open(sqlite, Db->Url(), &error);
    ASSERT_TRUE(db) << error.toStdString();
    const bool postgres = db->Engine() == TDbEngine::PostgreSQL;
    ASSERT_TRUE(db->Transaction(true, [&](TDbConnection &c, QString *e) {
        // PostgreSQL needs a function for the trigger to call, SQLite raises the error in the
        // trigger's body. Both fire just for updates that set the column disabled, so changes of
        // role or password by themselves would go through.
        return c.ExecScript(postgres ? "CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION "
                                       "'refused'; END $$ LANGUAGE plpgsql; CREATE TRIGGER refuse BEFORE UPDATE OF "
                                       "disabled ON users FOR EACH ROW EXECUTE FUNCTION refuse();"
                                     : "CREATE TRIGGER refuse BEFORE UPDATE OF disabled ON users BEGIN "
                                       "SELECT RAISE(ABORT, 'refused'); END;",
                            e);
    }, &error)) << error.toStdString();
    const qint64 logged = Store->CountAdminLog(&error).value_or(-1);

    // Role, disabled and password are changed in one call. The trigger refuses the middle one, so
    // anything written before it has to be rolled back with it.
    EXPECT_FALSE(Store->UpdateUser("alice", {TRole::Admin, true, QString("$argon2id$new")}, "root", &error));
    EXPECT_TRUE(error.contains("refused")) << error.toStdString();
    const std::optional<TUser> alice = Store->FindUser("alice", &error);
    ASSERT_TRUE(alice);
    EXPECT_EQ(alice->Role, TRole::Viewer);
    EXPECT_EQ(alice->PasswordHash, "$argon2id$a");
    EXPECT_FALSE(alice->Disabled);
    // The log line belongs to the same transaction as the change: a change that did not happen
    // must not appear in the log.
    EXPECT_EQ(Store->CountAdminLog(&error).value_or(-1), logged);
}

// A device's row is put together from three sources, its state reports, its pulls and its pushes,
// and each source updates its own part. Blocking goes by the MAC address.
TEST_P(StoreTest, DevicesReportPullPushAndAreBlocked)
{
    QString error;
    const QDateTime t1 = QDateTime(QDate(2026, 12, 15), QTime(8, 0), Qt::UTC);
    TStateReport report{"00:11:22:33:44:55", "WARD-TAB-1", "192.168.1.20", "4.12.2", 3, 711, 268, "10.0.0.5", t1};
    ASSERT_TRUE(Store->RecordStateReport(report, &error)) << error.toStdString();
    // A minute later and with another IP address and version, so the checks below can tell which
    // of the two sources a field was taken from.
    ASSERT_TRUE(Store->RecordPull("00:11:22:33:44:55", "192.168.1.21", "4.12.3", "10.0.0.5", t1.addSecs(60), &error));
    // A second device at another address, there to show that stamps and blocks do not reach beyond
    // the device meant.
    ASSERT_TRUE(Store->RecordStateReport({"AA:BB", "OTHER", "1.1.1.1", "4.12.2", 0, 0, 0, "10.0.0.6", t1}, &error));

    // A push from the first device's address stamps it, not the other.
    TAuditSpec spec;
    spec.Rows = {{1, 4, true}};
    TPushContext context{"rtolver", "10.0.0.5", t1.addSecs(120)};
    // The payload names no device, so the store is asked which one the user and the address point
    // to. The push then carries that answer in its context.
    context.Device = Store->PushDevice("rtolver", "10.0.0.5", t1.addSecs(120), &error).value_or(TPushDevice{});
    EXPECT_EQ(context.Device.Mac, "00:11:22:33:44:55") << context.Device.Evidence.toStdString();
    EXPECT_EQ(StoreAs(Push(spec), context), TStoreOutcome::Stored);
    auto devices = Store->ListDevices(&error);
    ASSERT_TRUE(devices) << error.toStdString();
    ASSERT_EQ(devices->size(), 2u);
    const TDevice &d = (*devices)[0];
    EXPECT_EQ(d.Mac, "00:11:22:33:44:55");
    EXPECT_EQ(d.ComputerName, "WARD-TAB-1");
    // Address and version are from the later pull, while computer name, pending audits, auditor
    // and unit are still from the report, as a pull does not carry them.
    EXPECT_EQ(d.Ip, "192.168.1.21");
    EXPECT_EQ(d.Version, "4.12.3");
    EXPECT_EQ(d.PendingAudits, 3);
    EXPECT_EQ(d.LastAuditorId, 711);
    EXPECT_EQ(d.LastPcaId, 268);
    EXPECT_EQ(d.LastReport, t1);
    EXPECT_EQ(d.LastPull, t1.addSecs(60));
    EXPECT_TRUE(d.LastPush.isValid());
    EXPECT_FALSE(d.Blocked);
    // The other device reported from a different address, so the push is not counted as one of its
    // own.
    EXPECT_FALSE((*devices)[1].LastPush.isValid());

    // The value_or throughout this block is the opposite of what is expected, so a query that
    // failed cannot pass for the right answer.
    EXPECT_FALSE(Store->IsDeviceBlocked("00:11:22:33:44:55", &error).value_or(true));
    ASSERT_TRUE(Store->SetDeviceBlocked("00:11:22:33:44:55", true, "root", &error));
    EXPECT_TRUE(Store->IsDeviceBlocked("00:11:22:33:44:55", &error).value_or(false)) << "a report or pull names the MAC";
    EXPECT_FALSE(Store->IsDeviceBlocked("AA:BB", &error).value_or(true));
    EXPECT_FALSE(Store->IsDeviceBlocked("", &error).value_or(true)) << "nothing to match on";
    // A MAC blocked before it ever reported.
    ASSERT_TRUE(Store->SetDeviceBlocked("CC:DD", true, "root", &error));
    // A block on a MAC the store has not seen is kept, so it holds from that device's first
    // contact on.
    EXPECT_TRUE(Store->IsDeviceBlocked("CC:DD", &error).value_or(false));
    ASSERT_TRUE(Store->SetDeviceBlocked("00:11:22:33:44:55", false, "root", &error));
    EXPECT_FALSE(Store->IsDeviceBlocked("00:11:22:33:44:55", &error).value_or(true));
    // An empty MAC would name no device, so blocking it is an error, while asking about it above
    // is simply answered with no.
    EXPECT_FALSE(Store->SetDeviceBlocked("", true, "root", &error));
    const auto log = Store->AdminLog(0, 10, &error);
    ASSERT_TRUE(log);
    // Block, block, unblock; the refused empty MAC has no line. The newest comes first, so the
    // last of the three is the first block.
    ASSERT_EQ(log->size(), 3u);
    EXPECT_EQ((*log)[0].Action, "device unblock");
    EXPECT_EQ((*log)[2].Detail, "00:11:22:33:44:55");
}

// The switch is off in a new store, and each turn of it is logged.
TEST_P(StoreTest, MaintenanceSwitch)
{
    QString error;
    // Compared as an optional: an empty result means that the query failed, which must not be
    // taken for off.
    EXPECT_EQ(Store->Maintenance(&error), std::optional<bool>(false));
    ASSERT_TRUE(Store->SetMaintenance(true, "root", &error));
    EXPECT_EQ(Store->Maintenance(&error), std::optional<bool>(true));
    ASSERT_TRUE(Store->SetMaintenance(false, "root", &error));
    EXPECT_EQ(Store->Maintenance(&error), std::optional<bool>(false));
    const auto log = Store->AdminLog(0, 10, &error);
    ASSERT_TRUE(log);
    ASSERT_EQ(log->size(), 2u);
    EXPECT_EQ((*log)[0].Action, "maintenance off");
    EXPECT_EQ((*log)[1].Action, "maintenance on");
}

// Opening a store must apply each migration once, also when several processes open it together,
// and must not touch what it holds.
TEST_P(StoreTest, MigrationsRunOnceAndDataSurvivesReopening)
{
    ImportDemoReference();
    TAuditSpec spec;
    spec.Rows = {{1, 4, true}, {2, 1, false}};
    const TPayload p = Push(spec);
    Store_(p);
    QString error;
    ASSERT_TRUE(Store->AddUser({"alice", TRole::Viewer, "h"}, "root", &error));
    ASSERT_TRUE(Store->SetMaintenance(true, "root", &error));
    const QString hash = Store->ConfigHash(&error).value_or("");
    // Closes the fixture's store, so the opens below start from a database nobody has open.
    Store.reset();

    // Two opens at once, as two processes starting together, then a third.
    std::vector<std::thread> threads;
    // Sized before the threads start, so each writes to a slot of its own and the vector does not
    // move under them.
    std::vector<std::unique_ptr<TServerStore>> stores(3);
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&, i] { stores[i] = TServerStore::Open(Db->DataDir(), Db->Url(), nullptr); });
    for (std::thread &t : threads)
        t.join();
    ASSERT_TRUE(stores[0] && stores[1]);
    // Opened while the stores of both threads are still open, as a process that joins running
    // ones.
    Store = OpenStore();
    ASSERT_TRUE(Store);

    const QString sqlite = QDir(Db->DataDir()).filePath("kivo-server.db");
    std::unique_ptr<TDatabase> db = TDatabase::Open(sqlite, Db->Url(), &error);
    ASSERT_TRUE(db) << error.toStdString();
    TDbResult r;
    ASSERT_TRUE(db->Transaction(false, [&](TDbConnection &c, QString *e) {
        return c.Exec("SELECT version FROM schema_version ORDER BY version", {}, &r, e);
    }, &error)) << error.toStdString();
    // The table has one row for each migration that ran. A migration applied twice would add a
    // row, a skipped one would leave a gap in the sequence from 1 checked below.
    ASSERT_EQ(r.Rows(), LatestSchemaVersion());
    for (int i = 0; i < r.Rows(); ++i)
        EXPECT_EQ(r.Int(i, 0), i + 1);

    const std::vector<TStoredAudit> audits = Audits();
    ASSERT_EQ(audits.size(), 1u);
    EXPECT_EQ(audits[0].Pass, 1);
    EXPECT_EQ(audits[0].Total, 2);
    EXPECT_EQ(Store->AuditPayloads(audits[0].Id, &error).value_or(QStringList()), QStringList{p.Text});
    EXPECT_TRUE(Store->FindUser("alice", &error));
    EXPECT_EQ(Store->Maintenance(&error), std::optional<bool>(true));
    // The hash has to survive a restart; a new one would send each device to pull the reference
    // data again.
    EXPECT_EQ(Store->ConfigHash(&error).value_or(""), hash);
    // The names the store gives for its engines, checked against the parameter, so a run meant for
    // PostgreSQL cannot pass on SQLite unnoticed.
    EXPECT_EQ(Store->Engine(), GetParam() == TTestEngine::SQLite ? "sqlite" : "postgresql");
}

INSTANTIATE_TEST_SUITE_P(Engines, StoreTest, testing::ValuesIn(kivo::test::TestEngines()), kivo::test::EngineParamName);
// The derived fixture needs a line of its own: instantiating StoreTest does not extend to suites
// built on it, and without this its tests would not run.
INSTANTIATE_TEST_SUITE_P(Engines, StoreComplianceTest, testing::ValuesIn(kivo::test::TestEngines()),
                         kivo::test::EngineParamName);

namespace {

// Ends every server process of the connections that call themselves name; how many.
int TerminateConnections(const QString &url, const QString &name)
{
    // Connects with the plain URL, without the application name searched for, so the query does
    // not end its own connection.
    PGconn *conn = PQconnectdb(url.toUtf8().constData());
    EXPECT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
    // Kept in a variable because params points into it; a temporary would be gone before the query
    // runs.
    const QByteArray value = name.toUtf8();
    const char *params[] = {value.constData()};
    // The statement returns a row for each connection it ended, so the number of rows is the
    // count. The name goes in as a parameter and needs no quoting.
    PGresult *res = PQexecParams(conn,
                                 "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = $1",
                                 1, nullptr, params, nullptr, nullptr, 0);
    EXPECT_EQ(PQresultStatus(res), PGRES_TUPLES_OK) << PQerrorMessage(conn);
    const int count = PQntuples(res);
    PQclear(res);
    PQfinish(conn);
    return count;
}

} // namespace

// Adds nothing to StoreTest; it exists so that its tests can be instantiated for PostgreSQL alone,
// as SQLite has no server that could drop a connection.
class StorePostgresTest : public StoreTest {};

// The server's connections dropped (a restart of PostgreSQL): the next calls connect again.
TEST_P(StorePostgresTest, ConnectionsDroppedByTheServerAreMadeAgain)
{
    // A random name for this run, so that another run on the same server does not lose its
    // connections to this test.
    const QString name = QStringLiteral("kivo_store_test_%1").arg(QRandomGenerator::global()->generate());
    QString error;
    // The name is appended with "&", which relies on the test URL having a query part already.
    // PostgreSQL reports it in pg_stat_activity, where TerminateConnections looks.
    std::unique_ptr<TServerStore> store = TServerStore::Open({}, Db->Url() + "&application_name=" + name, &error);
    ASSERT_TRUE(store) << error.toStdString();
    // Several pooled connections, all of them idle when the server drops them.
    std::vector<std::thread> threads;
    // Four calls at the same time make the pool open more than one connection if they overlap. How
    // many is a matter of timing, so the check below asks for at least one.
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] { EXPECT_TRUE(store->Maintenance(nullptr)); });
    for (std::thread &t : threads)
        t.join();
    ASSERT_GE(TerminateConnections(Db->Url(), name), 1);

    // The first call after the drop has to succeed by itself, without the caller seeing an error
    // from the dead connections.
    EXPECT_EQ(store->Maintenance(&error), std::optional<bool>(false)) << error.toStdString();
    TAuditSpec spec;
    spec.Rows = {{1, 4, true}};
    TStoreOutcome outcome{};
    // Exactly one this time: the read above needed a single connection, and the others dropped
    // earlier have not been opened again.
    ASSERT_EQ(TerminateConnections(Db->Url(), name), 1);
    const TPayload p = Push(spec);
    // The same for a write, which must be stored once even though its first attempt met a dead
    // connection.
    EXPECT_TRUE(store->StoreAudit(p.Parsed, p.Text, {}, &outcome, &error)) << error.toStdString();
    EXPECT_EQ(outcome, TStoreOutcome::Stored);
    EXPECT_EQ(store->CountAudits({}, &error).value_or(-1), 1);
}

// PostgreSQL alone, by name and not through TestEngines.
INSTANTIATE_TEST_SUITE_P(Engines, StorePostgresTest, testing::Values(TTestEngine::PostgreSQL), kivo::test::EngineParamName);

// A program that does not know a schema cannot tell what its writes would break, so it has to stop
// at the door.
TEST_P(StoreTest, OpenRefusesWhatItCannotUse)
{
    QString error;
    // A schema newer than this program: refused, not half-used.
    const QString sqlite = QDir(Db->DataDir()).filePath("kivo-server.db");
    std::unique_ptr<TDatabase> db = TDatabase::Open(sqlite, Db->Url(), &error);
    ASSERT_TRUE(db) << error.toStdString();
    // Just the version table is changed, one above the latest known: the refusal depends on that
    // number and not on any difference in the tables.
    ASSERT_TRUE(db->Transaction(true, [](TDbConnection &c, QString *e) {
        return c.Exec("INSERT INTO schema_version (version, applied) VALUES ($1, 'later')",
                      {qint64(LatestSchemaVersion() + 1)}, nullptr, e);
    }, &error)) << error.toStdString();
    // Closed first, so the attempt below is an ordinary start on a database left by a newer
    // program.
    Store.reset();
    EXPECT_FALSE(TServerStore::Open(Db->DataDir(), Db->Url(), &error));
    // Both numbers are in the message: the one found and the highest this program can use.
    EXPECT_EQ(error.toStdString(), QStringLiteral("the database has schema version %1; this program knows up to %2")
                                       .arg(LatestSchemaVersion() + 1)
                                       .arg(LatestSchemaVersion())
                                       .toStdString());
}

// Three ways in which a configured database can be unusable; each message has to name the thing
// the admin must look at.
TEST(StoreOpenTest, BadDatabasesAreNamed)
{
    QTemporaryDir dir;
    QString error;
    // A scheme the program has no engine for is refused by its URL, before any connection is
    // tried.
    EXPECT_FALSE(TServerStore::Open(dir.path(), "mysql://x", &error));
    EXPECT_EQ(error, "unknown database URL (postgresql://... expected)");
    // Nothing listens on port 1.
    EXPECT_FALSE(TServerStore::Open(dir.path(), "postgresql://kivo@127.0.0.1:1/kivo?connect_timeout=5", &error));
    // The prefix names the engine and the rest holds the library's own message, with the host that
    // was tried.
    EXPECT_TRUE(error.startsWith("PostgreSQL: ")) << error.toStdString();
    EXPECT_TRUE(error.contains("127.0.0.1")) << error.toStdString();
    // A data folder that cannot be made.
    QFile file(dir.filePath("plain-file"));
    // A plain file is put where the path needs a folder, so the data folder below it cannot be
    // made on any system, whatever the user's rights.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    EXPECT_FALSE(TServerStore::Open(dir.filePath("plain-file/data"), QString(), &error));
    EXPECT_TRUE(error.contains("plain-file/data")) << error.toStdString();
}

// What makes result=1 safe: the write-ahead log, and a commit on the disk before it returns.
TEST(StoreOpenTest, SqliteWritesAheadAndSyncsFully)
{
    QTemporaryDir dir;
    QString error;
    // Makes the database and closes it again at once; what is read below are the settings of a new
    // connection.
    ASSERT_TRUE(TServerStore::Open(dir.path(), QString(), &error)) << error.toStdString();
    std::unique_ptr<TDatabase> db = TDatabase::Open(dir.filePath("kivo-server.db"), QString(), &error);
    ASSERT_TRUE(db) << error.toStdString();
    TDbResult mode, sync, keys;
    // The journal mode is kept in the database file, while synchronous and foreign_keys belong to
    // a connection. Reading them through TDatabase shows what it sets on the connections it makes.
    ASSERT_TRUE(db->Transaction(false, [&](TDbConnection &c, QString *e) {
        return c.Exec("PRAGMA journal_mode", {}, &mode, e) && c.Exec("PRAGMA synchronous", {}, &sync, e)
               && c.Exec("PRAGMA foreign_keys", {}, &keys, e);
    }, &error)) << error.toStdString();
    EXPECT_EQ(mode.Text(0, 0), "wal");
    // SQLite gives the level as a number, and 2 is the one at which it waits for the disk at each
    // commit in this journal mode.
    EXPECT_EQ(sync.Int(0, 0), 2) << "FULL";
    EXPECT_EQ(keys.Int(0, 0), 1);
}

// ---- what the server believes: rows, not claims ----

// The header's figures are the pusher's claim: the stored and reported ones are the
// rows' own by the core's rule, every breakdown adds up to them, and the claim stays
// in the raw payload. A group without an HCP type counts, as it does on the device.
TEST_P(StoreTest, EveryFigureIsTheRowsOwnWhateverTheHeaderClaims)
{
    ImportDemoReference();
    TAuditSpec spec;
    // Three passes of five, which is 60 percent. Two rows have no type, so a breakdown that
    // dropped them would give 2 of 3.
    spec.Rows = {{1, 4, true}, {2, 1, false}, {0, 4, true}, {0, 1, false}, {2, 4, true}};
    const TPayload honest = Push(spec);
    const TComplianceObj rows = honest.Parsed.Audit->GetCompliance(-1);
    // The claims below replace the header lines "Pass=3" and "Total=5" by their exact text, so the
    // honest payload has to contain these figures for the test to mean anything.
    ASSERT_EQ(rows.Total.Pass, 3);
    ASSERT_EQ(rows.Total.Total, 5);
    // The first claim puts back the same lines and serves as the control; the others contradict
    // the rows in both directions, too high and too low.
    const struct {
        const char *Name;
        QString Pass, Total, Compliance;
    } claims[] = {
        {"as the device computed them", "Pass=3", "Total=5", "Compliance=60"},
        {"five hundred thousand percent", "Pass=5000", "Total=1", "Compliance=500000"},
        {"nothing observed", "Pass=0", "Total=0", "Compliance=0"},
        {"more passes than rows", "Pass=9", "Total=5", "Compliance=180"},
    };
    for (const auto &c : claims) {
        SCOPED_TRACE(c.Name);
        const TPayload p = Edited(honest, {{"Pass=3", c.Pass}, {"Total=5", c.Total}, {"Compliance=60", c.Compliance}});
        // The header's figures are not part of the identity, so each round replaces the audit of
        // the one before and the list stays at one.
        StoreAs(p, {"rtolver", "10.0.0.5", QDateTime::currentDateTimeUtc()});
        const std::vector<TStoredAudit> audits = Audits();
        ASSERT_EQ(audits.size(), 1u);
        EXPECT_EQ(audits[0].Pass, 3);
        EXPECT_EQ(audits[0].Total, 5);
        EXPECT_DOUBLE_EQ(audits[0].Percentage.value_or(-1), 60);
        // Each row falls into one group of each of these breakdowns, so their sums have to come
        // back to the audit's own 3 of 5.
        for (TGroup group : {TGroup::Facility, TGroup::Pca, TGroup::Hcp, TGroup::Observer, TGroup::Month}) {
            qint64 pass = 0, total = 0;
            for (const TComplianceRow &row : Breakdown(group))
                pass += row.Pass, total += row.Total;
            EXPECT_EQ(pass, 3) << int(group);
            EXPECT_EQ(total, 5) << int(group);
        }
        QString error;
        // The newest payload is last and equals the pushed text with its claim: the store corrects
        // what it reports, not what it received.
        EXPECT_EQ(Store->AuditPayloads(audits[0].Id, &error).value_or(QStringList()).last(), p.Text);
    }
    // The two rows without a type appear under key 0 as one pass of two, ahead of the known types.
    EXPECT_EQ(Describe(Breakdown(TGroup::Hcp)),
              Describe({Row("0", "(no HCP type chosen)", 1, 2), Row("1", "Physician", 1, 1), Row("2", "Nurse", 1, 2)}));
}

// Reports name units, facilities, observers and HCP types by the reference data's
// current name for their id; a name only a payload carries counts only for an id the
// reference data does not know.
TEST_P(StoreTest, ReportsNameEveryIdAsTheReferenceDataDoes)
{
    ImportDemoReference();
    TAuditSpec spec;
    spec.Rows = {{1, 4, true}};
    EXPECT_EQ(Store_(Push(spec)), TStoreOutcome::Stored);
    // The same unit 268 under other names. Since the id is known, its row has to be added to 3
    // West in Hospital A and not shown as a unit of its own.
    TAuditSpec forged = spec;
    forged.Session = "Ward A forged";
    forged.Facility = "Elsewhere";
    forged.Area = "~Ward closed";
    forged.Rows = {{1, 4, false}};
    // The type's name is changed in the text as well, while its id stays 1; the breakdown has to
    // go on showing Physician.
    const TPayload relabel = Edited(Push(forged), {{"1=Physician", "1=Impostor"}});
    EXPECT_EQ(Store_(relabel), TStoreOutcome::Stored);
    // Unit and observer are ids the reference data does not have, so the names in the payload are
    // all there is for the unit, and the observer has none but the id.
    TAuditSpec unknown = spec;
    unknown.Session = "Old ward";
    unknown.Pca = 999;
    unknown.Facility = "Old Site";
    unknown.Area = "Gone";
    unknown.Auditor = 4242;
    EXPECT_EQ(Store_(Push(unknown)), TStoreOutcome::Stored);

    // Unit 268 has the pass and the miss of the first two audits, 1/2 under one name; unit 999
    // keeps the payload's "Old Site" and "Gone".
    EXPECT_EQ(Describe(Breakdown(TGroup::Pca)),
              Describe({Row("268", "Hospital A - 3 West", 1, 2), Row("999", "Old Site - Gone", 1, 1)}));
    EXPECT_EQ(Describe(Breakdown(TGroup::Facility)),
              Describe({Row("Hospital A", "Hospital A", 1, 2), Row("Old Site", "Old Site", 1, 1)}));
    EXPECT_EQ(Describe(Breakdown(TGroup::Observer)),
              Describe({Row("711", "rtolver", 1, 2), Row("4242", "4242", 1, 1)}));
    // All three audits observed type 1, with two passes and a miss. A row for "Impostor" would
    // split this figure.
    EXPECT_EQ(Describe(Breakdown(TGroup::Hcp)), Describe({Row("1", "Physician", 2, 3)}));
    // a facility filter selects what the breakdown shows under that name
    TAuditFilter filter;
    filter.Facility = "Hospital A";
    EXPECT_EQ(Audits(filter).size(), 2u);
    QString error;
    EXPECT_EQ(Store->CountAudits(filter, &error).value_or(-1), 2);
    EXPECT_EQ(Describe(Breakdown(TGroup::Pca, filter)), Describe({Row("268", "Hospital A - 3 West", 1, 2)}));
    // The name came with a payload, but no report shows it, so filtering by it must find nothing.
    filter.Facility = "Elsewhere";
    EXPECT_TRUE(Audits(filter).empty());
    filter.Facility = "Old Site";
    EXPECT_EQ(Audits(filter).size(), 1u);
    for (const TStoredAudit &a : Audits()) {
        SCOPED_TRACE(a.Session.toStdString());
        // The list of audits follows the same rule as the breakdowns, so a reader sees one name
        // for a unit in both places.
        EXPECT_EQ(a.Pca, a.PcaId == 268 ? "3 West" : "Gone");
        EXPECT_EQ(a.Facility, a.PcaId == 268 ? "Hospital A" : "Old Site");
    }
    // The values offered for choosing a filter: each of them has to be a name or type the reports
    // use, so "Elsewhere" is not among them.
    const auto values = Store->AuditValues(&error);
    ASSERT_TRUE(values) << error.toStdString();
    EXPECT_EQ(values->Facilities, (QStringList{"Hospital A", "Old Site"}));
    ASSERT_EQ(values->HcpTypes.size(), 1u);
    EXPECT_EQ(values->HcpTypes[0].second, "Physician");

    // renaming the unit renames it in every report at once
    ASSERT_EQ(Store->SetReferenceEntry("PCA", "268", "Hospital A|3 West Renovated", "admin", &error),
              TEditOutcome::Done);
    // No audit was pushed again, so the label must be looked up when the report is made and not
    // copied when an audit is stored.
    EXPECT_EQ(Breakdown(TGroup::Pca).front().Label, "Hospital A - 3 West Renovated");
}

// One auditor cannot overwrite a colleague's audit; an admin can correct it, and the
// audit stays its owner's. Pushing another observer's audit is allowed (shared tablets)
// but marked.
TEST_P(StoreTest, APushReplacesOnlyItsOwnUsersAuditUnlessAnAdminSendsIt)
{
    ImportDemoReference();
    TAuditSpec spec;
    spec.Rows = {{1, 4, true}};
    const TPayload original = Push(spec);
    EXPECT_EQ(Store_(original), TStoreOutcome::Stored);
    // The comment and the result change, the identity does not: this is the same audit with other
    // content.
    spec.Comment = "changed by a colleague";
    spec.Rows = {{1, 4, false}};
    const TPayload changed = Push(spec);
    QString why;
    // The audit belongs to the user who pushed it first, not to its observer. The refusal is an
    // outcome, so StoreAs still counts the call as successful.
    EXPECT_EQ(StoreAs(changed, {"sdanvik", "10.0.0.6", QDateTime::currentDateTimeUtc()}, &why),
              TStoreOutcome::Refused);
    // Both names are in the reason, so that whoever reads it knows whose audit it is and who
    // tried.
    EXPECT_TRUE(why.contains("rtolver") && why.contains("sdanvik")) << why.toStdString();
    std::vector<TStoredAudit> audits = Audits();
    ASSERT_EQ(audits.size(), 1u);
    EXPECT_EQ(audits[0].Comment, "");
    EXPECT_EQ(audits[0].Pass, 1);
    QString error;
    // A refused push leaves nothing behind, not even its text in the audit's history.
    EXPECT_EQ(Store->AuditPayloads(audits[0].Id, &error).value_or(QStringList()), QStringList{original.Text});

    TPushContext admin{"boss", "10.0.0.7", QDateTime::currentDateTimeUtc()};
    // The flag makes the difference and not the user's name; the same changed payload that was
    // refused above is accepted with it.
    admin.Admin = true;
    EXPECT_EQ(StoreAs(changed, admin), TStoreOutcome::Replaced);
    audits = Audits();
    ASSERT_EQ(audits.size(), 1u);
    EXPECT_EQ(audits[0].Comment, "changed by a colleague");
    EXPECT_EQ(audits[0].PushedBy, "rtolver") << "an admin's correction leaves the audit its owner's";
    EXPECT_EQ(Store_(original), TStoreOutcome::Replaced) << "so its owner may push it again";

    // observer 711 is rtolver: sdanvik's push of it is stored, and marked
    const struct {
        const char *User;
        int Observer;
        bool Foreign;
    } pushes[] = {{"rtolver", 711, false}, {"sdanvik", 711, true}, {"sdanvik", 709, false}, {"RTOLVER", 711, false},
                  {"sdanvik", 4242, false}};
    for (const auto &p : pushes) {
        SCOPED_TRACE(std::string(p.User) + " for " + std::to_string(p.Observer));
        TAuditSpec other;
        // User and observer are part of the session name, so the five pushes are five audits and
        // none is refused as belonging to someone else.
        other.Session = QStringLiteral("Shared tablet %1 %2").arg(p.User).arg(p.Observer);
        other.Auditor = p.Observer;
        other.Rows = {{1, 4, true}};
        EXPECT_EQ(StoreAs(Push(other), {p.User, "10.0.0.8", QDateTime::currentDateTimeUtc()}), TStoreOutcome::Stored);
        // Shows that the loop met the audit at all; without it a missing audit would pass, as the
        // check inside would not run.
        bool seen = false;
        for (const TStoredAudit &a : Audits())
            if (a.Session == other.Session) {
                seen = true;
                EXPECT_EQ(a.ForeignObserver, p.Foreign);
            }
        EXPECT_TRUE(seen);
    }
}

// Nothing logged tells two audits of one session, minute and observer apart (a file of
// the first format, an import without a log): both are kept and marked, never one lost
// to the other; the same audit sent again still replaces itself.
TEST_P(StoreTest, AuditsThatCannotBeToldApartAreBothKept)
{
    TAuditSpec spec;
    // Leaves the log empty, which takes away the one thing that would tell the two audits apart.
    spec.FirstAction = 0;
    spec.Rows = {{1, 4, true}};
    const TPayload first = Push(spec);
    spec.Rows = {{2, 1, false}, {2, 4, true}};
    const TPayload second = Push(spec);
    EXPECT_EQ(Store_(first), TStoreOutcome::Stored);
    // Stored as a second audit and reported as such, as the store cannot know whether it is a new
    // audit or a changed first one.
    EXPECT_EQ(Store_(second), TStoreOutcome::Ambiguous);
    // An identical text is known to be the same audit, so it replaces its own earlier copy and
    // does not become a third.
    EXPECT_EQ(Store_(second), TStoreOutcome::Replaced) << "the same bytes again";
    spec.Rows = {{1, 4, true}};
    // Leads back to the first audit although the second was stored after it: the content decides
    // which of the two is meant.
    EXPECT_EQ(Store_(Push(spec)), TStoreOutcome::Replaced) << "the first audit converted again";
    const std::vector<TStoredAudit> audits = Audits();
    ASSERT_EQ(audits.size(), 2u);
    // Both are marked, the first one too, although nothing was in doubt when it was stored.
    EXPECT_TRUE(audits[0].Ambiguous);
    EXPECT_TRUE(audits[1].Ambiguous);
    qint64 total = 0;
    for (const TStoredAudit &a : audits)
        total += a.Total;
    // One row from the first audit and two from the second; if either had been lost, the sum would
    // be 1 or 2.
    EXPECT_EQ(total, 3);
    EXPECT_EQ(Describe(Breakdown(TGroup::Observer)), Describe({Row("711", "711", 2, 3)}));

    // with a logged first action, identity is never in doubt
    TAuditSpec logged;
    // The contrast: with FirstAction at its default, changed rows under the same identity are a
    // plain replacement and not a second audit.
    logged.Session = "Ward B";
    logged.Rows = {{1, 4, true}};
    EXPECT_EQ(Store_(Push(logged)), TStoreOutcome::Stored);
    logged.Rows = {{1, 4, false}};
    EXPECT_EQ(Store_(Push(logged)), TStoreOutcome::Replaced);
    for (const TStoredAudit &a : Audits())
        if (a.Session == "Ward B")
            EXPECT_FALSE(a.Ambiguous);
}

// A device's payload does not carry the moment method; a moment that only some
// methods offer proves it, otherwise the reference data's is stored, marked assumed. A
// client that names the method is believed.
TEST_P(StoreTest, TheMomentMethodIsWhatTheRowsProve)
{
    // Each case gives the reference data's method, the moments observed, the method the client
    // named if any, and what must be stored. Moment 5 proves the five moments method. Moment 2
    // rules out two moments but fits four and five, so four is stored and still marked assumed. A
    // method sent by the client is taken over and not marked.
    const struct {
        TMomentMethod Reference;
        std::vector<int> Moments;
        std::optional<TMomentMethod> Sent;
        TMomentMethod Stored;
        bool Assumed;
    } cases[] = {
        {mmFour_Moments_Method, {1, 4}, {}, mmFour_Moments_Method, true},
        {mmFour_Moments_Method, {1, 5}, {}, mmFive_Moments_Method, false},
        {mmTwo_Moments_Method, {5}, {}, mmFive_Moments_Method, false},
        {mmTwo_Moments_Method, {2, 4}, {}, mmFour_Moments_Method, true},
        {mmTwo_Moments_Method, {1, 4}, {}, mmTwo_Moments_Method, true},
        {mmFive_Moments_Method, {1, 4}, {}, mmFive_Moments_Method, true},
        {mmFive_Moments_Method, {3}, {}, mmFive_Moments_Method, true},
        {mmFive_Moments_Method, {1}, mmTwo_Moments_Method, mmTwo_Moments_Method, false},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(n);
        // The payload is parsed with this Reference, and no reference data is imported into the
        // store here, so the method of the case reaches it by way of the parsed audit.
        Reference.MomentMethod = c.Reference;
        TAuditSpec spec;
        spec.Session = QStringLiteral("Method %1").arg(n++);
        for (int moment : c.Moments)
            spec.Rows.push_back({1, moment, true});
        TPushContext context{"rtolver", "10.0.0.5", QDateTime::currentDateTimeUtc()};
        // Empty for a device, whose payload leaves the method open, and set for a client that
        // names it.
        context.SentMomentMethod = c.Sent;
        EXPECT_EQ(StoreAs(Push(spec), context), TStoreOutcome::Stored);
        for (const TStoredAudit &a : Audits())
            if (a.Session == spec.Session) {
                EXPECT_EQ(a.MomentMethod, int(c.Stored));
                EXPECT_EQ(a.MethodAssumed, c.Assumed);
            }
    }
}

// A device's times have no zone. An audit created at 02:30 on the day the server's
// zone skips that hour is stored and listed at 02:30, in its own day and month.
TEST_P(StoreTest, DeviceTimesAreWallClockTimesWhateverTheServersZone)
{
    // Kept so that it can be put back at the end: the variable belongs to the whole process, and
    // later tests would run in the wrong zone.
    const QByteArray zone = qgetenv("TZ");
    qputenv("TZ", "Europe/Berlin");
    // The C library keeps the zone it has read, so it has to be told to read the variable again.
    tzset();
    TAuditSpec spec;
    // Computed from plain days and hours, with no zone involved: 46110 days to 29 March 2026, plus
    // 2.5/24 for half past two. On that night the clocks in Berlin go from 2:00 to 3:00.
    spec.Created = double(QDate(1899, 12, 30).daysTo(QDate(2026, 3, 29))) + 2.5 / 24;
    spec.FirstAction = spec.Created + OneSecond;
    spec.Rows = {{1, 4, true}};
    EXPECT_EQ(Store_(Push(spec)), TStoreOutcome::Stored);
    const std::vector<TStoredAudit> audits = Audits();
    ASSERT_EQ(audits.size(), 1u);
    // A conversion through the local zone would have to move the time, as 2:30 does not exist
    // there on that day.
    EXPECT_EQ(audits[0].Created.toString("yyyy-MM-ddTHH:mm:ss"), "2026-03-29T02:30:00");
    EXPECT_EQ(Describe(Breakdown(TGroup::Month)), Describe({Row("2026-03", "2026-03", 1, 1)}));
    TAuditFilter day;
    // A range of one day, which has to contain the audit just as it would on any other date.
    day.From = day.To = QDate(2026, 3, 29);
    EXPECT_EQ(Audits(day).size(), 1u);
    // A variable that was not set has to be removed again, as an empty value is not the same as
    // none.
    if (zone.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", zone);
    tzset();
}

// Two replacements of one audit at once (two server processes): each takes the version
// it replaces out of the month tables, so they must never both take out the same one.
// The check finds the month tables equal to the audits; a damaged one it finds and
// repairs.
TEST_P(StoreTest, MonthTablesStayEqualToTheAuditsUnderConcurrentReplacements)
{
    // The audit all the replacements are about; it exists before the threads start, so each of
    // their pushes has a version to take out.
    TAuditSpec spec;
    spec.Rows = {{1, 4, true}, {2, 4, false}};
    EXPECT_EQ(Store_(Push(spec)), TStoreOutcome::Stored);
    std::vector<TPayload> versions;
    for (int v = 0; v < 4; ++v) {
        // Each version has one row more than the last, from three rows up to six, so no two have
        // the same total. Taking out the wrong version would leave a remainder in the month
        // tables.
        spec.Rows.push_back({v % 3 + 1, v % 2 ? 1 : 4, v % 2 == 0});
        versions.push_back(Push(spec));
    }
    std::unique_ptr<TServerStore> other = OpenStore();
    ASSERT_TRUE(other);
    constexpr int Threads = 8, Rounds = 6;
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < Threads; ++i)
        threads.emplace_back([&, i] {
            TServerStore &store = i % 2 ? *other : *Store;
            for (int round = 0; round < Rounds; ++round) {
                // Shifts the version by thread and round, so neighbouring threads push different
                // ones at the same time; 48 replacements go through in all.
                const TPayload &p = versions[size_t(i + round) % versions.size()];
                TStoreOutcome outcome{};
                QString error;
                if (!store.StoreAudit(p.Parsed, p.Text, {"rtolver", "10.0.0.9", QDateTime::currentDateTimeUtc()},
                                      &outcome, &error)) {
                    ADD_FAILURE() << error.toStdString();
                    ++failed;
                }
            }
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(failed, 0);
    ASSERT_EQ(Audits().size(), 1u);
    QString error;
    // With false the check just compares and leaves the tables alone; with true it also repairs,
    // as used further down.
    auto check = Store->CheckMonthTables(false, &error);
    ASSERT_TRUE(check) << error.toStdString();
    EXPECT_EQ(check->AuditMonths, 0);
    EXPECT_EQ(check->HcpMonths, 0);
    std::unique_ptr<TDatabase> db = Raw();
    ASSERT_TRUE(db);
    for (TGroup group : {TGroup::Hcp, TGroup::Pca, TGroup::Moment, TGroup::Month}) {
        // A second opinion that does not rely on the check: the breakdowns are compared with sums
        // over the observation rows.
        const auto expected = kivo::test::ObservationSums(*db, group, {}, &error);
        ASSERT_TRUE(expected) << error.toStdString();
        EXPECT_EQ(kivo::test::SumsOf(Breakdown(group)), *expected) << int(group);
    }

    // damage: a month row counts twice, another is missing
    ASSERT_TRUE(db->Transaction(true, [](TDbConnection &c, QString *e) {
        // The added 1 makes the row wrong even where pass was 0, which doubling alone would not
        // change. The deletion damages the other table in another way, by a missing row; each
        // version has a row of type 1, so there is one to delete.
        return c.Exec("UPDATE audit_months SET pass = pass * 2 + 1", {}, nullptr, e)
               && c.Exec("DELETE FROM hcp_months WHERE hcp_id = 1", {}, nullptr, e);
    }, &error)) << error.toStdString();
    check = Store->CheckMonthTables(false, &error);
    ASSERT_TRUE(check) << error.toStdString();
    EXPECT_GT(check->AuditMonths, 0);
    EXPECT_GT(check->HcpMonths, 0);
    // Still finds the damage, so the check before it changed nothing. The numbers returned are
    // what was wrong before the repair.
    check = Store->CheckMonthTables(true, &error);
    ASSERT_TRUE(check) << error.toStdString();
    EXPECT_GT(check->AuditMonths, 0) << "what the repair found";
    check = Store->CheckMonthTables(false, &error);
    ASSERT_TRUE(check) << error.toStdString();
    EXPECT_EQ(check->AuditMonths + check->HcpMonths, 0);
    // An empty result of the check is not taken as enough: the breakdowns themselves have to match
    // the rows again after the repair.
    for (TGroup group : {TGroup::Hcp, TGroup::Month}) {
        const auto expected = kivo::test::ObservationSums(*db, group, {}, &error);
        ASSERT_TRUE(expected) << error.toStdString();
        EXPECT_EQ(kivo::test::SumsOf(Breakdown(group)), *expected) << int(group);
    }
}

// A transaction whose commit took effect but whose answer was lost runs again: what it
// did must not happen twice, and it must not fail on finding its own work done.
TEST_P(StoreTest, ATransactionRetriedAfterItsCommitDoesItsWorkOnce)
{
    ImportDemoReference();
    QString error;
    // Counted after the import, which has a log line of its own.
    const qint64 logBefore = Store->CountAdminLog(&error).value_or(-1);
    // Makes the next commit take effect and then look as if it had failed, so the store runs the
    // transaction again on a database that already has its work in it.
    TDatabase::LoseCommitAnswers(1);
    const std::optional<QString> key = Store->AddReferenceEntry("PCA", "Hospital A|7 North", "admin", &error);
    ASSERT_TRUE(key) << error.toStdString();
    const auto reference = Store->Reference(&error);
    ASSERT_TRUE(reference);
    // The list must hold one entry, under the key that was returned. A second run that did not
    // recognise its own work would add the unit again under a new key.
    EXPECT_EQ(reference->PCAList.filter("7 North"), QStringList{*key + "=Hospital A|7 North"});

    TDatabase::LoseCommitAnswers(1);
    // On the second run the name is already taken, by the first run itself; reporting "exists
    // already" would tell the admin that a successful change had failed.
    EXPECT_TRUE(Store->AddUser({"carla", TRole::Viewer, "hash", false, {}}, "admin", &error)) << error.toStdString();
    TDatabase::LoseCommitAnswers(1);
    EXPECT_TRUE(Store->RemoveReferenceEntry("PCA", *key, "admin", &error) == TEditOutcome::Done) << error.toStdString();
    // Three changes, each run twice, and three lines: the log is protected against the repetition
    // in the same way as the data.
    EXPECT_EQ(Store->CountAdminLog(&error).value_or(-1), logBefore + 3) << "one line a change";

    TAuditSpec spec;
    spec.Rows = {{1, 4, true}};
    const TPayload p = Push(spec);
    TDatabase::LoseCommitAnswers(1);
    Store_(p);
    const std::vector<TStoredAudit> audits = Audits();
    ASSERT_EQ(audits.size(), 1u);
    // The push as well: one audit with one payload, and month tables into which its row was
    // counted once.
    EXPECT_EQ(Store->AuditPayloads(audits[0].Id, &error).value_or(QStringList()).size(), 1);
    auto check = Store->CheckMonthTables(false, &error);
    ASSERT_TRUE(check) << error.toStdString();
    EXPECT_EQ(check->AuditMonths + check->HcpMonths, 0);
}

// Another process (a newer kivo-server) migrated the store while this one serves: this
// one would write the old way, so it stores nothing until it is restarted.
TEST_P(StoreTest, AStoreUpgradedUnderARunningServerTakesNoPushFromIt)
{
    // A second connection plays the newer program, while the fixture's store stays open on the
    // schema it found at its start.
    std::unique_ptr<TDatabase> db = Raw();
    ASSERT_TRUE(db);
    QString error;
    // Raises the version in the table and nothing else, so the refusal can come just from looking
    // at it again while serving.
    ASSERT_TRUE(db->Transaction(true, [](TDbConnection &c, QString *e) {
        return c.Exec("INSERT INTO schema_version (version, applied) VALUES ($1, '2027-01-01T00:00:00.000Z')",
                      {qint64(LatestSchemaVersion() + 1)}, nullptr, e);
    }, &error)) << error.toStdString();
    TAuditSpec spec;
    spec.Rows = {{1, 4, true}};
    QString why;
    // The version is looked at during the push, not just at opening. Outdated is an outcome with a
    // reason, so the server can tell it apart from a database that fails.
    EXPECT_EQ(StoreAs(Push(spec), {"rtolver", "10.0.0.5", QDateTime::currentDateTimeUtc()}, &why),
              TStoreOutcome::Outdated);
    // The version found is named, so the reason explains itself to whoever has to restart the
    // server.
    EXPECT_TRUE(why.contains(QString::number(LatestSchemaVersion() + 1))) << why.toStdString();
    EXPECT_EQ(Store->CountAudits({}, &error).value_or(-1), 0);
}

// An admin command on a current store only reads its version: it neither waits for
// nor holds the write lock the pushes need.
TEST(StoreOpenTest, ACurrentStoreOpensWithoutTheWriteLock)
{
    QTemporaryDir dir;
    QString error;
    // Creates the store and closes it, so the open under test finds a current schema and has
    // nothing to migrate.
    ASSERT_TRUE(TServerStore::Open(dir.path(), QString(), &error)) << error.toStdString();
    // A bare SQLite connection, so the lock is held by someone who knows nothing of the store, as
    // another process would.
    sqlite3 *writer = nullptr;
    ASSERT_EQ(sqlite3_open(QDir(dir.path()).filePath("kivo-server.db").toUtf8().constData(), &writer), SQLITE_OK);
    // IMMEDIATE takes the write lock at once; an ordinary BEGIN would wait with it until the first
    // write and leave the lock free here.
    ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    std::atomic<bool> opened{false};
    // Opened in a thread, so the test can watch whether it finishes while this thread keeps the
    // lock.
    std::thread open([&] {
        QString e;
        opened = TServerStore::Open(dir.path(), QString(), &e) != nullptr;
    });
    // The open must finish while the write lock is held; with it, it would wait out
    // the busy timeout (30 s) and fail.
    for (int i = 0; i < 100 && !opened; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Read before the rollback, since an open that had been waiting for the lock would succeed
    // after it. The loop above gives at most 100 times 50 ms, 5 seconds, well below the 30 of the
    // busy timeout.
    const bool openedWhileLocked = opened;
    // Ends the lock in either case, so that a waiting open can finish and the join below does not
    // hang on it.
    sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
    open.join();
    sqlite3_close(writer);
    EXPECT_TRUE(openedWhileLocked);
}

// Turns an engine's error text into the sentence shown to people. A full disk has to be told
// apart, as it calls for a different remedy than a database that cannot be reached.
TEST(StoreProblemTest, AFullDiskIsNamedAsSuch)
{
    // A full disk is recognised in both engines' wording and by PostgreSQL's bare error code
    // 53100. The other two, a refused connection and a locked database, have the same general
    // answer.
    const struct {
        const char *Error;
        const char *Problem;
    } cases[] = {
        {"SQLite: database or disk is full", "the server's disk is full"},
        {"PostgreSQL: ERROR:  could not extend file \"base/5/16390\": No space left on device", "the server's disk is full"},
        {"PostgreSQL: ERROR:  53100", "the server's disk is full"},
        {"PostgreSQL: could not connect to server: Connection refused", "the server cannot reach its database"},
        {"SQLite: database is locked", "the server cannot reach its database"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(StoreProblem(c.Error), c.Problem) << c.Error;
}

// PostgreSQL writes a double as the shortest text that reads back as the same number;
// SQLite's own reading of some of those texts lands one unit in the last place away.
// A restore binds them as numbers: an audit restored from PostgreSQL into SQLite and
// pushed again is the same audit, not a second one.
TEST(StoreCrossEngineTest, ARestoreKeepsDeviceTimesToTheLastBit)
{
    TTestDatabase postgres(TTestEngine::PostgreSQL);
    KIVO_REQUIRE_DATABASE(postgres);
    TTestDatabase sqlite(TTestEngine::SQLite);
    // SQLite 3.40 reads "46097.2899632269" as 46097.289963226896
    const double firstAction = 46097.2899632269;
    TReferenceData reference;
    reference.HCPTypes = DemoHCPTypes;
    // Built by hand, as this test needs two engines at once and so does not use the fixture.
    TAuditObj audit(reference);
    audit.SetFileName("Ward X");
    audit.SetDate(46097);
    audit.SetTime(0.28);
    audit.SetStartTime(46097.28);
    audit.SetAuditor(711);
    audit.SetPatientCareArea(268);
    kivo::test::LogFirstAction(audit, firstAction);
    TAuditRecord r;
    r.HCP = 1;
    r.HCPLetter = INITIALHCPLETTER;
    // One row, a pass of moment 4, so that the audit has something to count.
    r.AftPat = r.Rub = true;
    audit.SetRecord(1, 1, r);
    const QString name = ConvertAuditToSync(audit, reference, smTalvenor, QString(), mfTalvenor);
    QFile file(name);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString text = FromCp1252(file.readAll());
    // Parsed once and pushed to both stores, so any difference in identity comes from the backup
    // and the restore.
    const TParsedSyncPayload parsed = ParseSyncPayload(text, reference);
    ASSERT_TRUE(parsed.Loaded) << parsed.Error.toStdString();
    const TPushContext context{"rtolver", "10.0.0.5", QDateTime::currentDateTimeUtc()};
    QString error;
    TStoreOutcome outcome{};
    {
        // The braces close this store before the backup is taken, so the backup reads a database
        // nobody is writing to.
        auto store = TServerStore::Open(postgres.DataDir(), postgres.Url(), &error);
        ASSERT_TRUE(store) << error.toStdString();
        ASSERT_TRUE(store->StoreAudit(parsed, text, context, &outcome, &error)) << error.toStdString();
    }
    // Beside the SQLite store's data folder and not in it, as the restore fills that folder.
    const QString backup = QDir(sqlite.DataDir()).filePath("../pg.backup");
    ASSERT_EQ(BackupStore(postgres.DataDir(), postgres.Url(), backup, &error), TBackupOutcome::Done)
        << error.toStdString();
    ASSERT_EQ(RestoreStore(backup, sqlite.DataDir(), sqlite.Url(), &error), TBackupOutcome::Done)
        << error.toStdString();
    auto restored = TServerStore::Open(sqlite.DataDir(), sqlite.Url(), &error);
    ASSERT_TRUE(restored) << error.toStdString();
    ASSERT_TRUE(restored->StoreAudit(parsed, text, context, &outcome, &error)) << error.toStdString();
    // The store compares the time of the first action exactly. One bit off in the restored value
    // and this push would be taken for another audit.
    EXPECT_EQ(outcome, TStoreOutcome::Replaced);
    EXPECT_EQ(restored->CountAudits({}, &error).value_or(-1), 1);
    const auto log = restored->AuditTransactions(restored->ListAudits({}, 0, 1, &error)->front().Id, &error);
    ASSERT_TRUE(log && !log->empty());
    // Compared without tolerance on purpose: a difference in the last bit is the very thing this
    // test is about.
    EXPECT_EQ(log->front().Time, firstAction);
}

// The store holds password hashes and audits: its folder is the owner's and the
// group's, its files the owner's alone, whatever the umask; an older store's wider
// files are made private when it is opened.
TEST(StoreOpenTest, TheStoreIsPrivateWhateverTheUmask)
{
    QTemporaryDir dir;
    // Does not exist yet, so the store has to make the folder, and its mode is the store's own
    // choice.
    const QString data = dir.filePath("data");
    // With a mask of 0 nothing is taken away from the modes requested, so the ones found below
    // were asked for by the store. The mask belongs to the process and is put back right after the
    // open.
    const mode_t mask = ::umask(0);
    QString error;
    std::unique_ptr<TServerStore> store = TServerStore::Open(data, QString(), &error);
    ::umask(mask);
    ASSERT_TRUE(store) << error.toStdString();
    // A write makes sure that the write-ahead log and its index exist beside the database while
    // their modes are checked.
    ASSERT_TRUE(store->AddUser({"ada", TRole::Admin, "$argon2id$a"}, "test", &error)) << error.toStdString();
    // The permission bits alone, without the file type; a file that is missing gives -1, which
    // matches no mode and so fails the check.
    const auto mode = [](const QString &path) {
        struct stat info {};
        return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 0777) : -1;
    };
    EXPECT_EQ(mode(data), 0750);
    for (const char *file : {"kivo-server.db", "kivo-server.db-wal", "kivo-server.db-shm"})
        EXPECT_EQ(mode(data + "/" + file), 0600) << file;
    // Closed before the modes are changed, so that the next open is a new start on files left by
    // an older program.
    store.reset();

    // SQLite removes the log and its index when the last connection closes, so they may be gone by
    // now; the loop widens those that are there.
    for (const char *file : {"kivo-server.db", "kivo-server.db-wal", "kivo-server.db-shm"})
        if (QFile::exists(data + "/" + file))
            ::chmod(QFile::encodeName(data + "/" + file).constData(), 0644);
    store = TServerStore::Open(data, QString(), &error);
    ASSERT_TRUE(store) << error.toStdString();
    for (const char *file : {"kivo-server.db", "kivo-server.db-wal", "kivo-server.db-shm"})
        if (QFile::exists(data + "/" + file))
            EXPECT_EQ(mode(data + "/" + file), 0600) << file;
}

// A store left by the schema of an earlier version, holding what fill puts in it.
static void MakeOlderStore(TTestDatabase &older, int version, const std::function<bool(TDbConnection &, QString *)> &fill)
{
    // Like FillVersion2Store but for any version: the caller gives the version and a function that
    // inserts rows in the columns that version had.
    QString error;
    std::unique_ptr<TDatabase> db = TDatabase::Open(QDir(older.DataDir()).filePath("kivo-server.db"), older.Url(), &error);
    ASSERT_TRUE(db) << error.toStdString();
    const TDbEngine engine = db->Engine();
    // Migration and content are one transaction, and fill runs just when the migration succeeded,
    // so a test does not go on with half a store.
    ASSERT_TRUE(db->SchemaTransaction(
        [&](TDbConnection &c, QString *e) { return MigrateTo(c, engine, version, e) && fill(c, e); }, &error))
        << error.toStdString();
}

// A store from before sessions were bound to a user's row: its users come through with
// their names, roles and passwords, each with an id of its own; their sessions of
// before end (the users sign in again), and sign-in works as ever.
TEST_P(StoreTest, UsersOfAnOlderStoreKeepTheirAccountsAndSignInAgain)
{
    TTestDatabase older(GetParam());
    KIVO_REQUIRE_DATABASE(older);
    QString error;
    // In version 5 a user had a name but no id, and a session referred to that name. One enabled
    // admin with a session and one disabled viewer are enough to see what the upgrade does with
    // each.
    MakeOlderStore(older, 5, [](TDbConnection &c, QString *e) {
        return c.Exec("INSERT INTO users (name, role, password_hash, disabled, created) VALUES "
                             "('ada', 'admin', '$argon2id$a', 0, '2026-01-02T03:04:05.000Z'), "
                             "('vic', 'viewer', '$argon2id$v', 1, '2026-02-03T04:05:06.000Z')",
                             {}, nullptr, e)
               && c.Exec("INSERT INTO web_sessions (id_hash, user_name, csrf, created, last_seen) VALUES "
                         "('abcd', 'ada', 'token', '2026-12-18T00:00:00.000Z', '2026-12-18T00:00:00.000Z')",
                         {}, nullptr, e);
    });
    std::unique_ptr<TServerStore> store = TServerStore::Open(older.DataDir(), older.Url(), &error);
    ASSERT_TRUE(store) << error.toStdString();
    const auto users = store->ListUsers(&error);
    ASSERT_TRUE(users) << error.toStdString();
    ASSERT_EQ(users->size(), 2u);
    EXPECT_EQ((*users)[0].Name, "ada");
    EXPECT_EQ((*users)[0].Role, TRole::Admin);
    EXPECT_EQ((*users)[0].PasswordHash, "$argon2id$a");
    EXPECT_FALSE((*users)[0].Disabled);
    EXPECT_EQ((*users)[0].Created, QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5), Qt::UTC));
    EXPECT_EQ((*users)[1].Name, "vic");
    EXPECT_TRUE((*users)[1].Disabled);
    // The upgrade has to hand out ids that are positive and different, as sessions refer to a user
    // by them from then on.
    EXPECT_GT((*users)[0].Id, 0);
    EXPECT_NE((*users)[0].Id, (*users)[1].Id);
    // The old session was tied to a name and is dropped, so its user has to sign in again. It is
    // simply not there, which is no error.
    EXPECT_FALSE(store->FindSession(QByteArray::fromHex("abcd"), &error));
    EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    TWebSession session;
    session.IdHash = QByteArray::fromHex("beef");
    session.Csrf = "t";
    session.Created = session.LastSeen = QDateTime::currentDateTimeUtc();
    // The user as the upgraded store returned it, with the new id, as sessions are now bound to
    // that row.
    session.User = (*users)[0];
    ASSERT_TRUE(store->AddSession(session, &error)) << error.toStdString();
    const auto found = store->FindSession(session.IdHash, &error);
    ASSERT_TRUE(found) << error.toStdString();
    EXPECT_EQ(found->User.Name, "ada");
    // and a user added after the upgrade gets the next id
    ASSERT_TRUE(store->AddUser({"new", TRole::Auditor, "$argon2id$n"}, "test", &error)) << error.toStdString();
    // Larger than both ids given during the upgrade: the engine's counter has to continue after
    // them, or the next user would collide with an old one.
    EXPECT_GT(store->FindUser("new", &error)->Id, std::max((*users)[0].Id, (*users)[1].Id));
}

// A store from before audit periods: what it kept comes through, it has no periods, and
// periods can be added at once.
TEST_P(StoreTest, AStoreFromBeforePeriodsKeepsItsSettingsAndTakesPeriods)
{
    TTestDatabase older(GetParam());
    KIVO_REQUIRE_DATABASE(older);
    QString error;
    // Version 7 is the last without periods. A setting and a user stand for what the store already
    // kept.
    MakeOlderStore(older, 7, [](TDbConnection &c, QString *e) {
        return c.Exec("INSERT INTO settings (name, value) VALUES ('minimum_opportunities', '40')", {}, nullptr, e)
               && c.Exec("INSERT INTO users (name, role, password_hash, disabled, created) VALUES "
                         "('ada', 'admin', '$argon2id$a', 0, '2026-01-02T03:04:05.000Z')",
                         {}, nullptr, e);
    });
    std::unique_ptr<TServerStore> store = TServerStore::Open(older.DataDir(), older.Url(), &error);
    ASSERT_TRUE(store) << error.toStdString();
    // The value was written as text by plain SQL and has to be read as the same setting by the
    // current program.
    EXPECT_EQ(store->ReportSettings(&error)->MinimumOpportunities, 40);
    ASSERT_TRUE(store->FindUser("ada", &error)) << error.toStdString();
    EXPECT_TRUE(store->ReportPeriods(&error)->empty());
    // Id 0 because the period is new; the first quarter of 2027 with both its days included.
    TReportPeriod q1{0, "Q1", QDate(2027, 1, 1), QDate(2027, 3, 31)};
    // Shows that the upgrade did more than leave the list empty: the table for periods is there
    // and takes a row at once.
    ASSERT_EQ(store->SaveReportPeriod(q1, "ada", &error), TEditOutcome::Done) << error.toStdString();
    EXPECT_EQ(*store->ReportPeriods(&error), std::vector<TReportPeriod>{q1});
}

// State reports need no login: one address adds only so many new devices an hour (known
// devices always report), and a device keeps only so many rows, the older ones folded
// into its count.
TEST_P(StoreTest, StateReportsAreCappedPerAddressAndDevice)
{
    QString error;
    // At most 3 new devices an hour from one address, and about 10 rows for each device; small
    // numbers, so that a few reports reach both limits.
    const TStateReportCaps caps{3, 10};
    const QDateTime t0 = QDateTime(QDate(2026, 12, 15), QTime(8, 0), Qt::UTC);
    // The call has to succeed for a refused device too. The refusal is told in the outcome, which
    // the cases below look at.
    const auto report = [&](const QString &mac, const QString &address, const QDateTime &time) {
        TStateReportOutcome outcome;
        EXPECT_TRUE(Store->RecordStateReport({mac, "GHOST", "1.2.3.4", "4.12", 0, 0, 0, address, time}, &error, caps,
                                             &outcome))
            << error.toStdString();
        return outcome;
    };
    struct TCase {
        const char *mac;
        const char *address;
        int minutes;
        bool refused;
    };
    const TCase cases[] = {
        {"02:00:00:00:00:01", "10.9.9.9", 0, false},  {"02:00:00:00:00:02", "10.9.9.9", 1, false},
        {"02:00:00:00:00:03", "10.9.9.9", 2, false},  {"02:00:00:00:00:04", "10.9.9.9", 3, true},
        {"02:00:00:00:00:01", "10.9.9.9", 4, false},  // a known device always reports
        {"02:00:00:00:00:05", "10.8.8.8", 5, false},  // another address has its own cap
        {"02:00:00:00:00:04", "10.9.9.9", 61, false}, // an hour after the first, room again
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(std::string(c.mac) + " from " + c.address);
        const TStateReportOutcome outcome = report(c.mac, c.address, t0.addSecs(60 * c.minutes));
        EXPECT_EQ(outcome.NewDeviceRefused, c.refused);
        // The count tells how many new devices the address had already added, the three that were
        // accepted and not the refused one.
        if (c.refused)
            EXPECT_EQ(outcome.NewDevicesThisHour, 3);
    }
    const auto devices = Store->ListDevices(&error);
    ASSERT_TRUE(devices) << error.toStdString();
    // 01, 02, 03, 05 and, on its second try, 04. The refused attempt left no row behind, or 04
    // would have been a known device by then.
    EXPECT_EQ(devices->size(), 5u);

    // a chatty device: at most 10 rows, plus a tenth before they are folded
    int folded = 0;
    // Two hours later, a report a second from a device that already has one row, which makes 41 in
    // all. The rows folded by each call are added up for comparison with the count the device
    // keeps.
    for (int i = 0; i < 40; ++i)
        folded += report("02:00:00:00:00:05", "10.8.8.8", t0.addSecs(3600 * 2 + i)).RowsFolded;
    std::unique_ptr<TDatabase> db = TDatabase::Open(QDir(Db->DataDir()).filePath("kivo-server.db"), Db->Url(), &error);
    ASSERT_TRUE(db) << error.toStdString();
    TDbResult r;
    ASSERT_TRUE(db->Transaction(
        false,
        [&](TDbConnection &c, QString *e) {
            // Reads the rows still there and, from the device's own row, how many were folded away
            // and the time of the earliest of them.
            return c.Exec("SELECT (SELECT COUNT(*) FROM state_reports WHERE mac = '02:00:00:00:00:05'), reports_folded, "
                          "folded_from FROM devices WHERE mac = '02:00:00:00:00:05'",
                          {}, &r, e);
        },
        &error))
        << error.toStdString();
    const qint64 kept = r.Int(0, 0);
    EXPECT_GE(kept, 10);
    // Folding waits until the rows exceed the cap by a tenth, so with a cap of 10 there may be 11;
    // this saves a deletion at each report.
    EXPECT_LE(kept, 11);
    EXPECT_EQ(r.Int(0, 1), folded);
    EXPECT_EQ(kept + r.Int(0, 1), 41) << "every report kept or counted";
    // The first report of device 05 was at minute 5, so 8:05 has to be kept even though that row
    // is gone.
    EXPECT_EQ(r.Text(0, 2), t0.addSecs(5 * 60).toString(Qt::ISODateWithMs)) << "the first folded report's time";
}

// A store from before the caps: its devices come through whole and report on.
TEST_P(StoreTest, DevicesOfAnOlderStoreComeThroughTheStateReportCaps)
{
    TTestDatabase older(GetParam());
    KIVO_REQUIRE_DATABASE(older);
    QString error;
    // Version 6 came before the caps. The device is blocked and has one report, so the test sees
    // whether both come through.
    MakeOlderStore(older, 6, [](TDbConnection &c, QString *e) {
        return c.Exec("INSERT INTO devices (mac, computer_name, address, last_report, blocked) VALUES "
                             "('00:11:22:33:44:55', 'WARD-TAB-1', '10.0.0.5', '2026-12-01T08:00:00.000Z', 1)",
                             {}, nullptr, e)
                   && c.Exec("INSERT INTO state_reports (mac, computer_name, ip, version, pending_audits, "
                             "last_auditor_id, last_pca_id, address, time) VALUES ('00:11:22:33:44:55', "
                             "'WARD-TAB-1', '', '', 0, 0, 0, '10.0.0.5', '2026-12-01T08:00:00.000Z')",
                             {}, nullptr, e);
    });
    std::unique_ptr<TServerStore> store = TServerStore::Open(older.DataDir(), older.Url(), &error);
    ASSERT_TRUE(store) << error.toStdString();
    auto devices = store->ListDevices(&error);
    ASSERT_TRUE(devices) << error.toStdString();
    ASSERT_EQ(devices->size(), 1u);
    EXPECT_EQ((*devices)[0].ComputerName, "WARD-TAB-1");
    // A block has to outlast the upgrade, or a blocked device would be let in again by an update
    // of the program.
    EXPECT_TRUE((*devices)[0].Blocked);
    // known before the caps: it reports on, however many new devices its address added
    const TStateReportCaps caps{1, 5};
    const QDateTime now = QDateTime(QDate(2026, 12, 18), QTime(9, 0), Qt::UTC);
    TStateReportOutcome outcome;
    // The one new device an hour that the cap allows, so the address has no room left when the old
    // device reports next.
    ASSERT_TRUE(store->RecordStateReport({"AA:AA", "NEW", "", "", 0, 0, 0, "10.0.0.5", now}, &error, caps, &outcome));
    EXPECT_FALSE(outcome.NewDeviceRefused);
    // Accepted although the cap is used up, as a device the store knows is not counted against it,
    // no matter how long ago it was added.
    ASSERT_TRUE(store->RecordStateReport({"00:11:22:33:44:55", "WARD-TAB-1", "", "", 2, 0, 0, "10.0.0.5", now},
                                         &error, caps, &outcome));
    EXPECT_FALSE(outcome.NewDeviceRefused);
    devices = store->ListDevices(&error);
    ASSERT_TRUE(devices) << error.toStdString();
    // The upgraded device and the new one; the second report of the old device did not make a
    // third row.
    EXPECT_EQ(devices->size(), 2u);
}

// A push names no device: it is the device that pulled as the same user from the same
// address shortly before (or, weaker, the one that reported its state from there), and
// a block refuses that device's pushes; where the evidence tells no one device, it
// refuses the pushes of the blocked device's user. A rogue's state report from elsewhere
// lifts nothing, and a block of one tablet leaves the others behind the same NAT alone.
TEST_P(StoreTest, APushIsTheDeviceTheEvidenceNamesAndABlockRefusesJustThat)
{
    QString error;
    const QDateTime t0 = QDateTime(QDate(2026, 12, 15), QTime(8, 0), Qt::UTC);
    // a ward's NAT 10.0.0.5: tablet A (rtolver), tablet B (sdanvik), tablet C and D (both
    // ada's); 10.0.0.6: tablet E, which only reports its state
    ASSERT_TRUE(Store->RecordPull("0A", "", "", "10.0.0.5", t0, &error, "rtolver")) << error.toStdString();
    // Same address and same time as tablet A; the user alone separates the two pulls.
    ASSERT_TRUE(Store->RecordPull("0B", "", "", "10.0.0.5", t0, &error, "sdanvik"));
    ASSERT_TRUE(Store->RecordPull("0C", "", "", "10.0.0.5", t0, &error, "ada"));
    // A minute after tablet C and by the same user, so for ada the address and the user together
    // still point to two tablets.
    ASSERT_TRUE(Store->RecordPull("0D", "", "", "10.0.0.5", t0.addSecs(60), &error, "ada"));
    ASSERT_TRUE(Store->RecordStateReport({"0E", "E", "", "", 0, 0, 0, "10.0.0.6", t0}, &error));
    // Blocks one tablet of each kind: A, which its pull identifies, C, which shares its user with
    // D, and E, which is known by its state report alone.
    for (const char *mac : {"0A", "0C", "0E"})
        ASSERT_TRUE(Store->SetDeviceBlocked(mac, true, "root", &error));
    // a rogue elsewhere reports tablet A's MAC: its pull evidence stands
    ASSERT_TRUE(Store->RecordStateReport({"0A", "ROGUE", "", "", 0, 0, 0, "192.0.2.66", t0.addSecs(30)}, &error));

    struct TCase {
        const char *what;
        const char *user;
        const char *address;
        int minutes;
        const char *mac; // the device named, "" for none
        bool blocked;
    };
    // At minute 2 the pulls of 8:00 still count as evidence, at minute 30 they no longer do. Where
    // no single device is named, the user decides: rtolver and ada each have a blocked tablet and
    // are refused, sdanvik has none. Without a user and without evidence there is nothing to
    // refuse by.
    const TCase cases[] = {
        {"tablet A's user at its address", "rtolver", "10.0.0.5", 2, "0A", true},
        {"tablet B behind the same NAT", "sdanvik", "10.0.0.5", 2, "0B", false},
        {"two of ada's tablets pulled there: by user", "ada", "10.0.0.5", 2, "", true},
        {"rtolver long after the pull: by user", "rtolver", "10.0.0.5", 30, "", true},
        {"sdanvik long after: by user, and not blocked", "sdanvik", "10.0.0.5", 30, "", false},
        {"rtolver from elsewhere, no evidence: by user", "rtolver", "10.0.0.9", 2, "", true},
        {"a user without devices, at E's address: E reported there", "vera", "10.0.0.6", 2, "0E", true},
        {"a hosted push at E's address", "", "10.0.0.6", 2, "0E", true},
        {"a hosted push with no evidence", "", "10.0.0.7", 2, "", false},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.what);
        const auto found = Store->PushDevice(c.user, c.address, t0.addSecs(60 * c.minutes), &error);
        ASSERT_TRUE(found) << error.toStdString();
        // An empty MAC means that no one device could be named; such a push may be blocked all the
        // same, by its user, so the two fields are checked separately.
        EXPECT_EQ(found->Mac, c.mac) << found->Evidence.toStdString();
        EXPECT_EQ(found->Blocked, c.blocked) << found->Evidence.toStdString();
        // The reason has to be there for pushes that are let through as well, since it is stored
        // with the push and shown to the admin.
        EXPECT_FALSE(found->Evidence.isEmpty());
    }

    // a push keeps its device and the evidence, and stamps that device alone
    TAuditSpec spec;
    spec.Rows = {{1, 4, true}};
    TPushContext context{"sdanvik", "10.0.0.5", t0.addSecs(120)};
    context.Device = *Store->PushDevice("sdanvik", "10.0.0.5", t0.addSecs(120), &error);
    ASSERT_EQ(StoreAs(Push(spec), context), TStoreOutcome::Stored);
    // Compares each device's stamp with the one expected, so it fails both when 0B has none and
    // when a neighbour behind the same address got one.
    for (const TDevice &d : Store->ListDevices(&error).value_or(std::vector<TDevice>{}))
        EXPECT_EQ(d.LastPush.isValid(), d.Mac == "0B") << d.Mac.toStdString();
    // What an admin is shown before blocking a tablet: whose it is and how many pushes were put
    // down to it, here the one just stored.
    const auto preview = Store->BlockPreview("0B", &error);
    ASSERT_TRUE(preview) << error.toStdString();
    EXPECT_EQ(preview->User, "sdanvik");
    EXPECT_EQ(preview->PushesAttributed, 1);
    const auto ada = Store->BlockPreview("0C", &error);
    ASSERT_TRUE(ada);
    // Blocking C also touches pushes that ada makes from D when the evidence cannot tell the two
    // apart, so the preview names D.
    EXPECT_EQ(ada->OtherDevicesOfUser, QStringList{"0D"});
}
