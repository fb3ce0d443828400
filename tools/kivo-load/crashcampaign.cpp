// crash: serve killed with SIGKILL at random moments while clients push; after each
// kill the store must open as it is (SQLite passing its integrity check) and hold
// every audit answered result=1 whole, and nothing half-stored.
// outage: the PostgreSQL server stopped and started under load beneath one serve,
// which must come back by itself and never answer result=1 for an audit not kept.
#include "loadcommands.h"
#include "loadkit.h"

#include "server/serverstore.h"

#include <QProcess>
#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <random>
#include <thread>

namespace kivo::load {

namespace {

using Clock = std::chrono::steady_clock;

// Clients that push their own audits one after another until told to stop.
class TPushers {
public:
    // The threads start in the constructor's body, when all members they use exist. Each one owns
    // an equal, separate slice of audits: with 120 audits and 4 clients, client 1 pushes 30 to 59.
    // A remainder would stay unpushed, so callers pass a multiple of clients. The vector is held
    // by reference: it must outlive this object and must not be resized meanwhile.
    TPushers(int port, std::vector<TLoadAudit> &audits, int clients, bool stopWhenGone,
             std::chrono::milliseconds pause = std::chrono::milliseconds(0))
    {
        const size_t each = audits.size() / size_t(clients);
        for (int c = 0; c < clients; ++c)
            FThreads.emplace_back([=, this, &audits] {
                TDeviceClient client(port, c);
                for (size_t i = size_t(c) * each; i < size_t(c + 1) * each && !FStop; ++i) {
                    // Raised before the connection is made and lowered after the answer, so a
                    // value above 0 means that some client is inside a push.
                    ++FInFlight;
                    const TAnswer answer = client.Push(audits[i].Body);
                    --FInFlight;
                    // Written without the lock, since no other thread touches this element.
                    // Whoever reads Answered must call Join first.
                    audits[i].Answered = answer.Status == 200 && answer.Body == "result=1";
                    {
                        std::lock_guard lock(FMutex);
                        FAnswers.push_back({Clock::now(), audits[i].Answered});
                    }
                    // No HTTP answer at all. In the crash run this means serve is gone and the
                    // client is done; in the outage run it carries on with its next audit.
                    if (answer.Status < 0 && stopWhenGone)
                        return;
                    // A failed audit is not pushed again: the loop moves on after a short wait.
                    // Every audit is thus sent at most once, which is why CheckStore can treat a
                    // second stored copy as a problem.
                    if (!audits[i].Answered)
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    std::this_thread::sleep_for(pause);
                }
            });
    }
    ~TPushers() { Join(); }
    // Lets a push under way finish and stops before the next one. Calling it twice is harmless, as
    // the destructor does after an explicit Join: threads already joined are skipped.
    void Join()
    {
        FStop = true;
        for (std::thread &t : FThreads)
            if (t.joinable())
                t.join();
    }
    int InFlight() const { return FInFlight; }
    // Answers that came in from..to: how many were result=1 and how many not.
    std::pair<int, int> Answers(Clock::time_point from, Clock::time_point to)
    {
        // The clients may still be adding answers while the outage run counts them. The window
        // takes in from but not to, so two windows that meet at one moment never count an answer
        // twice.
        std::lock_guard lock(FMutex);
        std::pair<int, int> counts;
        for (const auto &[time, answered] : FAnswers)
            if (time >= from && time < to)
                ++(answered ? counts.first : counts.second);
        return counts;
    }

private:
    std::vector<std::thread> FThreads;
    std::atomic<bool> FStop{false};
    std::atomic<int> FInFlight{0};
    std::mutex FMutex;
    std::vector<std::pair<Clock::time_point, bool>> FAnswers;
};

void Report(const QStringList &problems)
{
    for (const QString &problem : problems.mid(0, 30))
        Say(problem);
    if (problems.size() > 30)
        Say(QStringLiteral("... and %1 more").arg(problems.size() - 30));
}

} // namespace

// Every round starts serve on the store the last kill left behind, loads it, kills it at a random
// moment and checks what is stored. The store is never reset between rounds, so damage would carry
// over into the next start.
int RunCrash(const tools::TCommandLine &line)
{
    if (!line.Has("--serve"))
        BadUsage(QStringLiteral("--serve PROGRAM is needed"));
    const int rounds = BoundedNumber(line, "--rounds", 100, 1, 10000);
    const int clients = BoundedNumber(line, "--clients", 4, 1, 32);
    const int killWithin = BoundedNumber(line, "--kill-within", 1200, 1, 60000);
    // The seed fixes the sequence of kill delays and is printed below, so a run can be repeated
    // with the same delays; the timing of the pushes still varies.
    const unsigned seed = line.Has("--seed") ? unsigned(BoundedNumber(line, "--seed", 0, 0, 2147483647))
                                             : unsigned(std::random_device{}());
    const QStringList arguments = ServeArguments(line);
    const QString data = line.Value("--data"), url = line.Value("--database");

    TLoadWorkspace workspace;
    QString error;
    // Ready has to come first: PrepareStore reads the reference file that the workspace's
    // constructor wrote.
    if (!workspace.Ready(&error) || !workspace.PrepareStore(data, url, &error))
        BadUsage(error);
    const QString log = LogFile(line, workspace.Path());
    Say(QStringLiteral("%1 rounds, %2 clients, kills within %3 ms, seed %4; serve's log: %5")
            .arg(rounds).arg(clients).arg(killWithin).arg(seed).arg(log));

    std::mt19937 random(seed);
    constexpr int PerClient = 30;
    int ran = 0, survived = 0, killsInFlight = 0, answered = 0, unanswered = 0;
    QStringList problems;
    // The first round with a problem is the last one, so no later round writes to the store that
    // failed.
    for (int round = 0; round < rounds && problems.isEmpty(); ++round) {
        ++ran;
        // Round 7 gives "crash-r00007-". CheckStore uses the prefix to tell this round's audits
        // from those of earlier rounds in the same store.
        const QString prefix = QStringLiteral("crash-r%1-").arg(round, 5, 10, QChar('0'));
        std::vector<TLoadAudit> audits;
        // The index runs on across rounds: with 4 clients, round 2 uses 240 to 359. Created times
        // grow with it, so this round's audits are the newest in the store, as the check below
        // relies on.
        for (int i = 0; i < clients * PerClient; ++i)
            audits.push_back(workspace.MakeAudit(prefix + QString::number(i), round * clients * PerClient + i));

        TServeProcess serve;
        if (!serve.Start(line.Value("--serve"), arguments, log, &error)) {
            problems << QStringLiteral("round %1: serve did not start after the last kill: %2").arg(round).arg(error);
            break;
        }
        // Declared after serve and audits, so it is destroyed first and its threads have ended
        // before either goes away.
        TPushers pushers(serve.Port(), audits, clients, true);
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution(0, killWithin)(random)));
        // Sampled just before the signal, so it is a close estimate: a push may still end or begin
        // in between.
        killsInFlight += pushers.InFlight() > 0 ? 1 : 0;
        // Kill comes before Join, because the kill must hit running pushes. It also makes the
        // clients' next push fail, which ends their threads; Join then makes the Answered flags
        // ready to read.
        serve.Kill();
        pushers.Join();

