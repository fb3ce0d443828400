// Credentials for sync: the password comes from a file or is asked for without
// echo, never from the command line, where other users could read it.
#include "clipassword.h"
#include "platform/atomicfile.h"

#include <QFile>
#include <QFileInfo>
#include <csignal>
#include <cstdio>
#include <iterator>
#include <optional>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace kivo::cli {

namespace {

// The terminal's settings while echo is off, for the signal handlers: a signal that
// ends the tool at the prompt must not leave the terminal without echo.
int PromptFd = -1;
termios SavedTerminal{};
const int EndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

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
        if (::tcgetattr(fd, &SavedTerminal) != 0)
            return;
        struct sigaction restore{};
        restore.sa_handler = RestoreTerminalAndEnd;
        sigemptyset(&restore.sa_mask);
        for (size_t i = 0; i < std::size(EndingSignals); ++i)
            ::sigaction(EndingSignals[i], &restore, &FPrevious[i]);
        PromptFd = fd;
        termios quiet = SavedTerminal;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        ::tcsetattr(fd, TCSAFLUSH, &quiet);
    }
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

// Reads one line from the controlling terminal, with echo off when asked to.
bool AskTerminal(const QString &prompt, bool echo, QString &answer)
{
    const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const QByteArray text = prompt.toUtf8();
    (void)!::write(fd, text.constData(), size_t(text.size()));
    QByteArray line;
    {
        std::optional<TNoEcho> quiet;
        if (!echo)
            quiet.emplace(fd);
        char c = 0;
        while (::read(fd, &c, 1) == 1 && c != '\n')
            line += c;
    }
    ::close(fd);
    if (line.endsWith('\r'))
        line.chop(1);
    answer = QString::fromUtf8(line);
    return true;
}

// The password file's first line; "-" is standard input.
QByteArray PasswordLine(const QString &file)
{
    QByteArray bytes;
    bool exposed = false;
    if (file == QLatin1String("-")) {
        QFile in;
        if (!in.open(stdin, QIODevice::ReadOnly))
            BadInput(QStringLiteral("-: standard input cannot be read"));
        bytes = in.readLine();
    } else {
        const QFileInfo info(file);
        if (!info.isFile() || !ReadWholeFile(file, bytes))
            BadInput(file + ": the password file cannot be read");
        exposed = info.permissions() & (QFile::ReadGroup | QFile::ReadOther);
    }
    const qsizetype eol = bytes.indexOf('\n');
    QByteArray line = eol >= 0 ? bytes.left(eol) : bytes;
    if (line.endsWith('\r'))
        line.chop(1);
    // a warning, not a refusal: scripts that work today keep working
    if (exposed && !line.isEmpty())
        PrintError(file + ": warning: the password file can be read by other users (chmod 600 " + file + ")");
    return line;
}

} // namespace

QString SyncUserName(const TArgs &args)
{
    if (args.Has("--user")) {
        if (args.Value("--user").isEmpty())
            BadInput(QStringLiteral("--user: the user name must not be empty"));
        return args.Value("--user");
    }
    QString user;
    if (!AskTerminal(QStringLiteral("User name: "), true, user))
        BadInput(QStringLiteral("sync needs --user NAME (no terminal to ask on)"));
    if (user.isEmpty())
        BadInput(QStringLiteral("no user name given"));
    return user;
}

QString SyncPassword(const TArgs &args)
{
    QString password;
    if (args.Has("--password-file")) {
        const QString file = args.Value("--password-file");
        password = QString::fromUtf8(PasswordLine(file));
        if (password.isEmpty())
            BadInput(file + ": the first line of the password file is empty");
        return password;
    }
    if (!AskTerminal(QStringLiteral("Password: "), false, password))
        BadInput(QStringLiteral("sync needs --password-file FILE (no terminal to ask for the password)"));
    if (password.isEmpty())
        BadInput(QStringLiteral("no password given"));
    return password;
}

} // namespace kivo::cli
