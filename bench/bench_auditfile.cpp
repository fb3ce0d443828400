// Saving and loading a full demonstration audit with 1,000 log entries, against
// writing and reading the same number of bytes with plain file calls in the same run.
#include "model/kivoobjectunit.h"
#include "storage/kivoauditfile.h"
#include "storage/kivoautofill.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

using namespace kivo;

namespace {
constexpr int LogEntries = 1000;
// Both names are relative and land in the temporary folder, because TFixture changes the current
// folder before anything is written.
const char *const AuditFile = "bench.kivo";
const char *const PlainFile = "plain.bin";

// Audit is the source of every save and encoding and Target takes the loads, so a load can be
// checked against an untouched original. Bytes, the encoded form, sets the size of the plain reads
// and writes.
struct TFixture {
    QTemporaryDir Dir;
    std::unique_ptr<TAuditObj> Audit;
    std::unique_ptr<TAuditObj> Target;
    QByteArray Bytes;

    TFixture()
    {
        QDir::setCurrent(Dir.path());
        Audit = std::make_unique<TAuditObj>();
        Target = std::make_unique<TAuditObj>();
        Audit->SetFileName("H0711-C15L140537-2");
        Audit->SetFacilityName("Hospital A");
        Audit->SetPatientCareName("3 West");
        AutoFill(*Audit, 1);
        // Page and item advance together and wrap at their limits while the glove state
        // alternates: i = 0 sets page 1, item 1 to true, i = 1 sets page 2, item 2 to false.
        for (int i = 0; i < LogEntries; ++i) {
            Audit->SetActivePage(1 + i % MAXPAGES);
            Audit->SetGloveState(1 + i % OBSERVATIONSPERPAGE, i % 2 == 0);
        }
        // Leaves a file on disk, so the load benchmark also works when a filter runs it alone.
        SaveToStream(*Audit, AuditFile);
        Bytes = AuditToBytes(*Audit);
    }
};

// Built at the first call and shared by every benchmark. Each one calls it before its loop, so the
// filling is not timed.
TFixture &Fixture()
{
    static TFixture fixture;
    return fixture;
}

void PlainWrite(const QByteArray &bytes, bool durable)
{
    const int fd = ::open(PlainFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // A short write counts as a failure too, since a partly written file would make the floor look
    // faster than it is.
    if (fd < 0 || ::write(fd, bytes.constData(), size_t(bytes.size())) != bytes.size())
        std::abort();
    if (durable)
        ::fdatasync(fd);
    ::close(fd);
}

QByteArray PlainRead()
{
    // The buffer can start uninitialized because anything but a full read aborts, so no unset byte
    // is returned.
    QByteArray bytes(Fixture().Bytes.size(), Qt::Uninitialized);
    const int fd = ::open(PlainFile, O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::read(fd, bytes.data(), size_t(bytes.size())) != bytes.size())
        std::abort();
    ::close(fd);
    return bytes;
}

void BM_SaveAudit(benchmark::State &state)
{
    TFixture &f = Fixture();
    for (auto _ : state)
        SaveToStream(*f.Audit, AuditFile);
    state.SetBytesProcessed(state.iterations() * f.Bytes.size());
}

void BM_LoadAudit(benchmark::State &state)
{
    TFixture &f = Fixture();
    for (auto _ : state) {
        const TComplianceObj result = LoadFromStream(*f.Target, AuditFile);
        // Every iteration loads into the same Target, so equal counts also show that a load
        // replaces the log; one that appended would fail on the second pass.
        if (!result.Loaded || f.Target->Transactions().Count() != f.Audit->Transactions().Count())
            state.SkipWithError("load failed");
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(state.iterations() * f.Bytes.size());
}

void BM_PlainWrite(benchmark::State &state)
{
    TFixture &f = Fixture();
    for (auto _ : state)
        PlainWrite(f.Bytes, false);
    state.SetBytesProcessed(state.iterations() * f.Bytes.size());
}

// The audit save flushes to the disk; this is the same durability with plain calls.
void BM_PlainWriteFlushed(benchmark::State &state)
{
    TFixture &f = Fixture();
    for (auto _ : state)
        PlainWrite(f.Bytes, true);
    state.SetBytesProcessed(state.iterations() * f.Bytes.size());
}

void BM_PlainRead(benchmark::State &state)
{
    TFixture &f = Fixture();
    // Puts the plain file in place at exactly the size PlainRead expects, whether or not
    // BM_PlainWrite ran before.
    PlainWrite(f.Bytes, false);
    for (auto _ : state)
        benchmark::DoNotOptimize(PlainRead());
    state.SetBytesProcessed(state.iterations() * f.Bytes.size());
}

// The encoding alone, without the file system.
void BM_EncodeAudit(benchmark::State &state)
{
    TFixture &f = Fixture();
    for (auto _ : state)
        benchmark::DoNotOptimize(AuditToBytes(*f.Audit));
}

void BM_DecodeAudit(benchmark::State &state)
{
    TFixture &f = Fixture();
    for (auto _ : state)
        benchmark::DoNotOptimize(LoadFromBytes(*f.Target, f.Bytes));
}
} // namespace

BENCHMARK(BM_SaveAudit)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainWriteFlushed)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainWrite)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoadAudit)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncodeAudit)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeAudit)->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv)
{
    // Exists before the first benchmark builds the fixture, so the audit objects are created with
    // an application in place.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
