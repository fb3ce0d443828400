// Credentials for sync: the password comes from a file or is asked for without
// echo, never from the command line, where other users could read it.
#include "clipassword.h"
#include "common/passwordinput.h"

namespace kivo::cli {

using tools::AskTerminal;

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
        // where the command was started, as any program reads a file it is given: --dir
        // is where the audits are, not where the admin keeps the password
        return QString::fromUtf8(tools::PasswordFromFile(args.Value("--password-file"), PrintError, StartFolder()));
    }
    if (!AskTerminal(QStringLiteral("Password: "), false, password))
        BadInput(QStringLiteral("sync needs --password-file FILE (no terminal to ask for the password)"));
    if (password.isEmpty())
        BadInput(QStringLiteral("no password given"));
    return password;
}

} // namespace kivo::cli
