// The main window's list refresh (UpdateAuditList: every entry's controls plus the
// composite compliance) over 200 registered demonstration audits, against the floor
// of loading the same 200 files twice with LoadFromStream alone.
#include "foundation/kivosettings.h"
#include "main_ui/kivoapplication.h"
#include "main_ui/kivomainform.h"
#include "model/kivoobjectunit.h"
#include "platform/clock.h"
#include "platform/configfile.h"
#include "storage/kivoauditfile.h"
#include "storage/kivoautofill.h"

#include <QDir>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <memory>

using namespace kivo;

namespace {

constexpr int AuditCount = 200;

// A working folder with the demonstration configuration and 200 filled audits.
class TDemoFolder {
public:
    TDemoFolder()
    {
        FOld = QDir::currentPath();
        QDir::setCurrent(FDir.path());
        WriteDemoConfiguration();
        const QStringList pcas = ReadConfig().ReadSectionValues(cfg::PCA);
        for (int i = 0; i < AuditCount; ++i) {
            TAuditObj audit;
            const QString pca = pcas[i % pcas.size()];
            audit.SetFileName(QStringLiteral("H0711-C15L1405%1-1").arg(i, 3, 10, QLatin1Char('0')));
            audit.SetAuditor(711);
            audit.SetPatientCareArea(LineName(pca).toInt());
            audit.SetFacilityName(LineValue(pca).section('|', 0, 0));
            audit.SetPatientCareName(LineValue(pca).section('|', 1));
            audit.SetStartTime(Now() - i * 0.5);
            AutoFill(audit, static_cast<std::uint32_t>(i + 1));
            SaveAudit(audit, QString::fromLatin1(KIVOEXT));
        }
        for (const QString &line : ReadConfig().ReadSectionValues(cfg::AuditHeaders))
            Files << LineValue(line);
    }
    ~TDemoFolder() { QDir::setCurrent(FOld); }
    QStringList Files;

private:
    QTemporaryDir FDir;
    QString FOld;
};

TDemoFolder &Folder()
{
    static TDemoFolder folder;
    return folder;
}

void BM_LoadFromStreamTwice(benchmark::State &state)
{
    const QStringList &files = Folder().Files;
    for (auto _ : state) {
        // One audit object, as the list uses: the floor is the reading of the files.
        TAuditObj audit;
        for (int pass = 0; pass < 2; ++pass)
            for (const QString &file : files)
                benchmark::DoNotOptimize(LoadFromStream(audit, file).Total.Pass);
    }
    state.counters["audits"] = files.size();
}
BENCHMARK(BM_LoadFromStreamTwice)->Unit(benchmark::kMillisecond);

void BM_UpdateAuditList(benchmark::State &state)
{
    Folder();
    Tkivoform form;
    form.resize(1024, 700);
    form.show();
    QApplication::processEvents();
    for (auto _ : state) {
        form.UpdateAuditList();
        QApplication::processEvents();
    }
    state.counters["audits"] = AuditCount;
}
BENCHMARK(BM_UpdateAuditList)->Unit(benchmark::kMillisecond);

// Start-up as the user waits for it: the window is created (settings, reporter thread,
// instance number) and shown, which fills the labels, builds the first list and prunes
// backups; ends when that first list is painted.
void BM_StartUpToFirstList(benchmark::State &state)
{
    Folder();
    for (auto _ : state) {
        auto form = std::make_unique<Tkivoform>();
        form->resize(1024, 700);
        form->show();
        QApplication::processEvents();
        state.PauseTiming(); // closing is not part of start-up
        form.reset();
        state.ResumeTiming();
    }
    state.counters["audits"] = AuditCount;
}
BENCHMARK(BM_StartUpToFirstList)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    TKivoApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
