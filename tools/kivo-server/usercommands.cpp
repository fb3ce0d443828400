// user add | list | remove | password: the accounts of devices' auditors, report
// viewers and admins.
#include "servercommand.h"
#include "common/texttable.h"

#include "server/passwords.h"
#include "server/serverstore.h"

#include <QList>
#include <algorithm>

namespace kivo::servercli {

namespace {

// The name, checked by the rules the web side checks too.
QString CheckedName(const QString &name)
{
    // An empty result means the name is acceptable; otherwise it is the text shown to the user.
    // The name is appended to it unless it is empty, when there would be nothing to show after the
    // colon.
    const QString problem = server::UserNameProblem(name);
    if (!problem.isEmpty())
        BadInput(problem + (name.isEmpty() ? QString() : ": " + tools::Printable(name)));
    return name;
}

// Finds a user who must exist, for the commands that change one. An empty result with an error
// text means the lookup failed; without a text it means there is no such user. Callers may use the
// returned record unchecked.
server::TUser ExistingUser(server::TServerStore &store, const QString &name)
{
    QString error;
    const std::optional<server::TUser> user = store.FindUser(name, &error);
    if (!user && !error.isEmpty())
        Failed(error);
    if (!user)
        Failed("no user " + name);
    return *user;
}

// An empty string from HashPassword signals failure and is stopped here, so it can never be stored
// as a user's hash.
QString Hash(const QByteArray &password)
{
    const QString hash = server::HashPassword(password);
    if (hash.isEmpty())
        Failed(QStringLiteral("cannot hash the password (libsodium)"));
    return hash;
}

int Add(TContext &context)
{
    server::TUser user;
    user.Name = CheckedName(context.Operands[0]);
    // Without --role the user keeps the role a new TUser starts with.
    if (context.Has("--role")) {
        const std::optional<server::TRole> role = server::RoleFromName(context.Value("--role"));
        if (!role)
            BadInput("unknown role " + context.Value("--role") + " (auditor, viewer or admin)");
        user.Role = *role;
    }
    // Asked only after name and role have passed, so nobody types a password twice just to hear of
    // a misspelt role. The store is opened afterwards and is not held open during the typing.
    const QByteArray password = NewPassword(context);
    const auto store = context.OpenStore();
    QString error;
    // Checked before hashing, which is slow on purpose with Argon2id, and gives a message that
    // points to the right command.
    if (store->FindUser(user.Name, &error))
        Failed("the user " + user.Name + " exists (user password changes the password)");
    user.PasswordHash = Hash(password);
    if (!store->AddUser(user, TContext::Actor(), &error))
        Failed(error);
    Print("added the " + server::RoleName(user.Role) + " " + user.Name);
    return ExitOk;
}

int List(TContext &context)
{
    const auto store = context.OpenStore();
    QString error;
    // No value means the store failed; an empty list is a valid answer and prints just the heading
    // row.
    const auto users = store->ListUsers(&error);
    if (!users)
        Failed(error);
    QList<QStringList> rows{{"NAME", "ROLE", "STATE", "CREATED"}};
    // Times are converted to UTC, so the ISO text ends in Z, as in 2024-05-01T08:00:00Z, whatever
    // the machine's time zone.
    for (const server::TUser &user : *users)
        rows << QStringList{user.Name, server::RoleName(user.Role), user.Disabled ? "disabled" : "active",
                            user.Created.toUTC().toString(Qt::ISODate)};
    for (const QString &line : tools::TableLines(rows))
        Print(line);
    return ExitOk;
}

int Remove(TContext &context)
{
    const auto store = context.OpenStore();
    // The name is looked up, not run through CheckedName: it only has to match an existing user. A
    // missing one ends the command before any removal is tried.
    const server::TUser user = ExistingUser(*store, context.Operands[0]);
    QString error;
    if (!store->RemoveUser(user.Name, TContext::Actor(), &error))
        Failed(error);
    Print("removed " + user.Name);
    return ExitOk;
}

int Password(TContext &context)
{
    const QByteArray password = NewPassword(context);
    const auto store = context.OpenStore();
    const server::TUser user = ExistingUser(*store, context.Operands[0]);
    QString error;
    // Hash runs before the store is called, so when hashing fails the old password keeps working.
    if (!store->SetPasswordHash(user.Name, Hash(password), TContext::Actor(), &error))
        Failed(error);
    Print("changed the password of " + user.Name);
    return ExitOk;
}

// Shared by user add and user password, the two commands that call NewPassword.
const tools::TOptionSpec PasswordFile = {
    "--password-file", "FILE",
    "The password is the first line of FILE (\"-\": standard input). Without it the password is asked twice "
    "on the terminal, without echo. Never on the command line, where other users could read it."};

} // namespace

// The handlers that read Operands[0] are registered with a NAME operand, which the table makes
// required; List reads none and declares none.
void AddUserCommands(std::vector<TCommand> &table)
{
    table.push_back({"user add", {"NAME"}, "add a user (auditor, viewer or admin)",
                     "Adds a user. Auditors push audits and pull the reference data (the name and password typed "
                     "on the device); viewers read reports; admins do both. The password is stored only as an "
                     "Argon2id hash.",
                     {PasswordFile, {"--role", "ROLE", "auditor (the default), viewer or admin."}},
                     Add});
    table.push_back({"user list", {}, "list the users", "Lists every user: name, role, state and when it was added (UTC).",
                     {}, List});
    table.push_back({"user remove", {"NAME"}, "remove a user", "Removes the user; its audits stay.", {}, Remove});
    table.push_back({"user password", {"NAME"}, "set a user's password",
                     "Sets a new password; the old one stops working at once, also for a running serve.",
                     {PasswordFile}, Password});
}

} // namespace kivo::servercli
