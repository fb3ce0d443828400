#include "sync/kivosyncrun.h"

#include "deployment.h"
#include "foundation/kivolookupauditorunit.h"
#include "foundation/kivosettings.h"
#include "model/kivoobjectunit.h"
#include "model/kivoreferencedata.h"
#include "platform/atomicfile.h"
#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/configfile.h"
#include "platform/files.h"
#include "platform/httpclient.h"
#include "platform/progress.h"
#include "storage/kivoauditfile.h"
#include "storage/kivoauditregistry.h"
#include "storage/kivosyncpayload.h"

#include <QFile>

namespace kivo {

void GetAuditsToSync(QStringList &list)
{
    GetAuditsToSync(ReadConfig(), list);
}

void GetAuditsToSync(const TIniFile &config, QStringList &list)
{
    list = config.ReadSectionValues(cfg::AuditHeaders);
}

TResultCode TSyncRun::PushAudits(THttpClient &client, int scope)
{
    const TKivoSettings &settings = FSettings;
    TProgressSink &progress = FProgress;
    TResultCode result = rcOK;
    // Read once for the whole push: the registry, the observers' names and the
    // reference data every payload is written against.
    const TIniFile config = ReadConfig();
    QStringList audits;
    GetAuditsToSync(config, audits);
    if (audits.isEmpty())
        return result;
    const TReferenceData referenceData = TReferenceData::FromConfig(config);
    progress.UpdateProgress(QStringLiteral("Sync'ing %1 Audit(s)").arg(audits.size()), 40, 100, false);
    const QString base = settings.FSyncMethod == smStandalone ? HostedBase : settings.HostName;
    // One audit object serves every entry; it is cleared before each load so that
    // nothing of one audit reaches the next.
    TAuditObj audit;
    // Retired audits leave the registry in one durable rewrite when the push ends, also
    // when it ends by an exception: a flush per audit cost more than the rest of the
    // push. Until then a retired audit is a registered name whose file is gone (as after
    // a crash between rename and unregistration); the next push takes such keys out.
    struct TRetiredAudits {
        QStringList SessionNames;
        ~TRetiredAudits() { TAuditRegistry::UnregisterAuditFiles(SessionNames); }
    } retiredAudits;
    for (const QString &entry : audits) {
        const QString sessionName = LineName(entry);
        const QString path = LineValue(entry);
        if (!QFile::exists(path)) {
            // Retired by a push that ended before its registry rewrite: the key goes now.
            if (QFile::exists(ChangeFileExt(path, QLatin1String(BACKUPEXT))))
                retiredAudits.SessionNames << sessionName;
            continue;
        }
        audit.ClearAll();
        if (!LoadFromStream(audit, path).Loaded) {
            // Sending it would post an empty audit and retire the real file.
            result = rcError;
            progress.UpdateProgress(path + QStringLiteral(" could not be read"), 40, 100, true);
            continue;
        }
        QString answer;
        QString syncFile;
        if (scope == 1 || LookupObserverName(config, QString::number(audit.Auditor())) == FCredentials.UserName) {
            syncFile = ConvertAuditToSync(audit, referenceData, settings.FSyncMethod, settings.EmailAddress, settings.FileFormat);
            QByteArray lines;
            ReadWholeFile(syncFile, lines);
            const THttpResult sent = client.PostForm(AuditUrl(base), EncodeFormBody(FromCp1252(lines)), Limits);
            if (sent.Ok)
                answer = QString::fromUtf8(sent.Body);
            else
                HandleExceptions(sent, progress);
        } else {
            answer = QString::fromLatin1(SkippedAnswer);
        }
        bool retired = true;
        if (answer == QLatin1String("result=1")) {
            QFile::remove(syncFile);
            // An audit that could not become its backup stays registered, so that it is
            // neither lost from the list nor left behind; the next sync sends it again.
            retired = TAuditRegistry::RetireAuditFile(path);
            if (retired)
                retiredAudits.SessionNames << sessionName;
        } else {
            result = rcError;
        }
        progress.UpdateProgress(GetSyncResultMessage(path, answer), 40, 100, result == rcError);
        if (!retired)
            progress.UpdateProgress(QStringLiteral("%1 could not be renamed to %2; it stays registered")
                                        .arg(path, ChangeFileExt(path, QLatin1String(BACKUPEXT))),
                                    40, 100, true);
    }
    return result;
}

TResultCode TSyncRun::WebBasedAuditSync(int scope)
{
    const bool standalone = FSettings.FSyncMethod == smStandalone;
    const QString host = standalone ? QString::fromUtf8(deployment::HostedSyncHost) : FSettings.HostName;
    FProgress.UpdateProgress(QStringLiteral("Connecting to ") + host, 10, 100, false);
    THttpClient client;
    client.SetUserAgent(SyncUserAgent());
    client.SetExtraCAFile(ExtraCAFile);
    client.SetOnConnected([&](const QString &) { FProgress.UpdateProgress(QStringLiteral("Connected to ") + host, 20, 100, false); });
    TResultCode result;
    if (!standalone) {
        client.SetBasicAuthentication(true, FCredentials.UserName, FCredentials.Password);
        result = PushAudits(client, scope);
        if (result == rcOK)
            FPulled = PullConfiguration(client, FSettings.HostName, FProgress, Limits);
    } else {
        client.SetBasicAuthentication(false);
        result = PushAudits(client, 1);
        if (result == rcError) {
            FProgress.UpdateProgress(QStringLiteral("Unable to Connect to ") + host, 0, 100, false);
            FProgress.Pause(3000);
        }
    }
    return result;
}

TResultCode WebBasedAuditSync(const TKivoSettings &settings, const TSyncCredentials &credentials, int scope,
                              TProgressSink &progress)
{
    return TSyncRun(settings, credentials, progress).WebBasedAuditSync(scope);
}

void SetLastSyncTime()
{
    try {
        UpdateConfig([](TIniFile &ini) {
            ini.WriteDateTime(cfg::Sync, cfg::Last, Now());
            ini.WriteString(cfg::Sync, cfg::Hash, ini.ReadString(cfg::Sync, cfg::LatestHash, QString()));
        });
    } catch (...) {
    }
}

double GetLastSyncTime()
{
    try {
        return ReadConfig().ReadDateTime(cfg::Sync, cfg::Last, 0);
    } catch (...) {
        return 0;
    }
}

} // namespace kivo
