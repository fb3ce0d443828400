// kivo-cli sync against the kivo-appliance simulator and against kivo-server, each run
// as a process.
#include "platform/inifile.h"
#include "support/syncpeer.h"
#include "tools/cli_test.h"

#include <QDir>

using namespace kivo;
using namespace kivo::test;

namespace {

// Runs sync against a live peer process, with every parameterized test repeated for the appliance
// and for the server. The fixture starts the peer, then writes a kivo2.ini that points to it; the
// tests import audits, run the tool, and compare the sessions the peer stored with the local
// registry and configuration. Sync reports on two channels: trouble during the run appears on
// standard output as lines starting with "! ", which ErrorLines collects, while the closing
// failure is a single line on standard error.
QStringList ErrorLines(const QByteArray &out)
{
    QStringList lines;
    for (const QString &line : QString::fromUtf8(out).split('\n'))
        if (line.startsWith(QLatin1String("! ")))
            lines << line;
    return lines;
}

// GoogleTest builds a new fixture for each test and parameter, so no test sees the sessions
// another one pushed.
class CliSyncTest : public CliTest, public ::testing::WithParamInterface<TPeerKind> {
protected:
    // The order matters: the base class writes an empty kivo2.ini that is replaced here, the peer
    // needs its password and configuration files before it starts, and its port goes into Host
    // after the start.
    void SetUp() override
    {
        CliTest::SetUp();
        WritePasswordFile("pw.txt", "s3cret-pass");
        WritePasswordFile("wrong.txt", "guess");
        // The PCA entry 300 is absent from the local kivo2.ini written below, so finding it there
        // later proves that a pull took place.
        WriteLines("served.ini", {"[PCA]", "300=Hospital D|1 North", "[HCP Types]", "1=Nurse", "2=Physician"});
        ASSERT_TRUE(Peer.Start("rtolver", "pw.txt", "served.ini")) << Peer.Errors().toStdString();
        // The Sync command takes any address with 127.0.0.1 in it for "not set up".
        Host = QStringLiteral("http://localhost:%1").arg(Peer.Port());
        WriteLines("kivo2.ini", {"[Sync]", "Host=" + Host, "Method=0", "[Auditors]", "711=rtolver", "[HCP Types]",
                                 "1=Nurse", "2=Physician"});
    }
    QStringList Received() const { return Peer.StoredSessions(); }

    // Constructed with the fixture but started in SetUp, once the files it is given exist.
    TSyncPeer Peer{GetParam()};
    QString Host;
};

} // namespace

TEST_P(CliSyncTest, PushesEveryAuditPullsTheConfigurationAndRecordsTheRun)
{
    Import(SampleAudit("First"));
    Import(SampleAudit("Second"));
    const TRun run = Cli({"sync", "--user", "rtolver", "--password-file", "pw.txt"});
    EXPECT_EQ(run.Code, 0) << run.Out.constData() << run.Err.constData();
    EXPECT_TRUE(run.Err.isEmpty()) << run.Err.constData();
    EXPECT_TRUE(run.Out.startsWith(("Connecting to " + Host + '\n').toUtf8())) << run.Out.constData();
    EXPECT_TRUE(ErrorLines(run.Out).isEmpty()) << run.Out.constData();

    // Ask the peer itself, so that a tool which merely reports success does not pass.
    EXPECT_EQ(Received(), (QStringList{"First", "Second"}));
    EXPECT_TRUE(Registered().isEmpty()) << "accepted audits leave the registry";
    // An accepted audit is kept on disk under the .bak suffix instead of being deleted.
    EXPECT_TRUE(QFile::exists("First.bak"));
    EXPECT_FALSE(QFile::exists("First.kivo"));
    const TIniFile ini = ReadConfig();
    EXPECT_EQ(ini.ReadString("PCA", "300", ""), "Hospital D|1 North") << "the configuration was pulled";
    // The default of 0 makes an absent entry fail as well.
    EXPECT_GT(ini.ReadFloat("Sync", "Last", 0), 0) << "the run is recorded";
    // The configuration pulled is the one in force: the window shows no re-sync banner.
    EXPECT_FALSE(ini.ReadString("Sync", "LatestHash", "").isEmpty());
    EXPECT_EQ(ini.ReadString("Sync", "Hash", ""), ini.ReadString("Sync", "LatestHash", ""));
    EXPECT_EQ(ini.ReadString("Sync", "UserName", ""), "rtolver");
}

TEST_P(CliSyncTest, ARefusedLoginOrAudithShowsErrorLinesAndExitsWithOne)
{
    Import(SampleAudit());
    const TRun run = Cli({"sync", "--user", "rtolver", "--password-file", "wrong.txt"});
    // Status 1 is for a run that failed; 2 is kept for a command line or password source that
    // cannot be used.
    EXPECT_EQ(run.Code, 1) << run.Out.constData();
    EXPECT_FALSE(ErrorLines(run.Out).isEmpty()) << run.Out.constData();
    ExpectOneLineError(run, "did not succeed");
    EXPECT_EQ(Registered(), QStringList{"H0711-C15L140537-2"}) << "a refused audit stays registered";
    EXPECT_TRUE(Received().isEmpty());
    // The push comes first and its failure ends the run, so the served entry must not have
    // arrived.
    EXPECT_TRUE(ReadConfig().ReadString("PCA", "300", "").isEmpty()) << "no pull after a failed push";
}

