/*
 * Checks how a configuration pulled from the server is merged into kivo2.ini. The fixture writes a
 * known file, keeps its bytes, serves one canned answer on a loopback server and records the
 * progress lines. An accepted answer replaces the server's sections as a whole, while the device's
 * own ones, Sync, Audit Headers, Options and Instance, must survive whatever the answer holds.
 * Refused, empty or broken answers must leave the file byte for byte as it was. The PullLines
 * tests call the filter and the merge directly, without a server.
 */
#include "platform/configfile.h"
#include "platform/httpclient.h"
#include "platform/progress.h"
#include "sync/kivosyncpull.h"
#include "support/kivotest.h"
#include "support/loopbackserver.h"

using namespace kivo;
using namespace kivo::test;

namespace {

// One canned HTTP answer; the name appears in the failure trace.
struct TPullCase {
    const char *name;
    int status;
    QByteArray body;
};

// Progress collects lines across calls, so a test that pulls more than once has to clear it before
// each pull.
class PullTest : public TKivoTest {
protected:
    void SetUp() override
    {
        TKivoTest::SetUp();
        // Mixes both kinds of section, so a single pull shows what is replaced and what stays. The
        // Sync, Audit Headers, Options and Instance sections belong to the device.
        WriteLines("kivo2.ini", {"[Sync]", "Host=http://appliance", "LatestHash=abc", "[Audit Configuration]",
                                 "Pages=3", "AuditsToKeep=20", "[PCA]", "268=Hospital A|3 West", "269=Hospital A|11 East",
                                 "[Audit Headers]", "a1=a1.kivo", "[Options]", "MultipleInstance=1", "[Auditors]",
                                 "711=rtolver", "[Instance]", "1=46006.5", "[HCP Types]", "1=Physician", "[Notes]",
                                 "8=On Precautions"});
        // Taken from the file after writing, so a later comparison also catches a rewrite that
        // changes nothing but layout.
        Before = ReadBytes("kivo2.ini");
    }
    // Serves one answer on /sync.htm and runs the pull against it.
    void PullFrom(int status, const QByteArray &body)
    {
        TLoopbackServer server;
        // The handler holds references to the arguments and members, which is fine because the
        // server lives only for this one call. It must be registered before Start so the first
        // request finds it.
        server.Server().Get("/sync.htm", [&](const httplib::Request &req, httplib::Response &res) {
            Target = QString::fromStdString(req.target);
            Authorization = QString::fromStdString(req.get_header_value("Authorization"));
            res.status = status;
            res.set_content(body.toStdString(), "text/html");
        });
        server.Start();
        THttpClient client;
        client.SetBasicAuthentication(true, "rtolver", "pw");
        PullConfiguration(client, server.Base(), Progress);
    }
    QStringList Texts() const { return ProgressTexts(Progress); }

    QByteArray Before;
    TRecordingProgress Progress;
    QString Target;
    QString Authorization;
};

} // namespace

TEST_F(PullTest, AnswerReplacesEveryServerOwnedSection)
{
    PullFrom(200, "[PCA]\r\n300=Hospital D|1 North\r\n");
    EXPECT_TRUE(Target.startsWith("/sync.htm?type=sync&mac=")) << Target.toStdString();
    EXPECT_TRUE(Target.contains("&deviceip=") && Target.endsWith("&version=4.12.2"));
    EXPECT_EQ(Authorization, "Basic " + QByteArray("rtolver:pw").toBase64());
    EXPECT_EQ(Texts(), (QStringList{"Updating kivo Parameters", "Cleaning up Configuration File",
                                    "Updating kivo Configuration File", "Saving Sync File", "Sync Complete"}));
    EXPECT_FALSE(Progress.AnyError());
    EXPECT_EQ(Progress.Lines.back().Position, 90);

    const TIniFile ini = ReadConfig();
    EXPECT_EQ(ini.ReadSectionValues("PCA"), QStringList{"300=Hospital D|1 North"});
    // The answer had only [PCA]. Server sections it does not mention are removed, not kept from
    // the earlier configuration.
    for (const char *gone : {"Audit Configuration", "Auditors", "HCP Types", "Notes"})
        EXPECT_FALSE(ini.SectionExists(gone)) << gone;
    EXPECT_EQ(ini.ReadSectionValues("Sync"), (QStringList{"Host=http://appliance", "LatestHash=abc"}));
    EXPECT_EQ(ini.ReadSectionValues("Audit Headers"), QStringList{"a1=a1.kivo"});
    EXPECT_EQ(ini.ReadSectionValues("Instance"), QStringList{"1=46006.5"});
    EXPECT_TRUE(ini.ReadBool("Options", "MultipleInstance", false));
    EXPECT_EQ(ini.Sections().last(), "PCA"); // the new sections follow those that stay
}

