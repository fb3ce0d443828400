// demo-config and demo-audit: something to try the program and the tool on.
#include "clicommand.h"
#include "foundation/kivogetvariableunit.h"
#include "foundation/kivosettings.h"

namespace kivo::cli {

namespace {

int DemoConfig(const TArgs &)
{
    // The setup dialog offers this only while no audit is registered: the new file
    // has an empty registry, and the registered audits would drop out of sight.
    const auto audits = RegisteredAudits();
    if (!audits.empty())
        Failed(QStringLiteral("%1 audits are registered; the demonstration configuration would unregister them "
                              "(sync or delete them first)")
                   .arg(audits.size()));
    WriteDemoConfiguration();
    Print(GetVariable(vtConfigurationFile));
    return ExitOk;
}

void AddDemoCommands(std::vector<TCommand> &table)
{
    table.push_back({"demo-config", {}, "write the demonstration configuration",
                     "Replaces kivo2.ini with the demonstration configuration (facilities, areas, observers, "
                     "HCP types and settings to try the program with), as the setup dialog's demonstration "
                     "command does, and prints the file name. Like the dialog it refuses while audits are "
                     "registered (exit status 1). A --dir folder that does not exist is created.",
                     {}, DemoConfig, true});
}

const TCommandGroup Group(50, AddDemoCommands);

} // namespace

} // namespace kivo::cli
