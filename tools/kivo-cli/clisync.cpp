// sync: one sync run as the Sync command does it, with its progress lines on
// standard output.
#include "clicommand.h"
#include "clipassword.h"
#include "foundation/kivosettings.h"
#include "platform/httpclient.h"
#include "platform/progress.h"
#include "sync/kivosyncrun.h"
#include "sync/syncprotocol.h"

namespace kivo::cli {

namespace {

// Prints every progress line at once; lines with the error flag start with "! ".
class TPrintingProgress : public TProgressSink {
public:
    // The two numbers of the interface are ignored: a terminal gets just the text, one line per
    // call.
    void UpdateProgress(const QString &text, int, int, bool error) override
    {
        // Sticky: once one line had the error flag, later good lines do not clear it, and the run
        // ends with a failure.
        FAnyError = FAnyError || error;
        Print((error ? QStringLiteral("! ") : QString()) + text);
    }
    bool AnyError() const { return FAnyError; }

private:
    bool FAnyError = false;
};

// Settles everything that can stop the run (scope, set-up, credentials, probe) before the sync
// itself starts. The appliance method needs all of these steps, any other method none but the
// check of the --scope value.
int Sync(const TArgs &args)
{
    // -1 means that --scope was not given, which leaves the choice to the device's setting further
    // down; 0 is mine and 1 is all.
    int scope = -1;
    if (args.Has("--scope")) {
        const QString value = args.Value("--scope");
        if (value == QLatin1String("mine"))
            scope = 0;
        else if (value == QLatin1String("all"))
            scope = 1;
        else
            BadInput("--scope: expected mine or all, not " + value);
    }
    TKivoSettings settings;
    settings.LoadHost();
    TSyncCredentials credentials;
    // With any other method this block is skipped and the credentials are passed on as they were
    // constructed.
    if (settings.FSyncMethod == smTalvenor) {
        if (!settings.HostSetUp())
            Failed(QStringLiteral("Click on Setup and enter the IP address for the Talvenor appliance."));
        // An explicit "all" is refused, not quietly narrowed to "mine". This comes before the
        // credentials, so nobody types a password for a run that cannot start.
        if (settings.MulipleInstanceEnabled && scope == 1)
            BadInput(QStringLiteral("--scope all: this device lets auditors sync only their own audits "
                                    "([Options] MultipleInstance)"));
        // No --scope: a device with MultipleInstance set syncs just the auditor's own audits (0),
        // others all of them (1).
        if (scope < 0)
            scope = settings.MulipleInstanceEnabled ? 0 : 1;
        credentials.UserName = SyncUserName(args);
        credentials.Password = SyncPassword(args);
        // the login dialog's probe: no credentials, 200 or nothing is synced
        THttpClient probe;
        probe.SetUserAgent(SyncUserAgent());
        // Any status but 200 ends the run before a push is tried, even another success code such
        // as 204. The message prefers the transport's error text and falls back to the status line
        // when there was an HTTP answer.
        const THttpResult answer = probe.Get(LoginUrl(settings.HostName), ProbeLimits);
        if (answer.StatusCode != 200)
            Failed("Unable to connected to Talvenor Appliance.  Please confirm your connected to a network (" +
                   settings.HostName + ": " + (answer.ErrorText.isEmpty() ? answer.StatusLine : answer.ErrorText) + ")");
    }
    TPrintingProgress progress;
    // Scope can still be -1 here when the method is not the appliance's, and then counts as 1, all
    // audits.
    WebBasedAuditSync(settings, credentials, scope < 0 ? 1 : scope, progress);
    // Comes before the error check, so the time is also recorded for a run that then reports a
    // failure.
    SetLastSyncTime();
    // Errors inside the run reach this command just through the flag the progress sink has kept,
    // so this check decides the exit status.
    if (progress.AnyError())
        Failed(QStringLiteral("the sync did not succeed (see the lines starting with \"! \")"));
    return ExitOk;
}

void AddSyncCommand(std::vector<TCommand> &table)
{
    table.push_back(
        {"sync", {}, "push the registered audits and pull the configuration",
         "One sync run as the program's Sync command does it: the set-up check and the login probe of "
         "the appliance, the push of the registered audits, the configuration pull (appliance method), "
         "and the recording of the last sync time. Progress lines go to standard output; those with the "
         "error flag start with \"! \". Exit status 0 when no line had the error flag, else 1. The password "
         "is read from --password-file or asked for on the terminal without echo; it is never taken from "
         "the command line, where other users could read it. The hosted server (standalone method) needs "
         "no credentials.",
         {{"--scope", "mine|all", "mine: only the audits of the signed-in auditor; all: every registered audit "
                                  "(the default, unless [Options] MultipleInstance allows only mine)."},
          {"--user", "NAME", "User name for the appliance (asked for on the terminal when not given)."},
          {"--password-file", "FILE", "File whose first line is the password; - reads it from standard input. "
                                      "A file that users other than its owner can read gives a warning."}},
         Sync});
}

const TCommandGroup Group(40, AddSyncCommand);

} // namespace

} // namespace kivo::cli
