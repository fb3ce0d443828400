/*
 * Runs the appliance simulator as a child process and checks what it answers, stores and logs; the
 * PushOnTheWire cases put kivo-server through the same pushes. A test starts a process with a
 * chosen command line, talks to it through THttpClient or, where exact bytes matter, through a raw
 * socket, and compares the answers with the files left in the test's folder. Test and process
 * share those files by name: "received" holds the accepted pushes and state.log the state reports.
 * Processes started in turn within one test meet what earlier ones left there, unless the test
 * removes it first.
 */
#include "model/kivoobjectunit.h"
#include "model/kivoreferencedata.h"
#include "platform/codepage.h"
#include "platform/httpclient.h"
#include "storage/kivosyncpayload.h"
#include "sync/syncprotocol.h"
#include "support/syncpeer.h"
#include "support/testaudits.h"
#include "support/kivotest.h"
#include "support/loopbackserver.h"
#include "support/testcerts.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QTcpSocket>
#include <QThread>
#include <csignal>
#include <functional>

using namespace kivo;
using namespace kivo::test;

namespace {

class ApplianceTest : public TKivoTest {
protected:
    void SetUp() override
    {
        TKivoTest::SetUp();
        WriteLines("pw.txt", {"s3cret-pass"});
        WriteLines("config.ini", {"[PCA]", "300=Hospital D|1 North"});
    }
    // Command line for a run that asks for credentials. The names are relative and are the ones
    // SetUp writes and Stored() reads, so they must change together; more goes at the end, after
    // these defaults.
    QStringList ApplianceMode(const QStringList &more = {})
    {
        return QStringList{"--user", "rtolver", "--password-file", "pw.txt", "--config", "config.ini", "--audit-dir",
                           "received", "--state-log", "state.log"}
               + more;
    }
    // Goes to the fixture's own Appliance; a test that starts another process has to post to that
    // one's Base() itself.
    THttpResult Push(THttpClient &client, const QByteArray &body) { return client.PostForm(AuditUrl(Appliance.Base()), body); }
    // The smallest body the appliance takes for an audit: a sync file's lines as a form.
    static QByteArray SyncBody(const QString &session)
    {
        // The [Header] line is what counts here: a form without it is answered result=0 and not
        // stored.
        return EncodeFormBody("[Header]\r\nSessionName=" + session + "\r\n");
    }
    // Sorted by name, which is also the order of the pushes, since the names are zero-padded
    // numbers: 0001.form, 0001.talvenor, 0002.form. A folder that does not exist yet gives an
    // empty list.
    static QStringList Stored() { return QDir("received").entryList(QDir::Files, QDir::Name); }

    TApplianceProcess Appliance;
};

// Builds the head of a push by hand, so that a test can send credentials and body lengths that a
// proper client would not. framing is one or more whole header lines, each with its own line
// break, because the last "\r\n" here is the blank line that ends the head.
QByteArray PushHead(const QByteArray &authorization, const QByteArray &framing)
{
    return "POST /audit.htm HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
           "Connection: close\r\nAuthorization: " + authorization + "\r\n" + framing + "\r\n";
}

// Cuts the body into chunks of 7 bytes, each preceded by its size in hex: 17 bytes become chunks
// of 7, 7 and 3. Without finished the closing chunk of size 0 is left out, so the receiver has to
// go on waiting for more.
QByteArray Chunked(const QByteArray &body, bool finished)
{
    QByteArray out;
    for (qsizetype at = 0; at < body.size(); at += 7)
        out += QByteArray::number(body.mid(at, 7).size(), 16) + "\r\n" + body.mid(at, 7) + "\r\n";
    return finished ? out + "0\r\n\r\n" : out;
}

// For command lines on which the program ends by itself, such as --help or a refused option; one
// that starts serving would use up the 10 seconds. out and err may be null when a test does not
// need them.
int RunToEnd(const QStringList &arguments, QByteArray *out = nullptr, QByteArray *err = nullptr)
{
    QProcess p;
    p.start(TApplianceProcess::Program(), arguments);
    p.waitForFinished(10000);
    if (out)
        *out = p.readAllStandardOutput();
    if (err)
        *err = p.readAllStandardError();
    return p.exitCode();
}

} // namespace