        // Kill has waited for the process to end, so serve no longer holds the store when it is
        // opened here.
        const auto store = OpenCheckedStore(data, url, &error);
        if (!store) {
            problems << QStringLiteral("round %1: the store does not open after the kill: %2").arg(round).arg(error);
            break;
        }
        // A round can add at most audits.size() audits, and they are the newest, so listing that
        // many is enough and the check does not slow down as the store grows.
        const TStoreCheck check = CheckStore(*store, audits, prefix, qint64(audits.size()), problems);
        for (QString &problem : problems)
            if (!problem.startsWith("round "))
                problem = QStringLiteral("round %1: ").arg(round) + problem;
        answered += check.Answered;
        unanswered += check.Unanswered;
        survived += problems.isEmpty() ? 1 : 0;
        if ((round + 1) % 50 == 0)
            Say(QStringLiteral("%1 rounds: %2 answered audits whole").arg(round + 1).arg(answered));
    }
    std::cout << QStringLiteral("crash %1 | %2 rounds | %3 kills survived | %4 kills with pushes in flight | "
                                "%5 answered audits whole | %6 unanswered but stored, whole | %7 problems")
                     .arg(url.isEmpty() ? "sqlite" : "postgresql")
                     .arg(ran)
                     .arg(survived)
                     .arg(killsInFlight)
                     .arg(answered)
                     .arg(unanswered)
                     .arg(problems.size())
                     .toStdString()
              << std::endl;
    Report(problems);
    return problems.isEmpty() ? 0 : 1;
}

