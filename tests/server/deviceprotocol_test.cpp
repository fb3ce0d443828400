// The device protocol as devices see it.
#include "server/deviceprotocol.h"
#include "server/serverfixture.h"

#include "platform/httpclient.h"

#include <arpa/inet.h>
#include <chrono>
#include <thread>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace kivo::server;

namespace {

const QStringList StateKeys = {"mac", "device", "ip", "audits", "lastauditorid", "lastpcaid", "version"};

} // namespace

TEST(DeviceQueryTest, TheStateReportsQueryIsReadAsTheDeviceWritesIt)
{
    const struct {
        const char *target;
        const char *key;
        const char *value;
    } cases[] = {
        // the query starts with "?&"
        {"/kivostate.htm?&mac=00:1A:2B:3C:4D:5E&device=WARD-7&ip=10.0.0.5&audits=3", "mac", "00:1A:2B:3C:4D:5E"},
        {"/kivostate.htm?&mac=00:1A:2B:3C:4D:5E&device=WARD-7&ip=10.0.0.5&audits=3", "audits", "3"},
        {"/kivostate.htm?&mac=x&lastauditorid=-1&lastpcaid=-1&version=4.12.2", "lastauditorid", "-1"},
        {"/kivostate.htm?&mac=x&lastauditorid=-1&lastpcaid=-1&version=4.12.2", "version", "4.12.2"},
        // values the device did not encode: "&" and "=" stay in the value they belong to
        {"/kivostate.htm?&mac=x&device=Ward A&B=1&ip=10.0.0.5", "device", "Ward A&B=1"},
        {"/kivostate.htm?&mac=x&device=Ward A&B=1&ip=10.0.0.5", "ip", "10.0.0.5"},
        {"/kivostate.htm?&mac=x&device=100%&ip=1", "device", "100%"},
        // values it did encode are decoded
        {"/kivostate.htm?&mac=x&device=Ward%20A%26B&ip=1", "device", "Ward A&B"},
        {"/kivostate.htm?&mac=x&device=Stra%C3%9Fe&ip=1", "device", "Straße"},
        // key names in any case; an empty value is empty
        {"/kivostate.htm?&MAC=AA&Device=&ip=1", "mac", "AA"},
        {"/kivostate.htm?&MAC=AA&Device=&ip=1", "device", ""},
        // a field before the first known key belongs to nothing
        {"/kivostate.htm?junk=1&mac=AA", "mac", "AA"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.target);
        const QHash<QString, QString> fields = DeviceQuery(c.target, StateKeys);
        ASSERT_TRUE(fields.contains(c.key)) << c.key;
        EXPECT_EQ(fields.value(c.key).toStdString(), c.value);
    }
    EXPECT_TRUE(DeviceQuery("/kivostate.htm", StateKeys).isEmpty());
    EXPECT_FALSE(DeviceQuery("/kivostate.htm?junk=1&mac=AA", StateKeys).contains("junk"));
    EXPECT_FALSE(DeviceQuery("/kivostate.htm?&mac=AA", StateKeys).contains("device"));
}

// ---- the handlers on a loopback server over the real store ----

namespace {

using namespace kivo::test;
using namespace kivo;


class DeviceProtocolTest : public ServerTest {
protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        if (!IsSkipped() && !HasFatalFailure())
            StartServer();
    }
};

} // namespace

TEST_P(DeviceProtocolTest, TheLoginProbeNeedsNoCredentialsAndOtherPathsAreNotFound)
{
    const auto probe = Client().Get("/login.htm");
    EXPECT_EQ(Status(probe), 200);
    for (const char *path : {"/audit.htm", "/login.htm/../sync.htm", "/api/nothing", "/kivo-server.db"})
        EXPECT_EQ(Status(Client("rtolver", Password).Get(path)), 404) << path;
    EXPECT_EQ(Status(Client().Post("/login.htm", "x", "text/plain")), 404);
}

