// Four copies of kivo-cli on one working folder at once, importing, listing,
// deleting, recovering and creating demonstration audits, while two more programs
// take and return instance numbers: afterwards no registry key is lost, no audit
// file is left unregistered and unbacked, and no instance number was held twice.
// KIVO_SIDE_BY_SIDE_SECONDS sets the length of the run (8 s by default).
#include "platform/atomicfile.h"
#include "platform/configfile.h"
#include "model/kivoobjectunit.h"
#include "storage/kivoauditfile.h"
#include "tools/campaign_support.h"
#include "tools/cli_test.h"

#include <QElapsedTimer>
#include <QHash>
#include <QMap>
#include <QSet>
#include <iostream>
#include <mutex>
#include <random>
#include <thread>

using namespace kivo;
using namespace kivo::test;

namespace {

// One operation of one copy, as the copy reported it.
struct TOp {
    int Worker = 0;
    QString Kind;
    // Stays empty for a list, which names no session. For demo-audit it is read from the program's
    // output after the run, since the program picks the name.
    QString Session;
    int Code = -1;
    // The program's output, except for an import, where Work stores the comment it put into the
    // audit, so that the test can later compare it with what the kept file holds.
    QString Out;
    QString Err;
};

// Kind with Session, and Out with Err, go in through one arg() call each, and the program's text
// goes in last, so a "%1" inside that text is not taken for a placeholder.
QString Describe(const TOp &op)
{
    return QStringLiteral("worker %1 %2 %3 -> %4 %5 %6")
        .arg(op.Worker)
        .arg(op.Kind, op.Session)
        .arg(op.Code)
        .arg(op.Out.trimmed(), op.Err.trimmed());
}

// Sessions that several copies import under one name and nobody deletes: at most
// one import of each may succeed, and its audit is the one kept.
constexpr int SharedNames = 4;
// Gives SHARED-0 to SHARED-3. The test sorts imports by the "SHARED-" prefix, so the two must
// change together.
QString SharedSession(int k) { return QStringLiteral("SHARED-%1").arg(k); }

// Worker threads each run kivo-cli again and again and log every result in a vector of their own.
// The two session lists are the state they share, reached through Pick and Note while the threads
// run. Nothing is judged during the run; the test reads the logs once the threads have been
// joined.
class SideBySide : public CliTest {
protected:
    // Sessions reported as created (or deleted) so far, for deletes and recoveries.
    QString Pick(const QStringList &sessions, std::mt19937 &random)
    {
        std::lock_guard<std::mutex> guard(FMutex);
        // Early in a run nothing may have been created or deleted yet. The copy is then asked for
        // NONE, and the refusal (code 1) counts as a normal result.
        if (sessions.isEmpty())
            return QStringLiteral("NONE");
        return sessions[std::uniform_int_distribution<int>(0, int(sessions.size()) - 1)(random)];
    }
    void Note(QStringList &sessions, const QString &session)
    {
        std::lock_guard<std::mutex> guard(FMutex);
        sessions << session;
    }

