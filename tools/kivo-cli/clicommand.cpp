/*
 * Runs the command line from arguments to exit status and supplies the output helpers the commands
 * share. Command groups register themselves during static initialisation, and the table is built
 * from them in rank order on first use. RunCli parses the arguments once against the options of
 * every command to find the command's name; RunCommand then parses them again against that
 * command's own options, enters the working folder and calls its function. Errors travel as
 * exceptions and become one line on standard error and an exit status in RunCli.
 */
#include "clicommand.h"
#include "common/texttable.h"

#include "foundation/kivogetvariableunit.h"
#include "foundation/kivosettings.h"
#include "platform/clock.h"
#include "platform/configfile.h"
#include "platform/errors.h"
#include "platform/files.h"

#include <QDir>
#include <QFileInfo>
#include <cstdio>
#include <algorithm>
#include <cerrno>
#include <exception>
#include <unistd.h>

namespace kivo::cli {

// Writes the bytes by length, with no line end added and no flush.
void PrintRaw(const QByteArray &bytes)
{
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
}

void Print(const QString &text)
{
    PrintRaw(text.toUtf8() + '\n');
    // Flushed line by line, so output reaches a pipe as it is produced.
    std::fflush(stdout);
}

void PrintError(const QString &text)
{
    // One line, whatever the text holds, so scripts can read it as one.
    QString line = text;
    // The pair "\r\n" is replaced first so that it becomes one blank; the single characters alone
    // would make two.
    line.replace(QLatin1String("\r\n"), QLatin1String(" ")).replace('\n', ' ').replace('\r', ' ');
    // Pending standard output goes first, which keeps the order right when both streams end in the
    // same place.
    std::fflush(stdout);
    std::fputs(("kivo-cli: " + line + '\n').toUtf8().constData(), stderr);
    std::fflush(stderr);
}

void PrintTable(const QList<QStringList> &rows)
{
    for (const QString &line : tools::TableLines(rows))
        Print(line);
}

QString IsoDateTime(double dateTime)
{
    // Zero stands for a date-time that was not set.
    if (dateTime == 0)
        return QString();
    // to the nearest second: toString drops the milliseconds, and a day fraction
    // rarely hits a whole second exactly
    const QDateTime t = QtFromDateTime(dateTime);
    // Adding half a second before the cut rounds: 14:07:30.999 becomes 14:07:31.499 and prints as
    // 14:07:31 instead of 14:07:30.
    return t.isValid() ? t.addMSecs(500).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) : QString();
}

// Reads the configuration anew on each call, so a caller holding the lock sees the registry as it
// is then. The pairs are session and file, in the order of the section.
std::vector<std::pair<QString, QString>> RegisteredAudits()
{
    std::vector<std::pair<QString, QString>> audits;
    for (const QString &line : ReadConfig().ReadSectionValues(cfg::AuditHeaders))
        audits.emplace_back(LineName(line), LineValue(line));
    return audits;
}

namespace {

// Set by RunCommand just before it changes folder; empty until then.
QString &StartFolderOfThisRun()
{
    static QString folder;
    return folder;
}

// A static inside a function exists from its first use. Groups in other source files register
// during static initialisation, whose order between files is not fixed, so a plain global might
// not be constructed yet.
std::vector<std::pair<int, void (*)(std::vector<TCommand> &)>> &Groups()
{
    static std::vector<std::pair<int, void (*)(std::vector<TCommand> &)>> groups;
    return groups;
}

} // namespace

QString StartFolder() { return StartFolderOfThisRun(); }

// Stores the function without calling it; Commands() calls it later.
TCommandGroup::TCommandGroup(int rank, void (*add)(std::vector<TCommand> &table))
{
    Groups().emplace_back(rank, add);
}