TEST_P(DeviceProtocolTest, APushIsAnsweredByWhoSendsIt)
{
    const QByteArray body = AuditBody("Ward West");
    const struct {
        const char *user;
        QByteArray password;
        int status;
        const char *answer; // nullptr: any
        size_t stored;      // audits stored afterwards
    } cases[] = {
        {"", "", 401, nullptr, 0},                 // no credentials
        {"rtolver", "wrong", 401, nullptr, 0},     // the device shows "Invalid Username or Password"
        {"nobody", Password, 401, nullptr, 0},     // unknown user, same answer
        {"vera", Password, 200, "result=3", 0},    // a viewer reads reports, never pushes
        {"gone", Password, 200, "result=3", 0},    // disabled by an admin
        {"rtolver", Password, 200, "result=1", 1}, // an auditor
        {"sdanvik", Password, 200, "result=0", 1}, // another auditor may not replace rtolver's audit
        {"boss", Password, 200, "result=1", 1},    // an admin may push too (the same audit again)
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.user);
        const auto result = Push(body, c.user, c.password);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, c.status);
        if (c.answer) {
            EXPECT_EQ(result->body, c.answer) << "the exact bytes, no line break";
            EXPECT_EQ(result->get_header_value("Content-Type"), "text/html");
        }
        // the device knows a refusal by the 401; a challenge would make a browser ask
        // for the password and then send it with requests other sites make it send
        if (c.status == 401)
            EXPECT_FALSE(result->has_header("WWW-Authenticate"));
        EXPECT_EQ(Audits().size(), c.stored);
    }
}

TEST_P(DeviceProtocolTest, TheDevicesOwnClientGetsResultOneAndTheFiguresItComputed)
{
    // HTTP/1.0 on a fresh connection, as the device pushes
    THttpClient client;
    client.SetBasicAuthentication(true, "rtolver", QString::fromUtf8(Password));
    const THttpResult answer = client.PostForm(QStringLiteral("http://127.0.0.1:%1/audit.htm").arg(Port), AuditBody("Ward West"));
    EXPECT_TRUE(answer.Ok) << answer.ErrorText.toStdString();
    EXPECT_EQ(answer.Body, "result=1");
    const auto audits = Audits();
    ASSERT_EQ(audits.size(), 1u);
    EXPECT_EQ(audits[0].Session, "Ward West");
    EXPECT_EQ(audits[0].PushedBy, "rtolver");
    // AutoFill's rows always come to 100 of 150
    EXPECT_EQ(audits[0].Pass, 100);
    EXPECT_EQ(audits[0].Total, 150);

    client.SetBasicAuthentication(true, "rtolver", "wrong");
    const THttpResult refused = client.PostForm(QStringLiteral("http://127.0.0.1:%1/audit.htm").arg(Port), AuditBody("Other"));
    EXPECT_EQ(refused.StatusCode, 401);
    EXPECT_TRUE(refused.ErrorText.contains("Unauthorized")) << refused.ErrorText.toStdString();
    EXPECT_EQ(Audits().size(), 1u);
}

TEST_P(DeviceProtocolTest, ABodyThatDoesNotParseAnswersResultZeroStoresNothingAndSaysWhy)
{
    const QByteArray cases[] = {
        "",
        "hello",
        EncodeFormBody("[Header]\r\nCreated=yesterday\r\n"),
        AuditBody("Ward West").left(300), // cut off inside the header
    };
    for (const QByteArray &body : cases) {
        SCOPED_TRACE(body.left(60).constData());
        testing::internal::CaptureStderr();
        const auto result = Push(body);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(Status(result), 200);
        EXPECT_EQ(Body(result), "result=0");
        EXPECT_NE(log.find("refused a push from 127.0.0.1"), std::string::npos) << log;
        EXPECT_EQ(log.find(Password.toStdString()), std::string::npos) << "no password in the log";
    }
    EXPECT_TRUE(Audits().empty());
}

