#include "clicommand.h"

#include "foundation/kivogetvariableunit.h"
#include "foundation/kivosettings.h"
#include "platform/clock.h"
#include "platform/configfile.h"
#include "platform/errors.h"

#include <QDir>
#include <QFileInfo>
#include <cstdio>
#include <algorithm>
#include <exception>

namespace kivo::cli {

void PrintRaw(const QByteArray &bytes)
{
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
}

void Print(const QString &text)
{
    PrintRaw(text.toUtf8() + '\n');
    std::fflush(stdout);
}

void PrintError(const QString &text)
{
    // One line, whatever the text holds, so scripts can read it as one.
    QString line = text;
    line.replace(QLatin1String("\r\n"), QLatin1String(" ")).replace('\n', ' ').replace('\r', ' ');
    std::fflush(stdout);
    std::fputs(("kivo-cli: " + line + '\n').toUtf8().constData(), stderr);
    std::fflush(stderr);
}

void PrintTable(const QList<QStringList> &rows)
{
    QList<qsizetype> widths;
    for (const QStringList &row : rows)
        for (qsizetype c = 0; c < row.size(); ++c) {
            if (widths.size() <= c)
                widths << 0;
            widths[c] = std::max(widths[c], row[c].size());
        }
    for (const QStringList &row : rows) {
        QString line;
        for (qsizetype c = 0; c < row.size(); ++c)
            line += c + 1 < row.size() ? row[c].leftJustified(widths[c] + 2) : row[c];
        Print(line);
    }
}

QString IsoDateTime(double dateTime)
{
    if (dateTime == 0)
        return QString();
    // to the nearest second: toString drops the milliseconds, and a day fraction
    // rarely hits a whole second exactly
    const QDateTime t = QtFromDateTime(dateTime);
    return t.isValid() ? t.addMSecs(500).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) : QString();
}

std::vector<std::pair<QString, QString>> RegisteredAudits()
{
    std::vector<std::pair<QString, QString>> audits;
    for (const QString &line : ReadConfig().ReadSectionValues(cfg::AuditHeaders))
        audits.emplace_back(LineName(line), LineValue(line));
    return audits;
}

namespace {

std::vector<std::pair<int, void (*)(std::vector<TCommand> &)>> &Groups()
{
    static std::vector<std::pair<int, void (*)(std::vector<TCommand> &)>> groups;
    return groups;
}

} // namespace

TCommandGroup::TCommandGroup(int rank, void (*add)(std::vector<TCommand> &table))
{
    Groups().emplace_back(rank, add);
}