TEST_F(PullTest, AnswerCannotRewriteDeviceOwnedSections)
{
    // Uses a bare carriage return as line end and writes [sync] in lower case; neither may get a
    // device section past the filter. The line before the first header belongs to no section and
    // must vanish, as the loop at the end checks.
    PullFrom(200, "Stray=before any header\r[Auditors]\r712=sdanvik\r[sync]\rHost=http://elsewhere\rLatestHash=x\r"
                  "[Audit Headers]\rforged=../../etc/passwd\r[Instance]\r1=0\r[Options]\rMultipleInstance=0\r"
                  "[Moments]\rBEF-ASP=Before Aseptic\r");
    const TIniFile ini = ReadConfig();
    EXPECT_EQ(ini.ReadSectionValues("Sync"), (QStringList{"Host=http://appliance", "LatestHash=abc"}));
    EXPECT_EQ(ini.ReadSectionValues("Audit Headers"), QStringList{"a1=a1.kivo"});
    EXPECT_EQ(ini.ReadSectionValues("Instance"), QStringList{"1=46006.5"});
    EXPECT_TRUE(ini.ReadBool("Options", "MultipleInstance", false));
    EXPECT_EQ(ini.ReadSectionValues("Auditors"), QStringList{"712=sdanvik"});
    EXPECT_EQ(ini.ReadSectionValues("Moments"), QStringList{"BEF-ASP=Before Aseptic"});
    for (const QString &section : ini.Sections())
        EXPECT_FALSE(ini.ReadSection(section).contains("Stray")) << section.toStdString();
}

