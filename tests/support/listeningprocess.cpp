/*
 * Runs child programs in two ways: RunProgram feeds one its input and collects its output to the
 * end, while TListeningProcess keeps a server alive between Start and Stop. Both bound their waits
 * and kill a child that overstays its time to end.
 */
#include "support/listeningprocess.h"

#include <QFile>

#include <csignal>
#include <unistd.h>

namespace kivo::test {

TProcessRun RunProgram(const QString &program, const QStringList &arguments, const QByteArray &input,
                       const QProcessEnvironment &environment)
{
    QProcess p;
    p.setChildProcessModifier([] { ::setsid(); });
    p.setProcessEnvironment(environment);
    p.start(program, arguments);
    TProcessRun run;
    if (!p.waitForStarted(10000))
        return run;
    p.write(input);
    // Closing the channel gives the child end of input; one that reads to the end would otherwise
    // wait until the timeout.
    p.closeWriteChannel();
    if (!p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished();
        // After a timeout the output is dropped as well: Code stays -1, Out and Err stay empty.
        return run;
    }
    run.Code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    run.Out = p.readAllStandardOutput();
    run.Err = p.readAllStandardError();
    return run;
}

bool TListeningProcess::Start(const QStringList &arguments)
{
    if (!FErrorFile.isEmpty())
        FProcess.setStandardErrorFile(FErrorFile, QIODevice::Append);
    FProcess.start(FProgram, arguments);
    if (!FProcess.waitForStarted(10000))
        return false;
    // The port line may arrive in pieces. The 10 s limit applies to each wait, not to the whole
    // start, and after a failure here the child may run on until Stop.
    while (!FProcess.canReadLine()) {
        if (!FProcess.waitForReadyRead(10000))
            return false;
    }
    // Text that is not a number converts to 0 and so counts as a failed start.
    FPort = FProcess.readLine().trimmed().toInt();
    return FPort > 0;
}

int TListeningProcess::Stop(int signal)
{
    // Without a running child processId() is 0, and kill with pid 0 would signal the tests' own
    // process group.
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

QString TListeningProcess::Errors()
{
    // Reading the pipe empties it, so a second call returns only newer text, whereas the file is
    // read from its beginning each time.
    if (FErrorFile.isEmpty())
        return QString::fromLocal8Bit(FProcess.readAllStandardError());
    QFile file(FErrorFile);
    return file.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(file.readAll()) : QString();
}

} // namespace kivo::test
