// summary: the HTML summary page of one registered audit.
#include "cliaudits.h"
#include "clicommand.h"
#include "clioutput.h"
#include "model/kivoobjectunit.h"
#include "reporting/kivoauditsummaryunit.h"

namespace kivo::cli {

namespace {

int Summary(const TArgs &args)
{
    // Checked before the audit is loaded or anything is built, so that a refused PATH ends the
    // command with the existing file untouched. Without -o there is nothing to check, and --force
    // has no effect here.
    if (args.Has("-o"))
        CheckOutputTarget(args.Value("-o"), args.Has("--force"));
    TAuditObj audit;
    LoadRegisteredAudit(args.Positional[0], audit);
    const TSummaryResult result = BuildAuditSummaryPage(&audit, args.Value("-o"));
    if (!result.Ok)
        Failed(result.Error);
    // The name comes from the result, not from -o, so it is also right when the page went to the
    // default file. It is printed after the Ok check because scripts may take this line as the
    // path of a finished page.
    Print(result.FileName);
    return ExitOk;
}

void AddSummaryCommand(std::vector<TCommand> &table)
{
    table.push_back({"summary", {"SESSION"}, "write the HTML summary page of a registered audit",
                     "Writes the summary page of the registered audit SESSION, as the program's Summary "
                     "command does, and prints its path. No browser is opened.",
                     {{"-o", "PATH",
                       QStringLiteral("Write the page to PATH instead of %1 in the working folder. An existing "
                                      "PATH is refused unless --force is given; kivo2.ini and the audit, "
                                      "autosave and backup files of the working folder are never written over.")
                           .arg(QLatin1String(AuditSummaryFileName))},
                      ForceOption},
                     Summary});
}

const TCommandGroup Group(30, AddSummaryCommand);

} // namespace

} // namespace kivo::cli
