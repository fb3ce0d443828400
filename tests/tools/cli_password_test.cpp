// kivo-cli sync asking for the password on a real (pseudo-)terminal: every way out of
// the prompt leaves the terminal echoing again.
#include "tools/cli_test.h"

#include <QElapsedTimer>
#include <csignal>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>

using namespace kivo;
using namespace kivo::test;

namespace {

bool Echoes(int terminal)
{
    termios t{};
    return ::tcgetattr(terminal, &t) == 0 && (t.c_lflag & ECHO) != 0;
}

// Reads what the child writes on the terminal until text appears or 10 s pass.
bool WaitFor(int terminal, const QByteArray &text, QByteArray &seen)
{
    QElapsedTimer t;
    t.start();
    while (!seen.contains(text) && t.elapsed() < 10000) {
        pollfd p{terminal, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char buffer[256];
        const ssize_t n = ::read(terminal, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        seen.append(buffer, n);
    }
    return seen.contains(text);
}

} // namespace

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
        // the prompt turns echo off right after writing itself
        QElapsedTimer t;
        t.start();
        while (Echoes(terminal) && t.elapsed() < 5000)
            ::usleep(1000);
        EXPECT_FALSE(Echoes(terminal)) << "no echo while the password is typed";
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
