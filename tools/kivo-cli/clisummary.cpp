// summary: the HTML summary page of one registered audit.
#include "cliaudits.h"
#include "clicommand.h"
#include "model/kivoobjectunit.h"
#include "reporting/kivoauditsummaryunit.h"

namespace kivo::cli {

namespace {

int Summary(const TArgs &args)
{
    TAuditObj audit;
    LoadRegisteredAudit(args.Positional[0], audit);
    const TSummaryResult result = BuildAuditSummaryPage(&audit, args.Value("-o"));
    if (!result.Ok)
        Failed(result.Error);
    Print(result.FileName);
    return ExitOk;
}

void AddSummaryCommand(std::vector<TCommand> &table)
{
    table.push_back({"summary", {"SESSION"}, "write the HTML summary page of a registered audit",
                     "Writes the summary page of the registered audit SESSION, as the program's Summary "
                     "command does, and prints its path. No browser is opened.",
                     {{"-o", "PATH", QStringLiteral("Write the page to PATH instead of %1 in the working folder.")
                                         .arg(QLatin1String(AuditSummaryFileName))}},
                     Summary});
}

const TCommandGroup Group(30, AddSummaryCommand);

} // namespace

} // namespace kivo::cli
