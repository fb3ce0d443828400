// Devices and kivo-server as they meet in a hospital: kivo-cli in three working
// folders pushes demonstration audits to one kivo-server, and what the server stores
// must be what the devices showed.
#include "foundation/kivosettings.h"
#include "platform/httpclient.h"
#include "platform/inifile.h"
#include "server/serverstore.h"
#include "support/serverprocess.h"
#include "support/testaudits.h"
#include "support/testdatabase.h"
#include "sync/kivosynccommand.h"
#include "sync/syncprotocol.h"
#include "tools/cli_test.h"

#include <QDir>
#include <cmath>
#include <functional>
#include <map>
#include <memory>

using namespace kivo;
using namespace kivo::test;

namespace {

struct TDevice {
    const char *Dir;
    int Observer; // each tablet its own auditor: one auditor's audits of one minute share a session name
    std::vector<int> Areas;
};

const TDevice Devices[] = {
    {"ward-a", 711, {268, 269}},
    {"ward-b", 709, {272}},
    {"ward-c", 712, {274, 275, 270}},
};

struct TFigures {
    int Pass = -1;
    int Total = -1;
    double Percentage = -1;
    // the percentage as both sides print it: a text of up to 17 digits
    bool operator==(const TFigures &o) const
    {
        return Pass == o.Pass && Total == o.Total && std::abs(Percentage - o.Percentage) < 1e-9;
    }
};

void PrintTo(const TFigures &f, std::ostream *os)
{
    *os << f.Pass << "/" << f.Total << " (" << f.Percentage << " %)";
}

// Session name to figures, from a JSON list of audits (kivo-cli list, kivo-server audits list).
std::map<std::string, TFigures> FiguresOf(const QJsonArray &audits)
{
    std::map<std::string, TFigures> figures;
    for (const QJsonValue &value : audits) {
        const QJsonObject audit = value.toObject();
        figures[audit["session"].toString().toStdString()] = {audit["pass"].toInt(-1), audit["total"].toInt(-1),
                                                audit["percentage"].toDouble(-1)};
    }
    return figures;
}

// On each engine of the server's store.
class ServerEndToEnd : public CliTest, public ::testing::WithParamInterface<TTestEngine> {
protected:
    void SetUp() override
    {
        CliTest::SetUp();
        KIVO_REQUIRE_DATABASE(Database);
        WritePasswordFile("pw.txt", "s3cret");
        WritePasswordFile("wrong.txt", "guess");
        // The demonstration reference data with a third auditor, as the server hands it
        // out: the server-owned sections of the demonstration configuration.
        ASSERT_EQ(Cli({"--dir", "reference", "demo-config"}).Code, 0);
        AddThirdAuditor("reference");
        UpdateConfig([](TIniFile &ini) { ini.EraseSection("Sync"); }, true, "reference/kivo2.ini");
        ASSERT_TRUE(Server.ImportConfiguration(QDir::current().absoluteFilePath("reference/kivo2.ini"))) << Server.Problem().toStdString();
        ASSERT_TRUE(Server.AddUser("rtolver", QDir::current().absoluteFilePath("pw.txt"))) << Server.Problem().toStdString();
        ASSERT_TRUE(Server.Start()) << Server.Errors().toStdString();
        // "localhost": a host with 127.0.0.1 in it counts as not set up.
        Host = QStringLiteral("http://localhost:%1").arg(Server.Port());
    }
    static void AddThirdAuditor(const QString &dir)
    {
        UpdateConfig([](TIniFile &ini) { ini.WriteString("Auditors", "712", "mkeller"); }, true, dir + "/kivo2.ini");
    }
    // A device's working folder as its first start and the auditor leave it: the
    // demonstration configuration, the server's address, one demonstration audit per
    // area. Returns what the device lists.
    QJsonArray MakeDevice(const TDevice &device)
    {
        const QString dir = QString::fromLatin1(device.Dir);
        EXPECT_EQ(Cli({"--dir", dir, "demo-config"}).Code, 0);
        AddThirdAuditor(dir);
        const TRun host = Cli({"--dir", dir, "config", "set", "host", Host});
        EXPECT_EQ(host.Code, 0) << host.Err.constData();
        for (int area : device.Areas) {
            const TRun run = Cli({"--dir", dir, "demo-audit", "--observer", QString::number(device.Observer), "--pca",
                                  QString::number(area)});
            EXPECT_EQ(run.Code, 0) << run.Err.constData();
        }
        return Listed(dir);
    }
    static QJsonArray Listed(const QString &dir) { return Json(Cli({"--dir", dir, "list", "--json"}).Out).array(); }
    static TRun Sync(const QString &dir, const QString &passwordFile = QStringLiteral("pw.txt"))
    {
        return Cli({"--dir", dir, "sync", "--user", "rtolver", "--password-file", QDir::current().absoluteFilePath(passwordFile)});
    }

