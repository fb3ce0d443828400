/*
 * Turns the command line into one run of one command and its exit status, and holds the helpers
 * the commands share for opening the store, printing and asking for passwords. The arguments are
 * parsed twice: RunServerCli first reads them with the options of all commands, just to find which
 * words name the command, then RunCommand parses them again with that command's own options.
 * Commands come from a table built once, where order decides between names that begin alike.
 * Errors leave as exceptions from any depth, and RunServerCli alone turns them into a line on
 * standard error and a status.
 */
#include "servercommand.h"
#include "server/passwords.h"
#include "common/passwordinput.h"

#include "foundation/kivogetvariableunit.h"
#include "platform/atomicfile.h"
#include "platform/files.h"
#include "server/serverstore.h"

#include <QFileInfo>
#include <algorithm>
#include <cstdio>
#include <exception>
#include <unistd.h>

namespace kivo::servercli {

namespace {

// The environment variable that may hold --database, so that a password in the URL
// need not stand on a command line (or in a unit file's command).
constexpr const char *DatabaseVariable = "KIVO_SERVER_DATABASE";

// Built on first use and kept for the life of the process, so callers may hold the reference.
// These options are valid with every command and are listed in both kinds of help.
const std::vector<tools::TOptionSpec> &GlobalOptions()
{
    static const std::vector<tools::TOptionSpec> options = {
        {"--data", "DIR", "Data folder: the SQLite database kivo-server.db lives there (made when missing)."},
        {"--database", "URL",
         "postgresql://USER@HOST/DB (or postgres://...): keep everything in that PostgreSQL database instead "
         "of SQLite in --data. Default: the environment variable KIVO_SERVER_DATABASE, which keeps a password "
         "in the URL off the command line."},
        {"--version", {}, "Show the version."},
    };
    return options;
}

// The command table, filled on first use and not changed afterwards, so the pointer FindCommand
// returns stays valid. The order matters twice: FindCommand takes the first match, and the help
// lists the commands as they stand here.
const std::vector<TCommand> &Commands()
{
    static const std::vector<TCommand> table = [] {
        std::vector<TCommand> t;
        AddServeCommand(t);
        AddUserCommands(t);
        AddDataCommands(t);
        AddBackupCommands(t);
        AddDeviceCommands(t);
        AddUnitReportCommand(t); // before report, whose name starts its own
        AddReportCommands(t);
        return t;
    }();
    return table;
}

// The global options and those of every command, each once: enough to tell the
// command's words from the value of an option written before them.
std::vector<tools::TOptionSpec> EveryOption()
{
    std::vector<tools::TOptionSpec> options = GlobalOptions();
    // Where two commands share an option name such as -o, the first definition stands for both.
    // The first parse therefore relies on such options agreeing on whether they take a value.
    for (const TCommand &command : Commands())
        for (const tools::TOptionSpec &option : command.Options)
            if (std::none_of(options.begin(), options.end(), [&](const auto &o) { return o.Name == option.Name; }))
                options.push_back(option);
    return options;
}

// Builds the usage from the table entry, with optional options in brackets: devices list gives
// "kivo-server devices list [--json] [--data DIR] [--database URL]".
QString UsageLine(const TCommand &command)
{
    QString usage = "kivo-server " + command.Name;
    for (const QString &operand : command.Operands)
        usage += ' ' + operand;
    for (const tools::TOptionSpec &option : command.Options) {
        const QString written = option.Name + (option.Argument.isEmpty() ? QString() : ' ' + option.Argument);
        usage += ' ' + (option.Required ? written : '[' + written + ']');
    }
    return usage + " [--data DIR] [--database URL]";
}

void PrintVersion() { Print(QStringLiteral("kivo-server %1").arg(QLatin1String(VERSION))); }

void PrintToolHelp()
{
    QString text = QStringLiteral(
        "Usage: kivo-server COMMAND [options] --data DIR [--database URL]\n\n"
        "The server kivo devices sync with: it keeps every audit they push in a database\n"
        "(SQLite in the data folder, or PostgreSQL), serves the reference data they pull\n"
        "and records their state reports. Admin commands work while serve runs.\n\n"
        "Commands:\n");
    for (const TCommand &command : Commands()) {
        // Names are padded to 24 characters so that the summaries line up. A longer name is not
        // cut; its summary just starts further right.
        const QString name = command.Name + (command.Operands.isEmpty() ? QString() : ' ' + command.Operands.join(' '));
        text += "  " + name.leftJustified(24) + ' ' + command.Summary + '\n';
    }
    text += "\nOptions every command takes:\n" + tools::OptionsHelp(GlobalOptions());
    text += QStringLiteral("\nkivo-server COMMAND --help shows a command's own help.\n"
                           "Exit status: 0 success; 1 the operation failed; 2 bad usage or bad input. Every\n"
                           "failure prints one line on standard error.");
    Print(text);
}

void PrintCommandHelp(const TCommand &command)
{
    QString text = "Usage: " + UsageLine(command) + "\n\n" + tools::Wrap(command.Description, 0);
    std::vector<tools::TOptionSpec> options = command.Options;
    // The command's own options come first, the global ones after them, in a copy so that the
    // table stays untouched.
    options.insert(options.end(), GlobalOptions().begin(), GlobalOptions().end());
    text += "\nOptions:\n" + tools::OptionsHelp(options);
    // Print adds a line feed of its own, so the one that ends the options help is dropped.
    text.chop(1);
    Print(text);
}

// The command the positional words name, and how many words its name takes.
const TCommand *FindCommand(const QStringList &words, qsizetype &used)
{
    // Compares whole words from the start: for "devices block X" the first two words match and
    // used becomes 2. A command called "report" also matches "report" followed by anything, so
    // longer names beginning with that word must stand earlier in the table. Without a match used
    // keeps the caller's value.
    for (const TCommand &command : Commands()) {
        const QStringList name = command.Name.split(' ');
        if (words.mid(0, name.size()) == name) {
            used = name.size();
            return &command;
        }
    }
    return nullptr;
}

// "user" without a known second word: the commands that start with it.
QStringList Subcommands(const QString &group)
{
    // For "devices" this gives list, block and unblock. The added space keeps a group from
    // matching a longer first word, and makes a one-word command such as serve yield nothing.
    QStringList names;
    for (const TCommand &command : Commands())
        if (command.Name.startsWith(group + ' '))
            names << command.Name.section(' ', 1);
    return names;
}

// Runs a command after checking the arguments against its own entry: the parse, then help and
// version, then operands, then required options. By the time Run is called the operand count is
// exact and required values are not empty, and the commands rely on that.
int RunCommand(const TCommand &command, qsizetype nameWords, const QStringList &arguments)
{
    tools::TCommandLine line;
    const QString problem =
        line.ParseForCommand(GlobalOptions(), command.Options, QStringLiteral("kivo-server"), command.Name, arguments);
    if (!problem.isEmpty())
        BadInput(problem);
    // Help and version come before the operand and option checks, so that "devices block --help"
    // works without a MAC.
    if (line.HelpAsked()) {
        PrintCommandHelp(command);
        return ExitOk;
    }
    if (line.Has(QStringLiteral("--version"))) {
        PrintVersion();
        return ExitOk;
    }
    // The words of the name are positional too and are cut off here: "devices block X" with two
    // name words leaves just X.
    const QStringList operands = line.Positional().mid(nameWords);
    if (operands.size() < command.Operands.size())
        BadInput(command.Name + " needs " + command.Operands.join(' ') + " (see kivo-server " + command.Name +
                 " --help)");
    if (operands.size() > command.Operands.size())
        BadInput("unexpected argument " + operands[command.Operands.size()] + " for " + command.Name);
    // An option that takes a value also counts as missing when the value is empty, so --group ""
    // is refused like no --group at all.
    for (const tools::TOptionSpec &option : command.Options)
        if (option.Required && (!line.Has(option.Name) || (!option.Argument.isEmpty() && line.Value(option.Name).isEmpty())))
            BadInput(command.Name + " needs " + option.Name +
                     (option.Argument.isEmpty() ? QString() : ' ' + option.Argument) + " (see kivo-server " +
                     command.Name + " --help)");
    TContext context(line, operands);
    return command.Run(context);
}

} // namespace

// Decides between the two kinds of store. On return exactly one of the two strings is filled: the
// URL for PostgreSQL, the folder for SQLite. If both were given the URL wins and the folder is
// left out.
void TContext::StoreLocation(QString &dataDir, QString &databaseUrl) const
{
    QString url = Value(QStringLiteral("--database"));
    // The variable counts only when the option is absent, not when it is empty. So --database ""
    // sets the variable aside for one call and lets --data take effect.
    if (!Has(QStringLiteral("--database")))
        url = qEnvironmentVariable(DatabaseVariable);
    const QString dir = Value(QStringLiteral("--data"));
    // The message does not repeat the URL, which may contain a password.
    if (!url.isEmpty() && !url.startsWith(QLatin1String("postgresql://")) && !url.startsWith(QLatin1String("postgres://")))
        BadInput(QStringLiteral("the database URL must begin with postgresql:// (--database or %1)")
                     .arg(QLatin1String(DatabaseVariable)));
    if (url.isEmpty() && dir.isEmpty())
        BadInput(QStringLiteral("no store given: --data DIR (or --database URL)"));
    // A folder that does not exist yet passes, as it is made when missing; only a path that exists
    // as something else is refused.
    if (url.isEmpty() && QFileInfo::exists(dir) && !QFileInfo(dir).isDir())
        BadInput(dir + ": not a folder (--data)");
    dataDir = url.isEmpty() ? dir : QString();
    databaseUrl = url;
}

// Opens the store the options name, or ends the command. The result is not null, so commands use
// it without a test, and the caller owns it.
std::unique_ptr<server::TServerStore> TContext::OpenStore() const
{
    QString dir;
    QString url;
    StoreLocation(dir, url);
    QString error;
    std::unique_ptr<server::TServerStore> store = server::TServerStore::Open(dir, url, &error);
    if (!store)
        Failed("cannot open the store: " + error);
    return store;
}

// Names who made a change, for the store calls that take an actor. The prefix tells changes made
// on the command line from other actors.
QString TContext::Actor() { return "cli:" + GetCurrentUserName(); }

// Writes by length and not up to a zero byte, so binary output passes whole. The flush puts the
// bytes out at once, in order with what goes to standard error.
void PrintRaw(const QByteArray &bytes)
{
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

void Print(const QString &text) { PrintRaw(text.toUtf8() + '\n'); }

void PrintError(const QString &text)
{
    QString line = text;
    // Keeps each failure on a single line, which the help promises. The pair \r\n is replaced
    // first; taken one by one it would leave two spaces.
    line.replace(QLatin1String("\r\n"), QLatin1String(" ")).replace('\n', ' ').replace('\r', ' ');
    // Standard output is flushed first so that, where both streams share a terminal or log, the
    // message appears after the output that preceded it.
    std::fflush(stdout);
    std::fputs(("kivo-server: " + line + '\n').toUtf8().constData(), stderr);
    std::fflush(stderr);
}

// The one place where -o is honoured. With a file the write is atomic, so a failure does not leave
// a half-written file in place of the old one.
void WriteOutput(const TContext &context, const QByteArray &bytes)
{
    if (!context.Has(QStringLiteral("-o"))) {
        PrintRaw(bytes);
        return;
    }
    const QString file = context.Value(QStringLiteral("-o"));
    QString error;
    if (!WriteFileAtomically(file, bytes, true, &error))
        Failed(file + ": " + error);
}

// Gets a new password from --password-file or, without that option, from the terminal, where it is
// typed twice. Both ways apply PasswordProblem and return the bytes that passed it; any problem
// ends the command as bad input.
QByteArray NewPassword(const TContext &context)
{
    if (context.Has(QStringLiteral("--password-file"))) {
        const QString file = context.Value(QStringLiteral("--password-file"));
        const QByteArray line = tools::PasswordFromFile(file, PrintError);
        const QString problem = server::PasswordProblem(line);
        if (!problem.isEmpty())
            BadInput(file + ": " + problem);
        return line;
    }
    QString first;
    QString second;
    // Asking needs a terminal on standard input. In a script or service there is none, and the
    // command says which option to use instead of waiting for input.
    if (!::isatty(STDIN_FILENO) || !tools::AskTerminal(QStringLiteral("New password: "), false, first))
        BadInput(QStringLiteral("give --password-file FILE (no terminal to ask for the password)"));
    if (first.isEmpty())
        BadInput(QStringLiteral("no password given"));
    // The rules are checked before the second prompt, so that nobody retypes a password that will
    // be refused anyway.
    const QString problem = server::PasswordProblem(first.toUtf8());
    if (!problem.isEmpty())
        BadInput(problem);
    if (!tools::AskTerminal(QStringLiteral("The same password again: "), false, second) || second != first)
        BadInput(QStringLiteral("the two passwords differ"));
    return first.toUtf8();
}

// Entry point for main. Its return value is the exit status of the process, and exceptions derived
// from std::exception do not get past it.
int RunServerCli(const QStringList &arguments)
{
    try {
        tools::TCommandLine line;
        // A failed parse is only remembered here. Once the command is known RunCommand parses
        // again and reports the problem itself; without a command it is reported further down,
        // after the more telling messages.
        const bool parsed = line.Parse(EveryOption(), arguments);
        qsizetype used = 0;
        const TCommand *command = FindCommand(line.Positional(), used);
        if (!command) {
            // an option no command knows comes first: it may have left its value where
            // the command's name stands
            if (!line.UnknownOption().isEmpty())
                BadInput(line.Problem() + " (see kivo-server --help)");
            // value(0) gives an empty string when there are no words at all, where indexing would
            // be out of range.
            const QString first = line.Positional().value(0);
            // "devices --help" is not a command but a fair question, so it gets the general help.
            // With a further word, as in "devices foo --help", it falls through to the list of
            // known second words.
            if (!first.isEmpty() && !Subcommands(first).isEmpty() && line.HelpAsked() && line.Positional().size() == 1) {
                PrintToolHelp();
                return ExitOk;
            }
            if (!first.isEmpty() && !Subcommands(first).isEmpty())
                BadInput(first + " needs one of: " + Subcommands(first).join(", ") + " (see kivo-server --help)");
            if (!first.isEmpty())
                BadInput("unknown command " + first + " (see kivo-server --help)");
            if (!parsed)
                BadInput(line.Problem());
            // Reached only when there are no positional words and the parse succeeded, so that
            // --help and --version work on their own.
            if (line.HelpAsked()) {
                PrintToolHelp();
                return ExitOk;
            }
            if (line.Has(QStringLiteral("--version"))) {
                PrintVersion();
                return ExitOk;
            }
            BadInput(QStringLiteral("no command given (see kivo-server --help)"));
        }
        return RunCommand(*command, used, arguments);
    } catch (const TCommandError &e) {
        PrintError(e.Message());
        // Commands choose their status by the kind of error they throw, and it is passed on
        // unchanged. Any other standard exception below counts as a failed operation.
        return e.ExitCode();
    } catch (const std::exception &e) {
        PrintError(QString::fromUtf8(e.what()));
        return ExitFailed;
    }
}

} // namespace kivo::servercli
