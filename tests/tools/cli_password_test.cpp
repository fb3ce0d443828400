// kivo-cli sync's password: asked for on a real (pseudo-)terminal, every way out of the
// prompt leaves the terminal echoing again; or read from a file.
#include "support/syncpeer.h"
#include "platform/files.h"
#include "tools/cli_test.h"

#include <QDir>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <pty.h>
#include <sys/wait.h>

using namespace kivo;
using namespace kivo::test;

TEST_F(CliTest, ThePasswordPromptLeavesTheTerminalEchoingHoweverItEnds)
{
    // set up for the appliance, so that sync gets as far as the prompt; nothing listens
    WriteLines("kivo2.ini", {"[Sync]", "Host=http://localhost:9", "Method=0"});
    const struct {
        const char *how;
        QByteArray keys; // typed at the prompt
        int signal;      // sent to the tool instead, when not 0
        int endsBy;      // the signal that ends it, or -exit status
    } cases[] = {
        {"Ctrl+C", "\x03", 0, SIGINT},
        {"Ctrl+\\", "\x1c", 0, SIGQUIT},
        {"SIGTERM", {}, SIGTERM, SIGTERM},
        {"SIGHUP", {}, SIGHUP, SIGHUP},
        {"end of input", "\x04", 0, -2},
        {"a password", "s3cret\n", 0, -1}, // the probe then fails: nothing listens
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.how);
        int terminal = -1;
        const pid_t child = ::forkpty(&terminal, nullptr, nullptr, nullptr);
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::execl(KIVO_BINARY_DIR "/kivo-cli", "kivo-cli", "sync", "--user", "rtolver", static_cast<char *>(nullptr));
            ::_exit(127);
        }
        ASSERT_TRUE(Echoes(terminal));
        QByteArray seen;
        EXPECT_TRUE(WaitFor(terminal, "Password: ", seen)) << seen.constData();
        EXPECT_TRUE(WaitForNoEcho(terminal)) << "no echo while the password is typed";
        if (c.signal)
            ::kill(child, c.signal);
        else
            ASSERT_EQ(::write(terminal, c.keys.constData(), size_t(c.keys.size())), c.keys.size());
        int status = 0;
        // drain the terminal while waiting, so the child never blocks on writing
        while (::waitpid(child, &status, WNOHANG) == 0) {
            QByteArray rest;
            WaitFor(terminal, "\x01", rest);
        }
        if (c.endsBy > 0) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.endsBy) << status;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == -c.endsBy) << status;
        }
        EXPECT_TRUE(Echoes(terminal)) << "echo is back";
        ::close(terminal);
    }
}

// --dir names where the audits are; a password file is named from where the admin
// stands, as every other program reads the files it is given.
TEST_F(CliTest, APasswordFileIsReadFromTheFolderTheToolStartsInNotFromDir)
{
    TSyncPeer peer(TPeerKind::Server);
    WritePasswordFile("pw.txt", "s3cret-pass");
    WriteLines("served.ini", {"[PCA]", "300=Hospital D|1 North"});
    ASSERT_TRUE(peer.Start("rtolver", "pw.txt", "served.ini")) << peer.Errors().toStdString();
    ASSERT_TRUE(QDir().mkdir("device"));
    WriteLines("device/kivo2.ini", {"[Sync]", QStringLiteral("Host=http://localhost:%1").arg(peer.Port()), "Method=0",
                                    "[Auditors]", "711=rtolver"});
    // under the same name in the working folder: the wrong password
    WritePasswordFile("device/pw.txt", "guess");
    WritePasswordFile("device/only-there.txt", "s3cret-pass");
    WriteFile("device/audit.json", QJsonDocument(SampleAudit("Ward")).toJson());
    ASSERT_EQ(Cli({"--dir", "device", "import", "audit.json"}).Code, 0);

    const TRun there = Cli({"--dir", "device", "sync", "--user", "rtolver", "--password-file", "only-there.txt"});
    EXPECT_EQ(there.Code, 2);
    ExpectOneLineError(there, "only-there.txt: the password file cannot be read: " +
                                  SystemReason(ENOENT));

    const TRun here = Cli({"--dir", "device", "sync", "--user", "rtolver", "--password-file", "pw.txt"});
    EXPECT_EQ(here.Code, 0) << here.Out.constData() << here.Err.constData();
    EXPECT_EQ(peer.StoredSessions(), QStringList{"Ward"});
}
