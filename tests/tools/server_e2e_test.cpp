// Devices and kivo-server as they meet in a hospital: kivo-cli in three working
// folders pushes demonstration audits to one kivo-server, and what the server stores
// must be what the devices showed.
#include "foundation/kivosettings.h"
#include "platform/httpclient.h"
#include "platform/codepage.h"
#include "platform/inifile.h"
#include "support/serverprocess.h"
#include "support/testaudits.h"
#include "support/testdatabase.h"
#include "sync/kivosynccommand.h"
#include "sync/syncprotocol.h"
#include "tools/cli_test.h"

#include <QDir>
#include <cmath>
#include <functional>
#include <atomic>
#include <httplib.h>
#include <map>
#include <memory>
#include <thread>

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
        WritePasswordFile("pw.txt", "s3cret-pass");
        WritePasswordFile("wrong.txt", "guess");
        // The demonstration reference data with a third auditor, as the server hands it
        // out: the server-owned sections of the demonstration configuration.
        ASSERT_EQ(Cli({"--dir", "reference", "demo-config"}).Code, 0);
        AddThirdAuditor("reference");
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
    static TRun Sync(const QString &dir, const QString &passwordFile = QStringLiteral("pw.txt"),
                     const QString &user = QStringLiteral("rtolver"))
    {
        return Cli({"--dir", dir, "sync", "--user", user, "--password-file", QDir::current().absoluteFilePath(passwordFile)});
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

// The right password of an account that may only read reports: the device says in
// its own words that it may not sync, and keeps the audit.
TEST_P(ServerEndToEnd, AViewerAccountIsToldItMayNotSyncAndStoresNothing)
{
    ASSERT_TRUE(Server.AddUser("vera", QDir::current().absoluteFilePath("pw.txt"), "viewer")) << Server.Problem().toStdString();
    const QJsonArray listed = MakeDevice(Devices[1]);
    const TRun run = Sync(Devices[1].Dir, "pw.txt", "vera");
    EXPECT_EQ(run.Code, 1);
    EXPECT_TRUE(run.Out.contains("! This device is not permitted to sync audit data.")) << run.Out.constData();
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
    // A push carries no MAC: the server knows the device by the address of its state reports.
    const QString mac = QStringLiteral("00:1A:2B:3C:4D:5E");
    ASSERT_EQ(THttpClient().Get(StateUrl(Server.Base(), mac, "ward pc", "10.0.0.2", 2, 711, 268)).StatusCode, 200);
    const struct {
        QStringList on;
        QStringList off;
        const char *shown;
    } cases[] = {
        {{"maintenance", "on"}, {"maintenance", "off"}, "Talvenor is currently in Maintenance Mode please try again later."},
        {{"devices", "block", mac}, {"devices", "unblock", mac}, "This device is not permitted to sync audit data."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.on.join(' ').toStdString());
        const TProcessRun on = Server.Run(c.on);
        ASSERT_EQ(on.Code, 0) << on.Err.constData();
        const TRun run = Sync(Devices[0].Dir);
        EXPECT_EQ(run.Code, 1);
        EXPECT_TRUE(run.Out.contains(QByteArray("! ") + c.shown)) << run.Out.constData();
        EXPECT_EQ(Listed(Devices[0].Dir), listed) << "the audits stay registered";
        EXPECT_TRUE(Server.Audits().isEmpty());
        ASSERT_EQ(Server.Run(c.off).Code, 0);
    }
    const TRun run = Sync(Devices[0].Dir);
    EXPECT_EQ(run.Code, 0) << run.Out.constData();
    EXPECT_EQ(FiguresOf(Server.Audits()), FiguresOf(listed));
}

// A device with the standalone method pushes to the hosted server without credentials;
// the server takes it only from a sender an admin allowed, and keeps the e-mail address
// the payload carries.
TEST_P(ServerEndToEnd, TheHostedServerTakesStandalonePushesOfAllowedSendersWithoutCredentials)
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
    TRecordingProgress refusedProgress;
    const TSyncOutcome refused = command.SyncAudits({}, 0, refusedProgress);
    EXPECT_NE(refused.Result, rcOK);
    EXPECT_TRUE(ProgressTexts(refusedProgress).join('\n').contains("not permitted to sync"))
        << ProgressTexts(refusedProgress).join('\n').toStdString();
    EXPECT_EQ(Registered().size(), 2) << "the audits stay on the device";
    EXPECT_TRUE(Server.Audits().isEmpty());

    for (const QStringList &step : {QStringList{"hosted", "allow", "@Example.org"},
                                    QStringList{"hosted", "allow", "someone@elsewhere.org"}})
        ASSERT_EQ(Server.Run(step).Code, 0);
    EXPECT_EQ(Server.Run({"hosted", "list"}).Out, "@example.org\nsomeone@elsewhere.org\n");
    EXPECT_EQ(Server.Run({"hosted", "allow", "not an address"}).Code, 2);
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

namespace {

// An audit of a device's folder changed as an auditor would change it before its next
// push: shown as JSON, edited, and saved in its place.
void EditAudit(const QString &dir, const QString &session, const std::function<void(QJsonArray &rows)> &edit)
{
    const TRun show = Cli({"--dir", dir, "show", "--json", session + ".kivo"});
    ASSERT_EQ(show.Code, 0) << show.Err.constData();
    QJsonObject audit = Json(show.Out).object();
    QJsonArray rows = audit["rows"].toArray();
    edit(rows);
    audit["rows"] = rows;
    WriteFile(dir + "/edited.json", QJsonDocument(audit).toJson());
    ASSERT_EQ(Cli({"--dir", dir, "delete", session}).Code, 0);
    const TRun import = Cli({"--dir", dir, "import", "edited.json"});
    ASSERT_EQ(import.Code, 0) << import.Err.constData();
}

using TMoments = std::map<int, std::pair<qint64, qint64>>;

// Pass and total of each moment in each registered audit of a device, by the device's
// rule: a row counts for each moment it ticks, and passes when hands were rubbed or washed.
std::map<std::string, TMoments> MomentsOf(const QString &dir)
{
    std::map<std::string, TMoments> bySession;
    for (const QJsonValue &listed : Json(Cli({"--dir", dir, "list", "--json"}).Out).array()) {
        const QJsonObject audit = Json(Cli({"--dir", dir, "show", "--json", listed["file"].toString()}).Out).object();
        TMoments &moments = bySession[listed["session"].toString().toStdString()];
        for (const QJsonValue &row : audit["rows"].toArray()) {
            const bool pass = row["rub"].toBool() || row["wash"].toBool();
            int m = 1;
            for (const char *flag : {"befPat", "befAsp", "aftBfl", "aftPat", "aftTps"}) {
                if (row[flag].toBool()) {
                    moments[m].second += 1;
                    moments[m].first += pass;
                }
                ++m;
            }
        }
    }
    return bySession;
}

} // namespace

// Three devices, each with a push that fails (maintenance), an edit (a row removed, a
// note shortened) and a push again; then two tablets replacing one audit at the same
// moment. The month tables equal the audits, and every breakdown the server reports
// adds up to what the devices showed.
TEST_P(ServerEndToEnd, WhateverTheOrderOfEventsEveryBreakdownAddsUpToWhatTheDevicesShowed)
{
    ASSERT_TRUE(Server.AddUser("vera", QDir::current().absoluteFilePath("pw.txt"), "viewer"))
        << Server.Problem().toStdString();
    std::map<std::string, TFigures> shown;
    std::map<std::string, TMoments> moments;
    QString edited; // an audit of the first device, edited before its push
    for (const TDevice &device : Devices) {
        SCOPED_TRACE(device.Dir);
        const QString dir = QString::fromLatin1(device.Dir);
        MakeDevice(device);
        ASSERT_EQ(Server.Run({"maintenance", "on"}).Code, 0);
        EXPECT_EQ(Sync(dir).Code, 1);
        ASSERT_EQ(Server.Run({"maintenance", "off"}).Code, 0);
        const QString session = Listed(dir)[0].toObject()["session"].toString();
        if (edited.isEmpty())
            edited = session;
        EditAudit(dir, session, [](QJsonArray &rows) {
            rows.removeAt(1);
            QJsonObject first = rows[0].toObject();
            first["notes"] = "short";
            rows[0] = first;
        });
        shown.merge(FiguresOf(Listed(dir)));
        moments.merge(MomentsOf(dir));
        const TRun run = Sync(dir);
        EXPECT_EQ(run.Code, 0) << run.Out.constData() << run.Err.constData();
    }
    ASSERT_EQ(shown.size(), 6u);
    EXPECT_EQ(FiguresOf(Server.Audits()), shown) << "the edits, not the payloads of the failed pushes";

    // One audit on two tablets (its folder copied), edited differently, pushed at once.
    const QString first = QString::fromLatin1(Devices[0].Dir);
    const QString session = edited;
    std::vector<QString> texts;
    std::map<std::string, TFigures> versions[2];
    std::map<std::string, TMoments> versionMoments[2];
    for (int copy = 0; copy < 2; ++copy) {
        const QString dir = QStringLiteral("tablet-%1").arg(copy);
        ASSERT_TRUE(QDir().mkpath(dir));
        for (const QString &name : QDir(first).entryList(QDir::Files))
            ASSERT_TRUE(QFile::copy(first + "/" + name, dir + "/" + name));
        ASSERT_EQ(Cli({"--dir", dir, "recover", session}).Code, 0);
        EditAudit(dir, session, [copy](QJsonArray &rows) {
            for (int i = 0; i < 5 + 10 * copy; ++i)
                rows.removeAt(rows.size() - 1);
        });
        versions[copy] = FiguresOf(Listed(dir));
        versionMoments[copy] = MomentsOf(dir);
        const TRun payload = Cli({"--dir", dir, "payload", session});
        ASSERT_EQ(payload.Code, 0) << payload.Err.constData();
        texts.push_back(FromCp1252(ReadBytes(dir + "/" + QString::fromUtf8(payload.Out).trimmed())));
    }
    std::vector<std::thread> pushes;
    std::atomic<int> accepted{0};
    for (const QString &text : texts)
        pushes.emplace_back([&, text] {
            httplib::Client client("127.0.0.1", Server.Port());
            client.set_basic_auth("rtolver", "s3cret-pass");
            const auto answer = client.Post("/audit.htm", EncodeFormBody(text).toStdString(),
                                            "application/x-www-form-urlencoded");
            accepted += answer && answer->body == "result=1";
        });
    for (std::thread &t : pushes)
        t.join();
    EXPECT_EQ(accepted, 2);
    const std::map<std::string, TFigures> stored = FiguresOf(Server.Audits());
    ASSERT_EQ(stored.size(), 6u);
    const TFigures kept = stored.at(session.toStdString());
    const int winner = kept == versions[0].at(session.toStdString()) ? 0 : 1;
    EXPECT_EQ(kept, versions[winner].at(session.toStdString())) << "one tablet's version, whole";
    shown[session.toStdString()] = kept;
    moments[session.toStdString()] = versionMoments[winner].at(session.toStdString());

    const TProcessRun check = Server.Run({"check"});
    EXPECT_EQ(check.Code, 0) << check.Out.constData() << check.Err.constData();
    EXPECT_EQ(check.Out, "the month tables equal the audits\n");

    qint64 pass = 0, total = 0;
    for (const auto &[name, f] : shown)
        pass += f.Pass, total += f.Total;
    THttpClient viewer;
    viewer.SetBasicAuthentication(true, "vera", "s3cret-pass");
    for (const char *group : {"facility", "pca", "hcp", "observer", "month", "week"}) {
        SCOPED_TRACE(group);
        const THttpResult answer = viewer.Get(Server.Base() + "/api/compliance?group=" + group);
        ASSERT_EQ(answer.StatusCode, 200) << answer.Body.constData();
        qint64 p = 0, t = 0;
        const QJsonObject report = Json(answer.Body).object();
        for (const QJsonValue &row : report["rows"].toArray())
            p += row["pass"].toInteger(), t += row["total"].toInteger();
        EXPECT_EQ(p, pass);
        EXPECT_EQ(t, total);
        EXPECT_EQ(report["overall"]["pass"].toInteger(), pass);
        EXPECT_EQ(report["overall"]["total"].toInteger(), total);
    }
    // each moment: what the devices' audits (the kept version of the one replaced) ticked
    TMoments expected;
    for (const auto &[name, audit] : moments)
        for (const auto &[m, sums] : audit) {
            expected[m].first += sums.first;
            expected[m].second += sums.second;
        }
    const THttpResult answer = viewer.Get(Server.Base() + "/api/compliance?group=moment");
    ASSERT_EQ(answer.StatusCode, 200);
    TMoments reported;
    for (const QJsonValue &row : Json(answer.Body)["rows"].toArray())
        reported[row["key"].toString().toInt()] = {row["pass"].toInteger(), row["total"].toInteger()};
    EXPECT_EQ(reported, expected);
}