const std::vector<TCommand> &Commands()
{
    static const std::vector<TCommand> table = [] {
        auto groups = Groups();
        std::stable_sort(groups.begin(), groups.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
        std::vector<TCommand> t;
        for (const auto &group : groups)
            group.second(t);
        return t;
    }();
    return table;
}

namespace {

const TOptionSpec HelpOption{"--help", {}, "Show this text."};

// Words of text wrapped to lines of at most width characters, each indented.
QString Wrap(const QString &text, int indent, int width = 78)
{
    QString out;
    const QString pad(indent, ' ');
    for (const QString &paragraph : text.split('\n')) {
        QString line;
        for (const QString &word : paragraph.split(' ', Qt::SkipEmptyParts)) {
            if (!line.isEmpty() && indent + line.size() + 1 + word.size() > width) {
                out += pad + line + '\n';
                line.clear();
            }
            line += (line.isEmpty() ? QString() : QStringLiteral(" ")) + word;
        }
        out += pad + line + '\n';
    }
    return out;
}

QString OptionHead(const TOptionSpec &option)
{
    return "  " + option.Name + (option.Argument.isEmpty() ? QString() : ' ' + option.Argument);
}

QString UsageLine(const TCommand &command)
{
    QString usage = "kivo-cli [--dir DIR] " + command.Name;
    for (const QString &operand : command.Operands)
        usage += ' ' + operand;
    for (const TOptionSpec &option : command.Options)
        usage += " [" + option.Name + (option.Argument.isEmpty() ? QString() : ' ' + option.Argument) + ']';
    return usage;
}

void PrintToolHelp()
{
    QString text = QStringLiteral(
        "Usage: kivo-cli [--dir DIR] COMMAND [options]\n\n"
        "The command-line companion of kivo for IT staff and scripts. Every command works\n"
        "on the working folder that holds kivo2.ini and the audit files, with the same\n"
        "code as the program, so it gives the program's own results.\n\n"
        "Options:\n"
        "  --dir DIR    working folder (default: the current folder); file names given\n"
        "               to a command are taken relative to it. It must hold kivo2.ini\n"
        "               (exit status 2 otherwise); demo-config creates both\n"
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
    QString text = "Usage: " + UsageLine(command) + "\n\n" + Wrap(command.Description, 0);
    text += "\nOptions:\n";
    std::vector<TOptionSpec> options = command.Options;
    options.push_back(HelpOption);
    for (const TOptionSpec &option : options)
        text += OptionHead(option) + '\n' + Wrap(option.Help, 6);
    text.chop(1);
    Print(text);
}

// Splits the command's arguments into options and operands. Returns false when --help
// was asked for.
bool ParseArguments(const TCommand &command, const QStringList &arguments, TArgs &args)
{
    bool optionsEnded = false;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        QString arg = arguments[i];
        if (optionsEnded || !arg.startsWith('-') || arg == QLatin1String("-")) {
            args.Positional << arg;
            continue;
        }
        if (arg == QLatin1String("--")) {
            optionsEnded = true;
            continue;
        }
        if (arg == QLatin1String("--help") || arg == QLatin1String("-h"))
            return false;
        QString inlineValue;
        bool hasInline = false;
        if (arg.startsWith(QLatin1String("--")) && arg.contains('=')) {
            inlineValue = arg.section('=', 1);
            arg = arg.section('=', 0, 0);
            hasInline = true;
        }
        const TOptionSpec *spec = nullptr;
        for (const TOptionSpec &option : command.Options)
            if (option.Name == arg)
                spec = &option;
        if (!spec)
            BadInput("unknown option " + arg + " for " + command.Name + " (see kivo-cli " + command.Name + " --help)");
        if (spec->Argument.isEmpty()) {
            if (hasInline)
                BadInput(arg + " takes no value");
            args.Set(arg, QStringLiteral("1"));
            continue;
        }
        if (!hasInline) {
            if (i + 1 >= arguments.size())
                BadInput(arg + " needs " + spec->Argument);
            inlineValue = arguments[++i];
        }
        args.Set(arg, inlineValue);
    }
    const auto required = std::count_if(command.Operands.begin(), command.Operands.end(),
                                        [](const QString &operand) { return !operand.startsWith('['); });
    if (args.Positional.size() < required)
        BadInput(command.Name + " needs " + command.Operands.join(' ') + " (see kivo-cli " + command.Name + " --help)");
    if (args.Positional.size() > command.Operands.size())
        BadInput("unexpected argument " + args.Positional[command.Operands.size()] + " for " + command.Name);
    return true;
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
            if (!QDir().mkpath(dir))
                Failed("cannot create the folder " + dir);
        }
        if (!QDir::setCurrent(dir))
            BadInput("cannot enter the folder " + dir);
    }
    if (!command.MakesWorkingFolder && !QFileInfo(GetVariable(vtConfigurationFile)).isFile())
        BadInput("no " + GetVariable(vtConfigurationFile) + " in " + QDir::toNativeSeparators(QDir::currentPath()) +
                 " (not a working folder of kivo; see --dir)");
}

int RunCommand(const TCommand &command, const QStringList &arguments, const QString &dir)
{
    TArgs args;
    if (!ParseArguments(command, arguments, args)) {
        PrintCommandHelp(command);
        return ExitOk;
    }
    EnterWorkingFolder(command, dir);
    return command.Run(args);
}

} // namespace

int RunCli(const QStringList &arguments)
{
    try {
        qsizetype i = 0;
        QString dir;
        for (; i < arguments.size(); ++i) {
            const QString &arg = arguments[i];
            if (arg == QLatin1String("--help") || arg == QLatin1String("-h")) {
                PrintToolHelp();
                return ExitOk;
            }
            if (arg == QLatin1String("--version")) {
                Print(QStringLiteral("kivo-cli %1").arg(QLatin1String(VERSION)));
                return ExitOk;
            }
            if (arg == QLatin1String("--dir")) {
                if (++i >= arguments.size())
                    BadInput("--dir needs DIR");
                dir = arguments[i];
            } else if (arg.startsWith(QLatin1String("--dir="))) {
                dir = arg.mid(6);
            } else if (arg.startsWith('-')) {
                BadInput("unknown option " + arg + " (see kivo-cli --help)");
            } else {
                break;
            }
        }
        if (i >= arguments.size())
            BadInput("no command given (see kivo-cli --help)");
        const QString name = arguments[i];
        const TCommand *command = nullptr;
        for (const TCommand &c : Commands())
            if (c.Name == name)
                command = &c;
        if (!command)
            BadInput("unknown command " + name + " (see kivo-cli --help)");
        return RunCommand(*command, arguments.mid(i + 1), dir);
    } catch (const TCliError &e) {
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
