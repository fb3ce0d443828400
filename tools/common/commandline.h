#pragma once
// Option tables of the command-line tools, parsed with QCommandLineParser, and what
// the tools promise on top of it: options before or after operands, one line naming
// the problem for bad usage, and option help printed from the same table.
#include <QCommandLineParser>
#include <QString>
#include <QStringList>
#include <vector>

namespace kivo::tools {

// One option of a tool or of one of its commands.
struct TOptionSpec {
    QString Name;     // "--json", "-o"
    QString Argument; // empty: a switch
    QString Help;
    bool Required = false; // the command cannot do without it
};

// One command line parsed against an option table. Options and operands come in any
// order; "--" ends the options and "-" is an operand. --help and -h are always known.
// Parse once per object.
class TCommandLine {
public:
    // arguments: without the program name. False on bad usage; Problem() says why.
    bool Parse(const std::vector<TOptionSpec> &options, const QStringList &arguments);

    // One line naming the problem: "unknown option --x", "--dir needs DIR",
    // "--json takes no value".
    const QString &Problem() const { return FProblem; }
    // The option the table does not know, as it was written; empty when the problem
    // is another (or there is none).
    const QString &UnknownOption() const { return FUnknownOption; }

    // The whole command line against a tool's global options and those of the command
    // it names: the one line naming bad usage ("unknown option --x for audits list
    // (see kivo-server audits list --help)"), or empty when it parsed.
    QString ParseForCommand(const std::vector<TOptionSpec> &global, const std::vector<TOptionSpec> &commandOptions,
                            const QString &tool, const QString &command, const QStringList &arguments);

    bool HelpAsked() const;
    bool Has(const QString &name) const;                                     // name as in the table
    QString Value(const QString &name, const QString &fallback = {}) const; // the last one given
    QStringList Values(const QString &name) const;                           // every one, in order
    const QStringList &Positional() const { return FPositional; }

private:
    QCommandLineParser FParser;
    QString FProblem;
    QString FUnknownOption;
    QStringList FPositional;
};

// Words of text wrapped to lines of at most width characters, each indented; "\n"
// starts a new paragraph.
QString Wrap(const QString &text, int indent, int width = 78);

// "  NAME ARGUMENT" and the help wrapped below it, indented by six, for every option
// and then --help.
QString OptionsHelp(const std::vector<TOptionSpec> &options);

} // namespace kivo::tools