TEST_F(ApplianceTest, HelpDocumentsEveryRequestAndOption)
{
    // The help has to come on standard output with exit code 0. Each word is checked on its own,
    // so one run names all that are missing.
    QByteArray out;
    ASSERT_EQ(RunToEnd({"--help"}, &out), 0);
    for (const char *word : {"/login.htm", "/audit.htm", "/sync.htm", "/kivostate.htm", "--port", "--bind", "--audit-dir",
                             "--answer", "--config", "--hash", "--state-log", "--user", "--password-file", "--hosted",
                             "--cert", "--key", "--fault", "drop-after-headers", "drop-mid-body", "delay=MS", "garbage",
                             "--fault-path", "SIGTERM"})
        EXPECT_TRUE(out.contains(word)) << word;
}

TEST_F(ApplianceTest, BadCommandLinesAreRefused)
{
    // The rows expect exit code 2, for bad usage as well as for a --config or --state-log that
    // cannot be used, except the missing password file, which gives 1. Many rows include --hosted
    // so that missing credentials are not what gets reported instead. "." is a path that exists
    // but is a folder, and "audit.htm" lacks the leading slash of a request path.
    struct {
        QStringList arguments;
        int exitCode;
        const char *says;
    } cases[] = {
        {{"--frobnicate"}, 2, "unknown option"},
        {{"--user", "rtolver"}, 2, "--password-file"},
        {{"--hosted", "--port"}, 2, "needs"},
        {{"--hosted=yes"}, 2, "--hosted takes no value"},
        {{"--hosted", "8080"}, 2, "unexpected argument 8080"},
        {{"--hosted", "--port", "70000"}, 2, "bad value"},
        {{"--hosted", "--cert", "c.pem"}, 2, "--key"},
        {{"--user", "rtolver", "--password-file", "missing.txt"}, 1, "password file"},
        {{"--hosted", "--fault", "drop"}, 2, "bad value"},
        {{"--hosted", "--fault", "delay=-5"}, 2, "bad value"},
        {{"--hosted", "--fault", "delay=soon"}, 2, "bad value"},
        {{"--hosted", "--fault-path", "audit.htm", "--fault", "garbage"}, 2, "bad value"},
        {{"--hosted", "--fault-path", "/audit.htm"}, 2, "needs --fault"},
        {{"--hosted", "--fault", "garbage", "--cert", "c.pem", "--key", "k.pem"}, 2, "plain HTTP"},
        {{"--hosted", "--config", "missing.ini"}, 2, "--config missing.ini: cannot be read"},
        {{"--hosted", "--config", "."}, 2, "--config .: cannot be read"},
        {{"--hosted", "--state-log", "no/such/state.log"}, 2, "--state-log no/such/state.log: cannot be written"},
    };
    for (const auto &c : cases) {
        // The message is looked for on standard error and as a part of the text, so its wording
        // around the expected words may change.
        QByteArray err;
        EXPECT_EQ(RunToEnd(c.arguments, nullptr, &err), c.exitCode) << c.arguments.join(' ').toStdString();
        EXPECT_TRUE(err.contains(c.says)) << err.constData();
    }
}

