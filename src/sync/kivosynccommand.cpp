#include "sync/kivosynccommand.h"

#include "foundation/kivosettings.h"
#include "platform/configfile.h"
#include "platform/helperthread.h"
#include "platform/httpclient.h"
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
    if (answer)
        *answer = result;
    // A 200 whose answer then breaks off is no working appliance either.
    return result.Ok && result.StatusCode == 200;
}

TSyncOutcome TSyncCommand::SyncAudits(const TSyncCredentials &credentials, int scope, TProgressSink &progress)
{
    TSyncOutcome outcome;
    TSyncRun run(FSettings, credentials, progress);
    static_cast<TSyncRunOptions &>(run) = Options;
    RunOnHelperThread([&] { outcome.Result = run.WebBasedAuditSync(scope); });
    outcome.Pulled = run.Pulled();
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
