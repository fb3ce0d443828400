/*
 * Runs the sync command against servers on the loopback address and checks what it leaves behind.
 * Most tests register an audit, script the server's push answers and pull body, start the server
 * and only then put its address into the settings. SyncAudits works on a helper thread and reports
 * through the progress object, and afterwards the tests compare the progress lines, the outcome,
 * the configuration file and the settings object. The remaining tests need no run: they cover how
 * a sync starts, when a login is complete and what the login probe accepts.
 */
#include "foundation/kivosettings.h"
#include "support/testaudits.h"
#include "platform/configfile.h"
#include "platform/progress.h"
#include "sync/kivosynccommand.h"
#include "sync/kivosyncpull.h"
#include "sync/syncprotocol.h"
#include "support/kivotest.h"
#include "support/loopbackserver.h"
#include "support/scriptedappliance.h"

#include "deployment.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <stdexcept>

using namespace kivo;
using namespace kivo::test;

namespace {

// Records each line on the application thread and waits for it there, as the progress
// window does: a run on the caller's own thread, or a caller that stops serving its
// events, would never get a line through.
class TApplicationThreadProgress : public TRecordingProgress {
public:
    void UpdateProgress(const QString &text, int position, int total, bool error) override
    {
        // Once false it stays false, so a single line reported from the application thread is
        // enough to fail the check.
        OnHelperThread = OnHelperThread && QThread::currentThread() != QCoreApplication::instance()->thread();
        // The lambda captures the parameters by reference, which works only because this call
        // blocks until the lambda has run. A plain queued connection would leave it with dangling
        // references.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [&] { TRecordingProgress::UpdateProgress(text, position, total, error); },
            Qt::BlockingQueuedConnection);
        // Thrown after the line is recorded and outside the lambda, so the error rises through the
        // run on the helper thread and not through the application's event loop.
        if (text == ThrowAt)
            throw std::runtime_error("disk full");
    }
    QStringList Texts() const
    {
        QStringList texts;
        for (const TLine &line : Lines)
            texts << line.Text;
        return texts;
    }
    // Also stays true if no line arrives at all, so it means something only together with a check
    // of the lines.
    bool OnHelperThread = true;
    QString ThrowAt;
};

class SyncCommandTest : public TKivoTest {
protected:
    void SetUp() override
    {
        // The base set-up comes first and LoadHost last, so the settings start with the values
        // written in between, such as 10 audits to keep. The two hashes differ on purpose: a test
        // can then see whether a run moved Hash from h1 to a newer one.
        TKivoTest::SetUp();
        WriteTestConfiguration();
        UpdateConfig([](TIniFile &ini) {
            ini.WriteString("Sync", "Hash", "h1");
            ini.WriteString("Sync", "LatestHash", "h2");
            ini.WriteInteger("Audit Configuration", "AuditsToKeep", 10);
        });
        Settings.LoadHost();
    }
    // Reads the file at each call. An audit the server accepted is gone from this section; a
    // refused one is still listed.
    static QStringList Registered() { return ReadConfig().ReadSection("Audit Headers"); }

    TKivoSettings Settings;
    TApplicationThreadProgress Progress;
};

// Differs from the local configuration wherever the tests look: unit 300 instead of 268 and 272,
// 25 audits to keep instead of 10, and moment method 1, which is five moments.
const std::string PulledConfiguration = "[HCP Types]\r\n1=Physician\r\n2=Nurse\r\n3=Porter\r\n"
                                        "[PCA]\r\n300=Hospital D|1 North\r\n"
                                        "[Audit Configuration]\r\nAuditsToKeep=25\r\nMomentMethod=1\r\n";

} // namespace