TEST_F(ApplianceTest, AuthenticatesPushesAndPullsAndStoresAcceptedAudits)
{
    // Two answers are scripted for three accepted logins below. The pushes refused with 401 come
    // first and must not use one up: the first push with the right password still gets result=1.
    ASSERT_TRUE(Appliance.Start(ApplianceMode({"--answer", "result=1", "--answer", "result=0"})));
    THttpClient anonymous;
    // The login page is open to a client without credentials, while the push and the pull after it
    // are not.
    EXPECT_EQ(anonymous.Get(LoginUrl(Appliance.Base())).StatusCode, 200);
    const THttpResult refused = Push(anonymous, "a=1");
    EXPECT_TRUE(refused.ErrorText.contains("Unauthorized"));
    EXPECT_FALSE(anonymous.Get(SyncUrl(Appliance.Base(), "00:1A", "10.0.0.2")).Ok);
    THttpClient wrong;
    wrong.SetBasicAuthentication(true, "rtolver", "guess");
    EXPECT_EQ(Push(wrong, "a=1").StatusCode, 401);
    EXPECT_TRUE(Stored().isEmpty());

    THttpClient client;
    client.SetBasicAuthentication(true, "rtolver", "s3cret-pass");
    // The accented letter and the & make the two stored files differ: the form is kept byte for
    // byte as it was sent, and the .talvenor file is the decoded text in code page 1252, where the
    // letter is the single byte E9.
    const QByteArray body = EncodeFormBody(QString::fromUtf8("[Data]\r\n\r\nNote=Caf\u00e9 & co|1\r\n[Header]\r\n"));
    EXPECT_EQ(Push(client, body).Body, "result=1");
    EXPECT_EQ(Push(client, SyncBody("b")).Body, "result=0");
    EXPECT_EQ(Push(client, SyncBody("c")).Body, "result=0"); // the last answer repeats
    // Three pushes were let in, but the two answered result=0 left no files and took no number.
    EXPECT_EQ(Stored(), (QStringList{"0001.form", "0001.talvenor"}));
    EXPECT_EQ(ReadBytes("received/0001.form"), body);
    EXPECT_EQ(ReadBytes("received/0001.talvenor"), QByteArray("[Data]\r\n\r\nNote=Caf\xe9 & co|1\r\n[Header]\r\n"));

    const THttpResult pull = client.Get(SyncUrl(Appliance.Base(), "00:1A", "10.0.0.2"));
    EXPECT_EQ(pull.StatusCode, 200);
    // The pull hands out the configuration file unchanged, byte for byte.
    EXPECT_EQ(pull.Body, ReadBytes("config.ini"));
    EXPECT_EQ(Appliance.Stop(), 0);
}

// The second process has to find its next number from the files in the folder, as nothing else
// passes between the two runs. Starting over at 0001 would collide with the audit stored before
// the restart.
TEST_F(ApplianceTest, NumbersStoredAuditsOnAfterARestart)
{
    ASSERT_TRUE(Appliance.Start(ApplianceMode()));
    THttpClient client;
    client.SetBasicAuthentication(true, "rtolver", "s3cret-pass");
    Push(client, SyncBody("a1"));
    Appliance.Stop();
    TApplianceProcess again;
    ASSERT_TRUE(again.Start(ApplianceMode()));
    // Posted directly, because Push() would address the first process, which has been stopped.
    EXPECT_EQ(client.PostForm(AuditUrl(again.Base()), SyncBody("a2")).Body, "result=1");
    EXPECT_EQ(Stored(), (QStringList{"0001.form", "0001.talvenor", "0002.form", "0002.talvenor"}));
    EXPECT_EQ(ReadBytes("received/0002.form"), SyncBody("a2"));
}