TEST_P(DeviceProtocolTest, AFailedLoginIsLoggedOnOneLineWithoutTheSecret)
{
    const QString forged = "x\nkivo-server stored the audit Forged\x1b[2J";
    testing::internal::CaptureStderr();
    const auto result = Push(AuditBody("Ward West"), forged, "Secr3t!");
    const QString log = QString::fromStdString(testing::internal::GetCapturedStderr());
    EXPECT_EQ(Status(result), 401);
    EXPECT_EQ(log.count('\n'), 1) << log.toStdString();
    EXPECT_TRUE(log.startsWith("kivo-server: failed login as x kivo-server stored")) << log.toStdString();
    EXPECT_FALSE(log.contains("Secr3t!"));
    EXPECT_FALSE(log.contains(QChar(0x1b)));
    EXPECT_FALSE(log.contains((forged + ":Secr3t!").toUtf8().toBase64())) << "nor the Authorization header";
}

TEST_P(DeviceProtocolTest, ThePushOfOneAuditAgainReplacesItAndKeepsEachDistinctPayloadOnce)
{
    const QByteArray body = AuditBody("Ward West");
    EXPECT_EQ(Body(Push(body)), "result=1");
    EXPECT_EQ(Body(Push(body)), "result=1") << "an answer lost on the way makes the device push again";
    TAuditObj edited(Reference);
    FillAudit(edited, "Ward West");
    edited.SetCommentUnlogged("edited after the push");
    EXPECT_EQ(Body(Push(BodyOf(edited))), "result=1");
    EXPECT_EQ(Body(Push(AuditBody("Ward East", 8))), "result=1");
    const auto audits = Audits();
    ASSERT_EQ(audits.size(), 2u);
    const auto west = std::find_if(audits.begin(), audits.end(), [](const auto &a) { return a.Session == "Ward West"; });
    ASSERT_NE(west, audits.end());
    EXPECT_EQ(west->Comment, "edited after the push");
    QString error;
    const auto payloads = Store->AuditPayloads(west->Id, &error);
    ASSERT_TRUE(payloads) << error.toStdString();
    ASSERT_EQ(payloads->size(), 2) << "the same bytes twice are kept once";
    EXPECT_TRUE(payloads->first().contains("[Header]"));
    EXPECT_TRUE(payloads->last().contains("Comment=edited after the push"));
}

TEST_P(DeviceProtocolTest, MaintenanceAndBlockingAnswerTheDevicesCodes)
{
    QString error;
    ASSERT_TRUE(Store->SetMaintenance(true, "test", &error));
    EXPECT_EQ(Body(Push(AuditBody("Ward West"))), "result=5");
    EXPECT_EQ(Body(Client("rtolver", Password).Get("/sync.htm?type=sync&mac=00:1A:2B:3C:4D:5E&deviceip=10.0.0.5&version=4.12.2")),
              "result=5");
    // wrong credentials are still refused as such
    EXPECT_EQ(Status(Push(AuditBody("Ward West"), "rtolver", "wrong")), 401);
    ASSERT_TRUE(Store->SetMaintenance(false, "test", &error));

    // a blocked device: known by its MAC in a pull, by the address it reports from in a push
    const auto report = Client().Get("/kivostate.htm?&mac=00:1A:2B:3C:4D:5E&device=WARD7&ip=10.0.0.5&audits=1"
                                     "&lastauditorid=711&lastpcaid=268&version=4.12.2");
    ASSERT_EQ(Status(report), 200);
    ASSERT_TRUE(Store->SetDeviceBlocked("00:1A:2B:3C:4D:5E", true, "test", &error)) << error.toStdString();
    EXPECT_EQ(Body(Push(AuditBody("Ward West"))), "result=3");
    EXPECT_EQ(Body(Client("rtolver", Password).Get("/sync.htm?type=sync&mac=00:1A:2B:3C:4D:5E&deviceip=10.0.0.5&version=4.12.2")),
              "result=3");
    // a disabled user pulls nothing either
    EXPECT_EQ(Body(Client("gone", Password).Get("/sync.htm?type=sync&mac=AA:BB:CC:DD:EE:FF&deviceip=10.0.0.6&version=4.12.2")),
              "result=3");
    EXPECT_TRUE(Audits().empty());

    ASSERT_TRUE(Store->SetDeviceBlocked("00:1A:2B:3C:4D:5E", false, "test", &error));
    EXPECT_EQ(Body(Push(AuditBody("Ward West"))), "result=1");
}

