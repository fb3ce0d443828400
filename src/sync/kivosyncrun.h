#pragma once
// One sync run without windows: the push of every registered audit (and, with the
// appliance, the configuration pull after it), reported step by step to a progress
// sink, and the bookkeeping after the run. The window shows the sink's lines.
#include "platform/httpclient.h"
#include "sync/kivosyncpull.h"
#include "sync/syncprotocol.h"

#include <QString>
#include <QStringList>

namespace kivo {

class TIniFile;
class TKivoSettings;
class TProgressSink;

// Typed in the login dialog; held in memory only.
struct TSyncCredentials {
    QString UserName;
    QString Password;
};

// Clears list and fills it with the "session=path" lines of [Audit Headers].
void GetAuditsToSync(QStringList &list);
// The same from a configuration already read.
void GetAuditsToSync(const TIniFile &config, QStringList &list);

// The hosted server's base address and the requests' time limits; tests point them at
// a loopback server and shorten them.
struct TSyncRunOptions {
    QString HostedBase = HostedSyncBase();
    THttpLimits Limits = PushPullLimits;
    QString ExtraCAFile = DeploymentExtraCAFile();
};

class TSyncRun : public TSyncRunOptions {
public:
    TSyncRun(const TKivoSettings &settings, const TSyncCredentials &credentials, TProgressSink &progress)
        : FSettings(settings), FCredentials(credentials), FProgress(progress)
    {
    }

    // Posts every registered audit to "/audit.htm" of the appliance (appliance
    // method) or the hosted server (standalone method) and retires each one answered
    // "result=1". scope 0 ("My Audits") sends only audits whose observer is the
    // signed-in user; 1 sends all. An audit file that exists but does not load is not
    // sent and stays registered. rcError as soon as one audit was not accepted.
    TResultCode PushAudits(THttpClient &client, int scope);

    // The whole run, from "Connecting to ..." on: a client with the program's
    // User-Agent whose every new connection shows "Connected to ..."; the push; with
    // the appliance and every audit accepted, the pull. Returns the push's result.
    // The sink is asked to pause where a person must read a line; the engine itself
    // never waits.
    TResultCode WebBasedAuditSync(int scope);
    // True once the run's pull merged a configuration into the file.
    bool Pulled() const { return FPulled; }

private:
    const TKivoSettings &FSettings;
    const TSyncCredentials FCredentials;
    TProgressSink &FProgress;
    bool FPulled = false;
};

// The run with the deployment's hosted server and the standard time limits.
TResultCode WebBasedAuditSync(const TKivoSettings &settings, const TSyncCredentials &credentials, int scope,
                              TProgressSink &progress);

// After every run: [Sync] Last := now and [Sync] Hash := [Sync] LatestHash, in one
// locked update; errors are ignored. The window then checks ConfigurationChanged().
void SetLastSyncTime();
// [Sync] Last: when the last run ended; 0 when there was none or it cannot be read.
double GetLastSyncTime();

} // namespace kivo