    TTestDatabase Database{GetParam()};
    TServerProcess Server{Database.Url()};
    QString Host;
};

} // namespace

TEST_P(ServerEndToEnd, WhatThreeDevicesPushIsStoredWithTheFiguresTheyShowed)
{
    std::map<std::string, TFigures> shown;
    for (const TDevice &device : Devices) {
        SCOPED_TRACE(device.Dir);
        const QJsonArray listed = MakeDevice(device);
        ASSERT_EQ(listed.size(), qsizetype(device.Areas.size()));
        shown.merge(FiguresOf(listed));
        const TRun run = Sync(device.Dir);
        EXPECT_EQ(run.Code, 0) << run.Out.constData() << run.Err.constData();
        EXPECT_TRUE(Listed(device.Dir).isEmpty()) << "every audit was accepted";
    }
    ASSERT_EQ(shown.size(), 6u) << "six audits of six different sessions";

    const QJsonArray stored = Server.Audits();
    EXPECT_EQ(stored.size(), 6);
    EXPECT_EQ(FiguresOf(stored), shown);
    TFigures sumShown{0, 0}, sumStored{0, 0};
    for (const auto &[session, f] : shown) {
        sumShown.Pass += f.Pass;
        sumShown.Total += f.Total;
    }
    for (const QJsonValue &audit : stored) {
        sumStored.Pass += audit["pass"].toInt();
        sumStored.Total += audit["total"].toInt();
        for (const char *field : {"session", "facility", "pca", "observer", "created", "pass", "total", "percentage", "received"})
            EXPECT_TRUE(audit.toObject().contains(field)) << field;
    }
    EXPECT_EQ(sumStored, sumShown);
    EXPECT_GT(sumStored.Total, 0);
}

// A device that lost the answer pushes the same audit again: the server keeps one.
TEST_P(ServerEndToEnd, ASecondPushOfOneAuditChangesNothing)
{
    const QJsonArray listed = MakeDevice(Devices[0]);
    ASSERT_EQ(Sync(Devices[0].Dir).Code, 0);
    const std::map<std::string, TFigures> before = FiguresOf(Server.Audits());
    ASSERT_EQ(before, FiguresOf(listed));

    // The retired audit back in the registry, as it was when it was first pushed.
    const QString session = listed[0]["session"].toString();
    const TRun recover = Cli({"--dir", Devices[0].Dir, "recover", session});
    ASSERT_EQ(recover.Code, 0) << recover.Err.constData();
    ASSERT_EQ(Listed(Devices[0].Dir).size(), 1);
    const TRun again = Sync(Devices[0].Dir);
    EXPECT_EQ(again.Code, 0) << again.Out.constData() << again.Err.constData();
    EXPECT_TRUE(Listed(Devices[0].Dir).isEmpty());
    EXPECT_EQ(FiguresOf(Server.Audits()), before);
}

TEST_P(ServerEndToEnd, ARestartKeepsEverything)
{
    MakeDevice(Devices[0]);
    ASSERT_EQ(Sync(Devices[0].Dir).Code, 0);
    const QJsonArray before = Server.Audits();
    ASSERT_EQ(before.size(), 2);
    EXPECT_EQ(Server.Stop(), 0) << Server.Errors().toStdString();
    EXPECT_EQ(Server.Audits(), before) << "the store outlives serve";

    ASSERT_TRUE(Server.Start()) << Server.Errors().toStdString();
    Host = QStringLiteral("http://localhost:%1").arg(Server.Port());
    EXPECT_EQ(Server.Audits(), before);
    // The user and the reference data are still there: the next device pushes and pulls.
    const QJsonArray listed = MakeDevice(Devices[1]);
    const TRun run = Sync(Devices[1].Dir);
    EXPECT_EQ(run.Code, 0) << run.Out.constData() << run.Err.constData();
    EXPECT_EQ(Server.Audits().size(), 3);
    EXPECT_EQ(ReadConfig(QStringLiteral("ward-b/kivo2.ini")).ReadString("Auditors", "712", ""), "mkeller")
        << "the server's reference data was pulled";
}

TEST_P(ServerEndToEnd, AWrongPasswordIsRefusedAndStoresNothing)
{
    const QJsonArray listed = MakeDevice(Devices[1]);
    const TRun run = Sync(Devices[1].Dir, "wrong.txt");
    EXPECT_EQ(run.Code, 1);
    EXPECT_TRUE(run.Out.contains("\nInvalid Username or Password\n")) << run.Out.constData();
    EXPECT_EQ(Listed(Devices[1].Dir), listed) << "the audit stays registered";
    EXPECT_TRUE(Server.Audits().isEmpty());
}

