#pragma once
// The command table of kivo-cli and what every command shares: its arguments,
// where it writes, and how it ends with an exit status.
#include "common/commanderror.h"
#include "common/commandline.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

namespace kivo::cli {

using tools::ExitBadInput;
using tools::ExitFailed;
using tools::ExitOk;
using TCliError = tools::TCommandError;
using tools::BadInput;
using tools::Failed;

// One option a command accepts.
using tools::TOptionSpec;

// The parsed arguments of one command.
class TArgs {
public:
    QStringList Positional;
    bool Has(const QString &name) const { return FValues.count(name) > 0; }
    QString Value(const QString &name, const QString &fallback = QString()) const
    {
        const auto it = FValues.find(name);
        return it == FValues.end() ? fallback : it->second;
    }
    void Set(const QString &name, const QString &value) { FValues[name] = value; }

private:
    std::map<QString, QString> FValues;
};

struct TCommand {
    QString Name;
    QStringList Operands; // names of the positional arguments; "[NAME]" ones may be left out
    QString Summary;      // one line for the tool's help
    QString Description;  // the command's own help, below its usage line
    std::vector<TOptionSpec> Options;
    std::function<int(const TArgs &)> Run;
    // Every other command needs a working folder that holds kivo2.ini.
    bool MakesWorkingFolder = false;
};

// Output of the commands: standard output and error as UTF-8.
void Print(const QString &text);           // text + "\n" on standard output
void PrintRaw(const QByteArray &bytes);    // bytes as they are on standard output
void PrintError(const QString &text);      // "kivo-cli: " + text + "\n" on standard error

// Rows of text as columns aligned with two blanks between them; the first row is the heading.
void PrintTable(const QList<QStringList> &rows);
// A date-time (day count) as ISO 8601 local time "yyyy-MM-ddTHH:mm:ss"; empty for 0.
QString IsoDateTime(double dateTime);

// The folder the tool was started in, before --dir changed to the working folder.
QString StartFolder();

// The registry of the working folder in its order: (session name, registered file).
std::vector<std::pair<QString, QString>> RegisteredAudits();

// The commands, in the order the help lists them.
const std::vector<TCommand> &Commands();

// Each file of commands registers its entries with a static TCommandGroup; rank
// orders the groups in the help.
class TCommandGroup {
public:
    TCommandGroup(int rank, void (*add)(std::vector<TCommand> &table));
};

// Runs the tool on its arguments (without the program name); returns the exit status.
int RunCli(const QStringList &arguments);

} // namespace kivo::cli
