// kivo-load: many devices syncing at once with kivo-server (or kivo-appliance) on
// this machine, and the crash and outage campaigns that prove a push answered
// result=1 is never lost.
#include "loadcommands.h"
#include "loadkit.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QUrl>
#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace kivo::load {

// Reads the command line, finds the command in a table and runs it, and holds the helpers the runs
// share for messages, option values and server arguments. main takes the command's name off the
// arguments, makes the paths absolute, parses the rest against that command's own options and
// returns what its function returns. Wrong usage goes through BadUsage, which ends the program
// with status 2, so that status 1 is left for a run that failed.
void Say(const QString &text) { std::cerr << "kivo-load: " << text.toStdString() << std::endl; }

// Does not return, so callers go on without a return of their own. RunLoad calls it only before
// its device threads start.
void BadUsage(const QString &text)
{
    Say(text);
    std::exit(2);
}

int BoundedNumber(const tools::TCommandLine &line, const QString &name, int fallback, int min, int max)
{
    // The fallback is returned without a range check, so callers must pass one that lies within
    // min and max.
    if (!line.Has(name))
        return fallback;
    bool ok = false;
    const int value = line.Value(name).toInt(&ok);
    // toInt clears ok for text such as "12x" or an empty value. For --devices, with a range of 1
    // to 500, both "12x" and "501" end here with status 2.
    if (!ok || value < min || value > max)
        BadUsage(QStringLiteral("%1 must be %2..%3, not %4").arg(name).arg(min).arg(max).arg(line.Value(name)));
    return value;
}

QStringList ServeArguments(const tools::TCommandLine &line)
{
    // Port 0 lets the system pick a free port, so several servers can run side by side; the caller
    // learns the number from TServeProcess::Port().
    QStringList arguments{"serve", "--port", "0"};
    // When both are given, --database wins and --data is not passed on to the server.
    if (line.Has("--database")) {
        const QUrl url(line.Value("--database"));
        if (!IsLoopback(url.host()))
            BadUsage("--database must be on this machine (127.0.0.1, ::1 or localhost), not " + url.host());
        return arguments << "--database" << line.Value("--database");
    }
    if (!line.Has("--data"))
        BadUsage(QStringLiteral("--data DIR or --database URL is needed"));
    return arguments << "--data" << line.Value("--data");
}

QString LogFile(const tools::TCommandLine &line, const QString &folder)
{
    // A path given with --log is already absolute here, as main rewrites it before the run starts.
    return line.Has("--log") ? line.Value("--log") : QDir(folder).filePath(QStringLiteral("servers.log"));
}

