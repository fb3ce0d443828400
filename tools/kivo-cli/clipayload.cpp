// payload: the sync file of one registered audit, as a push would write it.
#include "cliaudits.h"
#include "clicommand.h"
#include "foundation/kivosettings.h"
#include "model/kivoobjectunit.h"
#include "model/kivoreferencedata.h"
#include "storage/kivosyncpayload.h"

namespace kivo::cli {

namespace {

// Positional[0] is read without a size check; it is the one SESSION that the table entry below
// declares.
int Payload(const TArgs &args)
{
    TAuditObj audit;
    LoadRegisteredAudit(args.Positional[0], audit);
    TKivoSettings settings;
    // LoadHost must run before the conversion below, which takes the sync method, e-mail address
    // and file format from this object; a freshly built one does not hold what the host has
    // stored.
    settings.LoadHost();
    Print(ConvertAuditToSync(audit, TReferenceData::FromDeviceConfig(), settings.FSyncMethod, settings.EmailAddress, settings.FileFormat));
    return ExitOk;
}

void AddPayloadCommand(std::vector<TCommand> &table)
{
    table.push_back({"payload", {"SESSION"}, "write the sync file of a registered audit",
                     "Writes the sync file (.talvenor) of the registered audit SESSION with the stored "
                     "settings (sync method, e-mail address, file format), as a push would, and prints its "
                     "name. A sync file left by a failed push is updated in place. Nothing is sent.",
                     {}, Payload});
}

// Built during static initialisation, so the command needs no line in main.cpp, which just hands
// the arguments to RunCli.
const TCommandGroup Group(31, AddPayloadCommand);

} // namespace

} // namespace kivo::cli
