// Hostile requests against the web side and the device protocol over a real loopback
// server and both engines: each is refused (or, where the text is a legal value, gives
// a normal empty answer), the store is the same afterwards, and the server still answers.
#include "serverfixture.h"
#include "support/xlsxfile.h"

#include <QCryptographicHash>
#include <algorithm>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <poll.h>

namespace kivo::test {

namespace {

// A normal answer that matched nothing: an empty list, a page with no audits, a CSV or
// a workbook with its header only.
bool EmptyAnswer(const httplib::Result &result)
{
    if (!result || result->status != 200)
        return false;
    // nothing found: no record but the header, or only units of the reference data that
    // no audit is of
    if (result->get_header_value("Content-Type").rfind("text/csv", 0) == 0) {
        const QList<QByteArray> lines = QByteArray::fromStdString(result->body).trimmed().split('\n');
        return std::all_of(lines.begin() + 1, lines.end(),
                           [](const QByteArray &line) { return line.trimmed().endsWith(",not audited"); });
    }
    if (result->get_header_value("Content-Type") == "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet") {
        QString error;
        const std::vector<TXlsxSheet> sheets = ReadXlsx(QByteArray::fromStdString(result->body), &error);
        if (sheets.empty())
            return false;
        for (int row = 2; row <= sheets[0].Rows(); ++row)
            if (!sheets[0].At(8, row) || sheets[0].At(8, row)->Text != QLatin1String("not audited"))
                return false;
        return true;
    }
    const QJsonDocument json = Json(result);
    if (json.isArray())
        return json.array().isEmpty();
    if (json["rows"].isArray()) {
        const QJsonArray rows = json["rows"].toArray();
        return std::all_of(rows.begin(), rows.end(), [](const QJsonValue &row) { return !row["audited"].toBool(); });
    }
    return json.isObject() && json["total"].toInt(-1) == 0 && json["audits"].toArray().isEmpty();
}

const std::string Sql[] = {"' OR 1=1 --", "'; DROP TABLE audits; --", "1 UNION SELECT password_hash FROM users"};

std::string Encoded(const std::string &text) { return httplib::detail::encode_query_param(text); }

} // namespace

class AttackTest : public ServerTest {
protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        TServeOptions options;
        options.WebDir = MakeWebFolder();
        options.MaxBody = 64 * 1024;
        StartServer(options);
        // stored audits, a device and an admin's edit: something to lose
        ASSERT_EQ(Body(Push(AuditBody("Ward West", 7))), "result=1");
        ASSERT_EQ(Body(Push(AuditBody("Ward East", 9, 269))), "result=1");
        ASSERT_EQ(Status(Client().Get("/kivostate.htm?&mac=00:1A:2B:3C:4D:5E&device=WARD&ip=10.0.0.5&audits=0"
                                      "&lastauditorid=711&lastpcaid=268&version=4.12.2")),
                  200);
        ASSERT_EQ(Status(Client("boss", Password).Put("/api/reference/BENCHMARKS/268", R"({"value":"80"})",
                                                      "application/json")) / 100,
                  2);
        AuditId = std::to_string(Audits().front().Id);
    }


    // Everything the store holds that a request could change, as text (sessions aside:
    // signing in makes them). Devices apart: the device protocol records who asked.
    struct TFingerprint {
        QStringList Store;
        QStringList Devices;
        bool operator==(const TFingerprint &) const = default;
    };

    TFingerprint Fingerprint()
    {
        TFingerprint print;
        QString error;
        QCryptographicHash payloads(QCryptographicHash::Sha256);
        for (const TStoredAudit &a : Audits()) {
            print.Store << QStringLiteral("audit %1 %2 %3/%4 %5/%6 %7/%8 %9 %10/%11 %12 %13")
                               .arg(a.Id)
                               .arg(a.Session, QString::number(a.FacilityId), a.Facility, QString::number(a.PcaId),
                                    a.Pca, QString::number(a.ObserverId), a.Observer, a.Comment)
                               .arg(a.Pass)
                               .arg(a.Total)
                               .arg(a.PushedBy, a.Created.toString(Qt::ISODate));
            for (const QString &payload : Store->AuditPayloads(a.Id, &error).value_or(QStringList{"(none)"}))
                payloads.addData(payload.toUtf8());
            for (const TStoredObservation &o : Store->AuditObservations(a.Id, &error).value_or(
                     std::vector<TStoredObservation>{}))
                payloads.addData((o.Hcp + o.Letter + o.Note).toUtf8());
        }
        print.Store << "payloads " + payloads.result().toHex();
        for (const TUser &u : Store->ListUsers(&error).value_or(std::vector<TUser>{}))
            print.Store << QStringLiteral("user %1 %2 %3 %4").arg(u.Name).arg(int(u.Role)).arg(u.PasswordHash).arg(u.Disabled);
        print.Store << "reference " + Store->ReferenceIni(&error).value_or("(none)");
        print.Store << "config hash " + Store->ConfigHash(&error).value_or("(none)");
        print.Store << QStringLiteral("maintenance %1").arg(Store->Maintenance(&error).value_or(true));
        print.Store << QStringLiteral("admin log %1").arg(Store->CountAdminLog(&error).value_or(-1));
        for (const TDevice &d : Store->ListDevices(&error).value_or(std::vector<TDevice>{}))
            print.Devices << QStringLiteral("device %1 %2 %3").arg(d.Mac, d.ComputerName).arg(d.Blocked);
        return print;
    }

