/*
 * Drives TSyncRun against local HTTP servers and checks what it leaves behind: the bytes on the
 * wire, the progress lines, the audit files and the "Audit Headers" section of the configuration.
 * The usual path is that MakeAudit saves and registers an audit, Push points Settings at a server
 * and runs PushAudits, and the test then compares Registered() and Texts() with the expected
 * outcome. An accepted audit goes from .kivo to .bak and loses its key, while a refused or failed
 * one keeps both file and key. Later tests call WebBasedAuditSync, which puts a pull of the
 * reference data behind the push. Progress collects lines across pushes, so a test that looks at
 * line positions after a second push has to reset it first.
 */
#include "foundation/kivosettings.h"
#include "model/kivoobjectunit.h"
#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/configfile.h"
#include "platform/progress.h"
#include "storage/kivoauditfile.h"
#include "sync/kivosyncrun.h"
#include "support/kivotest.h"
#include "support/loopbackserver.h"
#include "support/scriptedappliance.h"
#include "support/testcerts.h"

#include "deployment.h"

#include <QDir>
#include <QFile>
#include <QUrl>

using namespace kivo;
using namespace kivo::test;

namespace {

// The HTML form serialisation written out a second way, from Qt's percent-encoding.
QByteArray FormEncodedIndependently(const QByteArray &syncFile)
{
    QByteArrayList fields;
    // Trimming drops the line break at the end of the file, which would otherwise add empty fields
    // at the end of the form. Blank lines inside stay: "[A]\r\nx=1\r\n\r\n[B]\r\n" splits into
    // "[A]", "x=1", "" and "[B]" and becomes "%5BA%5D&x=1&&%5BB%5D".
    const QString text = FromCp1252(syncFile).trimmed();
    for (const QString &line : text.split(QStringLiteral("\r\n"))) {
        auto encode = [](const QString &part) {
            // Qt's defaults differ from a form in three places: '*' must stay as it is, '~' must
            // be encoded, and a space is '+' rather than "%20". The replacement cannot hit a real
            // plus sign, which is "%2B" by then, so "gel & gloves" gives "gel+%26+gloves".
            return QUrl::toPercentEncoding(part, "*", "~").replace("%20", "+");
        };
        // Only the first '=' separates name from value; a later one belongs to the value and is
        // encoded as "%3D". A line without one, such as a section heading, is encoded whole and
        // gets no '='.
        const qsizetype eq = line.indexOf('=');
        fields << (eq < 0 ? encode(line) : encode(line.left(eq)) + '=' + encode(line.mid(eq + 1)));
    }
    return fields.join('&');
}

// Gives the tests a known configuration, a way to make audits and a way to push them. Settings and
// Progress live as long as one test, so a host set by one Push is still set for the next.
class SyncRunTest : public TKivoTest {
protected:
    void SetUp() override
    {
        TKivoTest::SetUp();
        // Hash and LatestHash differ on purpose, so the configuration counts as changed from the
        // start. The host is under .invalid, a reserved domain that never resolves, so a test that
        // forgets to set its own server cannot reach a real one. Auditor 711 is the user "rtolver"
        // whom most tests sign in as.
        WriteLines("kivo2.ini", {"[Sync]", "Host=http://appliance.invalid", "LatestHash=h2", "Hash=h1", "[Auditors]",
                                 "711=rtolver", "709=sdanvik", "[HCP Types]", "1=Physician", "2=Nurse", "[PCA]",
                                 "268=Hospital A|3 West"});
        Settings.LoadHost();
    }
    // A saved and registered audit with one passing observation.
    static void MakeAudit(const QString &session, int auditor, int pca = 268)
    {
        TAuditObj audit;
        audit.SetFileName(session);
        audit.SetAuditor(auditor);
        audit.SetPatientCareArea(pca);
        // The ô is one byte (F4) in code page 1252 but two (C3 B4) in UTF-8, so a test can tell
        // from the request which encoding was sent.
        audit.SetFacilityName(QString::fromUtf8("Hôpital A"));
        audit.SetHCP(1, 1);
        audit.SetMomentState(1, 1, true);
        audit.SetWashState(1, wtRub, true);
        // The characters '&', '=' and '%' all have a meaning in a form, so a note sent without
        // encoding would split into other fields.
        audit.SetNote(1, QStringLiteral("gel & gloves = 100%"));
        // Saving also registers: session "a1" gives the file a1.kivo and the key a1=a1.kivo, in
        // the order of the calls. The tests rely on that order when they say which audit goes
        // first.
        SaveAudit(audit, ".kivo");
    }
    // Goes back to the configuration for each call, so it shows what a push wrote and not what the
    // run holds in memory.
    static QStringList Registered() { return ReadConfig().ReadSectionValues("Audit Headers"); }
    QStringList Texts() const { return ProgressTexts(Progress); }
    // Runs only the push, without the pull. Scope 1 sends the audits of all auditors, scope 0 just
    // those of the given user. Lines are added to Progress without clearing it.
    TResultCode Push(const QString &base, int scope = 1, const QString &user = "rtolver", THttpLimits limits = PushPullLimits)
    {
        Settings.HostName = base;
        TSyncRun run(Settings, TSyncCredentials{user, "pw"}, Progress);
        run.Limits = limits;
        THttpClient client;
        // PushAudits works with the client it is handed, so the sign-in and the user agent are set
        // here. The name is given twice, to the run and to the client, and both must be the same
        // user for the scope tests to make sense.
        client.SetBasicAuthentication(true, user, "pw");
        client.SetUserAgent(SyncUserAgent());
        return run.PushAudits(client, scope);
    }

