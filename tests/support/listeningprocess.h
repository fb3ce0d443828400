#pragma once
#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace kivo::test {

// What a program run to its end gave back; Code is -1 when it did not start, crashed
// or ran over its time.
struct TProcessRun {
    int Code = -1;
    QByteArray Out;
    QByteArray Err;
};

// Runs a program in a session of its own, without a controlling terminal (so it can
// never stop to ask on the terminal the tests run in), input on standard input, for
// 60 s at most.
TProcessRun RunProgram(const QString &program, const QStringList &arguments, const QByteArray &input = QByteArray(),
                       const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment());

// A built server program (kivo-appliance, kivo-server) run as a child process in the
// current folder. Start waits for the port it prints as its first line; the
// destructor stops it with SIGTERM. It may be started again after a Stop.
class TListeningProcess {
public:
    explicit TListeningProcess(QString program) : FProgram(std::move(program)) {}
    ~TListeningProcess() { Stop(); }
    TListeningProcess(const TListeningProcess &) = delete;
    TListeningProcess &operator=(const TListeningProcess &) = delete;

    const QString &Program() const { return FProgram; }
    // Standard error goes to this file instead of a pipe (a chatty server would fill
    // the pipe while the test does not read it). Set before Start.
    void SetErrorFile(const QString &file) { FErrorFile = file; }
    void SetEnvironment(const QProcessEnvironment &environment) { FProcess.setProcessEnvironment(environment); }
    // False (with the reason in Errors()) when it did not come up.
    bool Start(const QStringList &arguments);
    // SIGTERM, then waits; the exit code, or -1 when it had to be killed.
    int Stop(int signal = 15);
    int Port() const { return FPort; }
    QString Base(const QString &scheme = QStringLiteral("http")) const
    {
        return QStringLiteral("%1://127.0.0.1:%2").arg(scheme).arg(FPort);
    }
    // Its standard error so far.
    QString Errors();

private:
    QString FProgram;
    QString FErrorFile;
    QProcess FProcess;
    int FPort = 0;
};

} // namespace kivo::test