TEST_F(SyncCommandTest, ApplianceRunPushesPullsAndHandsBackWhatChanged)
{
    SaveTestAudit({.Session = "a1", .Pass = 1});
    // The first argument holds the answers to the pushes, here one acceptance for one audit; the
    // second is the body served to the pull.
    TScriptedAppliance appliance({"result=1"}, PulledConfiguration);
    appliance.Server.Start();
    const QString host = appliance.Server.Base();
    Settings.HostName = host;

    const TSyncOutcome outcome = TSyncCommand(Settings).SyncAudits({"rtolver", "pw"}, 1, Progress);

    // The whole list is compared, which fixes the order: the push ends before the pull begins. The
    // second "Connected to" line belongs to the pull.
    EXPECT_EQ(Progress.Texts(), (QStringList{"Connecting to " + host, "Sync'ing 1 Audit(s)", "Connected to " + host,
                                             "a1.kivo successfully sync'd", "Updating kivo Parameters",
                                             "Connected to " + host, "Cleaning up Configuration File",
                                             "Updating kivo Configuration File", "Saving Sync File", "Sync Complete"}));
    EXPECT_FALSE(Progress.AnyError());
    EXPECT_TRUE(Progress.OnHelperThread);
    EXPECT_EQ(outcome.Result, rcOK);
    EXPECT_TRUE(outcome.Pulled);
    // 1e-9 of a day is about 0.09 milliseconds, so the run and this check must see the same clock
    // reading.
    EXPECT_NEAR(outcome.LastSyncTime, Now(), 1e-9);
    // No StateHash is scripted here, so the run falls back on the latest hash known before it, h2.
    EXPECT_EQ(ReadConfig().ReadString("Sync", "Hash", ""), "h2");
    EXPECT_FALSE(ConfigurationChanged());
    EXPECT_TRUE(Registered().isEmpty());
    // The settings follow the pulled sections, so a later SaveHost keeps the server's values.
    EXPECT_EQ(Settings.HCPList, (QStringList{"1=Physician", "2=Nurse", "3=Porter"}));
    EXPECT_EQ(Settings.PCAList, QStringList{"300=Hospital D|1 North"});
    EXPECT_EQ(Settings.FMomentMethod, mmFive_Moments_Method);
    EXPECT_EQ(Settings.KeepBackFilesCount, 25);
    // SaveHost writes the lists held in memory over the file. Had the run not refreshed them,
    // units 268 and 272 would replace the pulled 300 here.
    Settings.SaveHost();
    EXPECT_EQ(ReadConfig().ReadSectionValues("PCA"), QStringList{"300=Hospital D|1 North"});
    EXPECT_EQ(ReadConfig().ReadInteger("Audit Configuration", "AuditsToKeep", 0), 25);
}

// The configuration a run pulls is the one in force: the run asks for its hash, so the
// first state report of a newly set-up device finds nothing changed. The name it
// synced with is kept for the next new audit; a refused push pulls and asks nothing.
TEST_F(SyncCommandTest, APullLearnsTheHashOfTheConfigurationItBrought)
{
    SaveTestAudit({.Session = "a1", .Pass = 1});
    TScriptedAppliance appliance({"result=1"}, PulledConfiguration);
    // Neither h1 nor h2, so finding h3 in the file proves that it came from the state report.
    appliance.StateHash = "h3";
    appliance.Server.Start();
    Settings.HostName = appliance.Server.Base();

    const TSyncOutcome outcome = TSyncCommand(Settings).SyncAudits({"rtolver", "pw"}, 1, Progress);

    EXPECT_TRUE(outcome.Pulled);
    EXPECT_EQ(appliance.StateReports, 1);
    EXPECT_EQ(ReadConfig().ReadString("Sync", "LatestHash", ""), "h3");
    // Both keys must hold the new hash. If only one of them moved, the device would report a
    // change right after its own pull.
    EXPECT_EQ(ReadConfig().ReadString("Sync", "Hash", ""), "h3");
    EXPECT_FALSE(ConfigurationChanged());
    EXPECT_EQ(LastSyncUser(), "rtolver");

    // The first audit was accepted and is no longer registered, so the refusing server needs a new
    // one to refuse.
    SaveTestAudit({.Session = "a2", .Pass = 1});
    TScriptedAppliance refusing({"result=0"}, PulledConfiguration);
    refusing.StateHash = "h4";
    refusing.Server.Start();
    Settings.HostName = refusing.Server.Base();
    // Another user name is given, so the last check can tell that a refused run does not replace
    // the stored one.
    EXPECT_FALSE(TSyncCommand(Settings).SyncAudits({"vera", "pw"}, 1, Progress).Pulled);
    EXPECT_EQ(refusing.StateReports, 0);
    EXPECT_EQ(LastSyncUser(), "rtolver");
}