// Devices learn of new reference data by the hash of their state reports.
TEST_P(ServerEndToEnd, ImportedReferenceDataChangesTheHashDevicesAreTold)
{
    THttpClient reporter;
    const QString url = StateUrl(Server.Base(), "00:1A:2B:3C:4D:5E", "ward pc", "10.0.0.2", 0, 711, 268);
    const THttpResult first = reporter.Get(url);
    ASSERT_EQ(first.StatusCode, 200);
    const QByteArray hash = first.Body.split('\n').first().trimmed();
    EXPECT_FALSE(hash.isEmpty());
    EXPECT_EQ(reporter.Get(url).Body.split('\n').first().trimmed(), hash) << "the same data, the same hash";

    UpdateConfig([](TIniFile &ini) { ini.WriteString("PCA", "276", "Hospital C|5 East"); }, true, "reference/kivo2.ini");
    ASSERT_TRUE(Server.ImportConfiguration(QDir::current().absoluteFilePath("reference/kivo2.ini"))) << Server.Problem().toStdString();
    EXPECT_NE(reporter.Get(url).Body.split('\n').first().trimmed(), hash);
}

// An admin's switches, set in the store the running server reads: the device is
// refused with the protocol's answers, and keeps its audits.
TEST_P(ServerEndToEnd, MaintenanceAndABlockedDeviceRefuseThePushAndKeepTheAudits)
{
    const QJsonArray listed = MakeDevice(Devices[0]);
    QString error;
    const std::unique_ptr<server::TServerStore> store = server::TServerStore::Open(Server.DataDir(), Server.DatabaseUrl(), &error);
    ASSERT_TRUE(store) << error.toStdString();
    // A push carries no MAC: the server knows the device by the address of its state reports.
    const QString mac = QStringLiteral("00:1A:2B:3C:4D:5E");
    ASSERT_EQ(THttpClient().Get(StateUrl(Server.Base(), mac, "ward pc", "10.0.0.2", 2, 711, 268)).StatusCode, 200);
    const struct {
        const char *what;
        std::function<bool(bool on)> set;
        const char *shown;
    } cases[] = {
        {"maintenance", [&](bool on) { return store->SetMaintenance(on, "admin", &error); },
         "Talvenor is currently in Maintenance Mode please try again later."},
        {"blocked device", [&](bool on) { return store->SetDeviceBlocked(mac, on, "admin", &error); },
         "This device is not permitted to sync audit data."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.set(true)) << error.toStdString();
        const TRun run = Sync(Devices[0].Dir);
        EXPECT_EQ(run.Code, 1);
        EXPECT_TRUE(run.Out.contains(QByteArray("! ") + c.shown)) << run.Out.constData();
        EXPECT_EQ(Listed(Devices[0].Dir), listed) << "the audits stay registered";
        EXPECT_TRUE(Server.Audits().isEmpty());
        ASSERT_TRUE(c.set(false)) << error.toStdString();
    }
    const TRun run = Sync(Devices[0].Dir);
    EXPECT_EQ(run.Code, 0) << run.Out.constData();
    EXPECT_EQ(FiguresOf(Server.Audits()), FiguresOf(listed));
}

// A device with the standalone method pushes to the hosted server without credentials;
// the server keeps the e-mail address the payload carries.
TEST_P(ServerEndToEnd, TheHostedServerTakesStandalonePushesWithoutCredentials)
{
    ASSERT_EQ(Server.Stop(), 0);
    ASSERT_TRUE(Server.Start({"--hosted"})) << Server.Errors().toStdString();
    WriteTestConfiguration();
    SaveTestAudit({.Session = "ward-a", .Pass = 3, .Fail = 1});
    SaveTestAudit({.Session = "ward-b", .Pass = 1, .Auditor = 709});
    TKivoSettings settings;
    settings.LoadHost();
    settings.FSyncMethod = smStandalone;
    settings.EmailAddress = "ipc@example.org";
    TSyncCommand command(settings);
    command.Options.HostedBase = Server.Base();
    TRecordingProgress progress;
    const TSyncOutcome outcome = command.SyncAudits({}, 0, progress);
    EXPECT_EQ(outcome.Result, rcOK) << ProgressTexts(progress).join('\n').toStdString();
    EXPECT_FALSE(outcome.Pulled);
    EXPECT_TRUE(Registered().isEmpty());

    const QJsonArray stored = Server.Audits();
    ASSERT_EQ(stored.size(), 2);
    std::map<std::string, TFigures> expected{{"ward-a", {3, 4, 75}}, {"ward-b", {1, 1, 100}}};
    EXPECT_EQ(FiguresOf(stored), expected);
    for (const QJsonValue &audit : stored)
        EXPECT_EQ(audit["email"].toString(), "ipc@example.org");
}

INSTANTIATE_TEST_SUITE_P(Engines, ServerEndToEnd, ::testing::ValuesIn(TestEngines()), EngineParamName);