    TKivoSettings Settings;
    TRecordingProgress Progress;
};

} // namespace

// Uses a raw server because the checks need the request as it came in, down to the HTTP version in
// its first line.
TEST_F(SyncRunTest, PushGoesOutExactlyAsAFormOverHttp10)
{
    MakeAudit("a1", 711);
    TRawServer server(TRawServer::Always("HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nresult=0"));
    EXPECT_EQ(Push(server.Base()), rcError);
    ASSERT_EQ(server.Requests().size(), 1u);
    const QByteArray request = server.Requests()[0];
    EXPECT_TRUE(request.startsWith("POST /audit.htm HTTP/1.0\r\n")) << request.constData();
    EXPECT_EQ(HeaderOf(request, "User-Agent"), "Mozilla/3.0 (compatible; kivo Library)");
    EXPECT_EQ(HeaderOf(request, "Authorization"), "Basic " + QByteArray("rtolver:pw").toBase64());
    EXPECT_EQ(HeaderOf(request, "Content-Type"), "application/x-www-form-urlencoded");
    // The sync file stays after a refusal: the body is exactly its lines as a form.
    const QByteArray syncFile = ReadBytes("a1.talvenor");
    // Without this check a missing or empty payload would encode to nothing and could match an
    // empty body.
    ASSERT_FALSE(syncFile.isEmpty());
    // The header ends at the first empty line, and the 4 skips its two line breaks.
    const QByteArray body = request.mid(request.indexOf("\r\n\r\n") + 4);
    EXPECT_EQ(body, FormEncodedIndependently(syncFile));
    EXPECT_TRUE(body.contains("&&")) << "empty lines between sections are empty fields";
    EXPECT_TRUE(body.contains("&Facility=H%C3%B4pital+A&")) << body.constData(); // UTF-8 on the wire
    // The length has to count the encoded bytes, not those of the sync file: the single ô alone
    // grows from one byte to the six of "%C3%B4".
    EXPECT_EQ(HeaderOf(request, "Content-Length"), QByteArray::number(body.size()));
}

