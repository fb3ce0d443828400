#pragma once
// The peer a device test syncs with: the kivo-appliance simulator or the real
// kivo-server, so that one test states what every peer must do.
#include "support/applianceprocess.h"
#include "support/serverprocess.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace kivo::test {

enum class TPeerKind { Appliance, Server };

// The test name suffix: "Appliance" or "Server".
std::string PeerName(const ::testing::TestParamInfo<TPeerKind> &info);

// Set up alike for both: one user whose password is the first line of a file, and an
// INI file of reference data that pulls answer. The appliance keeps accepted pushes in
// auditDir of the current folder; the server in a store of its own (a fresh data
// folder, or the PostgreSQL database of databaseUrl).
class TSyncPeer {
public:
    explicit TSyncPeer(TPeerKind kind, const QString &auditDir = QStringLiteral("received"),
                       const QString &databaseUrl = QString());
    TPeerKind Kind() const { return FKind; }
    // more: options both programs take (--cert FILE --key FILE, --hosted). False (with
    // the reason in Errors()) when it did not come up.
    bool Start(const QString &user, const QString &passwordFile, const QString &configFile,
               const QStringList &more = QStringList());
    // Starts again after a Stop, with what it has stored.
    bool Restart();
    int Stop(int signal = 15);
    int Port() const;
    QString Base(const QString &scheme = QStringLiteral("http")) const;
    QString Errors();
    // Session names of the stored audits, sorted: the appliance keeps one per accepted
    // push, the server one per audit.
    QStringList StoredSessions() const;
    // The server, or null for the appliance.
    TServerProcess *Server() { return FServer.get(); }

private:
    TPeerKind FKind;
    QString FAuditDir;
    QStringList FArguments; // of the last start
    std::unique_ptr<TApplianceProcess> FAppliance;
    std::unique_ptr<TServerProcess> FServer;
};

} // namespace kivo::test
