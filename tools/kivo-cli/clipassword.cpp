// Credentials for sync: the password comes from a file or is asked for without
// echo, never from the command line, where other users could read it.
#include "clipassword.h"
#include "common/passwordinput.h"

#include <optional>

namespace kivo::cli {

using tools::AskTerminal;

namespace {

// The password file's first line; "-" is standard input.
QByteArray PasswordLine(const QString &file)
{
    bool exposed = false;
    const std::optional<QByteArray> line = tools::PasswordFileLine(file, &exposed);
    if (!line)
        BadInput(file == QLatin1String("-") ? QStringLiteral("-: standard input cannot be read")
                                            : file + ": the password file cannot be read");
    // a warning, not a refusal: scripts that work today keep working
    if (exposed && !line->isEmpty())
        PrintError(file + ": warning: the password file can be read by other users (chmod 600 " + file + ")");
    return *line;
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
