/*
 * Puts the appliance and the server behind one interface. The constructor creates exactly one of
 * FAppliance and FServer, and the other methods choose their branch by which pointer is set.
 * Start() keeps its arguments in FArguments so that Restart() can repeat them, which is why
 * Start() has to come first.
 */
#include "support/syncpeer.h"

#include "platform/inifile.h"

#include <QDir>

namespace kivo::test {

std::string PeerName(const ::testing::TestParamInfo<TPeerKind> &info)
{
    return info.param == TPeerKind::Appliance ? "Appliance" : "Server";
}

TSyncPeer::TSyncPeer(TPeerKind kind, const QString &auditDir, const QString &databaseUrl) : FKind(kind), FAuditDir(auditDir)
{
    if (kind == TPeerKind::Appliance)
        FAppliance = std::make_unique<TApplianceProcess>();
    else
        FServer = std::make_unique<TServerProcess>(databaseUrl);
}

bool TSyncPeer::Start(const QString &user, const QString &passwordFile, const QString &configFile, const QStringList &more)
{
    if (FAppliance) {
        FArguments = QStringList{"--user", user, "--password-file", passwordFile, "--config", configFile, "--audit-dir", FAuditDir}
                     + more;
        return FAppliance->Start(FArguments);
    }
    // User and configuration go into the server's store through commands before serve starts, so a
    // restart needs only the further options. The first step that fails ends the chain, and serve
    // is then not started.
    FArguments = more;
    return FServer->ImportConfiguration(configFile) && FServer->AddUser(user, passwordFile) && FServer->Start(more);
}

bool TSyncPeer::Restart()
{
    return FAppliance ? FAppliance->Start(FArguments) : FServer->Start(FArguments);
}

int TSyncPeer::Stop(int signal)
{
    return FAppliance ? FAppliance->Stop(signal) : FServer->Stop(signal);
}

int TSyncPeer::Port() const
{
    return FAppliance ? FAppliance->Port() : FServer->Port();
}

QString TSyncPeer::Base(const QString &scheme) const
{
    return FAppliance ? FAppliance->Base(scheme) : FServer->Base(scheme);
}

QString TSyncPeer::Errors()
{
    return FAppliance ? FAppliance->Errors() : FServer->Problem() + FServer->Errors();
}

QStringList TSyncPeer::StoredSessions() const
{
    if (FServer)
        return FServer->StoredSessions();
    QStringList sessions;
    const QDir dir(FAuditDir);
    // The folder is listed by file name, but the result holds the names read from inside the
    // files, hence the second sort below. Two pushes of one session give its name twice; a missing
    // folder gives an empty list.
    for (const QString &name : dir.entryList({QStringLiteral("*.talvenor")}, QDir::Files, QDir::Name))
        sessions << TIniFile::Load(dir.filePath(name)).ReadString(QStringLiteral("Header"), QStringLiteral("Name"), QString());
    sessions.sort();
    return sessions;
}

} // namespace kivo::test
