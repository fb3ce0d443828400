/*
 * Tells the appliance about this device and stores the configuration hash it answers with. A
 * TSyncStateObj thread loops in Execute, calling ReportDeviceState once the interval has passed
 * and otherwise waiting in short slices; SyncAudits calls the same function directly after a pull.
 * Stop and the thread share FStopRequested, which is both the wake-up condition and the abort flag
 * of a request in flight.
 */
#include "sync/kivosyncstatus.h"

#include "foundation/kivosettings.h"
#include "model/kivoobjectunit.h"
#include "platform/clock.h"
#include "platform/configfile.h"
#include "storage/kivoauditfile.h"
#include "sync/macunit.h"
#include "sync/syncprotocol.h"

#include <chrono>

namespace kivo {

namespace {

constexpr double ReportIntervalSeconds = 300;
constexpr auto CheckInterval = std::chrono::milliseconds(250);

QStringList RegisteredAudits()
{
    return ReadConfig().ReadSectionValues(cfg::AuditHeaders);
}

} // namespace

TSyncStateObj::TSyncStateObj(TReporterOptions options) : FHostName(LoadHostName()), FOptions(std::move(options))
{
    if (!FOptions.GetIP)
        FOptions.GetIP = GetIP;
    // Started last, once GetIP is filled in, because Execute may read the members at once.
    FThread = std::thread([this] { Execute(); });
}

TSyncStateObj::~TSyncStateObj()
{
    Stop();
}

void TSyncStateObj::Stop()
{
    {
        // Set under the mutex so that the flag cannot change between the waiter's check and its
        // sleep, which would lose the notification.
        std::lock_guard lock(FMutex);
        FStopRequested = true;
    }
    FWake.notify_all();
    if (FThread.joinable())
        FThread.join();
}

QString TSyncStateObj::LoadHostName()
{
    return ReadConfig().ReadString(cfg::Sync, cfg::Host, cfg::DefaultHost);
}

TAuditHeader TSyncStateObj::GetLastAuditHeader()
{
    TAuditHeader header;
    const QStringList audits = RegisteredAudits();
    if (audits.isEmpty())
        return header;
    TAuditObj audit;
    LoadFromStream(audit, LineValue(audits.last()));
    header.AuditorID = audit.Auditor();
    header.PCAID = audit.PatientCareArea();
    return header;
}

void TSyncStateObj::Execute()
{
    while (!FStopRequested) {
        // FLastRun starts at 0, so the first report is due at once. Later ones count from the end
        // of the previous attempt: one that ends at 10:00:20 is followed by the next just after
        // 10:05:20.
        if (Now() <= FLastRun + ReportIntervalSeconds * OneSecond) {
            std::unique_lock lock(FMutex);
            FWake.wait_for(lock, CheckInterval, [this] { return FStopRequested.load(); });
            continue;
        }
        Report();
        FLastRun = Now();
    }
}

void TSyncStateObj::Report()
{
    // Moves only on an answer, while Execute advances FLastRun after failures too; a failed report
    // therefore waits the full interval.
    if (ReportDeviceState(FHostName, FOptions, &FStopRequested, false))
        FLastCheckInTime = Now();
}

bool ReportDeviceState(const QString &hostName, const TReporterOptions &options, const std::atomic<bool> *abort,
                       bool withoutNetworkAddress)
{
    // Nothing may escape: a failed report is simply tried again later.
    try {
        QString ip = options.GetIP ? options.GetIP() : GetIP();
        if (ip == QLatin1String("127.0.0.1") || ip.isEmpty()) {
            if (!withoutNetworkAddress)
                return false;
            ip = QStringLiteral("127.0.0.1");
        }
        const TAuditHeader header = TSyncStateObj::GetLastAuditHeader();
        const int count = GetAuditCount(false);
        THttpClient client;
        if (abort)
            client.SetAbortFlag(abort);
        client.SetExtraCAFile(options.ExtraCAFile);
        const THttpResult result = client.Get(
            StateUrl(hostName, GetMacAddress(), GetComputerNetName(), ip, count, header.AuditorID, header.PCAID),
            options.Limits);
        if (!result.Ok || result.StatusCode != 200 || result.Body.isEmpty())
            return false;
        const QString hash = FirstLine(result.Body);
        // The appliance did answer, so a failed write of the hash still counts as a report made.
        try {
            // Flushed: the write replaces the whole file, registry and settings included.
            UpdateConfig([&](TIniFile &ini) { ini.WriteString(cfg::Sync, cfg::LatestHash, hash); });
        } catch (...) {
        }
        return true;
    } catch (...) {
        return false;
    }
}

int GetAuditCount(bool restored)
{
    const QStringList audits = RegisteredAudits();
    if (audits.isEmpty())
        return 0;
    TAuditObj audit; // one object for the whole count
    int count = 0;
    for (const QString &line : audits) {
        // With three entries, one restored and one unreadable, false gives 2 and true gives 1.
        const bool flag = LoadFromStream(audit, LineValue(line)).Loaded && audit.Restored();
        if (flag == restored)
            ++count;
    }
    return count;
}

} // namespace kivo