TEST_F(ApplianceTest, StateReportsAreRecordedAndAnsweredWithTheHash)
{
    ASSERT_TRUE(Appliance.Start(ApplianceMode()));
    THttpClient reporter;
    const QString url = StateUrl(Appliance.Base(), "00:1A:2B:3C:4D:5E", "ward pc&1", "10.0.0.2", 2, 711, 268);
    const THttpResult r = reporter.Get(url);
    EXPECT_EQ(r.StatusCode, 200);
    // Without --hash the answer is the SHA-1 of the configuration file's bytes in hex, followed by
    // a line break. A device can compare it to tell whether its configuration is current.
    const QByteArray sha1 = QCryptographicHash::hash(ReadBytes("config.ini"), QCryptographicHash::Sha1).toHex();
    EXPECT_EQ(r.Body, sha1 + "\r\n");
    reporter.Get(url);
    // The log takes the query as it came, still percent-encoded, one report to a line. The same
    // report was sent twice, so two equal lines show that the log is appended to and that repeats
    // are kept.
    const QByteArray line = url.mid(url.indexOf('?') + 1).toUtf8() + "\n";
    EXPECT_EQ(ReadBytes("state.log"), line + line);
    // The & in the device name has to travel as %26, or it would end the device field and begin
    // another.
    EXPECT_TRUE(line.contains("&device=ward%20pc%261&"));
    Appliance.Stop();

    TApplianceProcess fixed;
    // ApplianceMode still passes --config, so this also shows that a fixed --hash wins over the
    // computed one.
    ASSERT_TRUE(fixed.Start(ApplianceMode({"--hash", "abc"})));
    EXPECT_EQ(reporter.Get(StateUrl(fixed.Base(), "m", "d", "i", 0, 0, 0)).Body, "abc\r\n");
}

TEST_F(ApplianceTest, HostedModeNeedsNoCredentialsAndScriptedAnswersMayCarryLineBreaks)
{
    // The C++ literal passes backslash, r, backslash, n as plain characters, and the appliance
    // turns them into a real line break in its answer. Without --config there is nothing to pull,
    // hence the 404 below.
    ASSERT_TRUE(Appliance.Start({"--hosted", "--audit-dir", "received", "--answer", "result=1\\r\\n"}));
    THttpClient client;
    EXPECT_EQ(Push(client, SyncBody("a")).Body, "result=1\r\n");
    EXPECT_TRUE(Stored().isEmpty()); // only "result=1" itself stores
    EXPECT_EQ(client.Get(SyncUrl(Appliance.Base(), "m", "i")).StatusCode, 404);
}

TEST_F(ApplianceTest, ServesHttpsFromCertificateAndKey)
{
    const TTestCertificates certs = MakeTestCertificates(Dir() + "/certs");
    ASSERT_TRUE(Appliance.Start(ApplianceMode({"--cert", certs.CertFile, "--key", certs.KeyFile})));
    THttpClient client;
    // The test's own authority signed the certificate, so the client has to be told of it before
    // its first https request.
    client.SetExtraCAFile(certs.CAFile);
    client.SetBasicAuthentication(true, "rtolver", "s3cret-pass");
    EXPECT_EQ(client.PostForm(AuditUrl(Appliance.Base("https")), SyncBody("a")).Body, "result=1");
    // The login page needs no credentials, so a failure here comes from the certificate and not
    // from a missing password.
    THttpClient untrusting;
    untrusting.SetExtraCAFile(QString());
    EXPECT_FALSE(untrusting.Get(LoginUrl(Appliance.Base("https"))).Ok);

    QByteArray err;
    // Certificate and key are swapped: both files exist and can be read, but neither holds what
    // its option calls for. The program has to notice this at startup and end with code 1 instead
    // of serving.
    EXPECT_EQ(RunToEnd({"--hosted", "--cert", certs.KeyFile, "--key", certs.CertFile}, nullptr, &err), 1);
    EXPECT_TRUE(err.contains("certificate")) << err.constData();
}

TEST_F(ApplianceTest, StopsCleanlyOnSigintAndSigterm)
{
    for (int signal : {SIGINT, SIGTERM}) {
        // A new process for each signal, as the first one has ended by the time the second signal
        // is tried.
        TApplianceProcess appliance;
        ASSERT_TRUE(appliance.Start({"--hosted", "--audit-dir", "received"}));
        QElapsedTimer t;
        t.start();
        // Stop() returns the exit code; 0 means that the signal led to an orderly end, where a
        // process killed by it would not have come to one.
        EXPECT_EQ(appliance.Stop(signal), 0) << signal;
        EXPECT_LT(t.elapsed(), 5000);
        EXPECT_TRUE(appliance.Errors().contains("stopped"));
        THttpClient client;
        // After the stop nothing may answer on the old port any more.
        EXPECT_FALSE(client.Get(LoginUrl(appliance.Base())).Ok);
    }
}

