// kivo's own network code against a simulator that misbehaves (and against kivo-server
// behind a proxy that spoils its answers the same way): every sync operation must end
// in time with an error, and lose or retire nothing it was not sure of.
#include "foundation/kivosettings.h"
#include "model/kivoobjectunit.h"
#include "platform/configfile.h"
#include "platform/httpclient.h"
#include "platform/progress.h"
#include "storage/kivoauditfile.h"
#include "sync/kivosyncpull.h"
#include "sync/kivosyncrun.h"
#include "sync/kivosyncstatus.h"
#include "sync/syncprotocol.h"
#include "sync_ui/kivologindialogbox.h"
#include "support/faultproxy.h"
#include "support/syncpeer.h"
#include "support/testaudits.h"
#include "support/kivotest.h"
#include "support/testcerts.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <chrono>
#include <thread>

using namespace kivo;
using namespace kivo::test;

namespace {

// Short client limits, so that a delay past them costs little; the margin is for a
// loaded machine and only tells a hang from an answer.
constexpr THttpLimits TestLimits{2000, 1500};
constexpr int MarginMs = 4000;

enum TOperation { opPush, opPull, opProbe, opReport };

struct TOperationInfo {
    const char *Name;
    const char *Path; // where its requests go
    int LimitMs;      // the client's own time limit for one request
    int Requests;     // the push sends each of the two audits
};

const TOperationInfo Operations[] = {
    {"push", "/audit.htm", TestLimits.TotalMs, 2},
    {"pull", "/sync.htm", TestLimits.TotalMs, 1},
    {"probe", "/login.htm", ProbeLimits.TotalMs, 1}, // fixed: no seam to shorten it
    {"report", "/kivostate.htm", TestLimits.TotalMs, 1},
};

struct TFault {
    const char *Name;
    const char *Kind;     // --fault KIND; nullptr: answers are left alone
    const char *CertHost; // HTTPS with a certificate for this host; nullptr: plain HTTP
    int ValidDays;        // below 0: expired
    bool Works;           // the control cases
};

const TFault Faults[] = {
    {"none", nullptr, nullptr, 0, true},
    {"drop_after_headers", "drop-after-headers", nullptr, 0, false},
    {"drop_mid_body", "drop-mid-body", nullptr, 0, false},
    {"delay_past_the_limit", "delay=3000", nullptr, 0, false},
    {"garbage", "garbage", nullptr, 0, false},
    {"tls_good_certificate", nullptr, "127.0.0.1", 30, true},
    {"tls_other_host", nullptr, "appliance.example", 30, false},
    {"tls_expired", nullptr, "127.0.0.1", -1, false},
};

struct TCase {
    TOperation Operation;
    TFault Fault;
    TPeerKind Peer;
};

const char *PeerText(TPeerKind peer) { return peer == TPeerKind::Appliance ? "Appliance" : "Server"; }

void PrintTo(const TCase &c, std::ostream *os)
{
    *os << Operations[c.Operation].Name << " with fault " << c.Fault.Name << " on the " << PeerText(c.Peer);
}

std::vector<TCase> Cases()
{
    std::vector<TCase> cases;
    for (TPeerKind peer : {TPeerKind::Appliance, TPeerKind::Server})
        for (TOperation op : {opPush, opPull, opProbe, opReport})
            for (const TFault &fault : Faults) {
                // The probe's 10 s limit is fixed, and it trusts only the deployment's CA,
                // so a test certificate could not be told from a bad one.
                if (op == opProbe && (fault.CertHost || QByteArray(fault.Name).startsWith("delay")))
                    continue;
                cases.push_back({op, fault, peer});
            }
    return cases;
}

class ApplianceFaultTest : public TKivoTest, public ::testing::WithParamInterface<TCase> {
protected:
    void SetUp() override
    {
        TKivoTest::SetUp();
        WriteLines("pw.txt", {"s3cret-pass"});
        WriteLines("config.ini", {"[PCA]", "300=Hospital D|1 North"});
        WriteLines("kivo2.ini", {"[Sync]", "LatestHash=h2", "Hash=h1", "[Auditors]", "711=rtolver", "[HCP Types]",
                                 "1=Physician", "[PCA]", "268=Hospital A|3 West"});
        SaveTestAudit({.Session = "a1", .Pass = 1});
        SaveTestAudit({.Session = "a2", .Pass = 1});
    }

