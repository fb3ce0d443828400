#pragma once
// The commands of kivo-load and what they share: the option table, reading bounded
// numbers from it, and where the store of a kivo-server run is.
#include "common/commandline.h"

#include <QString>
#include <QStringList>
#include <vector>

namespace kivo::load {

struct TLoadCommand {
    QString Name;
    QString Summary;
    std::vector<tools::TOptionSpec> Options;
    int (*Run)(const tools::TCommandLine &line);
};

// The number of option name, default fallback; bad or out of min..max ends the
// tool with status 2.
int BoundedNumber(const tools::TCommandLine &line, const QString &name, int fallback, int min, int max);
// One line on standard error, "kivo-load: " first.
void Say(const QString &text);
[[noreturn]] void BadUsage(const QString &text);

const std::vector<TLoadCommand> &Commands();

// "serve --port 0" and the store of --data or --database (one is required).
QStringList ServeArguments(const tools::TCommandLine &line);
// --log, or the file log name in folder.
QString LogFile(const tools::TCommandLine &line, const QString &folder);

int RunLoad(const tools::TCommandLine &line);
int RunCrash(const tools::TCommandLine &line);
int RunOutage(const tools::TCommandLine &line);

} // namespace kivo::load