TEST_P(CliSyncTest, SetUpProbeAndCredentialsAreCheckedBeforeAnythingIsSent)
{
    Import(SampleAudit());
    // the password never comes from the command line, and nobody is asked without a terminal
    ExpectErrors({
        {{"sync", "--user", "rtolver", "--password", "s3cret-pass"}, 2, "unknown option --password"},
        {{"sync", "--scope", "some", "--user", "rtolver", "--password-file", "pw.txt"}, 2, "--scope: expected mine or all"},
        {{"sync", "--user", "rtolver", "--password-file", "absent.txt"}, 2, "absent.txt"},
    });
    // A file with one empty line can be read but yields no password, which is refused like an
    // unreadable file.
    WriteLines("empty.txt", {""});
    // Unlike ExpectErrors, this loop makes no demand on standard output.
    for (const TErrorCase &c : std::vector<TErrorCase>{
             {{"sync", "--user", "rtolver", "--password-file", "empty.txt"}, 2, "empty.txt"},
             {{"sync", "--user", "rtolver"}, 2, "--password-file"},
             {{"sync", "--password-file", "pw.txt"}, 2, "--user"},
         }) {
        SCOPED_TRACE(c.Args.join(' ').toStdString());
        const TRun run = Cli(c.Args);
        EXPECT_EQ(run.Code, c.Code);
        ExpectOneLineError(run, QString::fromUtf8(c.Names));
    }
    // an address with 127.0.0.1 counts as not set up; a closed port fails the probe
    Peer.Stop();
    for (const auto &[host, names] : {std::pair{QString("http://127.0.0.1:8080"), "Click on Setup"},
                                      std::pair{Host, "Unable to connected to Talvenor Appliance"}}) {
        // The init-capture copies host because a C++17 lambda cannot capture a structured binding
        // by name.
        UpdateConfig([host = host](TIniFile &ini) { ini.WriteString("Sync", "Host", host); });
        const TRun run = Cli({"sync", "--user", "rtolver", "--password-file", "pw.txt"});
        EXPECT_EQ(run.Code, 1);
        ExpectOneLineError(run, QString::fromUtf8(names));
    }
    EXPECT_EQ(Registered(), QStringList{"H0711-C15L140537-2"});
    // A failed probe must not leave a time behind, or the device would seem to have synced.
    EXPECT_EQ(ReadConfig().ReadFloat("Sync", "Last", 0), 0) << "no run took place";
}

TEST_P(CliSyncTest, ThePasswordComesFromStandardInputOrAFileThatOthersShouldNotRead)
{
    WriteLines("open.txt", {"s3cret-pass"});
    // Read permission for group and others brings a warning on standard error, but the sync still
    // goes ahead.
    QFile::setPermissions("open.txt", QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    // The password is the first line alone, with or without its line break:
    // "s3cret-pass\nignored\n" and "s3cret-pass" both log in.
    const struct {
        QStringList source;
        QByteArray input;
        int code;
        const char *warns; // nullptr: standard error stays empty
    } cases[] = {
        {{"--password-file", "-"}, "s3cret-pass\nignored\n", 0, nullptr},
        {{"--password-file", "-"}, "s3cret-pass", 0, nullptr},
        {{"--password-file", "open.txt"}, {}, 0, "open.txt: warning: the password file can be read by other users"},
        {{"--password-file", "pw.txt"}, {}, 0, nullptr},
        {{"--password-file", "-"}, "guess\n", 1, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE((c.source.join(' ') + " < " + c.input).toStdString());
        Import(SampleAudit("Ward"));
        const TRun run = Cli(QStringList{"sync", "--user", "rtolver"} + c.source, c.input);
        EXPECT_EQ(run.Code, c.code) << run.Out.constData() << run.Err.constData();
        EXPECT_EQ(Registered().isEmpty(), c.code == 0) << "a pushed audit leaves the registry";
        // On failure standard error holds the error line instead, so the exact comparison applies
        // to successful runs.
        if (c.code == 0)
            EXPECT_EQ(run.Err, c.warns ? QByteArray("kivo-cli: ") + c.warns + " (chmod 600 open.txt)\n" : QByteArray());
        // After the wrong password Ward is still registered. Dropping the entry and the file lets
        // the next pass import the same session afresh.
        if (!Registered().isEmpty())
            UpdateConfig([](TIniFile &ini) { ini.EraseSection("Audit Headers"); });
        QFile::remove("Ward.kivo");
    }
    // No input is passed here, so standard input ends at once and counts as an empty first line.
    ExpectOneLineError(Cli({"sync", "--user", "rtolver", "--password-file", "-"}), "the first line of the password file is empty");
}

// PeerName supplies the suffix that tells the two runs of a test apart in the output.
INSTANTIATE_TEST_SUITE_P(Peers, CliSyncTest, ::testing::Values(TPeerKind::Appliance, TPeerKind::Server), PeerName);