// What each fault puts on the wire, read by a client that takes whatever comes.
TEST_F(ApplianceTest, FaultsSpoilOnlyTheAnswersToTheirPaths)
{
    // The whole page, 40 bytes, is the measure for the cases below: a Content-Length of 40 is
    // expected even where fewer bytes follow, and drop-mid-body has to deliver the first 20, up to
    // "kivo-app".
    const QByteArray login = "<html><body>kivo-appliance</body></html>";
    // The request is for /login.htm in each row, so a fault set on /sync.htm alone must leave it
    // untouched. The last two rows give both paths in either order, which shows that repeated
    // --fault-path options add up and that a later one does not replace an earlier one.
    const struct {
        const char *fault;
        QStringList paths; // one --fault-path each
        bool spoiled;
    } cases[] = {
        {"drop-after-headers", {"/login.htm"}, true},
        {"drop-mid-body", {"/login.htm"}, true},
        {"delay=400", {"/login.htm"}, true},
        {"garbage", {"/login.htm"}, true},
        {"garbage", {"/sync.htm"}, false},
        {"garbage", {"/login.htm", "/sync.htm"}, true},
        {"garbage", {"/sync.htm", "/login.htm"}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.fault) + " on " + c.paths.join(' ').toStdString());
        QStringList arguments{"--hosted", "--audit-dir", "received", "--fault", c.fault};
        for (const QString &path : c.paths)
            arguments << "--fault-path" << path;
        TApplianceProcess appliance;
        ASSERT_TRUE(appliance.Start(arguments));
        QTcpSocket socket;
        socket.connectToHost("127.0.0.1", quint16(appliance.Port()));
        ASSERT_TRUE(socket.waitForConnected(5000));
        QElapsedTimer t;
        t.start();
        socket.write("GET /login.htm HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        QByteArray answer;
        // Reads until the peer closes or nothing comes for 5 seconds; the readAll after the loop
        // fetches bytes that arrived together with the close.
        while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(5000))
            answer += socket.readAll();
        answer += socket.readAll();
        const qint64 elapsed = t.elapsed();
        // Tells a closed connection from a loop that merely ran out of patience.
        EXPECT_EQ(socket.state(), QAbstractSocket::UnconnectedState) << "every answer ends with the connection";

        const qsizetype headEnd = answer.indexOf("\r\n\r\n");
        const QByteArray head = answer.left(headEnd);
        // Garbage need not contain a blank line; the body is then taken as empty.
        const QByteArray body = headEnd < 0 ? QByteArray() : answer.mid(headEnd + 4);
        const QByteArray fault(c.fault);
        // A delayed answer is late but otherwise complete, so it shares the checks of an untouched
        // one and is also timed from just before the request was sent.
        if (!c.spoiled || fault.startsWith("delay")) {
            EXPECT_TRUE(head.startsWith("HTTP/1.1 200 OK\r\n")) << answer.constData();
            EXPECT_TRUE(head.contains("\r\nContent-Length: " + QByteArray::number(login.size())));
            EXPECT_EQ(body, login);
            if (c.spoiled)
                EXPECT_GE(elapsed, 400);
        } else if (fault == "garbage") {
            EXPECT_FALSE(answer.startsWith("HTTP/"));
            EXPECT_GT(answer.size(), 0);
        } else {
            // Both drop faults send a proper head that promises all 40 bytes. What gives them away
            // to a client is the shortfall: no body at all, or 20 bytes of it.
            EXPECT_TRUE(head.startsWith("HTTP/1.1 200 OK\r\n")) << answer.constData();
            EXPECT_TRUE(head.contains("\r\nContent-Length: " + QByteArray::number(login.size())));
            EXPECT_EQ(body, fault == "drop-mid-body" ? login.left(login.size() / 2) : QByteArray());
        }
        EXPECT_EQ(appliance.Stop(), 0);
        // A fault is reported on standard error when it strikes, so the row with an untouched
        // answer must show no such line.
        EXPECT_EQ(appliance.Errors().contains("fault: /login.htm"), c.spoiled);
    }
}

