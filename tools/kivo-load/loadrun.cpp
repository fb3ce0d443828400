// run: N devices syncing at once, each a thread with its own client doing what a
// device does at a sync: the login probe, then for each audit its push, the
// configuration pull and a state report. Every answer is checked, and afterwards the
// store (or the appliance's folder) must hold each audit exactly once.
#include "loadcommands.h"
#include "loadkit.h"

#include "server/serverstore.h"

#include <QDir>
#include <QHash>
#include <QUrl>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <thread>

namespace kivo::load {

namespace {

using Clock = std::chrono::steady_clock;

// Plays many devices syncing at once and judges the run by what the target kept. RunLoad picks one
// target, starts or checks the servers, builds the audits on the main thread, then gives each
// device thread its own slice of them and its own result slot, so PlayDevice needs no lock. Only
// after the threads are joined are the results merged, and only after the servers have stopped is
// the store or the appliance's folder compared with the audits' Answered flags. Each failed
// request, stop or comparison becomes one line in problems, and a single line makes the exit
// status 1.
struct TDeviceResult {
    std::vector<double> PushMs;
    std::vector<double> AllMs;
    QStringList Failures;
};

// The device's sync, audit after audit, until done or the deadline.
void PlayDevice(int device, int port, std::vector<TLoadAudit *> audits, Clock::time_point deadline,
                TDeviceResult &result)
{
    TDeviceClient client(port, device);
    // An empty body means that status 200 alone is enough, as for the probe, the pull and the
    // state report; a push must also answer exactly result=1. The time is recorded before the
    // verdict, so failed requests count in the percentiles too. The failure line quotes at most 60
    // characters of the answer.
    const auto expect = [&](const TAnswer &answer, const char *what, const std::string &body = {}) {
        result.AllMs.push_back(answer.Ms);
        const bool ok = answer.Status == 200 && (body.empty() || answer.Body == body);
        if (!ok)
            result.Failures << QStringLiteral("device %1: %2 answered %3 %4")
                                   .arg(device)
                                   .arg(what)
                                   .arg(answer.Status)
                                   .arg(QString::fromStdString(answer.Body.substr(0, 60)));
        return ok;
    };
    expect(client.Probe(), "the login probe");
    // Counts the audits not yet accepted, which the state report sends. With 10 audits the first
    // report says 9 after an accepted push, and 10 after a refused one.
    int pending = int(audits.size());
    for (TLoadAudit *audit : audits) {
        // Looked at only between audits, so an audit already begun still gets its pull and state
        // report. Audits left over keep Answered false, which the later check accepts as absent.
        if (Clock::now() > deadline) {
            result.Failures << QStringLiteral("device %1: the time limit ended its sync").arg(device);
            return;
        }
        const TAnswer push = client.Push(audit->Body);
        result.PushMs.push_back(push.Ms);
        audit->Answered = expect(push, "the push of", "result=1");
        // expect has just appended the line for this push, so back() is that line and the session
        // can be added to it.
        if (!audit->Answered)
            result.Failures.back() += " (" + audit->Session + ")";
        else
            --pending;
        expect(client.Pull(), "the pull");
        expect(client.State(pending), "the state report");
    }
}

// The appliance keeps each push it accepted as NNNN.form, the body as received.
void CheckApplianceFolder(const QString &folder, const std::vector<TLoadAudit> &audits, QStringList &problems,
                          int &stored)
{
    // Maps each body to its audit, as the files carry no session in their names. The pointers lead
    // into audits, which must not change while the map is in use.
    QHash<QByteArray, const TLoadAudit *> byBody;
    for (const TLoadAudit &audit : audits)
        byBody.insert(audit.Body, &audit);
    QHash<QString, int> times;
    QDir dir(folder);
    for (const QString &name : dir.entryList({QStringLiteral("*.form")}, QDir::Files)) {
        QFile file(dir.filePath(name));
        // A file that cannot be opened gives an empty body, matches no audit and is reported as
        // never pushed.
        const QByteArray body = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        const TLoadAudit *audit = byBody.value(body);
        if (!audit)
            problems << name + ": a body that was never pushed";
        else
            ++times[audit->Session];
    }
    for (const TLoadAudit &audit : audits) {
        // An answered audit must be there exactly once, an unanswered one at most once: 0 files is
        // a problem only for the first, 2 files for both. value() gives 0 for a session that was
        // not found.
        const int n = times.value(audit.Session);
        if ((audit.Answered && n != 1) || n > 1)
            problems << audit.Session + QStringLiteral(": received %1 times").arg(n);
        // An audit received twice is left out of stored as well as being reported, so the figure
        // counts only audits kept once.
        stored += n == 1 ? 1 : 0;
    }
}

} // namespace

int RunLoad(const tools::TCommandLine &line)
{
    const int devices = BoundedNumber(line, "--devices", 50, 1, 500);
    const int perDevice = BoundedNumber(line, "--audits", 10, 1, 200);
    const int timeLimit = BoundedNumber(line, "--time-limit", 300, 1, 3600);
    const int servers = BoundedNumber(line, "--servers", 1, 1, 8);
    // Adds up which kinds of target were named. Several --url values are still one kind, while
    // --serve together with --url makes 2 and is refused.
    const int targets = int(line.Has("--serve")) + int(line.Has("--appliance")) + int(line.Has("--url"));
    if (targets != 1)
        BadUsage(QStringLiteral("one of --serve, --appliance and --url is needed"));

    TLoadWorkspace workspace;
    QString error;
    if (!workspace.Ready(&error))
        BadUsage(error);
    const QString log = LogFile(line, workspace.Path());
    // The time in milliseconds, cut to its last eight digits, sets this run's sessions apart from
    // those of earlier runs in the same store. CheckStore uses the prefix to find stored audits
    // that this run never pushed.
    const QString prefix = QStringLiteral("load%1-").arg(QDateTime::currentMSecsSinceEpoch() % 100000000);

    // where the devices go
    std::vector<std::unique_ptr<TServeProcess>> processes;
    std::vector<int> ports;
    const QString received = QDir(workspace.Path()).filePath(QStringLiteral("received"));
    if (line.Has("--url")) {
        for (const QString &text : line.Values("--url")) {
            const QUrl url(text);
            if (url.scheme() != QLatin1String("http") || !IsLoopback(url.host()) || url.port() <= 0)
                BadUsage(text + ": only http://127.0.0.1:PORT, http://[::1]:PORT or http://localhost:PORT");
            ports.push_back(url.port());
        }
    } else {
        QStringList arguments;
        QString program;
        if (line.Has("--appliance")) {
            program = line.Value("--appliance");
            arguments = {"--port", "0", "--user", TLoadWorkspace::User, "--password-file", workspace.PasswordFile(),
                         "--audit-dir", received, "--config", workspace.ReferenceFile()};
        } else {
            program = line.Value("--serve");
            // Comes before PrepareStore because it refuses a database on another host, so nothing
            // is written there.
            arguments = ServeArguments(line);
            if (!workspace.PrepareStore(line.Value("--data"), line.Value("--database"), &error))
                BadUsage("cannot prepare the store: " + error);
        }
        // The appliance is started once whatever --servers says, since its single received folder
        // is what gets checked.
        const int count = line.Has("--appliance") ? 1 : servers;
        for (int i = 0; i < count; ++i) {
            processes.push_back(std::make_unique<TServeProcess>());
            if (!processes.back()->Start(program, arguments, log, &error)) {
                Say(error);
                return 1;
            }
            ports.push_back(processes.back()->Port());
        }
    }

    std::vector<TLoadAudit> audits;
    audits.reserve(size_t(devices * perDevice));
    for (int d = 0; d < devices; ++d)
        for (int a = 0; a < perDevice; ++a)
            audits.push_back(workspace.MakeAudit(
                prefix + QStringLiteral("d%1-a%2").arg(d, 3, 10, QChar('0')).arg(a, 3, 10, QChar('0')),
                d * perDevice + a));

    // Sized in full before the first thread starts: each thread holds a reference to its own
    // element, which growth of the vector would break.
    std::vector<TDeviceResult> results(static_cast<size_t>(devices));
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::seconds(timeLimit);
    for (int d = 0; d < devices; ++d) {
        std::vector<TLoadAudit *> own;
        // The same index that MakeAudit was given: with 10 audits per device, audit 4 of device 3
        // is element 34.
        for (int a = 0; a < perDevice; ++a)
            own.push_back(&audits[size_t(d * perDevice + a)]);
        // Devices take the ports in turn: with two servers, devices 0, 2, 4 go to the first and 1,
        // 3, 5 to the second.
        threads.emplace_back(PlayDevice, d, ports[size_t(d) % ports.size()], own, deadline, std::ref(results[size_t(d)]));
    }
    for (std::thread &t : threads)
        t.join();
    // Taken before the servers are stopped, so their shutdown does not lower the pushes per
    // second.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    QStringList problems;
    std::vector<double> pushMs, allMs;
    for (const TDeviceResult &r : results) {
        pushMs.insert(pushMs.end(), r.PushMs.begin(), r.PushMs.end());
        allMs.insert(allMs.end(), r.AllMs.begin(), r.AllMs.end());
        problems << r.Failures;
    }
    // Fixed here so that the figures' "failed" counts what the devices met, not the stop and store
    // problems added below.
    const int failed = int(problems.size());
    for (const auto &process : processes)
        if (!process->Stop())
            problems << QStringLiteral("a server did not stop cleanly (see %1)").arg(log);

    // -1 stands for a store that was not checked, which happens with --url when neither --data nor
    // --database is given.
    int stored = -1;
    if (line.Has("--appliance")) {
        stored = 0;
        CheckApplianceFolder(received, audits, problems, stored);
    } else if (line.Has("--data") || line.Has("--database")) {
        const auto store = OpenCheckedStore(line.Value("--data"), line.Value("--database"), &error);
        if (!store) {
            problems << "the store does not open: " + error;
        } else {
            const TStoreCheck check = CheckStore(*store, audits, prefix, 0, problems);
            stored = check.Answered + check.Unanswered;
        }
    }

    const auto answered = std::count_if(audits.begin(), audits.end(), [](const TLoadAudit &a) { return a.Answered; });
    const QString label = line.Value("--label", line.Has("--appliance") ? "kivo-appliance"
                                                : QStringLiteral("kivo-server x%1").arg(ports.size()));
    std::cout << QStringLiteral("%1 | %2 devices | %3 pushes | %4 pushes/s answered | push p50 %5 ms p99 %6 ms | "
                                "all %7 requests p50 %8 ms p99 %9 ms | ")
                     .arg(label)
                     .arg(devices)
                     .arg(pushMs.size())
                     .arg(double(answered) / seconds, 0, 'f', 1)
                     .arg(Percentile(pushMs, 50), 0, 'f', 1)
                     .arg(Percentile(pushMs, 99), 0, 'f', 1)
                     .arg(allMs.size())
                     .arg(Percentile(allMs, 50), 0, 'f', 1)
                     .arg(Percentile(allMs, 99), 0, 'f', 1)
                     .toStdString()
              << failed << " failed | "
              << (stored < 0 ? QStringLiteral("store not checked") : QStringLiteral("%1/%2 stored").arg(stored).arg(audits.size())).toStdString()
              << std::endl;
    for (const QString &problem : problems.mid(0, 20))
        Say(problem);
    if (problems.size() > 20)
        Say(QStringLiteral("... and %1 more").arg(problems.size() - 20));
    return problems.isEmpty() ? 0 : 1;
}

} // namespace kivo::load
