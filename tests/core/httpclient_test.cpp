/*
 * Runs the HTTP client against servers on the loopback interface and checks both what it sends and
 * what it reports back. Where exact bytes matter, a raw server plays a fixed answer or stalls, and
 * keeps the requests it got; cookies, connection reuse and TLS are tried against a full HTTP
 * server. Across the tests a result is Ok only for a complete, accepted answer, and a failure
 * comes with an error text the caller can show or search.
 */
#include "platform/httpclient.h"
#include "support/kivotest.h"
#include "support/loopbackserver.h"
#include "support/testcerts.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <set>

using namespace kivo;
using namespace kivo::test;

namespace {

// The route is registered before the server starts, so no request can arrive ahead of it.
void ServeLoginPage(TLoopbackServer &server)
{
    server.Server().Get("/login.htm", [](const httplib::Request &, httplib::Response &res) { res.set_content("ok", "text/plain"); });
    server.Start();
}

} // namespace

TEST(HttpClient, GetReturnsStatusAndBodyOverHttp11)
{
    TRawServer server(TRawServer::Always("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"));
    THttpClient client;
    client.SetUserAgent("Agent/1.0 (x)");
    const THttpResult r = client.Get(server.Base() + "/login.htm");
    EXPECT_TRUE(r.Ok) << r.ErrorText.toStdString();
    EXPECT_EQ(r.StatusCode, 200);
    EXPECT_EQ(r.StatusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.Body, "hello");
    const QByteArray request = server.Requests().at(0);
    EXPECT_TRUE(request.startsWith("GET /login.htm HTTP/1.1\r\n")) << request.constData();
    EXPECT_EQ(HeaderOf(request, "User-Agent"), "Agent/1.0 (x)");
    // No credentials were set, so the header must be missing; HeaderOf gives an empty text for
    // that.
    EXPECT_EQ(HeaderOf(request, "Authorization"), "");

    THttpClient plain; // no User-Agent of its own
    plain.Get(server.Base() + "/");
    // Without a name of its own the client sends no User-Agent line at all, not a library default.
    EXPECT_FALSE(server.Requests().at(1).toLower().contains("user-agent:"));
}

