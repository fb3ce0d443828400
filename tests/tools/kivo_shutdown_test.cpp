// The desktop program ended by the system (logout, shutdown, kill) with an audit open:
// it keeps the audit as its autosave copy, returns its instance numbers and ends, and
// the next start offers the copy for recovery.
#include "audit_ui/kivoauditsession.h"
#include "model/kivoobjectunit.h"
#include "platform/configfile.h"
#include "storage/kivoauditfile.h"
#include "tools/cli_test.h"

#include <QDeadlineTimer>
#include <QProcessEnvironment>
#include <QThread>
#include <csignal>

using namespace kivo;
using namespace kivo::test;

namespace {

const QString Session = QStringLiteral("H0711-L15a101507-3");

class SystemShutdown : public TKivoTest, public ::testing::WithParamInterface<int> {
protected:
    // Starts kivo offscreen in the working folder and waits until the file marker
    // exists (the real program's own state, so no fixed sleep).
    void Start(QProcess &kivo, const QString &marker, const QString &demoSession = QString())
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        if (!demoSession.isEmpty())
            env.insert("KIVO_OPEN_DEMO_AUDIT", demoSession);
        kivo.setProcessEnvironment(env);
        kivo.setChildProcessModifier([] { ::setsid(); });
        kivo.start(QStringLiteral(KIVO_BINARY_DIR "/kivo"), {});
        ASSERT_TRUE(kivo.waitForStarted(10000));
        const QDeadlineTimer deadline(20000);
        while (!QFile::exists(marker) && !deadline.hasExpired() && kivo.state() == QProcess::Running)
            QThread::msleep(20);
        ASSERT_TRUE(QFile::exists(marker)) << kivo.readAllStandardError().constData();
    }
    // Sends the signal; kivo ends at once with 128 + its number and holds no instance number.
    void Signal(QProcess &kivo, int signo)
    {
        EXPECT_FALSE(ReadConfig().ReadSection("Instance").isEmpty());
        ASSERT_EQ(::kill(pid_t(kivo.processId()), signo), 0);
        ASSERT_TRUE(kivo.waitForFinished(5000)) << "still running after the signal";
        EXPECT_EQ(kivo.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(kivo.exitCode(), 128 + signo);
        EXPECT_TRUE(ReadConfig().ReadSection("Instance").isEmpty())
            << ReadConfig().ReadSectionValues("Instance").join(" ").toStdString();
    }
};

TEST_P(SystemShutdown, KeepsTheOpenAuditAndReturnsTheInstanceNumbers)
{
    const int signo = GetParam();
    ASSERT_EQ(Cli({"demo-config"}).Code, 0);

    // The audit window holds its session lock once it shows; the five-minute autosave
    // has not run by then.
    {
        QProcess kivo;
        Start(kivo, Session + ".kivolock", Session);
        EXPECT_FALSE(QFile::exists(Session + ".kivoautosave"));
        Signal(kivo, signo);
    }
    EXPECT_FALSE(QFile::exists(Session + ".kivolock"));
    EXPECT_FALSE(QFile::exists(Session + ".kivo"));

    // Ended again while it asks at start-up whether to recover the copy (it holds the
    // session's lock while asking): the question counts as declined, the copy stays.
    {
        QProcess kivo;
        Start(kivo, Session + ".kivolock");
        Signal(kivo, signo);
    }
    EXPECT_FALSE(QFile::exists(Session + ".kivo"));
    EXPECT_FALSE(ReadConfig().ValueExists("Audit Headers", Session));

    TAuditObj copy; // takes an instance number of this process: after the checks above
    ASSERT_TRUE(LoadFromStream(copy, Session + ".kivoautosave").Loaded);
    EXPECT_EQ(copy.SessionName(), Session);
    EXPECT_EQ(copy.CompletedObservations(), 150); // the demonstration fill's rows

    // Started again, the program offers the copy.
    Prompts.Answers = {TPromptAnswer::No};
    OfferUnfinishedAudits(nullptr);
    EXPECT_EQ(Prompts.Texts, QStringList({"An unfinished audit was found: " + Session + ". Recover it?"}));
}

INSTANTIATE_TEST_SUITE_P(Signals, SystemShutdown, ::testing::Values(SIGTERM, SIGHUP, SIGINT),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return std::string(info.param == SIGTERM ? "SIGTERM" : info.param == SIGHUP ? "SIGHUP" : "SIGINT");
                         });

} // namespace