// The table is built on the first call and kept, so main can loop over the returned reference.
// Each row holds the name, the summary, the options it accepts and the function to run; an option
// missing from its row is unknown to that command even if another one has it.
const std::vector<TLoadCommand> &Commands()
{
    static const tools::TOptionSpec Data{"--data", "DIR", "SQLite data folder of the kivo-server runs."};
    static const tools::TOptionSpec Database{"--database", "URL", "PostgreSQL database of the kivo-server runs "
                                                                  "(on 127.0.0.1) instead of --data."};
    static const tools::TOptionSpec Serve{"--serve", "PROGRAM", "The kivo-server program to start (serve --port 0)."};
    static const tools::TOptionSpec Log{"--log", "FILE", "Where the servers' log lines go (default: the scratch "
                                                         "folder, removed afterwards)."};
    static const tools::TOptionSpec Clients{"--clients", "N", "Devices pushing at once (default 4)."};
    static const std::vector<TLoadCommand> commands = {
        {"run", "N devices at once: probe, pushes, pulls, state reports; figures and a check of the store",
         {Serve, Data, Database, Log,
          {"--servers", "N", "kivo-server processes sharing the store, devices split between them (default 1)."},
          {"--appliance", "PROGRAM", "Drive kivo-appliance instead, the reference; its received folder is checked."},
          {"--url", "URL", "A server already running on this machine (http://127.0.0.1:PORT); repeat for several. "
                           "Its store is checked when --data or --database is given."},
          {"--devices", "N", "Devices at once (default 50, at most 500)."},
          {"--audits", "N", "Audits each device pushes (default 10, at most 200)."},
          {"--time-limit", "SECONDS", "The run fails when it takes longer (default 300)."},
          {"--label", "TEXT", "Name of the figures' row."}},
         RunLoad},
        {"crash", "rounds of pushes from several clients, each ended by SIGKILL of serve; the store checked after each",
         {Serve, Data, Database, Log, Clients,
          {"--rounds", "N", "Rounds (default 100, at most 10000)."},
          {"--kill-within", "MS", "Each kill comes at a random moment within this many ms of serve answering "
                                  "(default 1200; the first pushes wait for the password check)."},
          {"--seed", "N", "Seed of the kill moments (default: the time)."}},
         RunCrash},
        {"outage", "pushes while the PostgreSQL server is stopped and started again under one serve",
         {Serve, Database, Log, Clients,
          {"--stop-command", "COMMAND", "Shell command that stops PostgreSQL; repeat with --start-command for "
                                        "several outages."},
          {"--start-command", "COMMAND", "Shell command that starts it again."},
          {"--down", "MS", "How long it stays down (default 2000)."}},
         RunOutage},
    };
    return commands;
}

} // namespace kivo::load

int main(int argc, char **argv)
{
    using namespace kivo::load;
    QCoreApplication app(argc, argv);
    QStringList arguments = app.arguments().mid(1);
    // takeFirst also removes the name, so the parser below sees only what follows it. With no
    // arguments the name stays empty, matches no command and leads to the usage text.
    const QString name = arguments.isEmpty() ? QString() : arguments.takeFirst();
    for (const TLoadCommand &command : Commands()) {
        if (command.Name != name)
            continue;
        // the runs work in a scratch folder: paths given relative to here made whole
        for (qsizetype i = 0; i < arguments.size(); ++i)
            for (const char *option : {"--serve", "--appliance", "--data", "--log"}) {
                // Handles both spellings, "--data DIR" and "--data=DIR". Started in /work, "--data
                // db" and "--data=db" both come to mean /work/db. A plain program name after
                // --serve becomes a path in the same way and is not searched for in PATH.
                const QString prefix = QString::fromLatin1(option) + '=';
                if (arguments[i] == QLatin1String(option) && i + 1 < arguments.size())
                    arguments[i + 1] = QFileInfo(arguments[i + 1]).absoluteFilePath();
                else if (arguments[i].startsWith(prefix))
                    arguments[i] = prefix + QFileInfo(arguments[i].mid(prefix.size())).absoluteFilePath();
            }
        kivo::tools::TCommandLine line;
        if (!line.Parse(command.Options, arguments))
            BadUsage(line.Problem());
        // Answered before the operand check and before the command runs, so asking for help starts
        // no server and touches no store.
        if (line.HelpAsked()) {
            std::cout << "Usage: kivo-load " << name.toStdString() << " [options]\n"
                      << command.Summary.toStdString() << "\n\n"
                      << kivo::tools::OptionsHelp(command.Options).toStdString();
            return 0;
        }
        if (!line.Positional().isEmpty())
            BadUsage("unexpected operand " + line.Positional().first());
        return command.Run(line);
    }
    std::string usage = "Usage: kivo-load COMMAND [options] (COMMAND --help for its options)\n";
    for (const TLoadCommand &command : Commands())
        usage += "  " + command.Name.toStdString() + "  " + command.Summary.toStdString() + "\n";
    std::cerr << usage;
    // The usage text is printed in either case; only a request for help counts as success, while a
    // missing or unknown command gives 2.
    return name == "--help" || name == "-h" ? 0 : 2;
}
