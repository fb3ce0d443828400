#pragma once
// kivo-server's HTTP side in the test process: a real loopback server over a real
// store (a fresh database of each engine), with the users and reference data of a
// small hospital, and the requests a device sends.
#include "foundation/kivosettings.h"
#include "model/kivoobjectunit.h"
#include "model/kivoreferencedata.h"
#include "platform/codepage.h"
#include "server/passwords.h"
#include "server/serverapp.h"
#include "server/serverstore.h"
#include "storage/kivoautofill.h"
#include "storage/kivosyncpayload.h"
#include "support/kivotest.h"
#include "support/testaudits.h"
#include "support/testdatabase.h"
#include "sync/syncprotocol.h"
#include "sync/kivosyncpull.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <cmath>
#include <httplib.h>
#include <memory>
#include <thread>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kivo::test {

using namespace kivo::server;

inline std::string Body(const httplib::Result &result) { return result ? result->body : std::string("(no answer)"); }
inline int Status(const httplib::Result &result) { return result ? result->status : -1; }
inline QJsonDocument Json(const httplib::Result &result)
{
    return QJsonDocument::fromJson(result ? QByteArray::fromStdString(result->body) : QByteArray());
}
inline std::string Header(const httplib::Result &result, const char *name)
{
    return result ? result->get_header_value(name) : std::string();
}

class ServerTest : public TKivoTest, public testing::WithParamInterface<TTestEngine> {
protected:
    void SetUp() override
    {
        TKivoTest::SetUp();
        Db = std::make_unique<TTestDatabase>(GetParam());
        KIVO_REQUIRE_DATABASE(*Db);
        QString error;
        Store = TServerStore::Open(Db->DataDir(), Db->Url(), &error);
        ASSERT_TRUE(Store) << error.toStdString();
        // one hash for every account: Argon2id is slow on purpose
        const QString hash = HashPassword(Password);
        for (const auto &[name, role, disabled] :
             {std::tuple{"rtolver", TRole::Auditor, false}, std::tuple{"boss", TRole::Admin, false},
              std::tuple{"vera", TRole::Viewer, false}, std::tuple{"gone", TRole::Auditor, true},
              std::tuple{"sdanvik", TRole::Auditor, false}})
            ASSERT_TRUE(Store->AddUser({name, role, hash, disabled, QDateTime::currentDateTimeUtc()}, "test", &error))
                << error.toStdString();
        // the demonstration's reference data, as a device would pull it
        WriteDemoConfiguration();
        ASSERT_TRUE(Store->ImportReference(FromCp1252(ServerOwnedLines(ReadBytes("kivo2.ini"))), "test", &error))
            << error.toStdString();
        Reference = TReferenceData::FromDeviceConfig();
    }

    void TearDown() override
    {
        StopServer();
        TKivoTest::TearDown();
    }

    // Starts the server (a free port, a throttle the tests can reach quickly).
    void StartServer(TServeOptions options = {})
    {
        options.Port = 0;
        if (options.Throttle.MaxFailures == TThrottleLimits{}.MaxFailures) {
            options.Throttle.MaxFailures = 3;
            options.Throttle.FirstLockout = std::chrono::seconds(60);
        }
        App = std::make_unique<TServerApp>(*Store, options);
        QString error;
        Port = App->Bind(&error);
        ASSERT_GT(Port, 0) << error.toStdString();
        Serving = std::thread([this] { App->Listen(); });
    }

    void StopServer()
    {
        if (App)
            App->Stop();
        if (Serving.joinable())
            Serving.join();
        App.reset();
    }