    // Starts the peer for the case; the fault is limited to the operation's path: the
    // simulator's own, or a proxy in front of the server.
    void StartPeer(const TCase &c)
    {
        QStringList arguments;
        if (c.Fault.Kind && c.Peer == TPeerKind::Appliance)
            arguments << "--fault" << c.Fault.Kind << "--fault-path" << Operations[c.Operation].Path;
        if (c.Fault.CertHost) {
            const TTestCertificates certs = MakeTestCertificates(Dir() + "/certs", c.Fault.CertHost, c.Fault.ValidDays);
            arguments << "--cert" << certs.CertFile << "--key" << certs.KeyFile;
            CAFile = certs.CAFile;
        }
        ASSERT_TRUE(Peer.Start("rtolver", "pw.txt", "config.ini", arguments)) << Peer.Errors().toStdString();
        Base = Peer.Base(c.Fault.CertHost ? "https" : "http");
        if (c.Fault.Kind && c.Peer == TPeerKind::Server) {
            Proxy = std::make_unique<TFaultProxy>(Peer.Port(), c.Fault.Kind, Operations[c.Operation].Path);
            Base = Proxy->Base();
        }
        UpdateConfig([&](TIniFile &ini) { ini.WriteString("Sync", "Host", Base); });
    }
    // The hash the peer answers state reports with.
    QString PeerHash()
    {
        if (GetParam().Peer == TPeerKind::Appliance)
            return QString::fromLatin1(QCryptographicHash::hash(ReadBytes("config.ini"), QCryptographicHash::Sha1).toHex());
        THttpClient client;
        client.SetExtraCAFile(CAFile);
        const THttpResult r = client.Get(StateUrl(Peer.Base(GetParam().Fault.CertHost ? "https" : "http"), "m", "d", "i", 0, 0, 0));
        return QString::fromUtf8(r.Body.left(r.Body.indexOf("\r\n")));
    }

