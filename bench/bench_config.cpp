// Configuration file costs: a settings save with a 200-key audit registry, one key
// read, one instance claim plus return (flushed, as it is written, and the same two
// rewrites unflushed for comparison), and the floor they are measured against: a
// plain write-temporary-and-rename of a file of the same size, with and without the
// flushes that durable writes add.
//
// Every replacement of kivo2.ini is flushed (data, then the folder after the rename):
// each one rewrites the whole file, registry and settings included, so an unflushed
// one can leave an empty configuration after a power cut on a file system that does
// not order data before a rename. The instance pool pays for that on each claim and
// return; programs that only read take no number, which keeps the churn small.
#include "foundation/instancepool.h"
#include "foundation/kivosettings.h"
#include "platform/atomicfile.h"
#include "platform/configfile.h"
#include "platform/inifile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

using namespace kivo;

namespace {
// A working folder with a realistic kivo2.ini: settings, reference data, 200 audits.
class TBenchFolder {
public:
    TBenchFolder()
    {
        FOld = QDir::currentPath();
        QDir::setCurrent(FDir.path());
        QStringList lines{"[Sync]", "Host=http://10.20.30.40", "Method=0", "Last=46006.4270833333",
                          "LatestHash=5d41402abc4b2a76b9719d911017c592", "Hash=5d41402abc4b2a76b9719d911017c592",
                          "[Options]", "EmailAddress=audit@example.org", "MultipleInstance=0", "FileFormat=2",
                          "[Audit Configuration]", "Pages=10", "AutoStopTimer=15", "ShowTimer=1", "MomentMethod=0",
                          "AuditsToKeep=10", "[PCA]"};
        for (int i = 0; i < 8; ++i)
            lines << QStringLiteral("%1=Hospital %2|%3 West").arg(268 + i).arg(QChar('A' + i / 3)).arg(i + 2);
        lines << "[HCP Types]";
        for (int i = 1; i <= 15; ++i)
            lines << QStringLiteral("%1=Professional type %1").arg(i);
        lines << "[Audit Headers]";
        for (int i = 0; i < 200; ++i) {
            const QString session = QStringLiteral("Hospital A_3 West_rtolver_%1-12-2026_10-%2-00_1").arg(1 + i % 28).arg(i % 60, 2, 10, QChar('0'));
            lines << QStringLiteral("%1 %2=%1 %2.kivo").arg(session).arg(i);
        }
        Bytes = (lines.join("\r\n") + "\r\n").toLatin1();
        QFile f(QStringLiteral("kivo2.ini"));
        f.open(QIODevice::WriteOnly);
        f.write(Bytes);
    }
    ~TBenchFolder() { QDir::setCurrent(FOld); }
    QByteArray Bytes;

private:
    QTemporaryDir FDir;
    QString FOld;
};

void BM_SettingsSave(benchmark::State &state)
{
    TBenchFolder folder;
    TKivoSettings settings;
    settings.LoadHost();
    for (auto _ : state) {
        // toggles a value so every save really rewrites the file
        settings.WarnPendingAuditsOnExit = !settings.WarnPendingAuditsOnExit;
        settings.SaveHost();
    }
}

void BM_KeyRead(benchmark::State &state)
{
    TBenchFolder folder;
    for (auto _ : state)
        benchmark::DoNotOptimize(ReadConfig().ReadString(cfg::Sync, cfg::Host, cfg::DefaultHost));
}

void BM_InstanceClaimReturn(benchmark::State &state)
{
    TBenchFolder folder;
    for (auto _ : state) {
        int number = -1;
        IncInstanceCount(number);
        DecInstanceCount(number);
        if (number != 0)
            state.SkipWithError("claim failed");
    }
}

// The claim's and the return's rewrites without the flush: what durability adds.
void BM_InstanceWritesUnflushed(benchmark::State &state)
{
    TBenchFolder folder;
    for (auto _ : state) {
        UpdateConfig([](TIniFile &ini) { ini.WriteDateTime(cfg::Instance, "0", 46006.5); }, false);
        UpdateConfig([](TIniFile &ini) { ini.DeleteKey(cfg::Instance, "0"); }, false);
    }
}

// The floor: the same bytes written under a temporary name and renamed, plain system calls.
void FloorWrite(const QByteArray &bytes, bool durable)
{
    const int fd = ::open("kivo2.ini.tmp", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (::write(fd, bytes.constData(), size_t(bytes.size())) != bytes.size())
        std::abort();
    if (durable)
        ::fdatasync(fd);
    ::close(fd);
    ::rename("kivo2.ini.tmp", "kivo2.ini");
    if (durable) {
        const int dir = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::fsync(dir);
        ::close(dir);
    }
}

void BM_FloorWriteRename(benchmark::State &state)
{
    TBenchFolder folder;
    for (auto _ : state)
        FloorWrite(folder.Bytes, false);
    state.SetBytesProcessed(state.iterations() * folder.Bytes.size());
}

void BM_FloorWriteRenameDurable(benchmark::State &state)
{
    TBenchFolder folder;
    for (auto _ : state)
        FloorWrite(folder.Bytes, true);
}
} // namespace

BENCHMARK(BM_SettingsSave)->UseRealTime();
BENCHMARK(BM_KeyRead)->UseRealTime();
BENCHMARK(BM_InstanceClaimReturn)->UseRealTime();
BENCHMARK(BM_InstanceWritesUnflushed)->UseRealTime();
BENCHMARK(BM_FloorWriteRename)->UseRealTime();
BENCHMARK(BM_FloorWriteRenameDurable)->UseRealTime();

BENCHMARK_MAIN();
