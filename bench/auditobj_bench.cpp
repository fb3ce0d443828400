// Costs of the audit object: a short-lived object as the list, the reporter and the
// push make it (no reference data, no instance number), the instance claim and
// return that only the main window's object and demo-audit pay, and the compliance
// query the windows repeat on refresh.
#include "model/kivoobjectunit.h"
#include "platform/codepage.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

using namespace kivo;

namespace {

// A configuration file of realistic size in a fresh working folder.
class TWorkFolder {
public:
    TWorkFolder()
    {
        FOld = QDir::currentPath();
        QDir::setCurrent(FDir.path());
        QStringList lines = {"[Sync]", "Host=http://127.0.0.1", "[HCP Types]"};
        for (int i = 1; i <= 15; ++i)
            lines << QStringLiteral("%1=HCP type %1").arg(i);
        lines << "[PCA]";
        for (int i = 0; i < 200; ++i)
            lines << QStringLiteral("%1=Hospital %2|Unit %1").arg(1000 + i).arg(i % 7);
        lines << "[Audit Headers]";
        for (int i = 0; i < 50; ++i)
            lines << QStringLiteral("audit%1=audit%1.kivo").arg(i);
        QFile f("kivo2.ini");
        f.open(QIODevice::WriteOnly);
        f.write(ToCp1252(lines.join("\r\n") + "\r\n"));
    }
    ~TWorkFolder() { QDir::setCurrent(FOld); }

private:
    QTemporaryDir FDir;
    QString FOld;
};

void BM_ShortLivedAuditObj(benchmark::State &state)
{
    TWorkFolder folder;
    for (auto _ : state) {
        TAuditObj audit;
        benchmark::DoNotOptimize(audit.Instance());
    }
}
BENCHMARK(BM_ShortLivedAuditObj)->Unit(benchmark::kMicrosecond);

// The object that names sessions: the same plus the instance claim and return, two
// locked rewrites of kivo2.ini (bench_config measures those alone).
void BM_ClaimingAuditObj(benchmark::State &state)
{
    TWorkFolder folder;
    for (auto _ : state) {
        TAuditObj audit(TInstanceClaim::Take);
        benchmark::DoNotOptimize(audit.Instance());
    }
}
BENCHMARK(BM_ClaimingAuditObj)->Unit(benchmark::kMicrosecond);

void BM_ClearAll(benchmark::State &state)
{
    TWorkFolder folder;
    TAuditObj audit(TReferenceData::FromDeviceConfig());
    for (auto _ : state)
        audit.ClearAll();
}
BENCHMARK(BM_ClearAll)->Unit(benchmark::kMicrosecond);

void BM_GetComplianceFullAudit(benchmark::State &state)
{
    TWorkFolder folder;
    TAuditObj audit;
    for (int page = 1; page <= MAXPAGES; ++page) {
        audit.SetActivePage(page);
        for (int item = 1; item <= OBSERVATIONSPERPAGE; ++item) {
            audit.SetMomentState(item, item % 5 + 1, true);
            if (item % 3)
                audit.SetWashState(item, wtRub, true);
        }
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(audit.GetCompliance(-1));
}
BENCHMARK(BM_GetComplianceFullAudit)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
