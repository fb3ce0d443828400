/*
 * Gets a password from the controlling terminal, a file or standard input, and cuts it to its
 * first line with FirstLine. While the terminal is read silently, a scope object keeps echo off
 * and shares the saved settings with a signal handler through PromptFd and SavedTerminal, so only
 * one such prompt may be open at a time. File input that cannot be used ends in BadInput, whereas
 * a missing terminal is a false return.
 */
#include "passwordinput.h"
#include "commanderror.h"

#include "platform/atomicfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <csignal>
#include <cstdio>
#include <iterator>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace kivo::tools {

namespace {

// The terminal's settings while echo is off, for the signal handlers: a signal that
// ends the tool at the prompt must not leave the terminal without echo.
int PromptFd = -1;
termios SavedTerminal{};
const int EndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The raised signal is held back while this handler runs and takes its default action once the
// handler returns.
extern "C" void RestoreTerminalAndEnd(int signal)
{
    // only async-signal-safe calls: restore, then die of the signal as without the handler
    if (PromptFd >= 0)
        ::tcsetattr(PromptFd, TCSANOW, &SavedTerminal);
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

// Echo off on fd until destroyed, whichever way the prompt ends.
class TNoEcho {
public:
    explicit TNoEcho(int fd)
    {
        // If the settings cannot be read, PromptFd stays -1 and the destructor has nothing to
        // undo.
        if (::tcgetattr(fd, &SavedTerminal) != 0)
            return;
        struct sigaction restore{};
        restore.sa_handler = RestoreTerminalAndEnd;
        sigemptyset(&restore.sa_mask);
        for (size_t i = 0; i < std::size(EndingSignals); ++i)
            ::sigaction(EndingSignals[i], &restore, &FPrevious[i]);
        // Set only after SavedTerminal is filled: the handler restores from it as soon as PromptFd
        // is not negative.
        PromptFd = fd;
        termios quiet = SavedTerminal;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        ::tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    // Also writes the line break that the user's Enter did not show.
    ~TNoEcho()
    {
        if (PromptFd < 0)
            return;
        ::tcsetattr(PromptFd, TCSAFLUSH, &SavedTerminal);
        (void)!::write(PromptFd, "\n", 1);
        PromptFd = -1;
        for (size_t i = 0; i < std::size(EndingSignals); ++i)
            ::sigaction(EndingSignals[i], &FPrevious[i], nullptr);
    }
    TNoEcho(const TNoEcho &) = delete;
    TNoEcho &operator=(const TNoEcho &) = delete;

private:
    struct sigaction FPrevious[std::size(EndingSignals)]{};
};

// "secret\r\nmore" gives "secret"; bytes without a line feed are taken whole.
QByteArray FirstLine(const QByteArray &bytes)
{
    const qsizetype eol = bytes.indexOf('\n');
    QByteArray line = eol >= 0 ? bytes.left(eol) : bytes;
    if (line.endsWith('\r'))
        line.chop(1);
    return line;
}

} // namespace

bool AskTerminal(const QString &prompt, bool echo, QString &answer)
{
    const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const QByteArray text = prompt.toUtf8();
    (void)!::write(fd, text.constData(), size_t(text.size()));
    QByteArray line;
    {
        // This block ends before the close, so the destructor restores the terminal through a
        // descriptor that is still open.
        std::optional<TNoEcho> quiet;
        if (!echo)
            quiet.emplace(fd);
        char c = 0;
        while (::read(fd, &c, 1) == 1 && c != '\n')
            line += c;
    }
    ::close(fd);
    answer = QString::fromUtf8(FirstLine(line));
    return true;
}

QByteArray PasswordFromFile(const QString &file, const std::function<void(const QString &)> &warn,
                            const QString &folder)
{
    // filePath leaves an absolute name as it is.
    const QString path = folder.isEmpty() ? file : QDir(folder).filePath(file);
    QByteArray bytes;
    QString reason;
    if (file == QLatin1String("-")) {
        QFile in;
        if (!in.open(stdin, QIODevice::ReadOnly))
            BadInput("-: standard input cannot be read: " + in.errorString());
        bytes = in.readLine();
    } else if (!ReadWholeFile(path, bytes, &reason)) {
        BadInput(file + ": the password file cannot be read: " + reason);
    }
    const QByteArray line = FirstLine(bytes);
    if (line.isEmpty())
        BadInput(file + ": the first line of the password file is empty");
    if (file != QLatin1String("-") && QFileInfo(path).permissions() & (QFile::ReadGroup | QFile::ReadOther))
        warn(file + ": warning: the password file can be read by other users (chmod 600 " + file + ")");
    return line;
}

} // namespace kivo::tools