    void WriteFile(const QString &name, const QByteArray &bytes)
    {
        QFile file(QDir(Dir()).filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    // A small web folder in the test's folder (its pages and assets stand-ins), and a
    // secret beside it that must never be served; the folder's path.
    QString MakeWebFolder()
    {
        const QDir root(Dir());
        EXPECT_TRUE(root.mkpath("web/assets") && root.mkpath("web/vendor"));
        for (const char *page : {"index", "signin", "audits", "audit", "devices", "reference", "users", "activity"})
            WriteFile(QStringLiteral("web/%1.html").arg(page), QStringLiteral("<title>%1</title>").arg(page).toUtf8());
        WriteFile("web/assets/kivo.js", "export const x = 1;");
        WriteFile("web/vendor/chart.umd.min.js", "var Chart;");
        WriteFile("secret.txt", "not for the web");
        return root.filePath("web");
    }

    struct TSignedIn {
        std::string Cookie; // "kivo_session=..."
        std::string Csrf;
        std::string SetCookie;
    };

    httplib::Result SignInRequest(const QString &name, const QByteArray &password, const std::string &cookie = {})
    {
        httplib::Headers headers;
        if (!cookie.empty())
            headers.emplace("Cookie", cookie);
        const QJsonObject body{{"name", name}, {"password", QString::fromUtf8(password)}};
        return Client().Post("/api/session", headers, QJsonDocument(body).toJson().toStdString(), "application/json");
    }

    TSignedIn SignIn(const QString &name, const std::string &cookie = {}) { return SignInWith(name, Password, cookie); }

    TSignedIn SignInWith(const QString &name, const QByteArray &password, const std::string &cookie = {})
    {
        const auto answer = SignInRequest(name, password, cookie);
        EXPECT_EQ(Status(answer), 200) << Body(answer);
        TSignedIn session;
        session.SetCookie = Header(answer, "Set-Cookie");
        session.Cookie = session.SetCookie.substr(0, session.SetCookie.find(';'));
        session.Csrf = Json(answer)["csrf"].toString().toStdString();
        return session;
    }

    // A request of any method; encodePath false sends the path exactly as written.
    static httplib::Result Request(httplib::Client client, const std::string &method, const std::string &path,
                                   const httplib::Headers &headers, const std::string &body, const char *type,
                                   bool encodePath = true)
    {
        client.set_url_encode(encodePath);
        if (method == "POST")
            return client.Post(path, headers, body, type);
        if (method == "PUT")
            return client.Put(path, headers, body, type);
        if (method == "DELETE")
            return client.Delete(path, headers, body, type);
        return client.Get(path, headers);
    }

    httplib::Client Client(const QString &user = QString(), const QByteArray &password = QByteArray()) const
    {
        httplib::Client client("127.0.0.1", Port);
        client.set_read_timeout(std::chrono::seconds(30));
        if (!user.isEmpty())
            client.set_basic_auth(user.toStdString(), password.toStdString());
        return client;
    }

    // A filled audit of the demonstration's area 268, as the device pushes it: the sync
    // file's lines as a form body.
    QByteArray AuditBody(const QString &session, std::uint32_t seed = 7, int pca = 268) const
    {
        TAuditObj audit(Reference);
        FillAudit(audit, session, seed, pca);
        return BodyOf(audit);
    }

    // The audit AuditBody pushes.
    void FillAudit(TAuditObj &audit, const QString &session, std::uint32_t seed = 7, int pca = 268) const
    {
        const double created = EncodeDateTime(2026, 12, 15, 9, 30) + seed * OneSecond;
        audit.SetFileName(session);
        audit.SetDate(std::floor(created));
        audit.SetTime(created - std::floor(created));
        audit.SetStartTime(created);
        audit.SetAuditor(711);
        audit.SetPatientCareArea(pca);
        audit.SetFacilityName("Hospital A");
        audit.SetPatientCareName(pca == 268 ? "3 West" : "11 East");
        if (seed != 0)
            AutoFill(audit, seed);
        // as every audit saved on a device, it has its first tap logged
        if (audit.Transactions().Count() == 0)
            kivo::test::LogFirstAction(audit, created + OneSecond);
    }

    // An audit as the device pushes it: the sync file's lines as a form body.
    // An email makes it a hosted (standalone method) push.
    QByteArray BodyOf(const TAuditObj &audit, const QString &email = QString()) const
    {
        const QString name = ConvertAuditToSync(audit, Reference, email.isEmpty() ? smTalvenor : smStandalone, email,
                                                mfTalvenor);
        const QByteArray bytes = ReadBytes(name);
        QFile::remove(name);
        return EncodeFormBody(FromCp1252(bytes));
    }

    httplib::Result Push(const QByteArray &body, const QString &user = QStringLiteral("rtolver"),
                         const QByteArray &password = Password) const
    {
        return Client(user, password).Post("/audit.htm", body.toStdString(), "application/x-www-form-urlencoded");
    }

    std::vector<TStoredAudit> Audits() const
    {
        QString error;
        auto audits = Store->ListAudits({}, 0, 1000, &error);
        EXPECT_TRUE(audits) << error.toStdString();
        return audits.value_or(std::vector<TStoredAudit>{});
    }

    // Viewers and admins read path; an auditor and a disabled user are forbidden, a
    // caller without credentials is not signed in; every answer is JSON.
    void ExpectOnlyReaders(const std::string &path) const
    {
        const struct {
            const char *user;
            int status;
        } cases[] = {{"vera", 200}, {"boss", 200}, {"rtolver", 403}, {"gone", 403}, {"", 401}};
        for (const auto &c : cases) {
            SCOPED_TRACE(c.user);
            const auto result = Client(c.user, *c.user ? Password : QByteArray()).Get(path);
            ASSERT_TRUE(result);
            EXPECT_EQ(result->status, c.status) << result->body;
            EXPECT_EQ(result->get_header_value("Content-Type"), "application/json; charset=utf-8");
            if (c.status != 200)
                EXPECT_FALSE(Json(result)["error"].toString().isEmpty()) << result->body;
        }
    }

    static inline const QByteArray Password = QByteArrayLiteral("s3cret Zoë");

    std::unique_ptr<TTestDatabase> Db;
    std::unique_ptr<TServerStore> Store;
    TReferenceData Reference;
    std::unique_ptr<TServerApp> App;
    std::thread Serving;
    int Port = 0;
};

// A plain TCP connection to the server that waits at most 20 s for an answer; -1 when
// it cannot connect.
inline int RawConnection(int port)
{
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(socket);
        return -1;
    }
    timeval limit{20, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return socket;
}

} // namespace kivo::test