TEST(HttpClient, PostFormGoesOutAsHttp10WithBasicAuthentication)
{
    TRawServer server(TRawServer::Always("HTTP/1.0 200 OK\r\nContent-Length: 8\r\n\r\nresult=1"));
    THttpClient client;
    client.SetUserAgent("UA");
    // The password holds a colon and a letter outside ASCII. Basic authentication splits at the
    // first colon only, so the password may contain more, and the pair is turned into UTF-8 before
    // Base64.
    client.SetBasicAuthentication(true, "rtolver", QString::fromUtf8("pa:ss wörd"));
    // Already encoded by the caller. The client must pass it on byte for byte, including the
    // double "&" and the "+", which the check on the end of the request proves.
    const QByteArray body = "%5BData%5D&&a=b+c";
    const THttpResult r = client.PostForm(server.Base() + "/audit.htm", body);
    EXPECT_TRUE(r.Ok);
    EXPECT_EQ(r.Body, "result=1");
    const QByteArray request = server.Requests().at(0);
    EXPECT_TRUE(request.startsWith("POST /audit.htm HTTP/1.0\r\n")) << request.constData();
    EXPECT_EQ(HeaderOf(request, "Authorization"), "Basic " + QString::fromUtf8("rtolver:pa:ss wörd").toUtf8().toBase64());
    EXPECT_EQ(HeaderOf(request, "Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(HeaderOf(request, "Content-Length"), QByteArray::number(body.size()));
    // An Expect header would have the client wait for an interim answer before it sends the body.
    EXPECT_EQ(HeaderOf(request, "Expect"), "");
    EXPECT_TRUE(request.endsWith("\r\n\r\n" + body));

    // Switching authentication off has to take the credentials off the next request of the same
    // client.
    client.SetBasicAuthentication(false);
    client.PostForm(server.Base() + "/audit.htm", body);
    EXPECT_EQ(HeaderOf(server.Requests().at(1), "Authorization"), "");
}

TEST(HttpClient, CookiesLastForTheClientsLife)
{
    TLoopbackServer server;
    std::vector<std::string> seen;
    std::mutex m;
    server.Server().Get("/a", [&](const httplib::Request &req, httplib::Response &res) {
        // Handlers run on the server's threads, so the list they share with each other needs the
        // lock.
        std::lock_guard lock(m);
        seen.push_back(req.get_header_value("Cookie"));
        res.set_header("Set-Cookie", "session=42; Path=/");
        res.set_content("x", "text/plain");
    });
    server.Server().Post("/b", [&](const httplib::Request &req, httplib::Response &res) {
        std::lock_guard lock(m);
        seen.push_back(req.get_header_value("Cookie"));
        res.set_content("result=1", "text/plain");
    });
    server.Start();
    THttpClient client;
    client.Get(server.Base() + "/a");
    client.PostForm(server.Base() + "/b", "x=1"); // new connection, same cookie jar
    THttpClient other;
    other.Get(server.Base() + "/a");
    // The first request of either client carries no cookie; only the second request of the first
    // client does. Cookies therefore belong to one client and are not shared across the process.
    EXPECT_EQ(seen, (std::vector<std::string>{"", "session=42", ""}));
}

TEST(HttpClient, ConnectedOncePerNewConnectionAndPushNeverReusesOne)
{
    TLoopbackServer server;
    std::vector<int> ports;
    std::mutex m;
    auto record = [&](const httplib::Request &req, httplib::Response &res) {
        std::lock_guard lock(m);
        // The client's port tells connections apart: two requests with the same port came over the
        // same one.
        ports.push_back(req.remote_port);
        res.set_content("ok", "text/plain");
    };
    server.Server().Get("/g", record);
    server.Server().Post("/p", record);
    server.Start();
    THttpClient client;
    QStringList connected;
    client.SetOnConnected([&](const QString &host) { connected << host; });
    client.Get(server.Base() + "/g");
    client.Get(server.Base() + "/g"); // kept alive
    client.PostForm(server.Base() + "/p", "a=1");
    client.PostForm(server.Base() + "/p", "a=2");
    client.Get(server.Base() + "/g");
    // Five requests but four connections: the second GET reuses the first one's and so reports
    // nothing.
    EXPECT_EQ(connected, QStringList(4, "127.0.0.1"));
    ASSERT_EQ(ports.size(), 5u);
    EXPECT_EQ(ports[0], ports[1]);
    // Leaving out the first entry, all four ports differ. Each post got a connection of its own,
    // and the last GET did not take over one that a post had used.
    EXPECT_EQ(std::set<int>(ports.begin() + 1, ports.end()).size(), 4u);
}

// Every failure leaves Ok false with a text; the texts the sync run looks for are fixed.
TEST(HttpClient, FailuresGiveErrorTexts)
{
    const QByteArray big(20 * 1024 * 1024, 'x');
    struct {
        const char *name;
        QByteArray answer;
        int status;
        const char *textContains;
    } cases[] = {
        {"401 with reason", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n", 401, "HTTP/1.1 401 Unauthorized"},
        {"401 without reason", "HTTP/1.1 401\r\nContent-Length: 0\r\n\r\n", 401, "Unauthorized"},
        {"500", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\n\r\noops", 500, "HTTP/1.1 500 Internal Server Error"},
        {"redirect not followed", "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 8\r\n\r\nresult=1", 302, "302 Found"},
        {"closed mid-answer", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nresult=1", 200, ""},
        {"no answer at all", "", 0, ""},
        {"garbage", "result=1\r\n\r\n", 0, ""},
        {"20 MiB body", "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(big.size()) + "\r\n\r\n" + big, 200, "16 MiB"},
    };
    // A fresh server and client for each row, so no connection or cookie carries over from the
    // failure before.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TRawServer server(TRawServer::Always(c.answer));
        THttpClient client;
        const THttpResult r = client.PostForm(server.Base() + "/audit.htm", "a=b");
        EXPECT_FALSE(r.Ok);
        // The status survives where a valid status line came in, even when the rest failed: the
        // answer that breaks off after 8 of its 100 bytes still reports 200. Without such a line
        // it is 0.
        EXPECT_EQ(r.StatusCode, c.status);
        EXPECT_FALSE(r.ErrorText.isEmpty());
        // An empty expected text is contained in every text, so those rows rest on the check that
        // there is one.
        EXPECT_TRUE(r.ErrorText.contains(c.textContains)) << r.ErrorText.toStdString();
        // That text is kept for names that do not resolve; here the server was reached.
        EXPECT_FALSE(r.ErrorText.contains("Host not found"));
        // The limit holds for what is kept of an oversized answer, not just for the verdict on it.
        EXPECT_LE(r.Body.size(), MaxAnswerBytes);
        // It also shows that a failed post is not sent a second time, which could store its data
        // twice.
        EXPECT_EQ(server.Requests().size(), 1u); // the redirect was not followed
    }
}

TEST(HttpClient, UnresolvableHostAndRefusedConnection)
{
    THttpClient client;
    // A 64-character label cannot be resolved, and fails before any query leaves the host.
    const THttpResult unknown = client.Get("http://" + QString(64, 'a') + ".invalid/login.htm");
    EXPECT_FALSE(unknown.Ok);
    EXPECT_TRUE(unknown.ErrorText.contains("Host not found")) << unknown.ErrorText.toStdString();
    EXPECT_EQ(unknown.StatusCode, 0);

    // The address needs no lookup and nothing listens on the port, so the failure must read
    // differently from an unknown host.
    const THttpResult refused = client.Get(QStringLiteral("http://127.0.0.1:%1/").arg(UnusedLoopbackPort()));
    EXPECT_FALSE(refused.Ok);
    EXPECT_FALSE(refused.ErrorText.isEmpty());
    EXPECT_FALSE(refused.ErrorText.contains("Host not found"));
    EXPECT_TRUE(refused.StatusLine.isEmpty());
}

TEST(HttpClient, OnlyHttpAndHttpsAddressesAreFetched)
{
    // The file exists and can be read, so an empty body means the scheme was refused, not that
    // nothing was there to fetch.
    QTemporaryDir dir;
    QFile f(dir.filePath("secret.txt"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("secret");
    f.close();
    THttpClient client;
    const THttpResult r = client.Get("file://" + dir.filePath("secret.txt"));
    EXPECT_FALSE(r.Ok);
    EXPECT_TRUE(r.Body.isEmpty());
}

TEST(HttpClient, StalledServerEndsAtTheTimeLimit)
{
    TRawServer server(TRawServer::Stall());
    THttpClient client;
    QElapsedTimer t;
    t.start();
    // The limits passed with this call must end the wait, as the server never answers. The check
    // below allows 5 s so that a slow machine does not fail it.
    const THttpResult r = client.Get(server.Base() + "/kivostate.htm", THttpLimits{1000, 300});
    EXPECT_FALSE(r.Ok);
    EXPECT_FALSE(r.ErrorText.isEmpty());
    EXPECT_LT(t.elapsed(), 5000);
}

TEST(HttpClient, AbortFlagEndsARequestInFlight)
{
    TRawServer server(TRawServer::Stall());
    THttpClient client;
    std::atomic<bool> abort{false};
    client.SetAbortFlag(&abort);
    QElapsedTimer sinceAbort;
    std::thread stopper([&] {
        // Waits until the server holds the request, so that the flag meets one in flight and not
        // one still connecting.
        while (server.Requests().empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Past the client's first checks, where it would otherwise idle for a second.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Started before the flag goes up: the atomic store then makes the started clock visible
        // to the main thread, which reads it as soon as Get returns.
        sinceAbort.start();
        abort = true;
    });
    QElapsedTimer t;
    t.start();
    const THttpResult r = client.Get(server.Base() + "/kivostate.htm");
    // Read before the join, so the time the helper thread takes to end is not counted.
    const qint64 afterAbort = sinceAbort.elapsed();
    stopper.join();
    EXPECT_FALSE(r.Ok);
    EXPECT_EQ(r.ErrorText, "Request cancelled");
    EXPECT_LT(t.elapsed(), 2500); // the limit was 60 s
    // A stopping program waits for this: well under curl's one-second idle tick.
    EXPECT_LT(afterAbort, 500);
}

TEST(HttpClient, HttpsVerifiedAgainstTheConfiguredCA)
{
    QTemporaryDir dir;
    const TTestCertificates certs = MakeTestCertificates(dir.path());
    TLoopbackServer server(certs.CertFile, certs.KeyFile);
    ServeLoginPage(server);

    THttpClient trusting;
    // The server's certificate comes from the test's own authority, which the system store does
    // not know.
    trusting.SetExtraCAFile(certs.CAFile);
    const THttpResult ok = trusting.Get(server.Base() + "/login.htm");
    EXPECT_TRUE(ok.Ok) << ok.ErrorText.toStdString();
    EXPECT_EQ(ok.Body, "ok");

    THttpClient systemStoreOnly;
    systemStoreOnly.SetExtraCAFile(QString());
    // Same server, same certificate: only the missing authority makes the difference, and no byte
    // of the body may come through.
    const THttpResult refused = systemStoreOnly.Get(server.Base() + "/login.htm");
    EXPECT_FALSE(refused.Ok);
    EXPECT_TRUE(refused.Body.isEmpty());
    EXPECT_FALSE(refused.ErrorText.isEmpty());

    THttpClient badCAFile;
    // A CA file that does not exist ends in a failed request, not in an unverified connection.
    badCAFile.SetExtraCAFile(dir.filePath("missing.pem"));
    EXPECT_FALSE(badCAFile.Get(server.Base() + "/login.htm").Ok);
}

TEST(HttpClient, HttpsRefusesACertificateForAnotherHost)
{
    QTemporaryDir dir;
    // The certificate names another host than the loopback address the client connects to. Its
    // authority is accepted below, so the name is all that can make the request fail.
    const TTestCertificates certs = MakeTestCertificates(dir.path(), "appliance.invalid");
    TLoopbackServer server(certs.CertFile, certs.KeyFile);
    ServeLoginPage(server);
    THttpClient client;
    client.SetExtraCAFile(certs.CAFile);
    const THttpResult r = client.Get(server.Base() + "/login.htm");
    EXPECT_FALSE(r.Ok);
    EXPECT_TRUE(r.Body.isEmpty());
}