// Shows that audits are retired one at a time: the failure of the second does not bring back the
// first.
TEST_F(SyncRunTest, AcceptedAuditIsRetiredAndTheNextCannotConnect)
{
    MakeAudit("a1", 711);
    MakeAudit("a2", 711);
    const QByteArray second = ReadBytes("a2.kivo");
    auto appliance = std::make_unique<TScriptedAppliance>(std::vector<std::string>{"result=1"});
    appliance->Server.Start();
    // The appliance goes away as soon as the first audit is through.
    struct TStopAfterFirst : TRecordingProgress {
        // Points at the test's own unique_ptr, so the reset in the callback destroys the server
        // and leaves that variable null. Nothing after the push may use the appliance, which is
        // why its address is copied into Settings beforehand.
        std::unique_ptr<TScriptedAppliance> *Appliance;
        void UpdateProgress(const QString &text, int position, int total, bool error) override
        {
            TRecordingProgress::UpdateProgress(text, position, total, error);
            // This line comes after the answer for a1 and before the connection for a2, so
            // stopping the server at this moment makes a2 the first audit that finds nobody there.
            if (text.endsWith("successfully sync'd"))
                Appliance->reset();
        }
    } progress;
    progress.Appliance = &appliance;
    Settings.HostName = appliance->Server.Base();
    TSyncRun run(Settings, {"rtolver", "pw"}, progress);
    THttpClient client;
    EXPECT_EQ(run.PushAudits(client, 1), rcError);

    EXPECT_EQ(Registered(), QStringList{"a2=a2.kivo"});
    EXPECT_FALSE(QFile::exists("a1.kivo"));
    EXPECT_FALSE(QFile::exists("a1.talvenor"));
    EXPECT_TRUE(QFile::exists("a1.bak"));
    EXPECT_EQ(ReadBytes("a2.kivo"), second);
    // The four lines are the heading, the success of a1, then two for a2: the transport error and
    // the answer, which is empty because nothing came back.
    ASSERT_EQ(progress.Lines.size(), 4u);
    EXPECT_EQ(progress.Lines[0].Text, "Sync'ing 2 Audit(s)");
    EXPECT_EQ(progress.Lines[1].Text, "a1.kivo successfully sync'd");
    EXPECT_FALSE(progress.Lines[1].Error);
    EXPECT_EQ(progress.Lines[2].Total, 0); // the transport error, shown as it is
    EXPECT_EQ(progress.Lines[3].Text, "");  // the empty answer shown as itself
    EXPECT_TRUE(progress.Lines[3].Error);
}

