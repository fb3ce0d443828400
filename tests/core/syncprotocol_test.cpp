/*
 * Checks the text a sync sends and shows: form bodies, query values, request URLs, result messages
 * and error wording. Most tests walk a local table of inputs and expected strings, calling plain
 * functions that need no network. Failures are reported into a recording progress object, which a
 * test then inspects for the lines and pauses it received. The last test goes further and runs a
 * real HTTP client against a loopback server, so the failed result it words comes from an actual
 * answer.
 */
#include "platform/progress.h"
#include "sync/syncprotocol.h"
#include "support/loopbackserver.h"

#include <gtest/gtest.h>

using namespace kivo;

// Blanks are trimmed only at the two ends of the whole text, and each line break then becomes one
// &. So "\r\n  k=v \r\nx=1\r\n\r\n" is first cut to "k=v \r\nx=1"; the blank after v is now inside
// the text and survives as +, giving "k=v+&x=1".
TEST(SyncProtocol, FormBodyFollowsTheHtmlFormSerialisation)
{
    struct {
        const char *name;
        QString text;
        QByteArray body;
    } cases[] = {
        {"section header and grid key", "[Data]\r\n7:3=2|0|1|", "%5BData%5D&7%3A3=2%7C0%7C1%7C"},
        {"empty line between sections", "[A]\r\nk=v\r\n\r\n[B]\r\n", "%5BA%5D&k=v&&%5BB%5D"},
        {"kept and encoded characters", "a*-._~ +/=x y", "a*-._%7E+%2B%2F=x+y"},
        {"only the first = splits", "k=a=b", "k=a%3Db"},
        {"line without value, key without name", "solo\r\n=v", "solo&=v"},
        {"blanks around the whole text dropped", "\r\n  k=v \r\nx=1\r\n\r\n", "k=v+&x=1"},
        {"LF and CR line ends", "a=1\nb=2\rc=3", "a=1&b=2&c=3"},
        {"CR then CR LF, LF then CR: two breaks each", "a\r\r\nb\n\rc", "a&&b&&c"},
        {"blanks inside lines kept", "k= v \t\r\n\tx", "k=+v+%09&%09x"},
        {"UTF-8", QString::fromUtf8("n=Caf\u00e9 \u20ac"), "n=Caf%C3%A9+%E2%82%AC"},
        {"nothing", " \r\n ", ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(EncodeFormBody(c.text), c.body) << c.name;
    }
}

TEST(SyncProtocol, DecodingGivesTheLinesBack)
{
    // The literal & and %41 must come back as typed: encoding turns them into %26 and %2541, so
    // neither splits a line nor decodes to A. The comparison joins with CR LF, so it holds only
    // for text that uses CR LF throughout and has no outer blanks.
    const QString text = QString::fromUtf8("[Data]\r\n7:3=2|0|1|\r\n\r\nNote=a=b & c+d %41\u00e9\r\nsolo");
    EXPECT_EQ(DecodeFormBody(EncodeFormBody(text)).join("\r\n"), text);
    EXPECT_EQ(DecodeFormBody("a=%zz%4&b"), (QStringList{"a=%zz%4", "b"})); // broken escapes stay as they are
    // An empty body gives no lines at all, not one empty line.
    EXPECT_TRUE(DecodeFormBody("").isEmpty());
}

TEST(SyncProtocol, QueryValuesCannotChangeTheRequest)
{
    EXPECT_EQ(EncodeQueryValue("00:1A:2B:3C:4D:5E"), "00:1A:2B:3C:4D:5E");
    EXPECT_EQ(EncodeQueryValue("10.0.0.2"), "10.0.0.2");
    // Unlike in a form body, a space becomes %20 here and a colon stays as it is.
    EXPECT_EQ(EncodeQueryValue("ward pc&x=1#y?+/"), "ward%20pc%26x%3D1%23y%3F%2B%2F");
    EXPECT_EQ(EncodeQueryValue(QString::fromUtf8("\u00e9")), "%C3%A9");

    EXPECT_EQ(SyncUrl("http://10.0.0.1", "00:1A", "10.0.0.2"),
              "http://10.0.0.1/sync.htm?type=sync&mac=00:1A&deviceip=10.0.0.2&version=4.12.2");
    // The device name carries its own "&audits=99"; encoded as %26audits%3D99 it stays inside the
    // device value, and audits=3 remains the only such parameter. The -1 is sent as a plain
    // number.
    EXPECT_EQ(StateUrl("https://a", "00:1A", "pc 1&audits=99", "10.0.0.2", 3, -1, 268),
              "https://a/kivostate.htm?&mac=00:1A&device=pc%201%26audits%3D99&ip=10.0.0.2&audits=3&lastauditorid=-1"
              "&lastpcaid=268&version=4.12.2");
    EXPECT_EQ(LoginUrl("http://h"), "http://h/login.htm");
    EXPECT_EQ(AuditUrl("http://h"), "http://h/audit.htm");
    EXPECT_EQ(SyncUserAgent(), "Mozilla/3.0 (compatible; kivo Library)");
}

// Only an exact answer is translated: a trailing line break, other letter case or an unknown
// number returns the answer unchanged.
TEST(SyncProtocol, ResultMessages)
{
    struct {
        const char *answer;
        const char *message;
    } cases[] = {
        {"result=1", "a.kivo successfully sync'd"},
        {"result=0", "a.kivo was unable to sync"},
        {"result=3", "This device is not permitted to sync audit data."},
        {"result=5", "Talvenor is currently in Maintenance Mode please try again later."},
        {"result=255", "Skipping sync of a.kivo"},
        {"result=1\r\n", "result=1\r\n"},
        {"RESULT=1", "RESULT=1"},
        {"result=7", "result=7"},
        {"<html>error</html>", "<html>error</html>"},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(GetSyncResultMessage("a.kivo", c.answer), c.message) << c.answer;
}

TEST(SyncProtocol, HandleExceptionsWordsTheErrorAndPauses)
{
    struct {
        const char *error;
        int status;
        const char *shown;
        // Reworded errors come with 0 of 100, errors shown as received with 100 of 0.
        int position, total;
    } cases[] = {
        {"Host not found: appliance.local", 0, "Unable to Connect to Talvenor.", 0, 100},
        {"HTTP/1.1 401 Unauthorized", 401, "Invalid Username or Password", 0, 100},
        {"Failed to connect to 10.0.0.1 port 80", 0, "Failed to connect to 10.0.0.1 port 80", 100, 0},
        {"Unauthorized proxy tunnel", 0, "Unauthorized proxy tunnel", 100, 0}, // no answer, so no refused login
    };
    for (const auto &c : cases) {
        TRecordingProgress progress;
        THttpResult failed;
        failed.ErrorText = c.error;
        failed.StatusCode = c.status;
        HandleExceptions(failed, progress);
        // ASSERT stops the test here, because the lines below index Lines[0].
        ASSERT_EQ(progress.Lines.size(), 1u);
        EXPECT_EQ(progress.Lines[0].Text, c.shown);
        EXPECT_EQ(progress.Lines[0].Position, c.position);
        EXPECT_EQ(progress.Lines[0].Total, c.total);
        EXPECT_FALSE(progress.Lines[0].Error);
        EXPECT_EQ(progress.Pauses, std::vector<int>{2000});
    }
}

// A refused login is told by the status code, whatever reason phrase the server sends;
// the answers come over the wire from a loopback server.
TEST(SyncProtocol, RefusedLoginIsKnownByItsStatusCodeNotItsReasonPhrase)
{
    struct {
        const char *statusLine;
        const char *shown;
    } cases[] = {
        {"HTTP/1.1 401 Unauthorized", "Invalid Username or Password"},
        {"HTTP/1.1 401 Authorization Required", "Invalid Username or Password"},
        {"HTTP/1.0 401 Access Denied", "Invalid Username or Password"},
        {"HTTP/1.1 401 Nicht autorisiert", "Invalid Username or Password"},
        {"HTTP/1.1 401", "Invalid Username or Password"},
        {"HTTP/1.1 403 Unauthorized", "HTTP/1.1 403 Unauthorized"},
        {"HTTP/1.1 407 Proxy Authentication Required", "HTTP/1.1 407 Proxy Authentication Required"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.statusLine);
        // Content-Length must equal the length of "denied", 6 bytes.
        test::TRawServer server(test::TRawServer::Always(QByteArray(c.statusLine) + "\r\nContent-Length: 6\r\n\r\ndenied"));
        THttpClient client;
        const THttpResult failed = client.Get(server.Base() + "/login.htm");
        ASSERT_FALSE(failed.Ok);
        TRecordingProgress progress;
        HandleExceptions(failed, progress);
        ASSERT_EQ(progress.Lines.size(), 1u);
        EXPECT_EQ(progress.Lines[0].Text, c.shown);
    }
}
