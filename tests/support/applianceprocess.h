#pragma once
#include <QProcess>
#include <QString>
#include <QStringList>

namespace kivo::test {

// The built kivo-appliance (or another server that prints its port first, such as
// kivo-server serve) run as a child process in the current folder. Start waits for
// the port line; the destructor stops it with SIGTERM.
class TApplianceProcess {
public:
    explicit TApplianceProcess(QString program = Program()) : FProgram(std::move(program)) {}
    ~TApplianceProcess() { Stop(); }
    static QString Program();
    // False (with the reason in Errors()) when it did not come up.
    bool Start(const QStringList &arguments);
    // SIGTERM, then waits; the exit code, or -1 when it had to be killed.
    int Stop(int signal = 15);
    int Port() const { return FPort; }
    QString Base(const QString &scheme = QStringLiteral("http")) const
    {
        return QStringLiteral("%1://127.0.0.1:%2").arg(scheme).arg(FPort);
    }
    QString Errors() { return QString::fromLocal8Bit(FProcess.readAllStandardError()); }

private:
    QString FProgram;
    QProcess FProcess;
    int FPort = 0;
};

} // namespace kivo::test
