#pragma once
#include "platform/httpclient.h"

#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace kivo {

// What a reporter depends on besides the configuration file; tests replace them.
struct TReporterOptions {
    std::function<QString()> GetIP;  // empty: GetIP
    QString ExtraCAFile = DeploymentExtraCAFile();
    THttpLimits Limits = ReportLimits;
};

struct TAuditHeader {
    std::int32_t AuditorID = 0;
    std::int32_t PCAID = 0;
};

// The device-state reporter: a thread that reports the device's identity, pending
// audits and last auditor and area to the appliance right after start-up and then
// every 300 s, and stores the configuration hash it answers in [Sync] LatestHash.
// Every failure is silent. Destroying it stops the thread within about a second,
// also while a request is in flight.
class TSyncStateObj {
public:
    explicit TSyncStateObj(TReporterOptions options = {});
    ~TSyncStateObj();
    TSyncStateObj(const TSyncStateObj &) = delete;
    TSyncStateObj &operator=(const TSyncStateObj &) = delete;

    // Asks the thread to end, aborts a request in flight, and waits for it.
    void Stop();

    // [Sync] Host, default "http://127.0.0.1"; read once, when the object is created.
    static QString LoadHostName();
    // Observer and area of the last registered audit; 0 and 0 without audits, and -1
    // and -1 when its file cannot be read.
    static TAuditHeader GetLastAuditHeader();

    const QString &HostName() const { return FHostName; }
    // When the last attempt ended; 0 before the first.
    double LastRun() const { return FLastRun; }
    // When the appliance last answered; 0 before that.
    double LastCheckInTime() const { return FLastCheckInTime; }

private:
    void Execute();
    void Report();

    std::atomic<double> FLastRun{0};
    const QString FHostName;
    std::atomic<double> FLastCheckInTime{0};
    TReporterOptions FOptions;
    std::atomic<bool> FStopRequested{false};
    std::mutex FMutex;
    std::condition_variable FWake;
    std::thread FThread;
};

// One device-state report to hostName: true when it answered and its configuration
// hash went to [Sync] LatestHash. Without a network address of its own the device
// reports only when withoutNetworkAddress (a sync that just reached the server).
bool ReportDeviceState(const QString &hostName, const TReporterOptions &options, const std::atomic<bool> *abort,
                       bool withoutNetworkAddress);

// The number of registered audits whose restored flag equals restored; a file that
// cannot be read counts as not restored.
int GetAuditCount(bool restored);

} // namespace kivo