    // Draws one operation after another until the deadline. The clock is read only between
    // operations, so the last one may end after it. The log belongs to this worker alone and needs
    // no lock.
    void Work(int worker, qint64 deadlineMs, unsigned seed, std::vector<TOp> &log)
    {
        std::mt19937 random(seed);
        QElapsedTimer clock;
        clock.start();
        int n = 0;
        while (clock.elapsed() < deadlineMs) {
            TOp op;
            op.Worker = worker;
            // Out of 100 draws: 0-7 import a shared name, 8-29 import a name of the worker's own,
            // 30-44 create a demonstration audit, 45-64 list, 65-84 delete, 85-94 recover a
            // deleted session and 95-99 recover a created one.
            const int dice = std::uniform_int_distribution<int>(0, 99)(random);
            TRun run;
            if (dice < 30) {
                op.Kind = QStringLiteral("import");
                const bool shared = dice < 8;
                // Own names hold the worker's number and a counter that grows only here, as in
                // W2-1, W2-2, so no two copies import the same one.
                op.Session = shared ? SharedSession(std::uniform_int_distribution<int>(0, SharedNames - 1)(random))
                                    : QStringLiteral("W%1-%2").arg(worker).arg(++n);
                QJsonObject audit = SampleAudit(op.Session);
                // Every operation adds one entry to the log, so worker and log size together make
                // a comment that no other import of this run carries.
                audit["comment"] = QStringLiteral("imported by worker %1 as its operation %2").arg(worker).arg(log.size());
                op.Out = audit["comment"].toString(); // the mark the kept audit must carry
                run = Cli({"import", "-"}, QJsonDocument(audit).toJson());
                // Shared sessions are kept out of FCreated, the list that deletes pick from. The
                // later check that their one import survived relies on this.
                if (run.Code == 0 && !shared)
                    Note(FCreated, op.Session);
                op.Code = run.Code;
                op.Err = QString::fromUtf8(run.Err);
                log.push_back(op);
                // Skips the common end of the loop, which would overwrite the mark in Out with the
                // program's output.
                continue;
            }
            if (dice < 45) {
                op.Kind = QStringLiteral("demo-audit");
                run = Cli({"demo-audit"});
                op.Session = QString::fromUtf8(run.Out).trimmed();
                if (run.Code == 0)
                    Note(FCreated, op.Session);
            } else if (dice < 65) {
                op.Kind = QStringLiteral("list");
                run = Cli({"list", "--json"});
            } else if (dice < 85) {
                op.Kind = QStringLiteral("delete");
                op.Session = Pick(FCreated, random);
                run = Cli({"delete", op.Session});
                if (run.Code == 0)
                    Note(FDeleted, op.Session);
            } else {
                op.Kind = QStringLiteral("recover");
                // mostly audits some copy deleted, so that most recoveries have a backup
                op.Session = Pick(dice < 95 ? FDeleted : FCreated, random);
                run = Cli({"recover", op.Session});
            }
            op.Code = run.Code;
            op.Out = QString::fromUtf8(run.Out);
            op.Err = QString::fromUtf8(run.Err);
            log.push_back(op);
        }
    }

