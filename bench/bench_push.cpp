// The push of 100 registered demonstration audits to kivo-appliance on loopback, against
// its floor: the curl command line posting the very same 100 bodies one after another.
#include "foundation/kivosettings.h"
#include "model/kivoobjectunit.h"
#include "platform/atomicfile.h"
#include "platform/codepage.h"
#include "platform/configfile.h"
#include "platform/progress.h"
#include "storage/kivoauditfile.h"
#include "storage/kivoautofill.h"
#include "sync/kivosyncrun.h"
#include "support/applianceprocess.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

using namespace kivo;

extern char **environ;

namespace {

constexpr int AuditCount = 100;

class TNoProgress : public TProgressSink {
public:
    void UpdateProgress(const QString &, int, int, bool) override {}
};

// A working folder with a configuration, 100 saved demonstration audits (kept aside
// as originals so each round can register them again) and a running appliance.
class TPushBench {
public:
    TPushBench()
    {
        FOld = QDir::currentPath();
        QDir::setCurrent(FDir.path());
        QStringList lines = {"[Sync]", "Host=http://127.0.0.1", "[Auditors]", "711=rtolver", "[HCP Types]"};
        for (int i = 1; i <= 15; ++i)
            lines << QStringLiteral("%1=HCP type %1").arg(i);
        WriteFileAtomically("kivo2.ini", ToCp1252(lines.join("\r\n") + "\r\n"), false);
        WriteFileAtomically("pw.txt", "bench-password\n", false);
        QDir().mkpath("originals");
        for (int i = 0; i < AuditCount; ++i) {
            TAuditObj audit;
            audit.SetFileName(QStringLiteral("demo%1").arg(i, 3, 10, QChar('0')));
            audit.SetAuditor(711);
            audit.SetPatientCareArea(268);
            AutoFill(audit, std::uint32_t(i + 1));
            SaveAudit(audit, ".kivo");
            QFile::copy(audit.SessionName() + ".kivo", "originals/" + audit.SessionName() + ".kivo");
        }
        FRegistry = ReadConfig().ReadSectionValues("Audit Headers");
        if (!FAppliance.Start({"--user", "rtolver", "--password-file", "pw.txt", "--audit-dir", "received"}))
            throw std::runtime_error("kivo-appliance did not start");
        Settings.LoadHost();
        Settings.HostName = FAppliance.Base();
    }
    ~TPushBench()
    {
        FAppliance.Stop();
        QDir::setCurrent(FOld);
    }
    // Back to 100 registered audits and an empty appliance folder.
    void Reset()
    {
        for (const QString &name : QDir(".").entryList({"*.bak", "*.talvenor"}, QDir::Files))
            QFile::remove(name);
        for (const QString &name : QDir("originals").entryList(QDir::Files))
            QFile::copy("originals/" + name, name);
        UpdateConfig([&](TIniFile &ini) {
            for (const QString &line : FRegistry)
                ini.WriteString("Audit Headers", LineName(line), LineValue(line));
        });
        QDir("received").removeRecursively();
        QDir().mkpath("received");
    }
    // The bodies the device sent in the last round, as the appliance received them.
    QStringList ReceivedBodies() const
    {
        QStringList files;
        for (const QString &name : QDir("received").entryList({"*.form"}, QDir::Files, QDir::Name))
            files << QDir("received").absoluteFilePath(name);
        return files;
    }
    QString AuditUrlOfAppliance() const { return AuditUrl(FAppliance.Base()); }

    TKivoSettings Settings;

private:
    QTemporaryDir FDir;
    QString FOld;
    QStringList FRegistry;
    test::TApplianceProcess FAppliance;
};

void BM_PushAudits(benchmark::State &state)
{
    TPushBench bench;
    TRecordingProgress progress;
    for (auto _ : state) {
        state.PauseTiming();
        bench.Reset();
        state.ResumeTiming();
        TSyncRun run(bench.Settings, TSyncCredentials{"rtolver", "bench-password"}, progress);
        THttpClient client;
        client.SetUserAgent(SyncUserAgent());
        client.SetBasicAuthentication(true, "rtolver", "bench-password");
        if (run.PushAudits(client, 1) != rcOK) {
            state.SkipWithError(("an audit was not accepted: " + progress.Lines.at(progress.Lines.size() - 2).Text + " | " + progress.Lines.at(1).Text).toStdString().c_str());
            break;
        }
    }
    state.counters["audits"] = AuditCount;
}
BENCHMARK(BM_PushAudits)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(5)->ReportAggregatesOnly();

int RunCurl(const std::vector<std::string> &arguments)
{
    std::vector<char *> argv;
    for (const std::string &a : arguments)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The floor: curl, started once per body, posting the same bodies as HTTP/1.0 forms.
void BM_CurlPostsSameBodies(benchmark::State &state)
{
    TPushBench bench;
    bench.Reset();
    TNoProgress progress;
    TSyncRun run(bench.Settings, TSyncCredentials{"rtolver", "bench-password"}, progress);
    THttpClient client;
    client.SetBasicAuthentication(true, "rtolver", "bench-password");
    run.PushAudits(client, 1);
    const QStringList bodies = bench.ReceivedBodies();
    if (bodies.size() != AuditCount) {
        state.SkipWithError("the appliance did not receive every audit");
        return;
    }
    std::vector<std::vector<std::string>> commands;
    for (const QString &body : bodies) {
        QFile::copy(body, body + ".sent"); // the appliance numbers on; keep the originals
        commands.push_back({"curl", "-sS", "-o", "/dev/null", "--http1.0", "-A", SyncUserAgent().toStdString(), "-u",
                            "rtolver:bench-password", "--data-binary", "@" + (body + ".sent").toStdString(),
                            bench.AuditUrlOfAppliance().toStdString()});
    }
    for (auto _ : state) {
        for (const auto &command : commands)
            if (RunCurl(command) != 0) {
                state.SkipWithError("curl failed");
                return;
            }
    }
    state.counters["audits"] = AuditCount;
}
BENCHMARK(BM_CurlPostsSameBodies)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(5)->ReportAggregatesOnly();

} // namespace

BENCHMARK_MAIN();
