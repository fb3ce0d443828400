// The push of 100 registered demonstration audits to kivo-appliance on loopback, against
// its floor: one curl process posting the very same 100 bodies one after another.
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
        FRegistry = ReadConfig().ReadSectionValues(cfg::AuditHeaders);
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
                ini.WriteString(cfg::AuditHeaders, LineName(line), LineValue(line));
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
        state.PauseTiming();
        const bool allRetired = ReadConfig().ReadSectionValues(cfg::AuditHeaders).isEmpty();
        state.ResumeTiming();
        if (!allRetired) {
            state.SkipWithError("the push left audits registered");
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

// A value in a curl config file: in double quotes, with backslash escapes.
std::string CurlQuoted(const QString &value)
{
    QString v = value;
    v.replace('\\', "\\\\").replace('"', "\\\"");
    return ('"' + v + '"').toStdString();
}

// The floor: one curl process posting the same bodies one after another, each as an
// HTTP/1.0 form on its own fresh connection, as the device does (one config file, the
// requests separated by "next"). Starting a process per body would cost about 20 ms
// each and hide the device's own time.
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
    std::string config;
    for (const QString &body : bodies) {
        QFile::copy(body, body + ".sent"); // the appliance numbers on; keep the originals
        if (!config.empty())
            config += "next\n";
        config += "url = " + CurlQuoted(bench.AuditUrlOfAppliance()) + "\nhttp1.0\nsilent\nshow-error\nfail\n"
                  "output = \"/dev/null\"\nuser-agent = " + CurlQuoted(SyncUserAgent()) + "\n"
                  "user = \"rtolver:bench-password\"\ndata-binary = " + CurlQuoted("@" + body + ".sent") + "\n";
    }
    const QString configFile = QDir::current().absoluteFilePath("curl-posts.conf");
    WriteFileAtomically(configFile, QByteArray::fromStdString(config), false);
    const std::vector<std::string> command = {"curl", "-K", configFile.toStdString()};
    for (auto _ : state) {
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
