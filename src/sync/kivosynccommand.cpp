/*
 * Decides how a sync begins, probes the login page, and carries out one run with the steps that
 * must follow it. Start picks the path from the settings; SyncAudits then pushes and perhaps pulls
 * on a helper thread, and afterwards updates the remembered user, the sync time and FSettings.
 * That order matters, because the later steps read what the pull and the report stored in the
 * configuration file.
 */
#include "sync/kivosynccommand.h"

#include "foundation/kivosettings.h"
#include "platform/configfile.h"
#include "platform/helperthread.h"
#include "platform/httpclient.h"
#include "sync/kivosyncstatus.h"
#include "sync/syncprotocol.h"

namespace kivo {

TSyncStart TSyncCommand::Start() const
{
    if (FSettings.FSyncMethod == smStandalone)
        return ssRun;
    if (!FSettings.HostSetUp())
        return ssNotSetUp;
    return ssLogin;
}

QString TSyncCommand::NotSetUpMessage()
{
    return QStringLiteral("Click on Setup and enter the IP address for the Talvenor appliance.");
}

bool TSyncCommand::CredentialsComplete(const TSyncCredentials &credentials)
{
    return !credentials.UserName.isEmpty() && !credentials.Password.isEmpty();
}

bool TSyncCommand::CheckTalvenorConnection(const QString &base, THttpResult *answer)
{
    THttpClient client;
    client.SetUserAgent(SyncUserAgent());
    const THttpResult result = client.Get(LoginUrl(base), ProbeLimits);
    // Filled on failure too, so that the caller has a status to show.
    if (answer)
        *answer = result;
    // A 200 whose answer then breaks off is no working appliance either.
    return result.Ok && result.StatusCode == 200;
}

void RememberSyncUser(const QString &userName)
{
    try {
        UpdateConfig([&](TIniFile &ini) { ini.WriteString(cfg::Sync, cfg::UserName, userName); });
    } catch (...) {
        // Only a convenience for the next new audit.
    }
}

QString LastSyncUser()
{
    try {
        return ReadConfig().ReadString(cfg::Sync, cfg::UserName, QString());
    } catch (...) {
        return QString();
    }
}

TSyncOutcome TSyncCommand::SyncAudits(const TSyncCredentials &credentials, int scope, TProgressSink &progress)
{
    TSyncOutcome outcome;
    TSyncRun run(FSettings, credentials, progress);
    // Copies only the options part of the run (hosted base, limits, CA file); its settings,
    // credentials and sink stay as constructed.
    static_cast<TSyncRunOptions &>(run) = Options;
    RunOnHelperThread([&] {
        outcome.Result = run.WebBasedAuditSync(scope);
        // The hash of the configuration just pulled, so that it is the one in force
        // (and no re-sync banner follows the first report of a newly set-up device).
        if (run.Pulled()) {
            TReporterOptions reporter;
            reporter.ExtraCAFile = Options.ExtraCAFile;
            ReportDeviceState(FSettings.HostName, reporter, nullptr, true);
        }
    });
    outcome.Pulled = run.Pulled();
    // A hosted run needs no login; an empty name must not overwrite the remembered one.
    if (outcome.Result == rcOK && !credentials.UserName.isEmpty())
        RememberSyncUser(credentials.UserName);
    // Copies LatestHash to Hash, so it has to come after the report above; the other way round,
    // ConfigurationChanged could find two different hashes right after a pull.
    SetLastSyncTime();
    outcome.LastSyncTime = GetLastSyncTime();
    ReloadServerOwnedSettings();
    return outcome;
}

void TSyncCommand::ReloadServerOwnedSettings()
{
    const TIniFile ini = ReadConfig();
    FSettings.HCPList = ini.ReadSectionValues(cfg::HCPTypes);
    FSettings.PCAList = ini.ReadSectionValues(cfg::PCA);
    FSettings.FMomentMethod = ReadMomentMethod(ini);
    FSettings.KeepBackFilesCount =
        ini.ReadInteger(cfg::AuditConfiguration, cfg::AuditsToKeep, cfg::DefaultAuditsToKeep);
}

} // namespace kivo