TEST_P(DeviceProtocolTest, APullAnswersTheReferenceDataAsTheDeviceMergesItAndRecordsTheDevice)
{
    QString error;
    // a name outside ASCII: the device's configuration file is Windows-1252
    ASSERT_TRUE(Store->ImportReference("[PCA]\r\n300=Hôpital D|1 Nord\r\n[Auditors]\r\n711=rtolver\r\n", "test", &error))
        << error.toStdString();
    const auto pull = Client("rtolver", Password).Get("/sync.htm?type=sync&mac=00:1A:2B:3C:4D:5E&deviceip=10.0.0.5&version=4.12.2");
    ASSERT_EQ(Status(pull), 200);
    EXPECT_EQ(QByteArray::fromStdString(pull->body), ToCp1252(Store->ReferenceIni(&error).value_or("x")));
    EXPECT_TRUE(QByteArray::fromStdString(pull->body).contains("300=H\xf4pital D|1 Nord\r\n"));
    EXPECT_EQ(Body(Client("vera", Password).Get("/sync.htm?type=sync&mac=x&deviceip=y&version=z")), "result=3");
    EXPECT_EQ(Status(Client().Get("/sync.htm?type=sync&mac=x&deviceip=y&version=z")), 401);

    const auto devices = Store->ListDevices(&error);
    ASSERT_TRUE(devices) << error.toStdString();
    ASSERT_EQ(devices->size(), 1u) << "only the allowed pull is recorded";
    EXPECT_EQ(devices->front().Mac, "00:1A:2B:3C:4D:5E");
    EXPECT_EQ(devices->front().Ip, "10.0.0.5");
    EXPECT_EQ(devices->front().Version, "4.12.2");
    EXPECT_TRUE(devices->front().LastPull.isValid());
}

TEST_P(DeviceProtocolTest, TheStateReportIsRecordedFromItsRawQueryAndAnsweredWithTheHash)
{
    QString error;
    const QString hash = Store->ConfigHash(&error).value_or("x");
    // as the device writes it: "?&" and values not encoded ("&" in the computer name)
    const auto report = Client().Get("/kivostate.htm?&mac=00:1A:2B:3C:4D:5E&device=WARD&7&ip=10.0.0.5&audits=3"
                                     "&lastauditorid=-1&lastpcaid=268&version=4.12.2");
    ASSERT_EQ(Status(report), 200);
    EXPECT_EQ(report->body, (hash + "\r\n").toStdString());
    const auto devices = Store->ListDevices(&error);
    ASSERT_TRUE(devices && devices->size() == 1u) << error.toStdString();
    const TDevice &device = devices->front();
    EXPECT_EQ(device.Mac, "00:1A:2B:3C:4D:5E");
    EXPECT_EQ(device.ComputerName, "WARD&7");
    EXPECT_EQ(device.Ip, "10.0.0.5");
    EXPECT_EQ(device.PendingAudits, 3);
    EXPECT_EQ(device.LastAuditorId, -1);
    EXPECT_EQ(device.LastPcaId, 268);
    EXPECT_EQ(device.Version, "4.12.2");
    EXPECT_EQ(device.Address, "127.0.0.1");

    // new reference data: a new hash, so the device shows its banner
    ASSERT_TRUE(Store->ImportReference("[PCA]\r\n300=Hospital D|1 North\r\n", "test", &error));
    const auto next = Client().Get("/kivostate.htm?&mac=00:1A:2B:3C:4D:5E&device=WARD&ip=10.0.0.5&audits=0"
                                   "&lastauditorid=0&lastpcaid=0&version=4.12.2");
    ASSERT_EQ(Status(next), 200);
    EXPECT_NE(next->body, report->body);
    EXPECT_EQ(next->body, (Store->ConfigHash(&error).value_or("x") + "\r\n").toStdString());
}