// A server that took every audit but has no reference data yet answers the pull 404:
// the run says so and is no failure.
TEST_F(SyncCommandTest, AServerWithoutReferenceDataIsNoFailure)
{
    SaveTestAudit({.Session = "a1", .Pass = 1});
    TScriptedAppliance appliance({"result=1"});
    appliance.PullStatus = 404;
    appliance.Server.Start();
    Settings.HostName = appliance.Server.Base();
    // Kept to show that the body of a 404 answer is not taken for a configuration.
    const QStringList before = ReadConfig().ReadSectionValues("PCA");

    const TSyncOutcome outcome = TSyncCommand(Settings).SyncAudits({"rtolver", "pw"}, 1, Progress);

    EXPECT_EQ(outcome.Result, rcOK);
    EXPECT_FALSE(outcome.Pulled);
    EXPECT_FALSE(Progress.AnyError()) << Progress.Texts().join("\n").toStdString();
    // This line takes the place of "Sync Complete" and is reported without the error flag.
    EXPECT_EQ(Progress.Texts().last(), "The audits were sent. The server has no configuration to give yet: ask its "
                                       "administrator to load the facilities, units and observers.");
    EXPECT_TRUE(Registered().isEmpty());
    EXPECT_EQ(ReadConfig().ReadSectionValues("PCA"), before);
}

// A refused audit means no pull, but the run is still recorded and the settings still
// follow the file.
TEST_F(SyncCommandTest, RefusedAuditGivesNoPullButARecordedRun)
{
    SaveTestAudit({.Session = "a1", .Pass = 1});
    TScriptedAppliance appliance({"result=0"}, PulledConfiguration);
    appliance.Server.Start();
    Settings.HostName = appliance.Server.Base();
    // Emptied in memory only. The two units can come back only if the command loads the settings
    // from the file, even without a pull.
    Settings.PCAList.clear();
    // Moves the clock on from the set-up, so the sync time checked below has to be taken during
    // the run.
    AdvanceClock(90);

    const TSyncOutcome outcome = TSyncCommand(Settings).SyncAudits({"rtolver", "pw"}, 1, Progress);

    EXPECT_EQ(outcome.Result, rcError);
    EXPECT_FALSE(outcome.Pulled);
    EXPECT_FALSE(Progress.Texts().contains("Updating kivo Parameters"));
    EXPECT_NEAR(outcome.LastSyncTime, Now(), 1e-9);
    // The refused audit stays registered, so a later run can offer it again.
    EXPECT_EQ(Registered(), QStringList{"a1"});
    EXPECT_EQ(Settings.PCAList, (QStringList{"268=Hospital A|3 West", "272=Hospital B|2 South"}));
    EXPECT_EQ(Settings.KeepBackFilesCount, 10);
}

TEST_F(SyncCommandTest, StandaloneRunGoesToTheHostedServerAndNeverPulls)
{
    SaveTestAudit({.Session = "a1", .Pass = 1, .Auditor = 709}); // not the signed-in user: scope 0 does not apply
    // The server does offer a configuration, so a pull made by mistake would show in the units
    // checked at the end.
    TScriptedAppliance hosted({"result=1"}, PulledConfiguration);
    hosted.Server.Start();
    Settings.FSyncMethod = smStandalone;
    TSyncCommand command(Settings);
    // Sends the traffic to the local server. The progress lines still name the deployment's host,
    // which is why they are compared with that constant and not with this address.
    command.Options.HostedBase = hosted.Server.Base();

    const TSyncOutcome outcome = command.SyncAudits({}, 0, Progress);

    const QString host = QString::fromUtf8(deployment::HostedSyncHost);
    // The list ends with the audit: no pull lines follow and no "Sync Complete".
    EXPECT_EQ(Progress.Texts(), (QStringList{"Connecting to " + host, "Sync'ing 1 Audit(s)", "Connected to " + host,
                                             "a1.kivo successfully sync'd"}));
    EXPECT_EQ(outcome.Result, rcOK);
    EXPECT_FALSE(outcome.Pulled);
    EXPECT_TRUE(Registered().isEmpty());
    EXPECT_EQ(Settings.PCAList, (QStringList{"268=Hospital A|3 West", "272=Hospital B|2 South"}));
}