    std::mutex FMutex;
    // Both lists only grow: a deleted session stays in FCreated and a recovered one in FDeleted. A
    // pick may therefore name a session whose state has changed since, and FDeleted may hold a
    // session twice.
    QStringList FCreated;
    QStringList FDeleted;
};

// One stretch of time during which a holder had a number. From and To are compared across holders,
// so both programs must take them from one clock.
struct THold {
    int Holder;
    int Number;
    qint64 From;
    qint64 To;
};

// Each line holds number, start and end: "3 100 250" becomes number 3 held from 100 to 250. Lines
// without exactly three parts, such as the empty one after the last line break, are skipped. An
// empty result is left for the caller to report.
std::vector<THold> ReadHolds(int holder, const QString &file)
{
    std::vector<THold> holds;
    QByteArray bytes;
    ReadWholeFile(file, bytes);
    for (const QByteArray &line : bytes.split('\n')) {
        const QList<QByteArray> parts = line.split(' ');
        if (parts.size() == 3)
            holds.push_back({holder, parts[0].toInt(), parts[1].toLongLong(), parts[2].toLongLong()});
    }
    return holds;
}

TEST_F(SideBySide, FourCopiesOnOneFolderLoseNothing)
{
    const int seconds = EnvInt("KIVO_SIDE_BY_SIDE_SECONDS", 8);
    // The mask keeps the random seed within a non-negative int, so the value shown in a failure
    // can be given back through the variable.
    const unsigned seed = unsigned(EnvInt("KIVO_SIDE_BY_SIDE_SEED", int(std::random_device()() & 0x7fffffff)));
    SCOPED_TRACE("KIVO_SIDE_BY_SIDE_SEED=" + std::to_string(seed));
    ASSERT_EQ(Cli({"demo-config"}).Code, 0);

    constexpr int Workers = 4;
    constexpr int Holders = 2;
    std::vector<pid_t> holders;
    for (int h = 0; h < Holders; ++h)
        holders.push_back(Spawn(BuiltProgram("kivo-instanceholder"), {Dir(), QString::number(seconds)}, QString(),
                                Dir() + QStringLiteral("/holds%1.txt").arg(h)));
    // Sized before the threads start, because each thread keeps a reference to its own element,
    // which growing the vector would break.
    std::vector<std::vector<TOp>> logs(Workers);
    std::vector<std::thread> threads;
    for (int w = 0; w < Workers; ++w)
        threads.emplace_back([&, w] { Work(w, seconds * 1000LL, seed + unsigned(w), logs[w]); });
    // All threads are joined before the next ASSERT, which may return from the test: destroying a
    // thread that is still joinable ends the whole program.
    for (std::thread &t : threads)
        t.join();
    for (pid_t pid : holders)
        ASSERT_EQ(WaitFor(pid), 0);

    // What the copies reported, operation by operation.
    QStringList problems;
    QMap<QString, int> done, succeeded;
    // Demonstration audits carry no mark, so for them the check asks only that the file loads.
    QHash<QString, QString> kept;  // never-deleted session -> mark it must carry ("" for demo audits)
    QSet<QString> deleted;
    QHash<QString, QList<TOp>> sharedImports;
    QStringList demoNames;
    for (const auto &log : logs)
        for (const TOp &op : log) {
            ++done[op.Kind];
            if (op.Code == 0)
                ++succeeded[op.Kind];
            // 0 done, 1 refused because of what another copy did; nothing else. A
            // demonstration audit is refused only when the minute's session names are
            // used up (they hold the minute, a second and the instance number).
            const bool refusal = op.Code == 1 && op.Kind != "list" &&
                                 (op.Kind != "demo-audit" || op.Err.contains("no free session name"));
            if (op.Code != 0 && !refusal)
                problems << "unexpected result: " + Describe(op);
            // A list that succeeds may still report single audits as unreadable, so its entries
            // are looked at too.
            if (op.Kind == "list" && op.Code == 0)
                for (const QJsonValue &entry : Json(op.Out.toUtf8()).array())
                    if (entry["error"].toString() == "unreadable")
                        problems << "a listing read a torn audit: " + Describe(op);
            if (op.Code != 0)
                continue;
            if (op.Kind == "import" && op.Session.startsWith("SHARED-"))
                sharedImports[op.Session] << op;
            else if (op.Kind == "import")
                kept.insert(op.Session, op.Out);
            else if (op.Kind == "demo-audit") {
                kept.insert(op.Session, QString());
                demoNames << op.Session;
            } else if (op.Kind == "delete")
                deleted.insert(op.Session);
        }

    const TIniFile config = ReadConfig();
    for (auto it = kept.begin(); it != kept.end(); ++it) {
        if (deleted.contains(it.key()))
            continue;
        const QString file = config.ReadString("Audit Headers", it.key(), QString());
        if (file.isEmpty()) {
            problems << it.key() + " was created, never deleted, and is not registered";
            continue;
        }
        TAuditObj audit;
        if (!LoadFromStream(audit, file).Loaded || (!it.value().isEmpty() && audit.Comment() != it.value()))
            problems << file + " does not hold the audit that was created: \"" + audit.Comment() + "\"";
    }
    // A name that no copy managed to import gives an empty list and passes. With one success, the
    // file must carry that import's mark.
    for (int k = 0; k < SharedNames; ++k) {
        const QList<TOp> imports = sharedImports.value(SharedSession(k));
        if (imports.size() > 1) {
            problems << QStringLiteral("%1 imports of %2 all reported success; one replaced another").arg(imports.size()).arg(SharedSession(k));
            for (const TOp &op : imports)
                problems << "  " + Describe(op);
        }
        TAuditObj audit;
        if (imports.size() == 1 && (!LoadFromStream(audit, SharedSession(k) + ".kivo").Loaded || audit.Comment() != imports[0].Out))
            problems << SharedSession(k) + ".kivo does not hold the one import that succeeded";
    }
    // The set drops repeats: three names with one repeated leave two, and the sizes differ. The
    // kept table could not show this, as a repeated name overwrites its entry.
    if (QSet<QString>(demoNames.begin(), demoNames.end()).size() != demoNames.size())
        problems << "two demonstration audits got one session name: " + demoNames.join(' ');
    problems << CheckAuditFiles(QDir(Dir()));
    if (!config.ReadSection("Instance").isEmpty())
        problems << "instance numbers still taken after every copy ended: " + config.ReadSection("Instance").join(' ');

    // No number held by two holders at once.
    std::vector<THold> holds;
    for (int h = 0; h < Holders; ++h) {
        const std::vector<THold> own = ReadHolds(h, Dir() + QStringLiteral("/holds%1.txt").arg(h));
        // Without any holds the overlap check below would pass without having compared anything.
        EXPECT_FALSE(own.empty()) << "holder " << h << " took no number";
        holds.insert(holds.end(), own.begin(), own.end());
    }
    int sharedHolds = 0;
    // Compares each pair once. Holds of 100-250 and 200-300 overlap, as 100 < 300 and 200 < 250.
    // Holds of 100-250 and 250-300 do not, so a number may be taken again at the very moment it is
    // returned. Negative numbers are left out.
    for (size_t a = 0; a < holds.size(); ++a)
        for (size_t b = a + 1; b < holds.size(); ++b)
            if (holds[a].Holder != holds[b].Holder && holds[a].Number == holds[b].Number && holds[a].Number >= 0 &&
                holds[a].From < holds[b].To && holds[b].From < holds[a].To)
                ++sharedHolds;
    if (sharedHolds > 0)
        problems << QStringLiteral("%1 times two holders held one instance number at once").arg(sharedHolds);

    EXPECT_TRUE(problems.isEmpty()) << problems.join('\n').toStdString();
    int total = 0;
    QString figures;
    for (auto it = done.begin(); it != done.end(); ++it) {
        total += it.value();
        figures += QStringLiteral(" %1 %2/%3").arg(it.key()).arg(succeeded.value(it.key())).arg(it.value());
    }
    // Refusals are accepted above, so a run in which every import, delete or recovery was refused
    // would otherwise pass.
    EXPECT_GT(succeeded.value("import"), 0);
    EXPECT_GT(succeeded.value("delete"), 0);
    EXPECT_GT(succeeded.value("recover"), 0);
    std::cout << "[ figures  ] " << seconds << " s, " << Workers << " copies: " << total
              << " operations (succeeded/done):" << figures.toStdString() << "; " << holds.size()
              << " instance holds beside them; " << ReadConfig().ReadSection("Audit Headers").size()
              << " audits registered at the end\n";
}

} // namespace