TEST_F(ApplianceTest, FaultModeStillAuthenticatesAndStoresPushes)
{
    // The fault sits on the state reports alone; logins, pushes and pulls through the same process
    // have to work as they do without --fault.
    ASSERT_TRUE(Appliance.Start(ApplianceMode({"--fault", "garbage", "--fault-path", "/kivostate.htm"})));
    THttpClient anonymous;
    EXPECT_EQ(Push(anonymous, "a=1").StatusCode, 401);
    THttpClient client;
    client.SetBasicAuthentication(true, "rtolver", "s3cret-pass");
    // A note of 100000 letters makes the body much larger than in the other tests, so that a
    // server which handles just the first piece it reads would store a shortened form.
    const QByteArray body = EncodeFormBody(QString(QStringLiteral("[Header]\r\nNote=") + QString(100000, 'x')));
    EXPECT_EQ(Push(client, body).Body, "result=1");
    EXPECT_EQ(ReadBytes("received/0001.form"), body);
    EXPECT_EQ(client.Get(SyncUrl(Appliance.Base(), "m", "i")).Body, ReadBytes("config.ini"));
    // Only the path is exchanged and the query stays, so the 404 is due to the unknown path.
    EXPECT_EQ(client.Get(SyncUrl(Appliance.Base(), "m", "i").replace("/sync.htm", "/nothing.htm")).StatusCode, 404);
    EXPECT_FALSE(client.Get(StateUrl(Appliance.Base(), "m", "d", "i", 0, 0, 0)).Ok);
    EXPECT_EQ(Appliance.Stop(), 0);
}

// What a peer must do with pushes however they arrive: kivo-appliance with its
// regular server and with its fault server, and kivo-server.
class PushOnTheWire : public ApplianceTest, public ::testing::WithParamInterface<TPeerKind> {
protected:
    void SetUp() override
    {
        ApplianceTest::SetUp();
        WriteLines("kivo2.ini", {"[Auditors]", "711=rtolver", "[HCP Types]", "1=Physician"});
        // Written again, now with the [HCP Types] that kivo2.ini has as well, so that device and
        // peer agree on the types used in the audits.
        WriteLines("config.ini", {"[PCA]", "300=Hospital D|1 North", "[HCP Types]", "1=Physician"});
    }
    // The appliance runs each case on its regular and on its fault server.
    std::vector<bool> FaultServers() const
    {
        // kivo-server runs once per test, without the fault options.
        return GetParam() == TPeerKind::Appliance ? std::vector<bool>{false, true} : std::vector<bool>{false};
    }
    // The fault is put on /login.htm, which these tests do not request: it brings in the fault
    // server without spoiling the answers to pushes. A failed ASSERT leaves just this method, so
    // callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as well.
    void StartPeer(TSyncPeer &peer, bool faults)
    {
        const QStringList more = faults ? QStringList{"--fault", "garbage", "--fault-path", "/login.htm"} : QStringList{};
        ASSERT_TRUE(peer.Start("rtolver", "pw.txt", "config.ini", more)) << peer.Errors().toStdString();
    }
    // A whole sync file as a form, as the device pushes it: the payload of a saved
    // audit with one passing observation.
    static QByteArray AuditBody(const QString &session)
    {
        TAuditObj audit;
        FillTestAudit({.Session = session, .Pass = 1}, audit);
        // The conversion yields the name of the file it wrote. Its bytes are in code page 1252 and
        // have to become text before they can be encoded as a form.
        const QString file = ConvertAuditToSync(audit, TReferenceData::FromDeviceConfig(), smTalvenor, QString(), mfTalvenor);
        return EncodeFormBody(FromCp1252(ReadBytes(file)));
    }
    // The appliance keeps two files per accepted push, the server one audit.
    void ExpectStored(TSyncPeer &peer, int pushes)
    {
        // pushes is the total accepted since the store was empty, not the number since the last
        // call: after 3 accepted pushes the appliance holds 6 files and the server 3 sessions.
        if (GetParam() == TPeerKind::Appliance)
            EXPECT_EQ(Stored().size(), 2 * pushes) << Stored().join(' ').toStdString();
        else
            EXPECT_EQ(peer.StoredSessions().size(), pushes) << peer.StoredSessions().join(' ').toStdString();
    }
};

