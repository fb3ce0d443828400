#pragma once
// The command table of kivo-server and what every command shares: the store it works
// on, how it ends with an exit status, and its output.
#include "common/commanderror.h"
#include "common/commandline.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

namespace kivo::server {
class TServerStore;
}

namespace kivo::servercli {

using tools::ExitBadInput;
using tools::ExitFailed;
using tools::ExitOk;
using tools::TCommandError;
using tools::BadInput;
using tools::Failed;

// What a running command is given.
class TContext {
public:
    TContext(const tools::TCommandLine &line, QStringList operands) : FLine(line), Operands(std::move(operands)) {}
    bool Has(const QString &option) const { return FLine.Has(option); }
    QString Value(const QString &option) const { return FLine.Value(option); }
    QStringList Values(const QString &option) const { return FLine.Values(option); }
    // The store of --data / --database (or KIVO_SERVER_DATABASE); fails the command
    // when it cannot be opened.
    std::unique_ptr<server::TServerStore> OpenStore() const;
    // The data folder and database URL OpenStore would open (one of them empty),
    // checked as it checks them.
    void StoreLocation(QString &dataDir, QString &databaseUrl) const;
    // Who the admin log names for a change made here: "cli:" and the system user.
    static QString Actor();

    const QStringList Operands;

private:
    const tools::TCommandLine &FLine;
};

struct TCommand {
    QString Name;         // "user add"
    QStringList Operands; // names of the positional arguments, all required
    QString Summary;      // one line for the tool's help
    QString Description;  // the command's own help
    std::vector<tools::TOptionSpec> Options;
    std::function<int(TContext &)> Run;
};

void Print(const QString &text);        // text + "\n" on standard output, UTF-8
void PrintRaw(const QByteArray &bytes); // as they are on standard output
void PrintError(const QString &text);   // "kivo-server: " + text, one line, on standard error
// Bytes to -o FILE (replaced atomically) or to standard output.
void WriteOutput(const TContext &context, const QByteArray &bytes);
// The password of --password-file, or asked twice on the terminal without echo.
QByteArray NewPassword(const TContext &context);

// Each file of commands adds its own.
void AddServeCommand(std::vector<TCommand> &table);
void AddUserCommands(std::vector<TCommand> &table);
void AddDataCommands(std::vector<TCommand> &table);
void AddBackupCommands(std::vector<TCommand> &table);
void AddDeviceCommands(std::vector<TCommand> &table);
void AddReportCommands(std::vector<TCommand> &table);
void AddUnitReportCommand(std::vector<TCommand> &table);

// The tool on its arguments (without the program name); the exit status.
int RunServerCli(const QStringList &arguments);

} // namespace kivo::servercli
