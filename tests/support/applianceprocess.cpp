#include "support/applianceprocess.h"

#include <csignal>

namespace kivo::test {

QString TApplianceProcess::Program()
{
    return QStringLiteral(KIVO_BINARY_DIR "/kivo-appliance");
}

bool TApplianceProcess::Start(const QStringList &arguments)
{
    FProcess.start(FProgram, arguments);
    if (!FProcess.waitForStarted(10000))
        return false;
    while (!FProcess.canReadLine()) {
        if (!FProcess.waitForReadyRead(10000))
            return false;
    }
    FPort = FProcess.readLine().trimmed().toInt();
    return FPort > 0;
}

int TApplianceProcess::Stop(int signal)
{
    if (FProcess.state() == QProcess::NotRunning)
        return FProcess.exitStatus() == QProcess::NormalExit ? FProcess.exitCode() : -1;
    ::kill(pid_t(FProcess.processId()), signal);
    if (!FProcess.waitForFinished(10000)) {
        FProcess.kill();
        FProcess.waitForFinished();
        return -1;
    }
    return FProcess.exitStatus() == QProcess::NormalExit ? FProcess.exitCode() : -1;
}

} // namespace kivo::test