// Only a whole body that is a sync file is stored and accepted.
TEST_P(PushOnTheWire, StoresOnlyWholePushesThatAreSyncFiles)
{
    const QByteArray credentials = "cnOjnKRtticoA5IjLCNlsKRlji=="; // rtolver:s3cret-pass
    const auto length = [](const QByteArray &form) { return "Content-Length: " + QByteArray::number(form.size()) + "\r\n"; };
    const QByteArray chunked = "Transfer-Encoding: chunked\r\n";
    // request builds the raw bytes to send from a valid form, which some rows ignore. A row marked
    // cut announces more than it sends, or never sends the closing chunk; "over the limit"
    // announces 70000000 bytes and sends an ordinary form. The binary row states its length of 9
    // because its first byte is zero, which would end a plain C string.
    const struct {
        const char *what;
        std::function<QByteArray(const QByteArray &form)> request;
        bool stored;
        bool cut = false; // the client stops sending before the body is whole
    } cases[] = {
        {"a whole sync file", [&](const QByteArray &form) { return PushHead("Basic " + credentials, length(form)) + form; }, true},
        {"scheme in lower case", [&](const QByteArray &form) { return PushHead("basic " + credentials, length(form)) + form; }, true},
        {"scheme in capitals, two blanks", [&](const QByteArray &form) { return PushHead("BASIC  " + credentials, length(form)) + form; }, true},
        {"a whole chunked sync file", [&](const QByteArray &form) { return PushHead("Basic " + credentials, chunked) + Chunked(form, true); }, true},
        {"cut off before its length", [&](const QByteArray &form) { return PushHead("Basic " + credentials, length(form)) + form.left(form.size() - 5); }, false, true},
        {"chunks that never end", [&](const QByteArray &form) { return PushHead("Basic " + credentials, chunked) + Chunked(form, false); }, false, true},
        {"over the limit", [&](const QByteArray &form) { return PushHead("Basic " + credentials, "Content-Length: 70000000\r\n") + form; }, false, true},
        {"a form without [Header]", [&](const QByteArray &) { return PushHead("Basic " + credentials, "Content-Length: 3\r\n") + "a=1"; }, false},
        {"not a form at all", [&](const QByteArray &) { return PushHead("Basic " + credentials, "Content-Length: 9\r\n") + QByteArray("\x00\xff{\"a\":1}", 9); }, false},
        {"another scheme", [&](const QByteArray &form) { return PushHead("Bearer " + credentials, length(form)) + form; }, false},
    };
    for (const bool faults : FaultServers()) {
        // Both appliance servers store into the same folder; emptied, it starts again at 0001 and
        // ExpectStored can count from zero.
        QDir("received").removeRecursively();
        TSyncPeer peer(GetParam());
        ASSERT_NO_FATAL_FAILURE(StartPeer(peer, faults));
        int stored = 0;
        int number = 0;
        QByteArray first;
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (faults ? " (fault server)" : ""));
            // each case its own audit: the same one pushed again would only replace it on the server
            const QByteArray form = AuditBody(QStringLiteral("Ward %1").arg(++number));
            // Kept for the check after the loop: 0001.form must still hold the first row's form
            // once the other rows have been sent.
            if (first.isEmpty())
                first = form;
            TRawClient client(peer.Port());
            ASSERT_TRUE(client.Connected());
            client.Send(c.request(form));
            // Tells the peer that no more is coming, so it can give up on the body at once, while
            // the client can still read an answer.
            if (c.cut)
                client.EndSending();
            const QByteArray answer = client.Answer();
            // The answer must end with the blank line and then exactly result=1, so the words
            // cannot be matched inside some longer body.
            EXPECT_EQ(answer.endsWith("\r\n\r\nresult=1"), c.stored) << answer.constData();
            // A whole push that is no sync file gets a proper result=0. Cut rows are left out, as
            // is "another scheme", which is picked by the word "scheme" in its text: renaming that
            // row changes what is checked.
            if (!c.cut && !c.stored && !QByteArray(c.what).contains("scheme"))
                EXPECT_TRUE(answer.endsWith("\r\n\r\nresult=0")) << answer.constData();
            stored += c.stored ? 1 : 0;
            // Checked after each row, so that a push stored by mistake shows up under its own row.
            // The table ends with 4 stored pushes, which are 8 files on the appliance.
            ExpectStored(peer, stored);
        }
        if (GetParam() == TPeerKind::Appliance)
            EXPECT_EQ(ReadBytes("received/0001.form"), first);
        EXPECT_EQ(peer.Stop(), 0);
    }
}