// Whatever goes wrong, the audit stays registered and its file as it was.
TEST_F(SyncRunTest, FaultsLeaveTheAuditRegisteredAndUnchanged)
{
    MakeAudit("a1", 711);
    const QByteArray file = ReadBytes("a1.kivo");
    // Comes to 20,971,520 bytes, all behind a "result=1", so a push that judged the answer by its
    // beginning would take it as accepted.
    const QByteArray big(20 * 1024 * 1024, 'x');
    // Six of these answers contain "result=1", so a push that merely searched for that text would
    // retire the audit. The status must be right and the body must be exactly those 8 bytes; even
    // a line break after them, 10 bytes in all, is a refusal. A null "shown" leaves the text
    // unchecked, and a missing answer makes the server stall.
    const struct {
        const char *name;
        std::optional<QByteArray> answer;
        const char *shown; // first text after "Sync'ing"
    } cases[] = {
        {"server error", QByteArray("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 8\r\n\r\nresult=1"), "HTTP/1.1 500 Internal Server Error"},
        {"wrong password", QByteArray("HTTP/1.1 401 Unauthorized\r\nContent-Length: 8\r\n\r\nresult=1"), "Invalid Username or Password"},
        {"redirect", QByteArray("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/\r\nContent-Length: 8\r\n\r\nresult=1"), "HTTP/1.1 302 Found"},
        {"closed mid-answer", QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nresult=1"), nullptr},
        {"20 MiB answer", "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(big.size()) + "\r\n\r\nresult=1" + big, nullptr},
        {"line break after result=1", QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nresult=1\r\n"), "result=1\r\n"},
        {"HTML page", QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\n<html></html>"), "<html></html>"},
        {"slower than the limit", std::nullopt, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The checks below count lines from the start of this push, so those of the case before
        // must go.
        Progress = TRecordingProgress();
        TRawServer server(c.answer ? TRawServer::Always(*c.answer) : TRawServer::Stall());
        // A stalled server never answers, so only the limits given here can end that case.
        EXPECT_EQ(Push(server.Base(), 1, "rtolver", THttpLimits{1000, 500}), rcError);
        EXPECT_EQ(Registered(), QStringList{"a1=a1.kivo"});
        EXPECT_EQ(ReadBytes("a1.kivo"), file);
        EXPECT_FALSE(QFile::exists("a1.bak"));
        ASSERT_GE(Progress.Lines.size(), 2u);
        if (c.shown)
            EXPECT_EQ(Progress.Lines[1].Text, c.shown);
        EXPECT_TRUE(Progress.Lines.back().Error);
    }
    Progress = TRecordingProgress();
    // Nothing listens on this port, so the connection itself fails rather than the answer.
    EXPECT_EQ(Push(QStringLiteral("http://127.0.0.1:%1").arg(UnusedLoopbackPort())), rcError);
    EXPECT_EQ(Registered(), QStringList{"a1=a1.kivo"});
    Progress = TRecordingProgress();
    // A label in a host name may have at most 63 characters, so this one with 64 cannot be looked
    // up on any network and the test needs no real DNS failure.
    EXPECT_EQ(Push("http://" + QString(64, 'h') + ".invalid"), rcError);
    EXPECT_EQ(Progress.Lines.at(1).Text, "Unable to Connect to Talvenor.");
    EXPECT_EQ(Progress.Lines.at(1).Position, 0);
    EXPECT_EQ(ReadBytes("a1.kivo"), file);
}

// The server took the audit but it cannot become its backup (here a folder is in the
// way, which no rename replaces, whoever runs the test): it must stay listed and be
// sent again, not drop out of the registry with its file left behind.
TEST_F(SyncRunTest, AcceptedAuditThatCannotBeRetiredStaysRegistered)
{
    MakeAudit("a1", 711);
    MakeAudit("a2", 711);
    const QByteArray file = ReadBytes("a1.kivo");
    ASSERT_TRUE(QDir().mkpath("a1.bak/inside"));
    TScriptedAppliance appliance({"result=1"});
    appliance.Server.Start();
    // The result follows the server's answers, not the renaming: both audits were accepted, so it
    // is rcOK although one line carries the error flag. The failed rename does not stop a2 from
    // being sent either.
    EXPECT_EQ(Push(appliance.Server.Base()), rcOK);
    EXPECT_EQ(Texts(), (QStringList{"Sync'ing 2 Audit(s)", "a1.kivo successfully sync'd",
                                    "a1.kivo could not be renamed to a1.bak; it stays registered",
                                    "a2.kivo successfully sync'd"}));
    EXPECT_TRUE(Progress.Lines[2].Error);
    EXPECT_EQ(Registered(), QStringList{"a1=a1.kivo"});
    EXPECT_EQ(ReadBytes("a1.kivo"), file);
    EXPECT_TRUE(QFile::exists("a2.bak"));

    // Once the way is clear the next sync sends it again and retires it.
    ASSERT_TRUE(QDir("a1.bak").removeRecursively());
    Progress = TRecordingProgress();
    EXPECT_EQ(Push(appliance.Server.Base()), rcOK);
    EXPECT_FALSE(Progress.AnyError());
    EXPECT_TRUE(Registered().isEmpty());
    EXPECT_EQ(ReadBytes("a1.bak"), file);
    // Two bodies from the first push and one from the second, so a1 reached the server twice.
    EXPECT_EQ(appliance.Bodies.size(), 3u);
}

// A push that ends by an error no step catches (here the second payload cannot be
// written) still takes the audits already retired out of the registry.
TEST_F(SyncRunTest, PushEndedByAnErrorKeepsTheRetirementsBeforeIt)
{
    MakeAudit("a1", 711);
    MakeAudit("a2", 711);
    // A folder with the payload's name keeps the file from being written. It blocks a2 and not a1,
    // because a push that failed at the first audit would have no retirement to keep.
    ASSERT_TRUE(QDir().mkpath("a2.talvenor/inside"));
    TScriptedAppliance appliance({"result=1"});
    appliance.Server.Start();
    EXPECT_THROW(Push(appliance.Server.Base()), std::exception);
    // The exception reaches the caller, yet the key of a1 is gone. If the registry were rewritten
    // only after a complete loop, a1 would still be listed with its file already renamed.
    EXPECT_EQ(Registered(), QStringList{"a2=a2.kivo"});
    EXPECT_TRUE(QFile::exists("a1.bak"));
    EXPECT_TRUE(QFile::exists("a2.kivo"));
    // The second payload fails before anything is sent, so the server saw a1 alone.
    EXPECT_EQ(appliance.Bodies.size(), 1u);
}

// A push killed after renaming audits to their backups but before its registry rewrite
// leaves keys whose file is gone: the next push takes out those whose backup is there
// and leaves a key with neither file nor backup for the user to see.
TEST_F(SyncRunTest, KeysOfAuditsRetiredBeforeACrashGoAtTheNextPush)
{
    // Sets up three states: "retired" has only a backup, "pending" has its file, and "vanished"
    // has neither.
    MakeAudit("retired", 711);
    MakeAudit("pending", 711);
    ASSERT_TRUE(QFile::rename("retired.kivo", "retired.bak"));
    UpdateConfig([](TIniFile &ini) { ini.WriteString("Audit Headers", "vanished", "vanished.kivo"); });
    // Refusing the one audit that can be sent keeps its key in place, so the missing "retired" key
    // can only come from the cleaning up.
    TScriptedAppliance appliance({"result=0"});
    appliance.Server.Start();
    EXPECT_EQ(Push(appliance.Server.Base()), rcError);
    EXPECT_EQ(Registered(), (QStringList{"pending=pending.kivo", "vanished=vanished.kivo"}));
    EXPECT_TRUE(QFile::exists("retired.bak"));
    EXPECT_EQ(appliance.Bodies.size(), 1u);
}

TEST_F(SyncRunTest, MyAuditsScopeSendsOnlyTheSignedInAuditorsAudits)
{
    // One audit for the signed-in auditor, one for a colleague and one with auditor 0, which goes
    // out when "admin" is signed in.
    MakeAudit("mine", 711);
    MakeAudit("theirs", 709);
    MakeAudit("admins", 0);
    TScriptedAppliance appliance({"result=1"});
    appliance.Server.Start();
    // A skipped audit counts as a refusal, so the push returns rcError although its only request
    // was accepted.
    EXPECT_EQ(Push(appliance.Server.Base(), 0, "rtolver"), rcError);
    EXPECT_EQ(Texts(), (QStringList{"Sync'ing 3 Audit(s)", "mine.kivo successfully sync'd", "Skipping sync of theirs.kivo",
                                    "Skipping sync of admins.kivo"}));
    EXPECT_EQ(Progress.Lines[1].Error, false);
    EXPECT_EQ(Progress.Lines[2].Error, true);
    EXPECT_EQ(Registered(), (QStringList{"theirs=theirs.kivo", "admins=admins.kivo"}));

    Progress = TRecordingProgress();
    EXPECT_EQ(Push(appliance.Server.Base(), 0, "admin"), rcError);
    // Two audits are left by now, so the lines are the heading at 0, the skipped "theirs" at 1 and
    // the accepted "admins" at 2.
    EXPECT_EQ(Texts().at(2), "admins.kivo successfully sync'd");
    EXPECT_TRUE(Progress.Lines[2].Error); // after an earlier refusal every line carries the flag
    EXPECT_EQ(appliance.Bodies.size(), 2u);
}

TEST_F(SyncRunTest, UnreadableAuditIsNotSentAndStaysRegistered)
{
    MakeAudit("good", 711);
    WriteLines("broken.kivo", {"not an audit"});
    UpdateConfig([](TIniFile &ini) {
        ini.WriteString("Audit Headers", "broken", "broken.kivo");
        ini.WriteString("Audit Headers", "gone", "gone.kivo");
    });
    const QByteArray broken = ReadBytes("broken.kivo");
    TScriptedAppliance appliance({"result=1"});
    appliance.Server.Start();
    EXPECT_EQ(Push(appliance.Server.Base()), rcError);
    // The heading counts keys, so it says 3 although one file is junk and one does not exist. The
    // key without a file gets no line of its own but stays registered.
    EXPECT_EQ(Texts(), (QStringList{"Sync'ing 3 Audit(s)", "good.kivo successfully sync'd", "broken.kivo could not be read"}));
    EXPECT_TRUE(Progress.Lines[2].Error);
    EXPECT_EQ(appliance.Bodies.size(), 1u);
    EXPECT_EQ(Registered(), (QStringList{"broken=broken.kivo", "gone=gone.kivo"}));
    EXPECT_EQ(ReadBytes("broken.kivo"), broken);
    // An audit that could not be read has no session name, and a payload written for it would be
    // named by the extension alone.
    EXPECT_FALSE(QFile::exists(".talvenor"));
}

TEST_F(SyncRunTest, EmptyRegistryPushesNothingAndSucceeds)
{
    // No server is started for this test, so rcOK shows that an empty registry ends the push
    // before it needs a connection.
    EXPECT_EQ(Push("http://127.0.0.1:1"), rcOK);
    EXPECT_TRUE(Progress.Lines.empty());
}

TEST_F(SyncRunTest, HttpsPushIsAcceptedOnlyWithTheTestCA)
{
    MakeAudit("a1", 711);
    const TTestCertificates certs = MakeTestCertificates(Dir() + "/certs");
    TLoopbackServer server(certs.CertFile, certs.KeyFile);
    server.Server().Post("/audit.htm", [](const httplib::Request &, httplib::Response &res) { res.set_content("result=1", "text/html"); });
    server.Start();
    Settings.HostName = server.Base();
    TSyncRun run(Settings, {"rtolver", "pw"}, Progress);
    THttpClient untrusting;
    untrusting.SetExtraCAFile(QString());
    // The failing client has to go first: an accepted push retires a1 and would leave the second
    // nothing to send. Run, server and audit are the same for both, so the difference lies in the
    // CA file.
    EXPECT_EQ(run.PushAudits(untrusting, 1), rcError);
    EXPECT_EQ(Registered(), QStringList{"a1=a1.kivo"});
    THttpClient trusting;
    trusting.SetExtraCAFile(certs.CAFile);
    EXPECT_EQ(run.PushAudits(trusting, 1), rcOK);
    EXPECT_TRUE(Registered().isEmpty());
}

TEST_F(SyncRunTest, ApplianceRunPushesThenPulls)
{
    MakeAudit("a1", 711);
    TScriptedAppliance appliance({"result=1"});
    appliance.Server.Start();
    Settings.HostName = appliance.Server.Base();
    TSyncRun run(Settings, {"rtolver", "pw"}, Progress);
    EXPECT_EQ(run.WebBasedAuditSync(1), rcOK);
    const QString host = appliance.Server.Base();
    // Each request opens a connection: the push's HTTP/1.0 one is never kept.
    EXPECT_EQ(Texts(), (QStringList{"Connecting to " + host, "Sync'ing 1 Audit(s)", "Connected to " + host,
                                    "a1.kivo successfully sync'd", "Updating kivo Parameters", "Connected to " + host,
                                    "Cleaning up Configuration File",
                                    "Updating kivo Configuration File", "Saving Sync File", "Sync Complete"}));
    EXPECT_FALSE(Progress.AnyError());
    // The pulled section replaces the old one instead of adding to it: entry 268 from SetUp is
    // gone.
    EXPECT_EQ(ReadConfig().ReadSectionValues("PCA"), QStringList{"300=Hospital D|1 North"});
}

// A proxy's page in place of the configuration: the audit is through, the reference
// data stays and the run does not end with "Sync Complete".
TEST_F(SyncRunTest, ProxyPageInPlaceOfTheConfigurationChangesNothing)
{
    MakeAudit("a1", 711);
    TScriptedAppliance appliance({"result=1"}, "<html><body>Proxy busy</body></html>");
    appliance.Server.Start();
    Settings.HostName = appliance.Server.Base();
    // The file as the pull finds it, after the push retired the audit.
    struct TSnapshotAtPull : TRecordingProgress {
        QByteArray AtPull;
        void UpdateProgress(const QString &text, int position, int total, bool error) override
        {
            // The text is shown after the push has rewritten the registry and before the pull
            // changes anything. A copy taken before the run would still list a1 and could not be
            // compared.
            TRecordingProgress::UpdateProgress(text, position, total, error);
            if (text == "Updating kivo Parameters")
                AtPull = TKivoTest::ReadBytes("kivo2.ini");
        }
    } progress;
    // The result is that of the push, so it is rcOK; the failed pull shows in the last progress
    // line alone.
    EXPECT_EQ(TSyncRun(Settings, {"rtolver", "pw"}, progress).WebBasedAuditSync(1), rcOK);
    EXPECT_EQ(progress.Lines.back().Text, "No configuration in the answer: <html><body>Proxy busy</body></html>");
    EXPECT_TRUE(progress.Lines.back().Error);
    EXPECT_TRUE(Registered().isEmpty());
    // If the expected text never came, the copy would be empty and the comparison below would say
    // nothing useful.
    ASSERT_FALSE(progress.AtPull.isEmpty());
    EXPECT_EQ(ReadBytes("kivo2.ini"), progress.AtPull);
    EXPECT_EQ(ReadConfig().ReadSectionValues("PCA"), QStringList{"268=Hospital A|3 West"});
}

TEST_F(SyncRunTest, RefusedAuditMeansNoPullAndEmptyRegistryStillPulls)
{
    MakeAudit("a1", 711);
    TScriptedAppliance appliance({"result=0"});
    appliance.Server.Start();
    Settings.HostName = appliance.Server.Base();
    EXPECT_EQ(TSyncRun(Settings, {"rtolver", "pw"}, Progress).WebBasedAuditSync(1), rcError);
    EXPECT_FALSE(Texts().contains("Updating kivo Parameters"));
    EXPECT_EQ(ReadConfig().ReadSectionValues("PCA"), QStringList{"268=Hospital A|3 West"});

    // The appliance would still refuse an audit, so the run can succeed only because there is none
    // left to send.
    UpdateConfig([](TIniFile &ini) { ini.EraseSection("Audit Headers"); });
    Progress = TRecordingProgress();
    EXPECT_EQ(TSyncRun(Settings, {"rtolver", "pw"}, Progress).WebBasedAuditSync(1), rcOK);
    EXPECT_TRUE(Texts().contains("Sync Complete"));
}

TEST_F(SyncRunTest, StandaloneRunSendsEverythingWithoutCredentials)
{
    MakeAudit("mine", 711);
    MakeAudit("theirs", 709);
    Settings.FSyncMethod = smStandalone;
    Settings.EmailAddress = "ipc@example.org";
    std::vector<std::string> authorizations;
    TLoopbackServer hosted;
    hosted.Server().Post("/audit.htm", [&](const httplib::Request &req, httplib::Response &res) {
        authorizations.push_back(req.get_header_value("Authorization"));
        // The size is taken after the push_back, so the first request sees 1 and is accepted, and
        // the second sees 2 and is refused.
        res.set_content(authorizations.size() == 1 ? "result=1" : "result=0", "text/html");
    });
    hosted.Server().Get("/sync.htm", [](const httplib::Request &, httplib::Response &res) { res.status = 500; });
    hosted.Start();
    TSyncRun run(Settings, {"rtolver", "pw"}, Progress);
    // Sends the run to the loopback server, while the progress texts go on naming the deployment's
    // host.
    run.HostedBase = hosted.Base();
    EXPECT_EQ(run.WebBasedAuditSync(0), rcError); // scope 0 does not apply here
    // A header that is absent reads as an empty string, so two empty entries mean two requests
    // without a sign-in, although the run was given credentials.
    EXPECT_EQ(authorizations, (std::vector<std::string>{"", ""}));
    const QString hostName = QString::fromUtf8(deployment::HostedSyncHost);
    EXPECT_EQ(Texts().first(), "Connecting to " + hostName);
    EXPECT_EQ(Texts().last(), "Unable to Connect to " + hostName);
    EXPECT_FALSE(Progress.Lines.back().Error);
    EXPECT_EQ(Progress.Pauses, std::vector<int>{3000});
    EXPECT_FALSE(Texts().contains("Updating kivo Parameters"));
    EXPECT_EQ(Registered(), QStringList{"theirs=theirs.kivo"});
    // The refused audit keeps its payload, which makes it possible to see that the e-mail address
    // went along.
    EXPECT_TRUE(ReadBytes("theirs.talvenor").contains("Email=ipc@example.org"));
}

TEST_F(SyncRunTest, SetLastSyncTimeRecordsTheRunAndTakesTheLatestHash)
{
    EXPECT_TRUE(ConfigurationChanged());
    SetLastSyncTime();
    const TIniFile ini = ReadConfig();
    EXPECT_NEAR(ini.ReadDateTime("Sync", "Last", 0), Now(), 1e-9); // 15 digits in the file
    // Taking over LatestHash as Hash is what makes ConfigurationChanged turn false.
    EXPECT_EQ(ini.ReadString("Sync", "Hash", ""), "h2");
    EXPECT_FALSE(ConfigurationChanged());

    // With no LatestHash to take over, the old Hash must be removed and not kept. The clock moves
    // on so that the second time differs from the first and proves that "Last" was written again.
    UpdateConfig([](TIniFile &f) { f.DeleteKey("Sync", "LatestHash"); });
    AdvanceClock(60);
    SetLastSyncTime();
    EXPECT_FALSE(ReadConfig().ValueExists("Sync", "Hash"));
    EXPECT_NEAR(ReadConfig().ReadDateTime("Sync", "Last", 0), Now(), 1e-9);
}
