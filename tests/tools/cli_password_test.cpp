// kivo-cli sync asking for the password on a real (pseudo-)terminal: every way out of
// the prompt leaves the terminal echoing again.
#include "tools/cli_test.h"

#include <csignal>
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
