#pragma once
// The Sync command without its windows: the set-up check, one run on a helper thread
// and the bookkeeping after it. Whoever offers the command (the main window, kivo-cli)
// asks for the credentials and shows the progress lines.
#include "sync/kivosyncrun.h"

#include <QString>

namespace kivo {

class TKivoSettings;
class TProgressSink;

// What a Sync press leads to first.
enum TSyncStart {
    ssRun,      // hosted server: no login, scope 0
    ssLogin,    // appliance: credentials and scope first
    ssNotSetUp, // appliance without an address of its own: nothing is synced
};

// What the caller refreshes from after a run.
struct TSyncOutcome {
    TResultCode Result = rcOK; // of the push
    bool Pulled = false;       // the pull merged a configuration into the file
    double LastSyncTime = 0;   // [Sync] Last read back after the run
};

// [Sync] UserName: the name a sync last pushed with; the new audit dialog offers
// that auditor as the observer.
void RememberSyncUser(const QString &userName);
QString LastSyncUser();

class TSyncCommand {
public:
    // settings: the method and address to sync with; after a run its copies of the
    // server-owned values are read again (see SyncAudits).
    explicit TSyncCommand(TKivoSettings &settings) : FSettings(settings) {}

    TSyncRunOptions Options;

    TSyncStart Start() const;
    // The information text when Start is ssNotSetUp.
    static QString NotSetUpMessage();
    // A login gives a run only with a user name and a password.
    static bool CredentialsComplete(const TSyncCredentials &credentials);
    // The login probe: GET base + "/login.htm" with the program's User-Agent and no
    // credentials. True on a complete answer with status 200; answer (when given)
    // receives the result for an error text.
    static bool CheckTalvenorConnection(const QString &base, THttpResult *answer = nullptr);

    // WebBasedAuditSync on a helper thread (the caller's events are served meanwhile,
    // so a window sink can show every line), then SetLastSyncTime; the caller then
    // checks ConfigurationChanged for its banner. A pull replaces the
    // server-owned sections, so the settings' HCP and PCA lists, moment method and
    // backup count are read again: a later SaveHost must not write start-up copies back
    // over the server's. An error the run does not catch ends it here, before the
    // bookkeeping, and reaches the caller.
    TSyncOutcome SyncAudits(const TSyncCredentials &credentials, int scope, TProgressSink &progress);

private:
    void ReloadServerOwnedSettings();

    TKivoSettings &FSettings;
};

} // namespace kivo
