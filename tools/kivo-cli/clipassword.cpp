// Credentials for sync: the password comes from a file or is asked for without
// echo, never from the command line, where other users could read it.
#include "clipassword.h"
#include "platform/atomicfile.h"

#include <QFileInfo>
#include <cstdio>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace kivo::cli {

namespace {

// Reads one line from the controlling terminal, with echo off when asked to.
bool AskTerminal(const QString &prompt, bool echo, QString &answer)
{
    const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const QByteArray text = prompt.toUtf8();
    (void)!::write(fd, text.constData(), size_t(text.size()));
    termios saved{};
    const bool isTerminal = ::tcgetattr(fd, &saved) == 0;
    if (!echo && isTerminal) {
        termios quiet = saved;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        ::tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    QByteArray line;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n')
        line += c;
    if (!echo && isTerminal) {
        ::tcsetattr(fd, TCSAFLUSH, &saved);
        (void)!::write(fd, "\n", 1);
    }
    ::close(fd);
    if (line.endsWith('\r'))
        line.chop(1);
    answer = QString::fromUtf8(line);
    return true;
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
        QByteArray bytes;
        if (!QFileInfo(file).isFile() || !ReadWholeFile(file, bytes))
            BadInput(file + ": the password file cannot be read");
        const qsizetype eol = bytes.indexOf('\n');
        QByteArray line = eol >= 0 ? bytes.left(eol) : bytes;
        if (line.endsWith('\r'))
            line.chop(1);
        password = QString::fromUtf8(line);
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
