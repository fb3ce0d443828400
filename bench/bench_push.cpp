// The push of 100 registered demonstration audits to kivo-appliance on loopback, against
// its floor: one curl process posting the very same 100 bodies one after another.
#include "pushbench.h"

#include <spawn.h>
#include <sys/wait.h>

using namespace kivo;
using namespace kivo::bench;

extern char **environ;

namespace {

void BM_PushAudits(benchmark::State &state)
{
    TPushBench bench;
    RunPushRounds(state, bench);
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
    bench.Push();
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
        config += "url = " + CurlQuoted(bench.AuditUrlOfPeer()) + "\nhttp1.0\nsilent\nshow-error\nfail\n"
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
