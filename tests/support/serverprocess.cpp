/*
 * Runs the kivo-server program for tests: admin commands as short processes that are waited for,
 * serve as a long-running one held in FServe. Both get the same StoreArguments() and
 * Environment(), so what a command stores is what serve finds. A command that fails through
 * Succeeds() leaves its reason in FProblem, while Audits() reports straight to the running test.
 */
#include "support/serverprocess.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

namespace kivo::test {

TServerProcess::TServerProcess(const QString &databaseUrl) : FDatabaseUrl(databaseUrl), FServe(Program())
{
    // The log lies beside the "data" subfolder, not in it. FDir is declared before FServe and so
    // outlives it: the folder is removed only after the process object is gone.
    FServe.SetErrorFile(FDir.path() + QStringLiteral("/serve.log"));
    FServe.SetEnvironment(Environment());
}

QProcessEnvironment TServerProcess::Environment()
{
    // the store is the one the arguments name, whatever the developer's shell says
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("KIVO_SERVER_DATABASE"));
    return environment;
}

QString TServerProcess::Program()
{
    return QStringLiteral(KIVO_BINARY_DIR "/kivo-server");
}

QStringList TServerProcess::StoreArguments() const
{
    QStringList arguments{QStringLiteral("--data"), DataDir()};
    // With no URL the option is left out altogether rather than passed empty; --data is passed in
    // both cases.
    if (!FDatabaseUrl.isEmpty())
        arguments << QStringLiteral("--database") << FDatabaseUrl;
    return arguments;
}

TProcessRun TServerProcess::Run(const QStringList &arguments, const QByteArray &input) const
{
    return RunProgram(Program(), arguments + StoreArguments(), input, Environment());
}

// A later success does not clear FProblem, so it holds the last failure, not the state of the last
// command.
bool TServerProcess::Succeeds(const QStringList &arguments)
{
    const TProcessRun run = Run(arguments);
    if (run.Code == 0)
        return true;
    FProblem = QStringLiteral("kivo-server %1: exit %2: %3")
                   .arg(arguments.join(' '))
                   .arg(run.Code)
                   .arg(QString::fromLocal8Bit(run.Err).trimmed());
    return false;
}

bool TServerProcess::ImportConfiguration(const QString &iniFile)
{
    return Succeeds({QStringLiteral("config"), QStringLiteral("import"), iniFile});
}

bool TServerProcess::AddUser(const QString &name, const QString &passwordFile, const QString &role)
{
    return Succeeds({QStringLiteral("user"), QStringLiteral("add"), name, QStringLiteral("--password-file"), passwordFile,
                     QStringLiteral("--role"), role});
}

QJsonArray TServerProcess::Audits() const
{
    const TProcessRun run = Run({QStringLiteral("audits"), QStringLiteral("list"), QStringLiteral("--json")});
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(run.Out, &error);
    // A store without audits must still print an empty JSON array: empty output does not parse and
    // counts as a failure.
    if (run.Code != 0 || error.error != QJsonParseError::NoError || !doc.isArray()) {
        // ADD_FAILURE marks the test failed but does not leave the function, hence the empty array
        // for the caller to go on with.
        ADD_FAILURE() << "kivo-server audits list --json: exit " << run.Code << ": " << run.Err.constData()
                      << run.Out.constData();
        return QJsonArray();
    }
    return doc.array();
}

QStringList TServerProcess::StoredSessions() const
{
    QStringList sessions;
    for (const QJsonValue &audit : Audits())
        sessions << audit.toObject().value(QStringLiteral("session")).toString();
    sessions.sort();
    return sessions;
}

bool TServerProcess::Start(const QStringList &more)
{
    // Port 0 lets the system pick a free port, so servers of parallel tests do not collide; Port()
    // tells which one it was.
    return FServe.Start(QStringList{QStringLiteral("serve"), QStringLiteral("--port"), QStringLiteral("0")}
                        + StoreArguments() + more);
}

} // namespace kivo::test
