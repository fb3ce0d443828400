// The compliance report over 10,000 audits (about 1.5 million observations) on SQLite
// and PostgreSQL: every breakdown as the web side asks the store for it, against the
// floor of the engine's own plain GROUP BY over the same rows, and against a GROUP BY
// over the observations themselves. The audits go in through the store's own push
// path, spread over a year, eight units, five observers and the three moment methods.
// PostgreSQL: $KIVO_TEST_PG_URL, or a throw-away cluster this program starts.
#include "pgcluster.h"

#include "model/kivoobjectunit.h"
#include "model/kivoreferencedata.h"
#include "platform/clock.h"
#include "platform/codepage.h"
#include "server/serverdb.h"
#include "server/serverstore.h"
#include "storage/kivoautofill.h"
#include "storage/kivosyncpayload.h"
#include "storage/kivosyncpayloadreader.h"
#include "support/testdatabase.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <map>
#include <memory>

using namespace kivo;
using namespace kivo::server;
using kivo::test::TTestDatabase;
using kivo::test::TTestEngine;

namespace {

constexpr int AuditCount = 10000;
constexpr int Shapes = 40; // distinct filled audits; each is pushed under many names
// These ids must have lines in ReferenceIni, and Filled() treats those below 272 as Hospital A, so
// the three places change together.
constexpr int Pcas[] = {268, 269, 270, 271, 272, 273, 274, 275};
constexpr int Observers[] = {711, 712, 713, 714, 715};

// Takes the message by reference, so an error text filled in by the call in the first argument is
// seen here. Nothing in this program catches the exception: a failed step ends the run instead of
// yielding a figure.
void Check(bool ok, const QString &what)
{
    if (!ok)
        throw std::runtime_error(what.toStdString());
}

const char *const ReferenceIni =
    "[PCA]\r\n268=Hospital A|3 West\r\n269=Hospital A|4 West\r\n270=Hospital A|5 West\r\n271=Hospital A|ICU\r\n"
    "272=Hospital B|1 North\r\n273=Hospital B|2 North\r\n274=Hospital B|ED\r\n275=Hospital B|Theatre\r\n"
    "[Auditors]\r\n711=R Tolver\r\n712=A Brand\r\n713=C Dumas\r\n714=E Fisk\r\n715=G Hart\r\n"
    "[HCP Types]\r\n1=Nurse\r\n2=Physician\r\n3=Cleaner\r\n4=Physiotherapist\r\n5=Student\r\n"
    "[BENCHMARKS]\r\n268=75\r\n269=65\r\n270=70\r\n271=75\r\n272=80\r\n273=90\r\n274=65\r\n275=70\r\n";

// Filled() changes only the parsed audit between pushes; Text goes to the store as it was written
// for the shape.
struct TShape {
    TParsedSyncPayload Parsed;
    QString Text;
};

// Takes each audit through the sync file and back, so the store receives what the payload reader
// makes of it, not the object that was filled. Text and parsed audit are kept in memory, since the
// temporary folder goes when the function returns.
std::vector<TShape> MakeShapes()
{
    std::vector<TShape> shapes;
    QTemporaryDir dir;
    const QString old = QDir::currentPath();
    QDir::setCurrent(dir.path());
    TReferenceData reference;
    for (int i = 1; i <= 5; ++i)
        reference.HCPTypes << QStringLiteral("%1=HCP type %1").arg(i);
    for (int i = 0; i < Shapes; ++i) {
        TAuditObj audit(reference);
        // Filled() sets all seven of these values again before each push; of the shape itself only
        // the filling lasts.
        audit.SetFileName(QStringLiteral("shape%1").arg(i));
        audit.SetAuditor(711);
        audit.SetPatientCareArea(268);
        audit.SetFacilityName("Hospital A");
        audit.SetPatientCareName("3 West");
        audit.SetDate(46023);
        audit.SetTime(0.4);
        AutoFill(audit, std::uint32_t(i + 1));
        QFile file(ConvertAuditToSync(audit, reference, smTalvenor, QString(), mfTalvenor));
        file.open(QIODevice::ReadOnly);
        TShape s;
        s.Text = FromCp1252(file.readAll());
        s.Parsed = ParseSyncPayload(s.Text, reference);
        Check(s.Parsed.Loaded, s.Parsed.Error);
        shapes.push_back(std::move(s));
    }
    QDir::setCurrent(old);
    return shapes;
}

// One filled store per engine for the whole run.
struct TFilled {
    // Members are destroyed in reverse order, so Raw and Store are closed before Db goes.
    std::unique_ptr<TTestDatabase> Db;
    std::unique_ptr<TServerStore> Store;
    std::unique_ptr<TDatabase> Raw; // the floor's own connection
};

// Fills an engine's store on the first call and hands back the same one afterwards, so all
// breakdowns, and the library's repeated calls of a benchmark function, share one filling. A
// reference stays valid when the other engine is added, as std::map does not move its elements.
TFilled &Filled(TTestEngine engine)
{
    static std::map<TTestEngine, TFilled> filled;
    TFilled &f = filled[engine];
    if (f.Store)
        return f;
    // Has to come before TTestDatabase, which needs a server to connect to. A run filtered to
    // SQLite never gets here.
    if (engine == TTestEngine::PostgreSQL)
        kivo::bench::PostgresCluster();
    f.Db = std::make_unique<TTestDatabase>(engine);
    Check(f.Db->Ready(), f.Db->Error());
    QString error;
    f.Store = TServerStore::Open(f.Db->DataDir(), f.Db->Url(), &error);
    Check(f.Store != nullptr, error);
    Check(f.Store->ImportReference(ReferenceIni, "bench", &error), error);
    std::vector<TShape> shapes = MakeShapes();
    const double firstDay = EncodeDateTime(2026, 1, 1);
    for (int i = 0; i < AuditCount; ++i) {
        // Works on the shape in place: the eight setters below run on every pass, so none of their
        // values carries over from the shape's last use. For i = 100 the result is shape 20, unit
        // 274 in Hospital B, 50 days after 1 January, time 0.5, observer 714 and method 1.
        TShape &s = shapes[i % Shapes];
        TAuditObj &a = *s.Parsed.Audit;
        const int pca = Pcas[(i / 7) % std::size(Pcas)];
        a.SetFileName(QStringLiteral("Audit %1").arg(i));
        // 37 shares no factor with 365, so 365 audits in a row fall on 365 different days, and
        // every day ends up with 27 or 28 audits.
        a.SetDate(firstDay + (i * 37) % 365);
        a.SetTime(0.3 + (i % 40) * 0.01);
        a.SetAuditor(Observers[(i / 3) % std::size(Observers)]);
        a.SetPatientCareArea(pca);
        a.SetFacilityName(pca < 272 ? "Hospital A" : "Hospital B");
        a.SetPatientCareName(QStringLiteral("Unit %1").arg(pca));
        a.SetMomentMethod(TMomentMethod(i % 3));
        Check(f.Store->StoreAudit(s.Parsed, s.Text, {"rtolver", "10.0.0.5", QDateTime::currentDateTimeUtc()}, nullptr,
                                  &error),
              error);
    }
    f.Raw = TDatabase::Open(f.Db->DataDir() + "/kivo-server.db", f.Db->Url(), &error);
    Check(f.Raw != nullptr, error);
    // what a running server's autovacuum and SQLite's optimize would have done by now
    Check(f.Raw->Transaction(
              true,
              [&](TDbConnection &c, QString *e) {
                  return c.ExecScript("ANALYZE", e);
              },
              &error),
          error);
    TDbResult r;
    Check(f.Raw->Transaction(
              false, [&](TDbConnection &c, QString *e) { return c.Exec("SELECT COUNT(*) FROM observations", {}, &r, e); },
              &error),
          error);
    fprintf(stderr, "%s: %d audits, %lld observations\n", qPrintable(f.Store->Engine()), AuditCount,
            static_cast<long long>(r.Int(0, 0)));
    return f;
}

// A breakdown is known by its position: Groups, FloorSql, ObservationSql and GroupNames are all
// indexed by state.range(1). A new group needs an entry at the same place in all four, as Cases()
// counts only Groups and a shorter table would be read past its end.
const TGroup Groups[] = {TGroup::Facility, TGroup::Pca, TGroup::Hcp, TGroup::Moment,
                         TGroup::Observer, TGroup::Week, TGroup::Month};

// The floor: each breakdown's GROUP BY over the rows holding its counts, nothing else.
const char *const FloorSql[] = {
    "SELECT facility, SUM(pass), SUM(total) FROM audits GROUP BY facility",
    "SELECT pca_id, SUM(pass), SUM(total) FROM audits GROUP BY pca_id",
    "SELECT hcp_id, SUM(pass), SUM(total) FROM audit_hcp_figures GROUP BY hcp_id",
    "SELECT SUM(pass1), SUM(total1), SUM(pass2), SUM(total2), SUM(pass3), SUM(total3), SUM(pass4), SUM(total4), "
    "SUM(pass5), SUM(total5) FROM audit_hcp_figures",
    "SELECT observer_id, SUM(pass), SUM(total) FROM audits GROUP BY observer_id",
    "SELECT created_week, SUM(pass), SUM(total) FROM audits GROUP BY created_week",
    "SELECT created_month, SUM(pass), SUM(total) FROM audits GROUP BY created_month",
};

// The same figures straight from the 1.5 million observation rows.
const char *const ObservationSql[] = {
    "SELECT a.facility, SUM(CASE WHEN o.state = 2 THEN 1 ELSE 0 END), COUNT(*) FROM observations o JOIN audits a ON "
    "a.id = o.audit_id GROUP BY a.facility",
    "SELECT a.pca_id, SUM(CASE WHEN o.state = 2 THEN 1 ELSE 0 END), COUNT(*) FROM observations o JOIN audits a ON "
    "a.id = o.audit_id GROUP BY a.pca_id",
    "SELECT hcp_id, SUM(CASE WHEN state = 2 THEN 1 ELSE 0 END), COUNT(*) FROM observations GROUP BY hcp_id",
    "SELECT SUM(CASE WHEN state1 = 2 THEN 1 ELSE 0 END), SUM(CASE WHEN state1 <> 0 THEN 1 ELSE 0 END), "
    "SUM(CASE WHEN state2 = 2 THEN 1 ELSE 0 END), SUM(CASE WHEN state2 <> 0 THEN 1 ELSE 0 END), "
    "SUM(CASE WHEN state3 = 2 THEN 1 ELSE 0 END), SUM(CASE WHEN state3 <> 0 THEN 1 ELSE 0 END), "
    "SUM(CASE WHEN state4 = 2 THEN 1 ELSE 0 END), SUM(CASE WHEN state4 <> 0 THEN 1 ELSE 0 END), "
    "SUM(CASE WHEN state5 = 2 THEN 1 ELSE 0 END), SUM(CASE WHEN state5 <> 0 THEN 1 ELSE 0 END) FROM observations",
    "SELECT a.observer_id, SUM(CASE WHEN o.state = 2 THEN 1 ELSE 0 END), COUNT(*) FROM observations o JOIN audits a "
    "ON a.id = o.audit_id GROUP BY a.observer_id",
    "SELECT a.created_week, SUM(CASE WHEN o.state = 2 THEN 1 ELSE 0 END), COUNT(*) FROM observations o JOIN audits a "
    "ON a.id = o.audit_id GROUP BY a.created_week",
    "SELECT a.created_month, SUM(CASE WHEN o.state = 2 THEN 1 ELSE 0 END), COUNT(*) FROM observations o JOIN audits a "
    "ON a.id = o.audit_id GROUP BY a.created_month",
};

const char *const GroupNames[] = {"facility", "pca", "hcp", "moment", "observer", "week", "month"};

void Label(benchmark::State &state)
{
    state.SetLabel(std::string(state.range(0) == int(TTestEngine::SQLite) ? "sqlite " : "postgresql ")
                   + GroupNames[state.range(1)]);
}

// The store's breakdown over the whole year, as GET /api/compliance?group=..&from=..&to=.. asks for it.
void BM_Compliance(benchmark::State &state)
{
    TFilled &f = Filled(TTestEngine(state.range(0)));
    TAuditFilter filter;
    // The first and last dates Filled() gives out, offsets 0 and 364, to match the floor, which
    // has no date condition.
    filter.From = QDate(2026, 1, 1);
    filter.To = QDate(2026, 12, 31);
    for (auto _ : state) {
        QString error;
        const auto rows = f.Store->Compliance(Groups[state.range(1)], filter, &error);
        // Every breakdown of the full year must have rows, so an empty result counts as a failure
        // as well.
        Check(rows && !rows->empty(), error);
        benchmark::DoNotOptimize(rows);
    }
    Label(state);
}

// The same breakdown narrowed to one unit and a quarter, the filtered view of a page.
void BM_ComplianceOneUnitOneQuarter(benchmark::State &state)
{
    TFilled &f = Filled(TTestEngine(state.range(0)));
    TAuditFilter filter;
    filter.From = QDate(2026, 4, 1);
    filter.To = QDate(2026, 6, 30);
    // Unit 270 is hit when (i / 7) % 8 is 2: 179 runs of seven, 1,253 audits, before the dates cut
    // that down.
    filter.Pca = QStringLiteral("270");
    for (auto _ : state) {
        QString error;
        const auto rows = f.Store->Compliance(Groups[state.range(1)], filter, &error);
        // Unlike in the full-year case, an empty result passes; only a failed query stops the run.
        Check(rows.has_value(), error);
        benchmark::DoNotOptimize(rows);
    }
    Label(state);
}

// The table comes without a length, so the index is good only for the groups Cases() registers.
// The time includes a transaction around each query.
void RawQuery(benchmark::State &state, const char *const *sql)
{
    TFilled &f = Filled(TTestEngine(state.range(0)));
    for (auto _ : state) {
        TDbResult r;
        QString error;
        Check(f.Raw->Transaction(
                  false, [&](TDbConnection &c, QString *e) { return c.Exec(sql[state.range(1)], {}, &r, e); }, &error),
              error);
        benchmark::DoNotOptimize(r);
    }
    Label(state);
}

void BM_FloorGroupBy(benchmark::State &state) { RawQuery(state, FloorSql); }
void BM_GroupByObservations(benchmark::State &state) { RawQuery(state, ObservationSql); }

// Two engines times seven groups make 14 cases per benchmark, SQLite first. The order in Args
// decides what range(0) and range(1) mean.
void Cases(benchmark::internal::Benchmark *b)
{
    for (int engine : {int(TTestEngine::SQLite), int(TTestEngine::PostgreSQL)})
        for (int group = 0; group < int(std::size(Groups)); ++group)
            b->Args({engine, group});
    b->Unit(benchmark::kMillisecond);
}

} // namespace

BENCHMARK(BM_Compliance)->Apply(Cases);
BENCHMARK(BM_ComplianceOneUnitOneQuarter)->Apply(Cases);
BENCHMARK(BM_FloorGroupBy)->Apply(Cases);
// Three iterations are fixed here because each one reads all the observation rows; the other
// benchmarks let the library choose the count.
BENCHMARK(BM_GroupByObservations)->Apply(Cases)->Iterations(3);
BENCHMARK_MAIN();
