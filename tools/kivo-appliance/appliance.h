#pragma once
#include <QString>
#include <QStringList>

namespace kivo::appliance {

// How the answers to the fault's paths are spoiled.
enum TFaultKind {
    fkNone,
    fkDropAfterHeaders, // status line and headers, then the connection closes
    fkDropMidBody,      // half of the body, then the connection closes
    fkDelay,            // the whole answer, FaultDelayMs late
    fkGarbage           // bytes that are not HTTP, then the connection closes
};

// Everything the simulator can be told on its command line.
struct TApplianceOptions {
    QString Bind = QStringLiteral("127.0.0.1");
    int Port = 0;
    QString AuditDir = QStringLiteral("appliance-audits");
    QStringList Answers;   // push answers in turn; the last one repeats; none: "result=1"
    QString ConfigFile;    // served by /sync.htm
    QString Hash;          // answered by /kivostate.htm
    bool HashSet = false;  // false: the SHA-1 of the configuration file
    QString StateLog;      // each state report's query is appended here
    QString User;
    QString PasswordFile;
    bool Hosted = false;   // hosted-server mode: no authentication
    QString CertFile;
    QString KeyFile;
    TFaultKind Fault = fkNone;
    int FaultDelayMs = 0;
    QStringList FaultPaths; // empty: every request
};

// Runs until SIGINT or SIGTERM (blocked first with tools::BlockStopSignals). Prints
// the port it listens on as the first line of standard output. Returns the process exit code.
int RunAppliance(const TApplianceOptions &options);

} // namespace kivo::appliance