    // Runs the operation; true when it reported success.
    bool Run(TOperation operation)
    {
        switch (operation) {
        case opPush: {
            TKivoSettings settings;
            settings.HostName = Base;
            TSyncRun run(settings, TSyncCredentials{"rtolver", "s3cret-pass"}, Progress);
            run.Limits = TestLimits;
            run.ExtraCAFile = CAFile;
            const TResultCode result = run.WebBasedAuditSync(1);
            EXPECT_EQ(result == rcOK, !Progress.AnyError());
            return result == rcOK;
        }
        case opPull: {
            THttpClient client;
            client.SetBasicAuthentication(true, "rtolver", "s3cret-pass");
            client.SetExtraCAFile(CAFile);
            PullConfiguration(client, Base, Progress, TestLimits);
            return !Progress.AnyError();
        }
        case opProbe: {
            Tkivologinbox login;
            login.Prepare(Base, "rtolver", QString(), false);
            return login.CheckTalvenorConnection();
        }
        case opReport: {
            TReporterOptions options;
            options.GetIP = [] { return QStringLiteral("10.1.2.3"); };
            options.ExtraCAFile = CAFile;
            options.Limits = TestLimits;
            TSyncStateObj reporter(options); // one report: the pinned clock never makes the next one due
            for (int i = 0; i < 2000 && reporter.LastRun() == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            EXPECT_NE(reporter.LastRun(), 0) << "no report came to an end";
            return reporter.LastCheckInTime() != 0;
        }
        }
        return false;
    }

    static QStringList Registered() { return ReadConfig().ReadSectionValues("Audit Headers"); }

    TSyncPeer Peer{GetParam().Peer};
    std::unique_ptr<TFaultProxy> Proxy;
    QString Base;
    QString CAFile;
    TRecordingProgress Progress;
};

TEST_P(ApplianceFaultTest, EndsInTimeAndKeepsWhatWasNotAccepted)
{
    const TCase c = GetParam();
    const TOperationInfo &operation = Operations[c.Operation];
    ASSERT_NO_FATAL_FAILURE(StartPeer(c));
    const QByteArray config = ReadBytes("kivo2.ini");
    const QByteArray audit1 = ReadBytes("a1.kivo");
    const QByteArray audit2 = ReadBytes("a2.kivo");
    const QStringList registered = Registered();
    ASSERT_EQ(registered.size(), 2);

    QElapsedTimer timer;
    timer.start();
    const bool worked = Run(c.Operation);
    EXPECT_LT(timer.elapsed(), operation.LimitMs * operation.Requests + MarginMs) << "took longer than its time limits";
    EXPECT_EQ(worked, c.Fault.Works);

    if (c.Fault.Works) {
        // the controls: the same operation against a well-behaved appliance
        switch (c.Operation) {
        case opPush:
            EXPECT_TRUE(Registered().isEmpty());
            EXPECT_FALSE(QFile::exists("a1.kivo"));
            EXPECT_EQ(Peer.StoredSessions(), (QStringList{"a1", "a2"}));
            break;
        case opPull:
            EXPECT_EQ(ReadConfig().ReadString("PCA", "300", ""), "Hospital D|1 North");
            break;
        case opProbe:
            break;
        case opReport:
            EXPECT_EQ(ReadConfig().ReadString("Sync", "LatestHash", ""), PeerHash());
            break;
        }
    } else {
        // Nothing retired, merged or recorded: the device's files are as they were.
        EXPECT_EQ(ReadBytes("kivo2.ini"), config);
        EXPECT_EQ(Registered(), registered);
        EXPECT_EQ(ReadBytes("a1.kivo"), audit1);
        EXPECT_EQ(ReadBytes("a2.kivo"), audit2);
        EXPECT_TRUE(QDir().entryList({"*.bak"}, QDir::Files).isEmpty());
    }

    if (c.Fault.Kind) {
        // The request reached the peer and was carried out; only its answer was
        // spoiled. For a push that means the peer holds audits the device still keeps:
        // pushed again later, the appliance holds a duplicate (the server keeps one),
        // never a loss.
        if (c.Peer == TPeerKind::Server) {
            ASSERT_TRUE(Proxy->WaitForwarded(operation.Requests, 10000)) << "the proxy carried " << Proxy->Forwarded();
            EXPECT_GE(Proxy->Spoiled(), 1);
        }
        if (c.Operation == opPush) {
            EXPECT_EQ(Peer.StoredSessions(), (QStringList{"a1", "a2"}));
            if (c.Peer == TPeerKind::Server) {
                // The device pushes both again, past the proxy: still one of each.
                Base = Peer.Base();
                UpdateConfig([&](TIniFile &ini) { ini.WriteString("Sync", "Host", Base); });
                Progress = TRecordingProgress();
                EXPECT_TRUE(Run(opPush)) << ProgressTexts(Progress).join('\n').toStdString();
                EXPECT_TRUE(Registered().isEmpty());
                EXPECT_EQ(Peer.StoredSessions(), (QStringList{"a1", "a2"}));
            }
        }
    }
    Proxy.reset();
    EXPECT_EQ(Peer.Stop(), 0);
    if (c.Fault.Kind && c.Peer == TPeerKind::Appliance)
        EXPECT_TRUE(Peer.Errors().contains(QStringLiteral("fault: ") + operation.Path));
}

INSTANTIATE_TEST_SUITE_P(FaultByOperation, ApplianceFaultTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<TCase> &info) {
                             return std::string(Operations[info.param.Operation].Name) + "_" + info.param.Fault.Name + "_"
                                    + PeerText(info.param.Peer);
                         });

} // namespace
