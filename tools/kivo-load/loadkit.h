#pragma once
// What the load and crash runs share: audits made as a device makes them, the
// server processes they drive, a device's HTTP client with answer times, and the
// check of what the store kept against what was answered result=1.
#include "model/kivoreferencedata.h"

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>
#include <string>
#include <vector>

namespace kivo::server {
class TServerStore;
}

namespace kivo::load {

// One audit as a device pushes it, and what the store must show for it.
struct TLoadAudit {
    QString Session;
    QByteArray Body; // the form-encoded sync file
    QString Text;    // the payload text the server keeps: the body's lines, CR LF
    int Pass = 0;    // as the device computed them
    int Total = 0;
    int Observations = 0; // rows the store must hold for it
    bool Answered = false; // the server answered result=1
};

// A scratch working folder with the demonstration's configuration (the device's
// reference data), in which audits are written through the shared sync writer.
// Made once per run, on the main thread: the writer works in the current folder.
class TLoadWorkspace {
public:
    TLoadWorkspace();
    ~TLoadWorkspace();
    bool Ready(QString *error) const;
    QString Path() const { return FDir.path(); }
    // The folder the tool was started in.
    QString Origin() const { return FOldDir; }

    // A filled audit; index makes its created time and its rows (a few row sets
    // repeat, each a different number of observations).
    TLoadAudit MakeAudit(const QString &session, int index);
    // The user the devices sign in as, in the store at dataDir / url, and the
    // reference data they pull.
    bool PrepareStore(const QString &dataDir, const QString &url, QString *error) const;
    // Files for kivo-appliance: the password and the configuration it serves.
    QString PasswordFile() const;
    QString ReferenceFile() const;

    static inline const QString User = QStringLiteral("loaddevice");
    static inline const QByteArray Password = QByteArrayLiteral("load-Pässword 7");

private:
    QTemporaryDir FDir;
    QString FOldDir;
    QString FError;
    TReferenceData FReference;
    std::vector<int> FObservations; // per row set, counted by a store once
};

// Refuses every host but this machine: the driver is never pointed at a real server.
bool IsLoopback(const QString &host);

// A kivo-server serve (or kivo-appliance) run as a child process: started on a
// free port of 127.0.0.1, its log lines appended to a file.
class TServeProcess {
public:
    ~TServeProcess();
    bool Start(const QString &program, const QStringList &arguments, const QString &logFile, QString *error);
    int Port() const { return FPort; }
    bool Running() const { return FProcess.state() == QProcess::Running; }
    void Kill(); // SIGKILL, waited for
    bool Stop(); // SIGTERM, waited for; false when it had to be killed or ended badly

private:
    QProcess FProcess;
    int FPort = 0;
};

// One answer: status -1 when none came (refused, cut off, timed out).
struct TAnswer {
    int Status = -1;
    std::string Body;
    double Ms = 0;
};

// A device's requests, each on a fresh connection as the device makes them.
class TDeviceClient {
public:
    TDeviceClient(int port, int device);
    TAnswer Probe();
    TAnswer Push(const QByteArray &body);
    TAnswer Pull();
    TAnswer State(int pending);

private:
    int FPort;
    QString FMac;
    QString FName;
};

// The p-th percentile (0..100) of values, nearest rank; 0 for none.
double Percentile(std::vector<double> values, double p);

// What the store holds of audits (each pushed once), the newest stored audits read
// when newest > 0 (a batch whose created times are the newest), else all. Each
// answered audit is there exactly once; an unanswered one at most once (a push the
// server stored but could not answer). Every one that is there is whole: its
// figures, its observation rows and its payload text verbatim. A stored audit of
// prefix that was never pushed is a problem too. Problems: one line each.
struct TStoreCheck {
    int Answered = 0;   // answered audits found whole
    int Unanswered = 0; // stored but unanswered audits, found whole
};
TStoreCheck CheckStore(kivo::server::TServerStore &store, const std::vector<TLoadAudit> &audits,
                       const QString &prefix, qint64 newest, QStringList &problems);

// Opens the store as serve does (migrations, no repair); SQLite is first checked
// with PRAGMA integrity_check.
std::unique_ptr<kivo::server::TServerStore> OpenCheckedStore(const QString &dataDir, const QString &url,
                                                             QString *error);

} // namespace kivo::load
