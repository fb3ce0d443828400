// The push of 100 registered demonstration audits into kivo-server, on SQLite and on
// PostgreSQL, against the very same push into kivo-appliance, which only writes each
// body to a file. Each round starts from an empty store (the same audits pushed again
// would replace, not insert) and a server just started; the running-server case keeps
// one server, as a hospital's runs all day (its password checks come from memory).
// PostgreSQL: $KIVO_TEST_PG_URL, or a throw-away cluster this program starts with
// scripts/pg-cluster.sh; a new schema each round.
#include "pgcluster.h"
#include "pushbench.h"

#include "support/testdatabase.h"

using namespace kivo;
using namespace kivo::bench;
using kivo::test::TPeerKind;

namespace {

void BM_PushIntoAppliance(benchmark::State &state)
{
    TPushBench bench;
    RunPushRounds(state, bench);
}
BENCHMARK(BM_PushIntoAppliance)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(5)->ReportAggregatesOnly();

void BM_PushIntoServerSqlite(benchmark::State &state)
{
    TPushBench bench(TPeerKind::Server);
    RunPushRounds(state, bench);
}
BENCHMARK(BM_PushIntoServerSqlite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(5)->ReportAggregatesOnly();

void BM_PushIntoRunningServerSqlite(benchmark::State &state)
{
    TPushBench bench(TPeerKind::Server, {}, true);
    RunPushRounds(state, bench);
}
BENCHMARK(BM_PushIntoRunningServerSqlite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(5)->ReportAggregatesOnly();

void BM_PushIntoServerPostgresql(benchmark::State &state)
{
    PostgresCluster();
    std::vector<std::unique_ptr<test::TTestDatabase>> databases; // dropped when the case ends
    TPushBench bench(TPeerKind::Server, [&databases] {
        databases.push_back(std::make_unique<test::TTestDatabase>(test::TTestEngine::PostgreSQL));
        if (!databases.back()->Ready())
            throw std::runtime_error("no PostgreSQL database: " + databases.back()->Error().toStdString());
        return databases.back()->Url();
    });
    RunPushRounds(state, bench);
}
BENCHMARK(BM_PushIntoServerPostgresql)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(5)->ReportAggregatesOnly();

} // namespace

BENCHMARK_MAIN();