TEST_P(DeviceProtocolTest, RepeatedWrongPasswordsFromOneAddressAreRefusedForAWhile)
{
    // the fixture's throttle: three failures, then a minute
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Status(Push(AuditBody("Ward West"), "rtolver", "guess" + QByteArray::number(i))), 401);
    const auto refused = Push(AuditBody("Ward West"));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 429) << "even the right password waits";
    EXPECT_EQ(refused->get_header_value("Retry-After"), "60");
    EXPECT_EQ(Status(Client("rtolver", Password).Get("/sync.htm?type=sync&mac=00:1A:2B:3C:4D:5E")), 429)
        << "a pull shares the throttle";
    EXPECT_EQ(Status(Client("vera", Password).Get("/api/compliance?group=pca")), 200)
        << "another user behind the same address goes on";
    EXPECT_TRUE(Audits().empty());
    EXPECT_EQ(Status(Client().Get("/kivostate.htm?&mac=x")), 200) << "what needs no login goes on";
}

// A hosted push has no credentials, only the address the device's setup names: it is
// taken only from senders an admin allowed, and that address is part of the audit's
// identity, so two organisations' observer 711 are two observers.
TEST_P(DeviceProtocolTest, HostedModeTakesPushesOfAllowedSendersWithoutCredentials)
{
    StopServer();
    TServeOptions options;
    options.Hosted = true;
    StartServer(options);
    QString error;
    ASSERT_TRUE(Store->SetHostedSenders({"ipc@north.example.org", "@South.Example.org"}, "test", &error))
        << error.toStdString();
    TAuditObj audit(Reference);
    FillAudit(audit, "Ward West");
    const struct {
        const char *Email; // empty: the appliance method's payload, without [Sync]
        const char *Answer;
    } cases[] = {
        {"", "result=3"},
        {"someone@elsewhere.org", "result=3"},
        {"other@north.example.org", "result=3"},
        {"ipc@north.example.org", "result=1"},
        {"IPC@North.Example.org", "result=1"}, // the same sender, the same audit
        {"lead@south.example.org", "result=1"},
        {"lead@sub.south.example.org", "result=3"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Email);
        EXPECT_EQ(Body(Push(BodyOf(audit, c.Email), QString(), QByteArray())), c.Answer);
    }
    std::vector<TStoredAudit> audits = Audits();
    ASSERT_EQ(audits.size(), 2u) << "one audit of each organisation";
    std::sort(audits.begin(), audits.end(), [](const auto &a, const auto &b) { return a.Email < b.Email; });
    EXPECT_EQ(audits[0].Email, "ipc@north.example.org");
    EXPECT_EQ(audits[1].Email, "lead@south.example.org");
    EXPECT_EQ(audits[0].PushedBy, "");
    EXPECT_EQ(audits[0].ObserverId, audits[1].ObserverId);
}

TEST_P(DeviceProtocolTest, BodiesOverTheLimitAreRefusedWith413)
{
    StopServer();
    TServeOptions options;
    options.MaxBody = 64 * 1024;
    StartServer(options);
    const std::string big(64 * 1024 + 1, 'a');
    EXPECT_EQ(Status(Client("rtolver", Password).Post("/audit.htm", big, "application/x-www-form-urlencoded")), 413);
    // sent in chunks, without a length: the same limit
    const auto chunked = Client("rtolver", Password).Post(
        "/audit.htm",
        [&](size_t offset, httplib::DataSink &sink) {
            if (offset < big.size())
                sink.write(big.data() + offset, std::min<size_t>(4096, big.size() - offset));
            else
                sink.done();
            return true;
        },
        "application/x-www-form-urlencoded");
    EXPECT_EQ(Status(chunked), 413);
    // a real audit under the limit still goes through
    EXPECT_EQ(Body(Push(AuditBody("Ward West"))), "result=1");
}


TEST_P(DeviceProtocolTest, AStalledRequestIsDroppedAndTheServerGoesOn)
{
    StopServer();
    TServeOptions options;
    options.ReadTimeout = std::chrono::seconds(1);
    StartServer(options);
    // half a request line, then nothing: the server closes the connection
    const int socket = RawConnection(Port);
    ASSERT_GE(socket, 0);
    ASSERT_GT(::send(socket, "POST /audit.htm HTTP/1.1\r\nHost: x\r\nContent-Length: 500\r\n\r\nabc", 62, 0), 0);
    char buffer[256];
    const ssize_t received = ::recv(socket, buffer, sizeof buffer, 0);
    EXPECT_GE(received, 0) << "closed or answered, not left hanging for 20 s";
    ::close(socket);
    EXPECT_TRUE(Audits().empty());
    EXPECT_EQ(Status(Client().Get("/login.htm")), 200);
    EXPECT_EQ(Body(Push(AuditBody("Ward West"))), "result=1");
}