// An error the run does not catch reaches the caller on its own thread and ends the
// command before its bookkeeping: no last sync time, no new hash, settings untouched.
TEST_F(SyncCommandTest, ErrorTheRunDoesNotCatchSkipsTheBookkeeping)
{
    SaveTestAudit({.Session = "a1", .Pass = 1});
    TScriptedAppliance appliance({"result=1"}, PulledConfiguration);
    appliance.Server.Start();
    Settings.HostName = appliance.Server.Base();
    // A value found neither in the file nor in the pulled configuration, so any reload of the
    // settings would overwrite it visibly.
    Settings.PCAList = QStringList{"1=as loaded"};
    // This line is reported before the first audit is sent, so the audit must still be registered
    // after the error.
    Progress.ThrowAt = "Sync'ing 1 Audit(s)";

    // The exception has to cross from the helper thread to this one and keep its type.
    EXPECT_THROW(TSyncCommand(Settings).SyncAudits({"rtolver", "pw"}, 1, Progress), std::runtime_error);

    EXPECT_FALSE(ReadConfig().ValueExists("Sync", "Last"));
    EXPECT_EQ(ReadConfig().ReadString("Sync", "Hash", ""), "h1");
    EXPECT_EQ(Settings.PCAList, QStringList{"1=as loaded"});
    EXPECT_EQ(Registered(), QStringList{"a1"});
}

TEST(SyncCommand, StartFollowsTheMethodAndTheAddress)
{
    const struct {
        TSyncMethod Method;
        const char *Host;
        TSyncStart Expected;
    } cases[] = {
        {smTalvenor, "http://appliance.example", ssLogin},
        {smTalvenor, "https://10.0.0.5:8443", ssLogin},
        {smTalvenor, "", ssNotSetUp},
        {smTalvenor, "http://127.0.0.1", ssNotSetUp},
        {smTalvenor, "http://127.0.0.1:8080", ssNotSetUp},
        {smTalvenor, "http://127.0.0.10", ssNotSetUp}, // contains the loopback address
        {smStandalone, "", ssRun},
        {smStandalone, "http://127.0.0.1", ssRun},
    };
    for (const auto &c : cases) {
        TKivoSettings settings;
        settings.FSyncMethod = c.Method;
        settings.HostName = c.Host;
        EXPECT_EQ(TSyncCommand(settings).Start(), c.Expected) << c.Host;
    }
    EXPECT_EQ(TSyncCommand::NotSetUpMessage(), "Click on Setup and enter the IP address for the Talvenor appliance.");
}

TEST(SyncCommand, ALoginGivesARunOnlyWithNameAndPassword)
{
    // Name first, then password; one without the other is not enough to start a run.
    EXPECT_TRUE(TSyncCommand::CredentialsComplete({"rtolver", "pw"}));
    EXPECT_FALSE(TSyncCommand::CredentialsComplete({"rtolver", ""}));
    EXPECT_FALSE(TSyncCommand::CredentialsComplete({"", "pw"}));
    EXPECT_FALSE(TSyncCommand::CredentialsComplete({}));
}

// The login probe: an appliance answers only with a whole 200 answer to a request that
// carries no credentials.
TEST(SyncCommand, LoginProbeNeedsAWhole200Answer)
{
    // The last case promises 100 bytes and sends 7 before it ends. Its status is 200, so a probe
    // that looked at the status alone would accept it.
    const struct {
        const char *Name;
        QByteArray Answer;
        bool Expected;
    } cases[] = {
        {"200", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true},
        {"401", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n", false},
        {"404", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", false},
        {"200 broken off", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial", false},
    };
    for (const auto &c : cases) {
        // A new server for each case, so the count of requests below starts at zero.
        TRawServer server(TRawServer::Always(c.Answer));
        THttpResult answer;
        EXPECT_EQ(TSyncCommand::CheckTalvenorConnection(server.Base(), &answer), c.Expected) << c.Name;
        // Exactly one request also means that the probe does not retry. The assertion has to stop
        // the test here, because front() on an empty list is undefined.
        ASSERT_EQ(server.Requests().size(), 1u) << c.Name;
        const QByteArray request = server.Requests().front();
        EXPECT_TRUE(request.startsWith("GET /login.htm HTTP/1.1\r\n")) << c.Name;
        EXPECT_TRUE(request.contains("User-Agent: " + SyncUserAgent().toUtf8() + "\r\n")) << c.Name;
        // Header names ignore case, so the request is lowered before the search.
        EXPECT_FALSE(request.toLower().contains("authorization:")) << c.Name;
    }
    THttpResult answer;
    // Nothing listens on this port, so there is no answer with a status and the reason must arrive
    // in ErrorText.
    EXPECT_FALSE(TSyncCommand::CheckTalvenorConnection(QString("http://127.0.0.1:%1").arg(UnusedLoopbackPort()), &answer));
    EXPECT_FALSE(answer.ErrorText.isEmpty()); // the CLI shows it
}