TEST_P(PushOnTheWire, APushCutShortByAStopIsNeitherStoredNorAccepted)
{
    for (const bool faults : FaultServers()) {
        SCOPED_TRACE(faults ? "fault server" : "regular server");
        // The previous server's files would otherwise be counted by ExpectStored at the end.
        QDir("received").removeRecursively();
        TSyncPeer peer(GetParam());
        ASSERT_NO_FATAL_FAILURE(StartPeer(peer, faults));
        const QByteArray form = AuditBody("Ward 3");
        TRawClient client(peer.Port());
        ASSERT_TRUE(client.Connected());
        client.Send(PushHead("Basic cnRvbHZlcjpzM2NyZXQ=", "Content-Length: " + QByteArray::number(form.size()) + "\r\n")
                    + form.left(10));
        QThread::msleep(200); // the server is reading the body
        QElapsedTimer stopping;
        stopping.start();
        // The client has neither closed its connection nor sent the rest of the form, so the peer
        // has to end the exchange by itself.
        EXPECT_EQ(peer.Stop(), 0);
        EXPECT_LT(stopping.elapsed(), 10000) << "the stop waited out the read limit";
        // Read after the stop, so this takes in whatever the peer sent before it closed.
        EXPECT_FALSE(client.Answer().contains("result=1"));
        ExpectStored(peer, 0);
    }
}

// Runs both wire tests once for each peer, which makes four cases.
INSTANTIATE_TEST_SUITE_P(Peers, PushOnTheWire, ::testing::Values(TPeerKind::Appliance, TPeerKind::Server), PeerName);

// A query with control bytes stays one line of the log.
TEST_F(ApplianceTest, StateLogLinesKeepControlBytesEscaped)
{
    for (const bool faults : {false, true}) {
        SCOPED_TRACE(faults ? "fault server" : "regular server");
        // The log is appended to, and each run is compared with a single line, so the first run's
        // line has to go.
        QFile::remove("state.log");
        TApplianceProcess appliance;
        ASSERT_TRUE(appliance.Start(ApplianceMode(faults ? QStringList{"--fault", "garbage", "--fault-path", "/login.htm"}
                                                         : QStringList{})));
        TRawClient client(appliance.Port());
        ASSERT_TRUE(client.Connected());
        // Sent raw because StateUrl would escape the values beforehand. Escape, carriage return
        // and delete have to reach the log as %1B, %0D and %7F, while printable characters such as
        // the [ stay as they are.
        client.Send("GET /kivostate.htm?mac=00:1A&device=a\x1b[2Jb\rc\x7f&ip=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                    "Connection: close\r\n\r\n");
        client.EndSending();
        // Waiting for the answer makes sure the report has been handled before the process is told
        // to stop.
        client.Answer();
        EXPECT_EQ(appliance.Stop(), 0);
        EXPECT_EQ(ReadBytes("state.log"), "mac=00:1A&device=a%1B[2Jb%0Dc%7F&ip=1\n");
    }
}