TEST_P(DeviceProtocolTest, AStopFinishesThePushInFlightAndTakesNoNewOnes)
{
    // A connection the server already serves (a kept-alive probe first): a request that
    // is still in the listen queue when the server stops is never begun, which is fine
    // but not what this test is about.
    httplib::Client device = Client("rtolver", Password);
    device.set_keep_alive(true);
    ASSERT_EQ(Status(device.Get("/login.htm")), 200);
    const std::string body = AuditBody("Ward West").toStdString();
    const size_t half = body.size() / 2;
    bool refusedWhileStopping = false;
    const auto result = device.Post(
        "/audit.htm",
        [&](size_t offset, httplib::DataSink &sink) {
            if (offset == 0) {
                sink.write(body.data(), half);
            } else if (offset == half) {
                // half the audit is on its way, and the server has begun on it, when it
                // is told to stop; a server too busy to look at the connection before the
                // stop rightly never begins the request
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (App->RequestsBegun() < 2 && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                App->Stop();
                refusedWhileStopping = !Client().Get("/login.htm");
                sink.write(body.data() + half, body.size() - half);
            } else {
                sink.done();
            }
            return true;
        },
        "application/x-www-form-urlencoded");
    EXPECT_TRUE(refusedWhileStopping) << "a stopping server takes no new connection";
    EXPECT_EQ(Body(result), "result=1");
    EXPECT_EQ(Audits().size(), 1u);
    Serving.join();
}

// A stop cuts off a push whose sender stalled mid-body instead of waiting out the read
// limit, and lets one whose bytes keep coming, slowly, finish.
TEST_P(DeviceProtocolTest, AStopCutsOffAStalledPushAndFinishesOneThatKeepsArriving)
{
    const std::string body = AuditBody("Ward West").toStdString();
    // the stalled sender: a head and a few bytes, then nothing for 20 s
    const int socket = RawConnection(Port);
    ASSERT_GE(socket, 0);
    const std::string stalled = "POST /audit.htm HTTP/1.1\r\nHost: x\r\nAuthorization: Basic "
                                + QByteArray("rtolver:" + QByteArray(Password)).toBase64().toStdString()
                                + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 10);
    ASSERT_GT(::send(socket, stalled.data(), stalled.size(), 0), 0);

    httplib::Client device = Client("rtolver", Password);
    device.set_keep_alive(true);
    ASSERT_EQ(Status(device.Get("/login.htm")), 200);
    // the slow sender: an eighth of the audit every 300 ms, well past the stall limit
    const size_t piece = body.size() / 8 + 1;
    const auto started = std::chrono::steady_clock::now();
    const auto result = device.Post(
        "/audit.htm", body.size(),
        [&](size_t offset, size_t, httplib::DataSink &sink) {
            if (offset > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            sink.write(body.data() + offset, std::min(piece, body.size() - offset));
            // stop only once the server has this push's head (the stalled one's too): a
            // stop before that rightly takes no new request
            if (offset == 0) {
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (App->RequestsBegun() < 3 && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                App->Stop();
            }
            return true;
        },
        "application/x-www-form-urlencoded");
    EXPECT_EQ(Body(result), "result=1");
    Serving.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << "the stop waited out the stall";
    char buffer[512] = {};
    const ssize_t received = ::recv(socket, buffer, sizeof buffer - 1, 0);
    EXPECT_GE(received, 0) << "cut off, not left hanging";
    EXPECT_EQ(std::string(buffer).find("result=1"), std::string::npos) << buffer;
    ::close(socket);
    ASSERT_EQ(Audits().size(), 1u) << "only the push that arrived whole";
}

INSTANTIATE_TEST_SUITE_P(Engines, DeviceProtocolTest, testing::ValuesIn(kivo::test::TestEngines()),
                         kivo::test::EngineParamName);