TEST_F(PullTest, AnswersThatAreNotConfigurationLeaveTheFileAlone)
{
    // A body starting with "result=" is a status message, even if a section follows it, and a 500
    // answer is not used although its body looks like a configuration.
    const struct {
        TPullCase answer;
        QStringList texts; // after "Updating kivo Parameters"
    } cases[] = {
        {{"device refused", 200, "result=3"}, {"This device is not permitted to sync audit data."}},
        {{"accepted is not configuration", 200, "result=1\r\n[PCA]\r\n1=x"}, {"kivo successfully sync'd"}},
        {{"unknown result", 200, "result=9"}, {"result=9"}},
        {{"empty body", 200, ""}, {"HTTP/1.1 200 OK (200)"}},
        {{"no content", 204, ""}, {"HTTP/1.1 204 No Content (204)"}},
        {{"wrong password", 401, "denied"}, {"Invalid Username or Password", "HTTP/1.1 401 Unauthorized (401)"}},
        {{"server error", 500, "[PCA]\r\n1=x"},
         {"HTTP/1.1 500 Internal Server Error", "HTTP/1.1 500 Internal Server Error (500)"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.answer.name);
        Progress.Lines.clear();
        PullFrom(c.answer.status, c.answer.body);
        EXPECT_EQ(Texts(), QStringList{"Updating kivo Parameters"} + c.texts);
        EXPECT_TRUE(Progress.Lines.back().Error);
        // Compared as bytes, so even a rewrite with equal content would fail.
        EXPECT_EQ(ReadBytes("kivo2.ini"), Before);
    }
}

// A 200 answer that carries none of the server's sections (a proxy's page, a blank
// page, a server that sent only device sections) must not erase the reference data.
TEST_F(PullTest, AnswersWithoutServerSectionsLeaveTheFileAlone)
{
    // The message quotes only the first line of the answer and cuts a long one short, so a large
    // page cannot flood the progress display.
    const struct {
        const char *name;
        QByteArray body;
        const char *shown;
    } cases[] = {
        {"proxy page", "<html><body>Server busy, try again later</body></html>",
         "No configuration in the answer: <html><body>Server busy, try again later</body></html>"},
        {"blank lines", "\r\n\r\n", "No configuration in the answer: "},
        {"blanks only", "   ", "No configuration in the answer:    "},
        {"device sections only", "[Sync]\r\nLatestHash=x\r\n[Options]\r\nMultipleInstance=0\r\n",
         "No configuration in the answer: [Sync]"},
        {"unknown section", "[Status]\r\nbusy=1\r\n", "No configuration in the answer: [Status]"},
        {"keys without a header", "PCA=1\r\n268=Hospital A|3 West\r\n", "No configuration in the answer: PCA=1"},
        {"long page cut in the line", "<html>" + QByteArray(200, 'x'),
         "No configuration in the answer: <html>" "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Progress.Lines.clear();
        PullFrom(200, c.body);
        EXPECT_EQ(Texts(), (QStringList{"Updating kivo Parameters", c.shown}));
        EXPECT_TRUE(Progress.Lines.back().Error);
        EXPECT_EQ(ReadBytes("kivo2.ini"), Before);
    }

    // One server section among others is a configuration, whatever its case.
    Progress.Lines.clear();
    // The stray first line is dropped and the lower-case section counts as Moments. As this is an
    // accepted configuration, [PCA], which it lacks, is removed below.
    PullFrom(200, "<html>\r\n[moments]\r\nBEF-ASP=Before Aseptic\r\n");
    EXPECT_FALSE(Progress.AnyError());
    EXPECT_EQ(Texts().last(), "Sync Complete");
    EXPECT_EQ(ReadConfig().ReadSectionValues("Moments"), QStringList{"BEF-ASP=Before Aseptic"});
    EXPECT_FALSE(ReadConfig().SectionExists("PCA"));
}

TEST_F(PullTest, TransportFailuresLeaveTheFileAlone)
{
    // One MiB above the limit named in the first case, and preceded by a valid [PCA] header, so
    // only the size can be the reason for refusal.
    const QByteArray big(17 * 1024 * 1024, 'x');
    const struct {
        const char *name;
        QByteArray answer;
    } cases[] = {
        {"answer over 16 MiB", "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(big.size()) + "\r\n\r\n[PCA]\r\n" + big},
        {"closed mid-answer", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n[PCA]\r\n1=x"},
        {"redirect", "HTTP/1.1 302 Found\r\nLocation: http://elsewhere/\r\nContent-Length: 9\r\n\r\n[PCA]\r\n1=x"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Replaced as a whole, since Pauses is checked too and clearing only the lines would keep
        // the earlier ones.
        Progress = TRecordingProgress();
        // A raw server sends the given bytes as they are, which allows a Content-Length that
        // promises more than is sent.
        TRawServer server(TRawServer::Always(c.answer));
        THttpClient client;
        PullConfiguration(client, server.Base(), Progress);
        ASSERT_EQ(Progress.Lines.size(), 3u);
        EXPECT_EQ(Progress.Pauses, std::vector<int>{2000});
        EXPECT_TRUE(Progress.Lines[2].Error);
        EXPECT_EQ(ReadBytes("kivo2.ini"), Before);
    }
    Progress = TRecordingProgress();
    THttpClient client;
    PullConfiguration(client, QStringLiteral("http://127.0.0.1:%1").arg(UnusedLoopbackPort()), Progress);
    // Without any response there is neither a status text nor a code, which leaves a blank and
    // (0).
    EXPECT_EQ(Progress.Lines.back().Text, " (0)");
    EXPECT_TRUE(Progress.Lines.back().Error);
    // A label of a host name may have at most 63 characters, so this one with 64 cannot be
    // resolved. Progress was not reset, so the expected text is looked up from the end.
    PullConfiguration(client, "http://" + QString(64, 'h') + ".invalid", Progress);
    EXPECT_EQ(Progress.Lines.at(Progress.Lines.size() - 2).Text, "Unable to Connect to Talvenor.");
    EXPECT_EQ(ReadBytes("kivo2.ini"), Before);
}

TEST(PullLines, OnlyServerOwnedSectionsPass)
{
    // The x=1 line precedes any header and is dropped. " [ Options ]" ends PCA despite its blanks,
    // and [INSTANCE] is recognised in capitals, so k=v and 0=1 are left out. The three kinds of
    // line end all come out as "\n".
    EXPECT_EQ(ServerOwnedLines("x=1\r\n[PCA]\r\n1=a\r\n [ Options ]\r\nk=v\r\n[Notes]\n8=n\r[INSTANCE]\r\n0=1"),
              "[PCA]\n1=a\n[Notes]\n8=n\n");
    EXPECT_EQ(ServerOwnedLines(""), "");
}

// Headers the reader takes for a device-owned section, however they are spelled: a
// Windows-1252 no-break space (0xA0) is trimmed by the reader, so it must be by the filter.
TEST(PullLines, HeadersTheReaderTakesForDeviceSectionsNeverPass)
{
    // Two of the headers lack the closing bracket, because the reader accepts those as section
    // starts too.
    for (const QByteArray header : {QByteArray("[Sync\xa0]"), QByteArray("[Sync\xa0"), QByteArray("[\xa0 options]"),
                                     QByteArray("[AUDIT HEADERS\xa0\xa0]"), QByteArray("[instance")}) {
        TIniFile ini = TIniFile::FromBytes("[Sync]\r\nHost=http://appliance\r\n[Options]\r\nk=v\r\n"
                                           "[Audit Headers]\r\na1=a1.kivo\r\n[Instance]\r\n1=46006.5\r\n");
        const TIniFile before = ini;
        // The header follows [PCA], so there are two ways to go wrong: its keys could reach the
        // device section, or be added to PCA if the line is not seen as a header. The checks below
        // cover both.
        MergePulledConfiguration(ini, "[PCA]\r\n1=a\r\n" + header + "\r\nHost=http://elsewhere\r\nforged=x\r\n");
        for (const QString &section : {"Sync", "Options", "Audit Headers", "Instance"})
            EXPECT_EQ(ini.ReadSectionValues(section), before.ReadSectionValues(section))
                << header.toStdString() << " changed " << section.toStdString();
        EXPECT_EQ(ini.ReadSectionValues("PCA"), QStringList{"1=a"});
    }
}

TEST_F(PullTest, ChangeDetectionComparesTheTwoHashes)
{
    const struct {
        const char *hash;
        const char *latest;
        // The comparison is exact, so a difference in case counts as a change. Two empty hashes
        // count as unchanged, while an empty one against "abc" is a change.
        bool changed;
    } cases[] = {{"abc", "abc", false}, {"abc", "abd", true}, {"", "", false}, {"abc", "ABC", true}, {"", "abc", true}};
    for (const auto &c : cases) {
        // Both values are written to the configuration file first, because ConfigurationChanged
        // takes no arguments and finds them there.
        UpdateConfig([&](TIniFile &ini) {
            ini.WriteString("Sync", "Hash", c.hash);
            ini.WriteString("Sync", "LatestHash", c.latest);
        });
        EXPECT_EQ(ConfigurationChanged(), c.changed) << c.hash << " / " << c.latest;
    }
}
