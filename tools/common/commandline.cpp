/*
 * Reads a tool's arguments with QCommandLineParser and replaces its verdicts with messages that
 * name the option as the user wrote it. Parse registers the options and must succeed before Has,
 * Value and Values are asked; ParseForCommand joins the global and the command's options and goes
 * through Parse. The options stay registered in the parser the object holds, so one object serves
 * one parse. Wrap and OptionsHelp need no parser: they lay out the help text from the same option
 * list.
 */
#include "commandline.h"

#include <QCommandLineOption>
#include <algorithm>

namespace kivo::tools {

namespace {

// The name QCommandLineParser knows an option by: "--json" -> "json", "-o" -> "o".
QString Bare(const QString &name)
{
    // The number of dashes is not checked: "-json" and "--json" both give "json", and "--" gives
    // an empty name.
    qsizetype dashes = 0;
    while (dashes < name.size() && name[dashes] == '-')
        ++dashes;
    return name.mid(dashes);
}

// Appended after the last argument: an option that takes it as its value was given
// last without one. No argument can be equal to it, since argv holds no NUL.
const QString NoValue(1, QChar(u'\0'));

const QString HelpName = QStringLiteral("help");

} // namespace

// On false the reason is in FProblem. The order of the checks matters: the parser reports failure
// for an unknown option too, so that is ruled out before a failed parse is blamed on a switch.
bool TCommandLine::Parse(const std::vector<TOptionSpec> &options, const QStringList &arguments)
{
    FParser.addOption(QCommandLineOption(QStringList{QStringLiteral("h"), HelpName}));
    for (const TOptionSpec &spec : options) {
        QCommandLineOption option(Bare(spec.Name));
        // An empty Argument leaves the option a switch; a value name is what makes the parser
        // expect a value.
        option.setValueName(spec.Argument);
        FParser.addOption(option);
    }
    // the parser skips the first entry as the program's name
    const bool parsed = FParser.parse(QStringList{QString()} + arguments + QStringList{NoValue});
    FPositional = FParser.positionalArguments();
    // After "--format csv" the marker is left over as a positional argument and is dropped here;
    // after a bare "--format" it has become that option's value and is found further down.
    if (!FPositional.isEmpty() && FPositional.last() == NoValue)
        FPositional.removeLast();

    if (!FParser.unknownOptionNames().isEmpty()) {
        // reported by name only; a one-letter name may have been written as --x
        const QString name = FParser.unknownOptionNames().first();
        const QString longForm = "--" + name;
        const bool writtenLong = name.size() > 1 || std::any_of(arguments.begin(), arguments.end(), [&](const QString &arg) {
                                     return arg == longForm || arg.startsWith(longForm + '=');
                                 });
        // Set only for an unknown option, which is how ParseForCommand tells this failure from the
        // others.
        FUnknownOption = writtenLong ? longForm : '-' + name;
        FProblem = "unknown option " + FUnknownOption;
        return false;
    }
    if (!parsed) {
        // with unknown options and missing values ruled out, a switch was given a value
        const auto isSwitch = [&](const QString &name) {
            // Parse adds help and h itself, so they are not in the caller's list.
            return name == HelpName || name == QLatin1String("h") ||
                   std::any_of(options.begin(), options.end(), [&](const TOptionSpec &spec) {
                       return spec.Argument.isEmpty() && Bare(spec.Name) == name;
                   });
        };
        for (const QString &arg : arguments)
            if (arg.startsWith('-') && arg.contains('=') && isSwitch(Bare(arg.section('=', 0, 0)))) {
                // "--json=1" is reported as "--json takes no value".
                FProblem = arg.section('=', 0, 0) + " takes no value";
                return false;
            }
        FProblem = FParser.errorText();
        return false;
    }
    for (const TOptionSpec &spec : options)
        if (!spec.Argument.isEmpty() && FParser.values(Bare(spec.Name)).endsWith(NoValue)) {
            FProblem = spec.Name + " needs " + spec.Argument;
            return false;
        }
    return true;
}

bool TCommandLine::HelpAsked() const { return FParser.isSet(HelpName); }

bool TCommandLine::Has(const QString &name) const { return FParser.isSet(Bare(name)); }

QString TCommandLine::Value(const QString &name, const QString &fallback) const
{
    const QStringList values = Values(name);
    // The last one given wins. An option given with an empty value returns that empty text, not
    // the fallback.
    return values.isEmpty() ? fallback : values.last();
}

QStringList TCommandLine::Values(const QString &name) const { return FParser.values(Bare(name)); }

// Returns an empty string on success, else the message. Only an unknown option gets the command
// and the help hint added.
QString TCommandLine::ParseForCommand(const std::vector<TOptionSpec> &global,
                                      const std::vector<TOptionSpec> &commandOptions, const QString &tool,
                                      const QString &command, const QStringList &arguments)
{
    std::vector<TOptionSpec> options = global;
    options.insert(options.end(), commandOptions.begin(), commandOptions.end());
    if (Parse(options, arguments))
        return QString();
    if (!FUnknownOption.isEmpty())
        return "unknown option " + FUnknownOption + " for " + command + " (see " + tool + " " + command + " --help)";
    return FProblem;
}

QString Wrap(const QString &text, int indent, int width)
{
    QString out;
    const QString pad(indent, ' ');
    for (const QString &paragraph : text.split('\n')) {
        QString line;
        for (const QString &word : paragraph.split(' ', Qt::SkipEmptyParts)) {
            // The width includes the indent, and the 1 is the joining blank: at indent 6 and width
            // 80, a line of 60 takes a word of 13 but not of 14. A word too long for any line
            // stands alone and runs over.
            if (!line.isEmpty() && indent + line.size() + 1 + word.size() > width) {
                out += pad + line + '\n';
                line.clear();
            }
            line += (line.isEmpty() ? QString() : QStringLiteral(" ")) + word;
        }
        // An empty paragraph still yields a line, holding just the indent.
        out += pad + line + '\n';
    }
    return out;
}

QString OptionsHelp(const std::vector<TOptionSpec> &options)
{
    QString text;
    std::vector<TOptionSpec> all = options;
    // Callers leave --help out of their lists, as Parse registers it by itself.
    all.push_back({QStringLiteral("--help"), {}, QStringLiteral("Show this text.")});
    for (const TOptionSpec &option : all)
        text += "  " + option.Name + (option.Argument.isEmpty() ? QString() : ' ' + option.Argument) + '\n' +
                Wrap(option.Help, 6);
    return text;
}

} // namespace kivo::tools