// One serve stays up through all outages while the database beneath it is stopped and started. Its
// clients keep pushing, and the answers are judged by the time window in which they came.
int RunOutage(const tools::TCommandLine &line)
{
    if (!line.Has("--serve") || !line.Has("--database"))
        BadUsage(QStringLiteral("--serve PROGRAM and --database URL are needed"));
    const QStringList stops = line.Values("--stop-command"), starts = line.Values("--start-command");
    // Stop and start commands are paired by position: the second --start-command undoes the second
    // --stop-command.
    if (stops.isEmpty() || stops.size() != starts.size())
        BadUsage(QStringLiteral("each --stop-command needs its --start-command"));
    const int clients = BoundedNumber(line, "--clients", 4, 1, 32);
    const int down = BoundedNumber(line, "--down", 2000, 100, 60000);
    const QString url = line.Value("--database");

    TLoadWorkspace workspace;
    QString error;
    if (!workspace.Ready(&error) || !workspace.PrepareStore(QString(), url, &error))
        BadUsage(error);
    const QString log = LogFile(line, workspace.Path());
    // The store outlives the run, so the prefix has to differ from earlier runs, whose audits
    // would otherwise show up as stored but never pushed. The millisecond count is cut to at most
    // eight digits and repeats after 100,000 seconds, about 28 hours.
    const QString prefix = QStringLiteral("outage%1-").arg(QDateTime::currentMSecsSinceEpoch() % 100000000);
    std::vector<TLoadAudit> audits;
    constexpr int PerClient = 400;
    for (int i = 0; i < clients * PerClient; ++i)
        audits.push_back(workspace.MakeAudit(prefix + QString::number(i), i));

    TServeProcess serve;
    if (!serve.Start(line.Value("--serve"), ServeArguments(line), log, &error)) {
        Say(error);
        return 1;
    }
    QStringList problems;
    // Runs one command through the shell. The workspace has moved this process into its scratch
    // folder, so the command gets the workspace's Origin as its folder. A timeout of two minutes
    // or a crash counts as status -1; any status but 0 is noted as a problem and the run goes on.
    const auto shell = [&](const QString &command) {
        QProcess process;
        process.setWorkingDirectory(workspace.Origin());
        process.setProcessChannelMode(QProcess::ForwardedChannels);
        process.start(QStringLiteral("/bin/sh"), {"-c", command});
        const int status = process.waitForFinished(120000) && process.exitStatus() == QProcess::NormalExit
                               ? process.exitCode() : -1;
        if (status != 0)
            problems << QStringLiteral("%1: status %2").arg(command).arg(status);
    };
    // pushes paced so that the audits last through every outage
    TPushers pushers(serve.Port(), audits, clients, false, std::chrono::milliseconds(10));
    // A second of normal load, so that the window before the first outage has answers in it.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto lastBack = Clock::now() - std::chrono::seconds(1);
    for (qsizetype i = 0; i < stops.size(); ++i) {
        // The four moments leave gaps on purpose: while the stop or start command runs, the
        // database may be up or down, so answers from before to stopped and from restarting to
        // back are not counted.
        const auto before = Clock::now();
        shell(stops[i]);
        const auto stopped = Clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(down));
        const auto restarting = Clock::now();
        shell(starts[i]);
        const auto back = Clock::now();
        // back: pushes succeed again within a while, without serve being restarted
        while (pushers.Answers(back, Clock::now()).first < clients && Clock::now() - back < std::chrono::seconds(30))
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Reached after as many successes as there are clients, or after 30 seconds without them.
        const auto recovered = Clock::now();
        // At most the last second before the stop, and never reaching back past the previous
        // restart: if that was 700 ms ago, the window is 700 ms long.
        const auto [okBefore, failedBefore] = pushers.Answers(std::max(lastBack, before - std::chrono::seconds(1)), before);
        lastBack = back;
        const auto [okDown, failedDown] = pushers.Answers(stopped, restarting);
        const auto [okAfter, failedAfter] = pushers.Answers(back, recovered);
        Say(QStringLiteral("outage %1 (%2): before %3 stored / %4 refused; down %5 / %6; "
                           "back again %7 / %8 after %9 ms")
                .arg(i + 1)
                .arg(stops[i])
                .arg(okBefore).arg(failedBefore).arg(okDown).arg(failedDown).arg(okAfter).arg(failedAfter)
                .arg(std::chrono::duration_cast<std::chrono::milliseconds>(recovered - back).count()));
        // Zero refusals mean that the outage was not felt, or that no push was answered at all in
        // that window; either way the run has shown nothing about refusing.
        if (failedDown == 0)
            problems << QStringLiteral("outage %1: no push was refused while the database was down").arg(i + 1);
        if (okAfter < clients)
            problems << QStringLiteral("outage %1: pushes did not succeed again within 30 s").arg(i + 1);
        if (!serve.Running())
            problems << QStringLiteral("outage %1: serve ended (see %2)").arg(i + 1).arg(log);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    // The clients end before serve is asked to stop, so that no push is cut off by the shutdown,
    // and the Answered flags are final for the check below.
    pushers.Join();
    if (!serve.Stop())
        problems << QStringLiteral("serve did not stop cleanly (see %1)").arg(log);
    const auto store = OpenCheckedStore(QString(), url, &error);
    TStoreCheck check;
    if (!store)
        problems << "the store does not open: " + error;
    else
        check = CheckStore(*store, audits, prefix, 0, problems);
    std::cout << QStringLiteral("outage | %1 outages | %2 answered audits whole | %3 unanswered but stored, whole | "
                                "%4 problems")
                     .arg(stops.size())
                     .arg(check.Answered)
                     .arg(check.Unanswered)
                     .arg(problems.size())
                     .toStdString()
              << std::endl;
    Report(problems);
    return problems.isEmpty() ? 0 : 1;
}

} // namespace kivo::load