namespace {

// Copies importing one session at the same moment: one of them gets it, the others
// are refused, and the audit kept is the one reported imported.
TEST_F(SideBySide, ImportsOfOneSessionAtOnceKeepExactlyOne)
{
    constexpr int Copies = 4;
    // Each round uses a new session name, so an audit kept from an earlier round cannot cause the
    // refusals.
    for (int round = 0; round < (SanitizedBuild ? 4 : 10); ++round) {
        const QString session = QStringLiteral("BURST-%1").arg(round);
        // All input files are written before the first copy starts, which keeps the starts close
        // together. Reusing the names each round works because every copy of the round before has
        // been waited for.
        for (int c = 0; c < Copies; ++c) {
            QJsonObject audit = SampleAudit(session);
            audit["comment"] = QStringLiteral("copy %1").arg(c);
            WriteFile(QStringLiteral("burst%1.json").arg(c), QJsonDocument(audit).toJson());
        }
        std::vector<pid_t> pids;
        for (int c = 0; c < Copies; ++c)
            pids.push_back(Spawn(BuiltProgram("kivo-cli"), {"import", QStringLiteral("burst%1.json").arg(c)}, QString(),
                                 QString(), QStringLiteral("burst%1.err").arg(c)));
        QStringList imported;
        for (int c = 0; c < Copies; ++c) {
            const int code = WaitFor(pids[c]);
            // The text equals the comment written into that copy's input, so it can be compared
            // directly with the comment of the kept audit.
            if (code == 0)
                imported << QStringLiteral("copy %1").arg(c);
            else
                EXPECT_EQ(code, 1) << ReadBytes(QStringLiteral("burst%1.err").arg(c)).constData();
        }
        // Fails when no copy succeeded as well as when several did, and must stop the test, since
        // imported[0] is read below.
        ASSERT_EQ(imported.size(), 1) << session.toStdString() << " imported by " << imported.join(", ").toStdString();
        TAuditObj audit;
        ASSERT_TRUE(LoadFromStream(audit, session + ".kivo").Loaded);
        EXPECT_EQ(audit.Comment(), imported[0]);
    }
}

} // namespace
