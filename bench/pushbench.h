#pragma once
// The push of 100 registered demonstration audits on loopback, shared by the push
// benchmarks: a working folder with a configuration and 100 saved demonstration
// audits (kept aside as originals so each round can register them again), and the
// peer they go to: kivo-appliance, or kivo-server on a fresh store each round.
#include "foundation/kivosettings.h"
#include "model/kivoobjectunit.h"
#include "platform/atomicfile.h"
#include "platform/codepage.h"
#include "platform/configfile.h"
#include "platform/progress.h"
#include "storage/kivoauditfile.h"
#include "storage/kivoautofill.h"
#include "support/syncpeer.h"
#include "sync/kivosyncrun.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <memory>
#include <stdexcept>

namespace kivo::bench {

constexpr int AuditCount = 100;

class TPushBench {
public:
    // freshDatabase: the URL of a new empty PostgreSQL database for the server's store
    // of each round; none: a fresh SQLite folder.
    // keepServer: one server for every round, so the rounds after the first push audits
    // it holds (each replaced) with the user's password already checked.
    explicit TPushBench(test::TPeerKind peer = test::TPeerKind::Appliance, std::function<QString()> freshDatabase = {},
                        bool keepServer = false)
        : FPeerKind(peer), FFreshDatabase(std::move(freshDatabase)), FKeepServer(keepServer)
    {
        FOld = QDir::currentPath();
        QDir::setCurrent(FDir.path());
        QStringList lines = {"[Sync]", "Host=http://127.0.0.1", "[Auditors]", "711=rtolver", "[HCP Types]"};
        for (int i = 1; i <= 15; ++i)
            lines << QStringLiteral("%1=HCP type %1").arg(i);
        WriteFileAtomically("kivo2.ini", ToCp1252(lines.join("\r\n") + "\r\n"), false);
        // what the peer serves: the same auditor and types, and the audits' area
        WriteFileAtomically("reference.ini", ToCp1252(lines.mid(2).join("\r\n") + "\r\n[PCA]\r\n268=Hospital A|3 West\r\n"), false);
        WriteFileAtomically("pw.txt", "bench-password\n", false);
        QFile::setPermissions("pw.txt", QFile::ReadOwner | QFile::WriteOwner);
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
        Settings.LoadHost();
        StartPeer();
    }
    ~TPushBench()
    {
        FPeer.reset();
        QDir::setCurrent(FOld);
    }
    // Back to 100 registered audits and a peer that holds none.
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
        if (FPeerKind == test::TPeerKind::Server && !FKeepServer)
            StartPeer(); // a new store: the same audits again would only replace the stored ones
        QDir("received").removeRecursively();
        QDir().mkpath("received");
    }
    // One push of the registered audits; empty when every one was accepted and
    // retired, else what went wrong.
    QString Push()
    {
        TRecordingProgress progress;
        TSyncRun run(Settings, TSyncCredentials{"rtolver", "bench-password"}, progress);
        THttpClient client;
        client.SetUserAgent(SyncUserAgent());
        client.SetBasicAuthentication(true, "rtolver", "bench-password");
        if (run.PushAudits(client, 1) != rcOK)
            return "an audit was not accepted: " + progress.Lines.at(progress.Lines.size() - 2).Text + " | "
                   + progress.Lines.at(1).Text;
        return QString();
    }
    static bool AllRetired() { return ReadConfig().ReadSectionValues(cfg::AuditHeaders).isEmpty(); }
    // The bodies the device sent in the last round, as the appliance received them.
    QStringList ReceivedBodies() const
    {
        QStringList files;
        for (const QString &name : QDir("received").entryList({"*.form"}, QDir::Files, QDir::Name))
            files << QDir("received").absoluteFilePath(name);
        return files;
    }
    QString AuditUrlOfPeer() const { return AuditUrl(FPeer->Base()); }
    test::TSyncPeer &Peer() { return *FPeer; }

    TKivoSettings Settings;

private:
    void StartPeer()
    {
        FPeer.reset();
        FPeer = std::make_unique<test::TSyncPeer>(FPeerKind, QStringLiteral("received"),
                                                  FFreshDatabase ? FFreshDatabase() : QString());
        if (!FPeer->Start("rtolver", "pw.txt", "reference.ini"))
            throw std::runtime_error("the peer did not start: " + FPeer->Errors().toStdString());
        Settings.HostName = FPeer->Base();
    }

    QTemporaryDir FDir;
    QString FOld;
    QStringList FRegistry;
    test::TPeerKind FPeerKind;
    std::function<QString()> FFreshDatabase;
    bool FKeepServer = false;
    std::unique_ptr<test::TSyncPeer> FPeer;
};

// The timed push: Reset outside the clock, then one push per iteration.
inline void RunPushRounds(benchmark::State &state, TPushBench &bench)
{
    for (auto _ : state) {
        state.PauseTiming();
        bench.Reset();
        state.ResumeTiming();
        const QString problem = bench.Push();
        if (!problem.isEmpty()) {
            state.SkipWithError(problem.toStdString().c_str());
            break;
        }
        state.PauseTiming();
        const bool allRetired = TPushBench::AllRetired();
        state.ResumeTiming();
        if (!allRetired) {
            state.SkipWithError("the push left audits registered");
            break;
        }
    }
    state.counters["audits"] = AuditCount;
}

} // namespace kivo::bench