// Built once, on the first call. A group registered after that would not appear, so the first call
// must come after static initialisation.
const std::vector<TCommand> &Commands()
{
    static const std::vector<TCommand> table = [] {
        auto groups = Groups();
        // Stable, so groups of equal rank keep the order in which they registered.
        std::stable_sort(groups.begin(), groups.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
        std::vector<TCommand> t;
        for (const auto &group : groups)
            group.second(t);
        return t;
    }();
    return table;
}

namespace {

// The options every command takes besides its own.
const std::vector<TOptionSpec> &GlobalOptions()
{
    static const std::vector<TOptionSpec> options = {{"--dir", "DIR", {}}, {"--version", {}, {}}};
    return options;
}

// The global options and those of every command, each once: enough to tell the
// command's name from the value of an option written before it.
std::vector<TOptionSpec> EveryOption()
{
    std::vector<TOptionSpec> options = GlobalOptions();
    for (const TCommand &command : Commands())
        for (const TOptionSpec &option : command.Options)
            if (std::none_of(options.begin(), options.end(), [&](const TOptionSpec &o) { return o.Name == option.Name; }))
                options.push_back(option);
    return options;
}

// Gives, for example, "kivo-cli [--dir DIR] show FILE [--json]".
QString UsageLine(const TCommand &command)
{
    QString usage = "kivo-cli [--dir DIR] " + command.Name;
    for (const QString &operand : command.Operands)
        usage += ' ' + operand;
    for (const TOptionSpec &option : command.Options)
        usage += " [" + option.Name + (option.Argument.isEmpty() ? QString() : ' ' + option.Argument) + ']';
    return usage;
}

void PrintVersion() { Print(QStringLiteral("kivo-cli %1").arg(QLatin1String(VERSION))); }

void PrintToolHelp()
{
    QString text = QStringLiteral(
        "Usage: kivo-cli [--dir DIR] COMMAND [options]\n\n"
        "The command-line companion of kivo for IT staff and scripts. Every command works\n"
        "on the working folder that holds kivo2.ini and the audit files, with the same\n"
        "code as the program, so it gives the program's own results.\n\n"
        "Options (these and a command's own may come before or after the command):\n"
        "  --dir DIR    working folder (default: the current folder); file names given\n"
        "               to a command are taken relative to it, but for --password-file,\n"
        "               which is read from the current folder as any program reads it.\n"
        "               It must hold kivo2.ini (exit status 2 otherwise); demo-config\n"
        "               creates both\n"
        "  --help       show this text; kivo-cli COMMAND --help shows a command's help\n"
        "  --version    show the version\n\n"
        "Commands:\n");
    for (const TCommand &command : Commands())
        text += "  " + command.Name.leftJustified(12) + ' ' + command.Summary + '\n';
    text += QStringLiteral("\nExit status: 0 success; 1 the operation ran but did not succeed; 2 bad usage or\n"
                           "bad input. Every failure prints one line on standard error.");
    Print(text);
}

void PrintCommandHelp(const TCommand &command)
{
    QString text = "Usage: " + UsageLine(command) + "\n\n" + tools::Wrap(command.Description, 0);
    text += "\nOptions:\n" + tools::OptionsHelp(command.Options);
    // Drops the final line end, because Print adds its own.
    text.chop(1);
    Print(text);
}

// The command's operands (its name left out) and the options it was given, after
// checking there are as many operands as it takes.
TArgs CommandArgs(const TCommand &command, const tools::TCommandLine &line)
{
    TArgs args;
    args.Positional = line.Positional().mid(1);
    for (const TOptionSpec &option : command.Options)
        if (line.Has(option.Name))
            args.Set(option.Name, option.Argument.isEmpty() ? QStringLiteral("1") : line.Value(option.Name));
    // An operand written with a leading "[" is optional and not counted. For show, which lists
    // FILE, one is required and one allowed, so a second file name is reported as unexpected.
    const auto required = std::count_if(command.Operands.begin(), command.Operands.end(),
                                        [](const QString &operand) { return !operand.startsWith('['); });
    if (args.Positional.size() < required)
        BadInput(command.Name + " needs " + command.Operands.join(' ') + " (see kivo-cli " + command.Name + " --help)");
    if (args.Positional.size() > command.Operands.size())
        BadInput("unexpected argument " + args.Positional[command.Operands.size()] + " for " + command.Name);
    return args;
}

// Enters the working folder (dir empty: the current one). A folder without kivo2.ini
// is refused rather than read as an empty device, so a mistyped --dir cannot answer
// "no audits"; the command that writes a new configuration creates its folder.
void EnterWorkingFolder(const TCommand &command, const QString &dir)
{
    if (!dir.isEmpty()) {
        if (!QFileInfo(dir).isDir()) {
            if (!command.MakesWorkingFolder)
                BadInput("no such folder: " + dir);
            // A result of 0 means success; any other value is the system error to report.
            if (const int failed = MakeFolderPath(dir, 0777))
                Failed("cannot create the folder " + dir + ": " + SystemReason(failed));
        }
        // Changes the folder of the whole process, so relative file names used by the commands
        // resolve there from now on.
        if (::chdir(QFile::encodeName(dir).constData()) != 0)
            BadInput("cannot enter the folder " + dir + ": " + SystemReason(errno));
    }
    // Tested after the change of folder, so a relative configuration name is looked up in the new
    // one.
    if (!command.MakesWorkingFolder && !QFileInfo(GetVariable(vtConfigurationFile)).isFile())
        BadInput("no " + GetVariable(vtConfigurationFile) + " in " + QDir::toNativeSeparators(QDir::currentPath()) +
                 " (not a working folder of kivo; see --dir)");
}

// The whole command line parsed again against the options of the command it names.
int RunCommand(const TCommand &command, const QStringList &arguments)
{
    tools::TCommandLine line;
    const QString problem =
        line.ParseForCommand(GlobalOptions(), command.Options, QStringLiteral("kivo-cli"), command.Name, arguments);
    if (!problem.isEmpty())
        BadInput(problem);
    // Help and version are answered before the operands and the folder are checked, so "show
    // --help" works without a FILE and outside a working folder.
    if (line.HelpAsked()) {
        PrintCommandHelp(command);
        return ExitOk;
    }
    if (line.Has(QStringLiteral("--version"))) {
        PrintVersion();
        return ExitOk;
    }
    // Comes before entering the folder, so a call with wrong operands does not create one.
    const TArgs args = CommandArgs(command, line);
    // Must precede EnterWorkingFolder, after which the current path is the working folder.
    StartFolderOfThisRun() = QDir::currentPath();
    EnterWorkingFolder(command, line.Value(QStringLiteral("--dir")));
    return command.Run(args);
}

} // namespace

int RunCli(const QStringList &arguments)
{
    try {
        tools::TCommandLine line;
        // A failed parse is not reported at once: when a command is found, RunCommand parses again
        // and gives the problem in that command's terms.
        const bool parsed = line.Parse(EveryOption(), arguments);
        const QString name = line.Positional().value(0);
        const auto command = std::find_if(Commands().begin(), Commands().end(),
                                          [&](const TCommand &c) { return c.Name == name; });
        if (command == Commands().end()) {
            // an option no command knows comes first: it may have left its value where
            // the command's name stands
            if (!line.UnknownOption().isEmpty())
                BadInput(line.Problem() + " (see kivo-cli --help)");
            if (!line.Positional().isEmpty())
                BadInput("unknown command " + name + " (see kivo-cli --help)");
            if (!parsed)
                BadInput(line.Problem());
            if (line.HelpAsked()) {
                PrintToolHelp();
                return ExitOk;
            }
            if (line.Has(QStringLiteral("--version"))) {
                PrintVersion();
                return ExitOk;
            }
            BadInput("no command given (see kivo-cli --help)");
        }
        // A known name is enough to get here, whatever else the first parse found.
        return RunCommand(*command, arguments);
    } catch (const TCliError &e) {
        // Command errors bring their own exit status; the handlers below give the general failure
        // status.
        PrintError(e.Message());
        return e.ExitCode();
    } catch (const EKivoError &e) {
        PrintError(QString::fromUtf8(e.what()));
        return ExitFailed;
    } catch (const std::exception &e) {
        PrintError(QString::fromUtf8(e.what()));
        return ExitFailed;
    }
}

} // namespace kivo::cli