    // The server still serves a device and a reader.
    void ExpectStillAnswers()
    {
        EXPECT_EQ(Status(Client().Get("/login.htm")), 200);
        const auto compliance = Client("vera", Password).Get("/api/compliance?group=pca");
        EXPECT_EQ(Status(compliance), 200) << Body(compliance);
        qint64 observed = 0;
        for (const QJsonValue &row : Json(compliance)["rows"].toArray())
            observed += row["audited"].toBool();
        EXPECT_EQ(observed, 2) << Body(compliance);
    }

    std::string AuditId;
};

TEST_P(AttackTest, HostileRequestsAreRefusedChangeNothingAndTheServerStillAnswers)
{
    enum TWho { Nobody, ViewerBasic, ViewerSession, AdminSession, SqlBasicUser, AuditorBasic };
    enum TToken { OwnToken, NoToken, WrongToken, OtherSessionsToken };
    struct TAttack {
        std::string what;
        const char *method;
        std::string path;
        std::string body;
        TWho who;
        int status;    // 0: a normal answer that matched nothing
        bool device;   // the device protocol may record the asker
        TToken token = OwnToken;
        const char *type = "application/json";
        httplib::Headers extra = {};
    };
    std::vector<TAttack> attacks;
    const std::string noFilter = "rtolver";
    for (const std::string &sql : Sql) {
        const std::string q = Encoded(sql);
        // filters that are names or free text: legal values matching nothing
        for (const std::string &path :
             {"/api/compliance?group=pca&facility=" + q, "/api/audits?facility=" + q,
              "/api/export/compliance.csv?group=pca&facility=" + q,
              "/api/export/compliance.xlsx?group=pca&facility=" + q, "/api/export/observations.csv?facility=" + q})
            attacks.push_back({"SQL in a name filter", "GET", path, "", ViewerBasic, 0, false});
        // filters that are ids, dates, numbers or a grouping: refused as malformed
        for (const std::string &path :
             {"/api/compliance?group=" + q, "/api/compliance?group=pca&pca=" + q,
              "/api/compliance?group=pca&hcp=" + q, "/api/compliance?group=pca&observer=" + q,
              "/api/compliance?group=pca&method=" + q, "/api/compliance?group=pca&from=" + q,
              "/api/compliance?group=pca&to=" + q, "/api/audits?pca=" + q, "/api/audits?limit=" + q,
              "/api/audits?offset=" + q, "/api/audits?observer=" + q, "/api/devices?silentDays=" + q,
              "/api/export/compliance.csv?group=" + q, "/api/export/compliance.xlsx?group=pca&from=" + q,
              "/api/export/observations.csv?pca=" + q})
            attacks.push_back({"SQL in an id filter", "GET", path, "", ViewerBasic, 400, false});
        attacks.push_back({"SQL in the admin log's paging", "GET", "/api/adminlog?offset=" + q, "", AdminSession, 400,
                           false});
        attacks.push_back({"SQL as an audit id", "GET", "/api/audits/" + q, "", ViewerBasic, 404, false});
        attacks.push_back({"SQL as a user's name", "PUT", "/api/users/" + q, R"({"disabled":true})", AdminSession,
                           404, false});
        attacks.push_back({"SQL as a reference key", "PUT", "/api/reference/BENCHMARKS/" + q, R"({"value":"1"})",
                           AdminSession, 400, false});
        attacks.push_back({"SQL as a reference section", "DELETE", "/api/reference/" + q + "/268", "{}",
                           AdminSession, 400, false});
        attacks.push_back({"SQL as a device's MAC by a viewer", "PUT", "/api/devices/" + q + "/blocked",
                           R"({"blocked":true})", ViewerSession, 403, false});
        const QJsonObject json{{"name", QString::fromStdString(sql)}, {"value", QString::fromStdString(sql)},
                               {"password", QString::fromStdString(sql)}, {"role", QString::fromStdString(sql)}};
        const std::string body = QJsonDocument(json).toJson().toStdString();
        for (const auto &[method, path] : {std::pair{"POST", "/api/users"}, std::pair{"PUT", "/api/users/gone"},
                                           std::pair{"POST", "/api/reference/Notes"},
                                           std::pair{"PUT", "/api/reference/BENCHMARKS/268"},
                                           std::pair{"PUT", "/api/reference.ini"}})
            attacks.push_back({"SQL in a viewer's admin body", method, path, body, ViewerSession, 403, false});
        // a device's words are kept as the text they are
        attacks.push_back({"SQL in the device's state report", "GET",
                           "/kivostate.htm?&mac=" + q + "&device=" + q + "&ip=" + q + "&audits=" + q, "", Nobody,
                           200, true});
        attacks.push_back({"SQL in the device's pull", "GET", "/sync.htm?type=sync&mac=" + q + "&deviceip=" + q +
                                                                  "&version=" + q,
                           "", ViewerBasic, 200, true});
    }
    attacks.push_back({"SQL as the basic-auth user", "GET", "/sync.htm?type=sync&mac=00:1A:2B:3C:4D:5E&deviceip=1.2.3.4",
                       "", SqlBasicUser, 401, true});
    attacks.push_back({"SQL as the basic-auth user", "GET", "/api/compliance?group=pca", "", SqlBasicUser, 401, false});
    // paths out of the web folder
    for (const std::string &path :
         {"/assets/../../secret.txt", "/assets/%2e%2e%2f%2e%2e%2fsecret.txt", "/vendor/..%2f..%2fsecret.txt",
          "/assets/%2F..%2F..%2Fsecret.txt", "/assets//etc/passwd", "/assets/%2fetc%2fpasswd",
          "/vendor/chart.umd.min.js%00.html", "/assets/kivo.js%00", "/audits/..%2f..%2fsecret.txt",
          "/audits/%2e%2e/%2e%2e/secret.txt", "/..%2fsecret.txt", "/%2e%2e/secret.txt"})
        attacks.push_back({"path traversal", "GET", path, "", ViewerSession, 404, false});
    // too big for any JSON endpoint (1 MiB)
    const std::string huge = R"({"value":")" + std::string(1024 * 1024 + 100, 'x') + R"("})";
    for (const auto &[method, path] : {std::pair{"POST", "/api/session"}, std::pair{"PUT", "/api/reference/BENCHMARKS/268"},
                                       std::pair{"POST", "/api/users"}, std::pair{"PUT", "/api/maintenance"}})
        attacks.push_back({"oversized body", method, path, huge, AdminSession, 413, false});
    // CSRF: a state change by cookie with no, a wrong or another session's token, or as a form
    for (const TToken token : {NoToken, WrongToken, OtherSessionsToken})
        for (const auto &[method, path, body] :
             {std::tuple{"PUT", "/api/maintenance", R"({"on":true})"}, std::tuple{"PUT", "/api/users/gone", R"({"disabled":false})"},
              std::tuple{"PUT", "/api/devices/00:1A:2B:3C:4D:5E/blocked", R"({"blocked":true})"},
              std::tuple{"DELETE", "/api/reference/BENCHMARKS/268", "{}"}})
            attacks.push_back({"CSRF", method, path, body, AdminSession, 403, false, token});
    attacks.push_back({"CSRF as a form", "PUT", "/api/maintenance", "on=true", AdminSession, 415, false, OwnToken,
                       "application/x-www-form-urlencoded"});
    attacks.push_back({"CSRF as plain text", "POST", "/api/reference/Notes", R"({"value":"x"})", AdminSession, 415,
                       false, OwnToken, "text/plain"});
    // a page elsewhere makes the browser of an auditor (who once typed the password for
    // this server) push a forged audit: refused however it is sent
    const std::string forged = AuditBody("Forged on a web page").toStdString();
    attacks.push_back({"a push that is no form", "POST", "/audit.htm", forged, AuditorBasic, 415, true, OwnToken,
                       "text/plain"});
    attacks.push_back({"a push from another site's page", "POST", "/audit.htm", forged, AuditorBasic, 403, true,
                       OwnToken, "application/x-www-form-urlencoded", {{"Origin", "http://ward-games.example"}}});
    attacks.push_back({"a push a page sends cross-site", "POST", "/audit.htm", forged, AuditorBasic, 403, true,
                       OwnToken, "application/x-www-form-urlencoded", {{"Sec-Fetch-Site", "cross-site"},
                                                                        {"Sec-Fetch-Mode", "navigate"}}});
    // a viewer on every admin endpoint
    for (const auto &[method, path, body] :
         {std::tuple{"GET", "/api/reference", ""}, std::tuple{"GET", "/api/reference.ini", ""},
          std::tuple{"PUT", "/api/reference.ini", "{}"}, std::tuple{"PUT", "/api/reference/BENCHMARKS/268", R"({"value":"1"})"},
          std::tuple{"POST", "/api/reference/Notes", R"({"value":"x"})"}, std::tuple{"DELETE", "/api/reference/BENCHMARKS/268", "{}"},
          std::tuple{"GET", "/api/users", ""}, std::tuple{"POST", "/api/users", R"({"name":"eve","role":"admin","password":"x"})"},
          std::tuple{"PUT", "/api/users/vera", R"({"role":"admin"})"},
          std::tuple{"PUT", "/api/devices/00:1A:2B:3C:4D:5E/blocked", R"({"blocked":true})"},
          std::tuple{"GET", "/api/adminlog", ""}, std::tuple{"GET", "/api/maintenance", ""},
          std::tuple{"PUT", "/api/maintenance", R"({"on":true})"}}) {
        attacks.push_back({"a viewer's session on an admin endpoint", method, path, body, ViewerSession, 403, false});
        attacks.push_back({"a viewer's password on an admin endpoint", method, path, body, ViewerBasic, 403, false});
    }

    // users the command line would refuse, made on the web; the last admin taken away
    for (const auto &[name, password] :
         {std::pair{"eve:root", "a long enough password"}, std::pair{"eve\nroot", "a long enough password"},
          std::pair{" eve", "a long enough password"}, std::pair{"eve", "short"},
          std::pair{"e-very-long-name-that-goes-on-and-on-and-on-past-sixty-four-letters", "a long enough password"}})
        attacks.push_back({"a user the command line would refuse", "POST", "/api/users",
                           QJsonDocument(QJsonObject{{"name", name}, {"role", "admin"}, {"password", password}})
                               .toJson()
                               .toStdString(),
                           AdminSession, 400, false});
    attacks.push_back({"the last admin made a viewer", "PUT", "/api/users/boss", R"({"role":"viewer"})", AdminSession,
                       409, false});
    attacks.push_back({"the last admin disabled", "PUT", "/api/users/boss", R"({"disabled":true})", AdminSession, 409,
                       false});
    // a name decoded twice would be "vera"
    attacks.push_back({"a name encoded twice", "PUT", "/api/users/v%2565ra", R"({"disabled":true})", AdminSession, 404,
                       false});

    const TSignedIn viewer = SignIn("vera");
    const TSignedIn admin = SignIn("boss");
    const TSignedIn other = SignIn("vera");
    TFingerprint before = Fingerprint();
    ASSERT_FALSE(before.Store.isEmpty());
    for (const TAttack &a : attacks) {
        SCOPED_TRACE(a.what + ": " + a.method + " " + a.path.substr(0, 200));
        httplib::Client client = a.who == ViewerBasic    ? Client("vera", Password)
                                 : a.who == AuditorBasic ? Client("rtolver", Password)
                                 : a.who == SqlBasicUser ? Client(QString::fromStdString(Sql[0]), Password)
                                                         : Client();
        httplib::Headers headers = a.extra;
        const TSignedIn *session = a.who == ViewerSession ? &viewer : a.who == AdminSession ? &admin : nullptr;
        if (session) {
            headers.emplace("Cookie", session->Cookie);
            const std::string token = a.token == OwnToken       ? session->Csrf
                                      : a.token == WrongToken   ? session->Csrf.substr(1) + "A"
                                      : a.token == OtherSessionsToken ? other.Csrf
                                                                      : std::string();
            if (!token.empty())
                headers.emplace("X-CSRF-Token", token);
        }
        const auto result = Request(std::move(client), a.method, a.path, headers, a.body, a.type, false);
        if (a.status == 0)
            EXPECT_TRUE(EmptyAnswer(result)) << Status(result) << " " << Body(result).substr(0, 300);
        else
            EXPECT_EQ(Status(result), a.status) << Body(result).substr(0, 300);
        // every answer, refusal or not, keeps scripts, styles and frames to this server
        EXPECT_NE(Header(result, "Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos);
        EXPECT_EQ(Header(result, "X-Frame-Options"), "DENY");
        EXPECT_EQ(Body(result).find("not for the web"), std::string::npos);
        EXPECT_EQ(Body(result).find("$argon2id$"), std::string::npos);
        const TFingerprint after = Fingerprint();
        EXPECT_EQ(after.Store.join('\n').toStdString(), before.Store.join('\n').toStdString());
        if (!a.device)
            EXPECT_EQ(after.Devices.join('\n').toStdString(), before.Devices.join('\n').toStdString());
        before = after; // one fault, one failure
        ExpectStillAnswers();
    }
    // the sessions the attacks rode on are still whole
    EXPECT_EQ(Status(Client().Get("/api/me", {{"Cookie", admin.Cookie}})), 200);
}

TEST_P(AttackTest, ACookieStolenBeforeSignOutOrPlantedBeforeSignInOpensNothing)
{
    const TFingerprint before = Fingerprint();
    // stolen: copied while signed in, replayed after the owner signed out
    const TSignedIn admin = SignIn("boss");
    ASSERT_EQ(Status(Client().Delete("/api/session", {{"Cookie", admin.Cookie}, {"X-CSRF-Token", admin.Csrf}}, "{}",
                                     "application/json")) / 100,
              2);
    for (const auto &[method, path, body] :
         {std::tuple{"GET", "/api/me", ""}, std::tuple{"GET", "/api/users", ""},
          std::tuple{"PUT", "/api/maintenance", R"({"on":true})"}, std::tuple{"POST", "/api/users", R"({"name":"eve","role":"admin","password":"long enough pass"})"}}) {
        SCOPED_TRACE(std::string("stolen: ") + method + " " + path);
        const auto result = Request(Client(), method, path, {{"Cookie", admin.Cookie}, {"X-CSRF-Token", admin.Csrf}},
                                    body, "application/json", false);
        EXPECT_EQ(Status(result), 401) << Body(result);
    }
    // planted: the attacker's id handed to the victim before sign-in is never made good
    const std::string planted = "kivo_session=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    const auto signIn = SignInRequest("boss", Password, planted);
    ASSERT_EQ(Status(signIn), 200);
    EXPECT_EQ(signIn->get_header_value("Set-Cookie").find(planted), std::string::npos);
    EXPECT_EQ(Status(Client().Get("/api/users", {{"Cookie", planted}})), 401);
    EXPECT_EQ(Fingerprint(), before);
    ExpectStillAnswers();
}

// Guesses lock the name they guess at that address first (a tablet with a stale password
// locks out only its own user); a guesser trying many names locks the whole address at
// ten times the limit. Neither a right password nor basic credentials get round a lock.
TEST_P(AttackTest, GuessesLockTheirNameAtTheAddressThenTheWholeAddress)
{
    const TSignedIn earlier = SignIn("vera");
    const TFingerprint before = Fingerprint();
    std::vector<int> statuses;
    for (int i = 0; i < 10; ++i)
        statuses.push_back(Status(SignInRequest("boss", QStringLiteral("guess %1").arg(i).toUtf8())));
    // the fixture locks a name out after its third failure, however it goes on
    EXPECT_EQ(statuses, (std::vector<int>{401, 401, 401, 429, 429, 429, 429, 429, 429, 429}));
    const auto right = SignInRequest("boss", Password);
    EXPECT_EQ(Status(right), 429);
    EXPECT_FALSE(right->get_header_value("Retry-After").empty());
    EXPECT_TRUE(right->get_header_value("Set-Cookie").empty());
    EXPECT_EQ(Status(Client("boss", Password).Get("/api/users")), 429) << "basic credentials are no way round it";
    EXPECT_EQ(Status(SignInRequest("vera", Password)), 200) << "another user at the address goes on";
    // a guesser trying name after name: the address's 30 failures (three times ten) lock it
    statuses.clear();
    for (int i = 0; i < 30; ++i)
        statuses.push_back(Status(SignInRequest(QStringLiteral("ghost%1").arg(i), "guess")));
    EXPECT_EQ(std::count(statuses.begin(), statuses.begin() + 27, 401), 27);
    EXPECT_EQ(std::count(statuses.begin() + 27, statuses.end(), 429), 3);
    EXPECT_EQ(Status(SignInRequest("vera", Password)), 429) << "now the whole address waits";
    EXPECT_EQ(Status(SignInRequest(QString::fromStdString(Sql[0]), QByteArray::fromStdString(Sql[1]))), 429);
    EXPECT_EQ(Status(Client().Get("/login.htm")), 200);
    EXPECT_EQ(Fingerprint(), before);
    // one who signed in before still works from the locked address
    const auto compliance = Client().Get("/api/compliance?group=pca", {{"Cookie", earlier.Cookie}});
    EXPECT_EQ(Status(compliance), 200) << Body(compliance);
    EXPECT_TRUE(Json(compliance)["rows"].isArray()) << Body(compliance);
}

// Guesses sent all at once are counted before they are checked: of 40 parallel guesses
// at one name exactly the fixture's three are checked. Forty tablets of one account
// signing in at once, before its password is known to the cache, all get in.
TEST_P(AttackTest, ParallelGuessesAreCountedBeforeTheyAreChecked)
{
    const auto atOnce = [&](int count, const std::function<int(int)> &request) {
        std::vector<int> statuses(size_t(count), 0);
        std::vector<std::thread> threads;
        for (int i = 0; i < count; ++i)
            threads.emplace_back([&, i] { statuses[size_t(i)] = request(i); });
        for (std::thread &thread : threads)
            thread.join();
        return statuses;
    };
    // the auditor's password is not cached yet: the fixture has not signed it in
    const std::vector<int> tablets = atOnce(40, [&](int) {
        return Status(Client("sdanvik", Password).Get("/sync.htm?type=sync&mac=00:1A:2B:3C:4D:5E"));
    });
    EXPECT_EQ(std::count(tablets.begin(), tablets.end(), 200), 40);
    const std::vector<int> guesses =
        atOnce(40, [&](int i) { return Status(SignInRequest("boss", QStringLiteral("guess %1").arg(i).toUtf8())); });
    EXPECT_EQ(std::count(guesses.begin(), guesses.end(), 401), 3);
    EXPECT_EQ(std::count(guesses.begin(), guesses.end(), 429), 37);
    EXPECT_EQ(Status(SignInRequest("boss", Password)), 429);
    EXPECT_EQ(Status(SignInRequest("vera", Password)), 200);
}

TEST_P(AttackTest, AnAdminsChangeSentTooSlowlyIsDroppedWhileOthersAreServed)
{
    StopServer();
    TServeOptions options;
    options.WebDir = QDir(Dir()).filePath("web");
    options.ReadTimeout = std::chrono::seconds(1);
    StartServer(options);
    const TSignedIn admin = SignIn("boss");
    const TFingerprint before = Fingerprint();
    const std::string body = R"({"on":true})";
    bool servedMeanwhile = false;
    const auto result = Client().Put(
        "/api/maintenance", {{"Cookie", admin.Cookie}, {"X-CSRF-Token", admin.Csrf}}, body.size(),
        [&](size_t offset, size_t, httplib::DataSink &sink) {
            if (offset == 0) {
                sink.write(body.data(), 3);
            } else {
                // half a body, then a pause longer than the server waits for a read
                servedMeanwhile = Status(Client().Get("/login.htm")) == 200;
                std::this_thread::sleep_for(std::chrono::milliseconds(2500));
                sink.write(body.data() + 3, body.size() - 3);
            }
            return true;
        },
        "application/json");
    EXPECT_NE(Status(result) / 100, 2) << Body(result);
    EXPECT_TRUE(servedMeanwhile);
    EXPECT_EQ(Fingerprint(), before);
    ExpectStillAnswers();
}

// Sends one piece every interval until the server ends the connection; whether it
// did within the hang guard.
static bool ServerHangsUpOnTrickle(int socket, const std::vector<std::string> &pieces, std::chrono::milliseconds interval)
{
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(25);
    for (size_t i = 0; std::chrono::steady_clock::now() < guard; ++i) {
        const std::string &piece = pieces[std::min(i, pieces.size() - 1)];
        if (::send(socket, piece.data(), piece.size(), MSG_NOSIGNAL) < 0)
            return true;
        pollfd wait{socket, POLLIN, 0};
        if (::poll(&wait, 1, int(interval.count())) > 0) {
            char buffer[512];
            const ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
            if (got <= 0 || std::string(buffer, size_t(got)).find("HTTP/1.1 2") != 0)
                return true;
        }
    }
    return false;
}

// Slow senders: a head or a body trickled a line or a byte at a time is cut off,
// however long each piece keeps the connection alive, and the server answers
// everyone else all the while.
TEST_P(AttackTest, SlowHeadsAndBodiesAreCutOffWhileOthersAreServed)
{
    StopServer();
    TServeOptions options;
    options.WebDir = QDir(Dir()).filePath("web");
    options.HeadTime = std::chrono::seconds(2);
    options.ReadTimeout = std::chrono::seconds(1);
    StartServer(options);
    const size_t audits = Audits().size();
    const std::string auth = "Authorization: Basic "
                             + QByteArray("rtolver:" + QByteArray(Password)).toBase64().toStdString() + "\r\n";
    struct TSlow {
        const char *what;
        std::vector<std::string> pieces;
    };
    const std::vector<TSlow> slow = {
        {"a head a line at a time", {"GET /login.htm HTTP/1.1\r\n", "X-Wait: 1\r\n"}},
        {"a head a byte at a time", {"G", "E", "T", " ", "/"}},
        {"a push body a byte at a time",
         {"POST /audit.htm HTTP/1.1\r\nHost: x\r\n" + auth
              + "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 5000\r\n\r\n",
          "a"}},
        {"a chunked JSON body a byte at a time",
         {"POST /api/session HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
          "Transfer-Encoding: chunked\r\n\r\n",
          "1\r\n{\r\n", "1\r\n \r\n"}},
    };
    std::vector<std::thread> senders;
    std::vector<int> hungUp(slow.size(), 0);
    for (size_t i = 0; i < slow.size(); ++i) {
        const int socket = RawConnection(Port);
        ASSERT_GE(socket, 0);
        senders.emplace_back([&, i, socket] {
            hungUp[i] = ServerHangsUpOnTrickle(socket, slow[i].pieces, std::chrono::milliseconds(400));
            ::close(socket);
        });
    }
    // a crowd of silent connections on top
    std::vector<int> silent;
    for (int i = 0; i < 100; ++i)
        silent.push_back(RawConnection(Port));
    ExpectStillAnswers();
    EXPECT_EQ(Body(Push(AuditBody("Ward North"))), "result=1");
    for (std::thread &sender : senders)
        sender.join();
    for (size_t i = 0; i < slow.size(); ++i)
        EXPECT_TRUE(hungUp[i]) << slow[i].what;
    for (const int socket : silent) {
        char buffer[64];
        EXPECT_EQ(::recv(socket, buffer, sizeof buffer, 0), 0) << "a silent connection is closed after the head time";
        ::close(socket);
    }
    EXPECT_EQ(Audits().size(), audits + 1) << "only the push of the normal sender";
    ExpectStillAnswers();
}

// Every route refuses a body over its limit while reading it, announced or chunked,
// signed in or not: the sender is stopped long before it has sent everything.
TEST_P(AttackTest, EveryRouteRefusesABodyOverItsLimitWhileReadingIt)
{
    struct TCase {
        const char *method;
        const char *path;
        size_t limit;
        const char *type;
    };
    const std::vector<TCase> cases = {
        {"POST", "/api/session", 1024 * 1024, "application/json"},
        {"PUT", "/api/maintenance", 1024 * 1024, "application/json"},
        {"PUT", "/api/reference.ini", 4 * 1024 * 1024, "text/plain"},
        {"POST", "/audit.htm", 64 * 1024, "application/x-www-form-urlencoded"},
        {"POST", "/no/such/route", 1024 * 1024, "application/json"},
    };
    const TFingerprint before = Fingerprint();
    for (const TCase &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        const std::string over(c.limit + 1, 'x');
        EXPECT_EQ(Status(Request(Client("boss", Password), c.method, c.path, {}, over, c.type, false)), 413);
        // chunked: 64 MiB offered; the server must stop reading near the limit
        const size_t offered = 64 * 1024 * 1024;
        size_t sent = 0;
        const std::string piece(64 * 1024, 'x');
        httplib::Client client = Client("boss", Password);
        const auto provider = [&](size_t, httplib::DataSink &sink) {
            if (sent >= offered) {
                sink.done();
                return true;
            }
            sent += piece.size();
            return sink.write(piece.data(), piece.size());
        };
        const auto result = std::string(c.method) == "PUT" ? client.Put(c.path, provider, c.type)
                                                            : client.Post(c.path, provider, c.type);
        if (result)
            EXPECT_EQ(Status(result), 413);
        EXPECT_LT(sent, c.limit + 24 * 1024 * 1024) << "read whole before it was refused";
    }
    // under the limit a body goes on to its route's own checks
    EXPECT_EQ(Status(Client().Post("/api/session", std::string(512 * 1024, ' '), "application/json")), 400);
    EXPECT_EQ(Fingerprint(), before);
    ExpectStillAnswers();
}

// One address holds only so many connections; more are refused at once, and a
// connection given up makes room again.
TEST_P(AttackTest, OneAddressHoldsOnlySoManyConnections)
{
    StopServer();
    TServeOptions options;
    options.WebDir = QDir(Dir()).filePath("web");
    options.ConnectionsPerAddress = 5;
    StartServer(options);
    std::vector<int> held;
    for (int i = 0; i < 5; ++i)
        held.push_back(RawConnection(Port));
    // give the server the time to take them all
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto refused = Client().Get("/login.htm");
    EXPECT_TRUE(!refused || refused->status == 503) << Status(refused);
    ::close(held.back());
    held.pop_back();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(Status(Client().Get("/login.htm")), 200);
    for (const int socket : held)
        ::close(socket);
}

// Ghost devices: state reports need no login, so one address adds only 20 new devices
// an hour; the devices it already has report on.
TEST_P(AttackTest, OneAddressAddsOnlySoManyGhostDevicesAnHour)
{
    int taken = 0, refused = 0;
    for (int i = 0; i < 30; ++i) {
        const auto answer = Client().Get(QStringLiteral("/kivostate.htm?&mac=02:00:00:00:01:%1&device=GHOST&audits=0")
                                             .arg(i, 2, 16, QChar('0'))
                                             .toStdString());
        taken += Status(answer) == 200;
        refused += Status(answer) == 429;
    }
    EXPECT_EQ(taken, 19) << "20 in the hour, one of them the device of the set-up";
    EXPECT_EQ(refused, 11);
    QString error;
    EXPECT_EQ(Store->ListDevices(&error).value_or(std::vector<TDevice>{}).size(), 20u);
    EXPECT_EQ(Status(Client().Get("/kivostate.htm?&mac=00:1A:2B:3C:4D:5E&device=WARD&audits=1")), 200);
    ExpectStillAnswers();
}

// X-Forwarded-For and -Proto count only from the proxy the admin named: anyone else's
// claim neither escapes the sign-in throttle nor makes a cookie look secure, and behind
// the named proxy each client is throttled as itself and its HTTPS keeps the cookie
// off plain HTTP.
TEST_P(AttackTest, ForwardedHeadersCountOnlyFromTheTrustedProxy)
{
    const auto signIn = [&](const QByteArray &password, const std::string &forwardedFor) {
        httplib::Headers headers{{"X-Forwarded-Proto", "https"}};
        if (!forwardedFor.empty())
            headers.emplace("X-Forwarded-For", forwardedFor);
        const QJsonObject body{{"name", "vera"}, {"password", QString::fromUtf8(password)}};
        return Client().Post("/api/session", headers, QJsonDocument(body).toJson().toStdString(), "application/json");
    };
    for (const bool trusted : {false, true}) {
        SCOPED_TRACE(trusted ? "behind the trusted proxy" : "no proxy trusted");
        StopServer();
        TServeOptions options;
        options.WebDir = QDir(Dir()).filePath("web");
        if (trusted)
            options.TrustedProxies = {"127.0.0.1"};
        StartServer(options);
        const auto right = signIn(Password, "10.0.0.9");
        ASSERT_EQ(Status(right), 200) << Body(right);
        EXPECT_EQ(Header(right, "Set-Cookie").find("; Secure") != std::string::npos, trusted);
        // three wrong passwords, each claiming another client
        for (const char *claimed : {"10.0.0.1", "10.0.0.2", "10.0.0.3"})
            EXPECT_EQ(Status(signIn("wrong password", claimed)), 401);
        if (!trusted) {
            // all from this one address: it is locked, whatever it claims
            EXPECT_EQ(Status(signIn(Password, "10.0.0.4")), 429);
            continue;
        }
        // each a client of its own: none is locked yet; then 10.0.0.7 three times
        EXPECT_EQ(Status(signIn(Password, "10.0.0.1")), 200);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(Status(signIn("wrong password", "10.0.0.7")), 401);
        EXPECT_EQ(Status(signIn(Password, "10.0.0.7")), 429);
        // an address the client writes in front of its own is not believed
        EXPECT_EQ(Status(signIn(Password, "10.0.0.8, 10.0.0.7")), 429);
        EXPECT_EQ(Status(signIn(Password, "10.0.0.8")), 200);
    }
}

// A block by the evidence of each push: a rogue's state report of the blocked MAC from
// elsewhere lifts nothing, and the other tablets behind the same NAT still sync. The
// addresses are a trusted proxy's X-Forwarded-For, as behind nginx.
TEST_P(AttackTest, ABlockHoldsAgainstARoguesReportsAndSparesTheOtherTabletsOfTheNat)
{
    StopServer();
    TServeOptions options;
    options.WebDir = QDir(Dir()).filePath("web");
    options.TrustedProxies = {"127.0.0.1"};
    StartServer(options);
    const auto from = [](const char *address) { return httplib::Headers{{"X-Forwarded-For", address}}; };
    const auto pull = [&](const char *user, const char *mac, const char *address) {
        return Body(Client(user, Password).Get(std::string("/sync.htm?type=sync&mac=") + mac, from(address)));
    };
    const auto push = [&](const char *user, const char *address, const char *ward) {
        return Body(Client(user, Password)
                        .Post("/audit.htm", from(address), AuditBody(ward).toStdString(),
                              "application/x-www-form-urlencoded"));
    };
    ASSERT_NE(pull("rtolver", "02:00:00:00:00:01", "10.1.1.1"), "result=3");
    ASSERT_NE(pull("sdanvik", "02:00:00:00:00:02", "10.1.1.1"), "result=3");
    QString error;
    ASSERT_TRUE(Store->SetDeviceBlocked("02:00:00:00:00:01", true, "boss", &error)) << error.toStdString();
    const size_t audits = Audits().size();
    // the rogue reports the blocked MAC from another address
    EXPECT_EQ(Status(Client().Get("/kivostate.htm?&mac=02:00:00:00:00:01&device=ROGUE&audits=0", from("192.0.2.66"))),
              200);
    EXPECT_EQ(push("rtolver", "10.1.1.1", "Blocked ward"), "result=3") << "the blocked tablet's push";
    EXPECT_EQ(pull("rtolver", "02:00:00:00:00:01", "10.1.1.1"), "result=3");
    EXPECT_EQ(push("sdanvik", "10.1.1.1", "Next tablet"), "result=1") << "another tablet behind the same NAT";
    EXPECT_NE(pull("sdanvik", "02:00:00:00:00:02", "10.1.1.1"), "result=3");
    EXPECT_EQ(Audits().size(), audits + 1);
    ExpectStillAnswers();
}

TEST_P(AttackTest, SqlTextIsOnlyEverTheLiteralValueItIs)
{
    TFingerprint before = Fingerprint();
    for (const auto &[name, password] : {std::pair{QString::fromStdString(Sql[0]), QStringLiteral("x")},
                                         std::pair{QStringLiteral("boss"), QString::fromStdString(Sql[0])}}) {
        const auto result = SignInRequest(name, password.toUtf8());
        EXPECT_EQ(Status(result), 401) << name.toStdString() << ": " << Body(result);
        EXPECT_TRUE(result && result->get_header_value("Set-Cookie").empty());
    }
    EXPECT_EQ(Fingerprint(), before);

    // an admin may block a MAC no device has shown yet: the text itself, nothing it matches
    for (const std::string &sql : Sql) {
        const auto result = Client("boss", Password).Put("/api/devices/" + Encoded(sql) + "/blocked",
                                                         R"({"blocked":true})", "application/json");
        EXPECT_EQ(Status(result) / 100, 2) << Body(result);
        before.Devices << QStringLiteral("device %1  1").arg(QString::fromStdString(sql));
    }
    QString error;
    EXPECT_EQ(Store->IsDeviceBlocked("00:1A:2B:3C:4D:5E", &error), false) << error.toStdString();
    TFingerprint after = Fingerprint();
    std::sort(before.Devices.begin(), before.Devices.end());
    std::sort(after.Devices.begin(), after.Devices.end());
    EXPECT_EQ(after.Devices, before.Devices);
    ExpectStillAnswers();
}

// A session belongs to the user's row and the generation of its password: a new
// password ends every session of the user at once, and a name removed and added again
// (as an admin, say) is another user whom the old cookie does not open.
TEST_P(AttackTest, ASessionEndsWithItsUsersPasswordOrItsUser)
{
    const TSignedIn viewer = SignIn("vera");
    const TSignedIn other = SignIn("vera");
    const TSignedIn admin = SignIn("boss");
    const auto me = [&](const TSignedIn &session) { return Status(Client().Get("/api/me", {{"Cookie", session.Cookie}})); };
    ASSERT_EQ(me(viewer), 200);
    ASSERT_EQ(me(other), 200);
    // an admin sets a new password for vera on the users page
    const auto reset = Client().Put("/api/users/vera", {{"Cookie", admin.Cookie}, {"X-CSRF-Token", admin.Csrf}},
                                    R"({"password":"a new passphrase"})", "application/json");
    ASSERT_EQ(Status(reset), 204) << Body(reset);
    EXPECT_EQ(me(viewer), 401);
    EXPECT_EQ(me(other), 401);
    EXPECT_EQ(me(admin), 200) << "other users' sessions go on";

    const TSignedIn again = SignInWith("vera", "a new passphrase");
    ASSERT_EQ(me(again), 200);
    QString error;
    ASSERT_TRUE(Store->RemoveUser("vera", "test", &error)) << error.toStdString();
    ASSERT_TRUE(Store->AddUser({"vera", TRole::Admin, HashPassword(Password), false, QDateTime::currentDateTimeUtc()},
                               "test", &error))
        << error.toStdString();
    EXPECT_EQ(me(again), 401);
    EXPECT_EQ(Status(Client().Get("/api/users", {{"Cookie", again.Cookie}})), 401)
        << "the removed viewer's cookie never comes back with the new account's admin rights";
    // the password changed by the command line's way (the store) ends them too
    const TSignedIn boss = SignIn("boss");
    ASSERT_TRUE(Store->SetPasswordHash("boss", HashPassword("another passphrase"), "cli", &error));
    EXPECT_EQ(me(boss), 401);
    ExpectStillAnswers();
}

INSTANTIATE_TEST_SUITE_P(Engines, AttackTest, testing::ValuesIn(kivo::test::TestEngines()),
                         kivo::test::EngineParamName);

} // namespace kivo::test
