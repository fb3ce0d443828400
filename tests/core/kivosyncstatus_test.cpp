/*
 * Tests the background reporter TSyncStateObj, which asks /kivostate.htm on the configured host
 * and stores the first line of the answer as LatestHash. A test first writes the host and audits,
 * then builds the reporter, waits for its first attempt and looks at the recorded requests and the
 * configuration. The loopback server answers on a thread of its own, so Mutex guards the list of
 * requests that the tests read.
 */
#include "model/kivoobjectunit.h"
#include "platform/clock.h"
#include "platform/configfile.h"
#include "storage/kivoauditfile.h"
#include "sync/kivosyncstatus.h"
#include "sync/macunit.h"
#include "support/kivotest.h"
#include "support/loopbackserver.h"
#include "support/testcerts.h"

#include <QElapsedTimer>
#include <QUrlQuery>
#include <chrono>

using namespace kivo;
using namespace kivo::test;

namespace {

class ReporterTest : public TKivoTest {
protected:
    void SetUp() override
    {
        TKivoTest::SetUp();
        // The target is kept with its query string, since the report travels entirely in the
        // parameters of a GET.
        Server.Server().Get("/kivostate.htm", [this](const httplib::Request &req, httplib::Response &res) {
            std::lock_guard lock(Mutex);
            Reports.push_back(QString::fromStdString(req.target));
            res.set_content(Answer, "text/html");
        });
        Server.Start();
        Configure(Server.Base());
    }
    // The reporter is given no host when it is built, so this has to run before that.
    void Configure(const QString &host)
    {
        UpdateConfig([&](TIniFile &ini) { ini.WriteString("Sync", "Host", host); });
    }
    static void MakeAudit(const QString &session, int auditor, int pca, bool restored = false)
    {
        TAuditObj audit;
        audit.SetFileName(session);
        audit.SetAuditor(auditor);
        audit.SetPatientCareArea(pca);
        audit.SetRestored(restored);
        SaveAudit(audit, ".kivo");
    }
    static TReporterOptions FixedIP(const QString &ip = "10.1.2.3")
    {
        TReporterOptions options;
        // Captures the address by value, because the reporter calls the function after this one
        // has returned.
        options.GetIP = [ip] { return ip; };
        return options;
    }
    // Waits (bounded) until the reporter has finished its first attempt.
    static void WaitForFirstAttempt(const TSyncStateObj &reporter)
    {
        // Gives up after 2000 waits of 5 ms, about 10 seconds. LastRun also moves when the attempt
        // fails or sends nothing, so this works for the error tests too. The ASSERT ends only this
        // helper, not the test that called it.
        for (int i = 0; i < 2000 && reporter.LastRun() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_NE(reporter.LastRun(), 0);
    }
    std::vector<QString> Recorded()
    {
        // Returns a copy made under the lock, so the caller can look at it while the server goes
        // on recording.
        std::lock_guard lock(Mutex);
        return Reports;
    }
    static QString Query(const QString &target, const QString &key)
    {
        // The query starts with "&", which makes an empty first item and does not disturb the
        // lookup by key.
        return QUrlQuery(target.mid(target.indexOf('?') + 1)).queryItemValue(key, QUrl::FullyDecoded);
    }

    TLoopbackServer Server;
    std::mutex Mutex;
    std::vector<QString> Reports;
    std::string Answer = "hash-1\r\nsecond line\r\nthird line\r\n";
};

} // namespace

TEST_F(ReporterTest, ReportsAtStartUpAndStoresTheFirstLineOfTheAnswer)
{
    MakeAudit("a1", 709, 270);
    MakeAudit("a2", 711, 268);
    // Being restored, this audit is left out of the count, which is 2, but as the last one
    // registered it still supplies auditor 711 and area 269.
    MakeAudit("a3", 711, 269, true); // restored: not waiting for its first sync
    TSyncStateObj reporter(FixedIP());
    WaitForFirstAttempt(reporter);
    reporter.Stop();
    ASSERT_EQ(Recorded().size(), 1u);
    const QString target = Recorded()[0];
    EXPECT_TRUE(target.startsWith("/kivostate.htm?&mac=")) << target.toStdString();
    EXPECT_EQ(Query(target, "ip"), "10.1.2.3");
    EXPECT_EQ(Query(target, "audits"), "2");
    EXPECT_EQ(Query(target, "lastauditorid"), "711");
    EXPECT_EQ(Query(target, "lastpcaid"), "269");
    EXPECT_EQ(Query(target, "version"), "4.12.2");
    EXPECT_EQ(Query(target, "device"), GetComputerNetName());
    EXPECT_EQ(ReadConfig().ReadString("Sync", "LatestHash", ""), "hash-1");
    EXPECT_DOUBLE_EQ(reporter.LastCheckInTime(), Now());
    EXPECT_EQ(reporter.HostName(), Server.Base());
}

TEST_F(ReporterTest, ReportsAgainOnlyAfterTheInterval)
{
    TSyncStateObj reporter(FixedIP());
    WaitForFirstAttempt(reporter);
    // The first attempt counts as second 0: at 299 no report may follow, and the 2 added later
    // make 301, when one must. That puts the interval between the two.
    AdvanceClock(299);
    std::this_thread::sleep_for(std::chrono::milliseconds(600)); // two checks of the clock
    EXPECT_EQ(Recorded().size(), 1u);
    AdvanceClock(2);
    for (int i = 0; i < 2000 && Recorded().size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(Recorded().size(), 2u);
}

// The cases build on each other. The count goes by keys, so it rises to 2 with a1 and the missing
// file and to 3 with the junk file. No audits at all gives zeros for the last header, while a last
// file that cannot be read gives -1.
TEST_F(ReporterTest, HeaderAndCountEdgeCases)
{
    const struct {
        const char *name;
        std::function<void()> prepare;
        int audits, auditor, pca;
    } cases[] = {
        {"no audits", [] {}, 0, 0, 0},
        {"last file missing", [] {
             MakeAudit("a1", 711, 268);
             UpdateConfig([](TIniFile &ini) { ini.WriteString("Audit Headers", "gone", "gone.kivo"); });
         }, 2, -1, -1},
        {"last file unreadable", [] {
             WriteLines("junk.kivo", {"junk"});
             UpdateConfig([](TIniFile &ini) { ini.WriteString("Audit Headers", "junk", "junk.kivo"); });
         }, 3, -1, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        const TAuditHeader header = TSyncStateObj::GetLastAuditHeader();
        EXPECT_EQ(header.AuditorID, c.auditor);
        EXPECT_EQ(header.PCAID, c.pca);
        EXPECT_EQ(GetAuditCount(false), c.audits);
        EXPECT_EQ(GetAuditCount(true), 0);
    }
}

TEST_F(ReporterTest, AnswersThatStoreNothingOrAnEmptyHash)
{
    UpdateConfig([](TIniFile &ini) { ini.WriteString("Sync", "LatestHash", "old"); });
    // The order matters: the first two cases must leave "old" in place, and the third removes it
    // for good. An answer whose first line is empty removes the key, whereas a wholly empty answer
    // changes nothing.
    const struct {
        const char *name;
        std::string answer;
        int status;
        const char *stored; // nullptr: key removed
    } cases[] = {
        {"error status", "hash-x", 500, "old"},
        {"empty answer", "", 200, "old"},
        {"empty first line", "\r\nhash-x", 200, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TLoopbackServer server;
        server.Server().Get("/kivostate.htm", [&](const httplib::Request &, httplib::Response &res) {
            res.status = c.status;
            res.set_content(c.answer, "text/html");
        });
        server.Start();
        Configure(server.Base());
        TSyncStateObj reporter(FixedIP());
        WaitForFirstAttempt(reporter);
        reporter.Stop();
        const TIniFile ini = ReadConfig();
        if (c.stored)
            EXPECT_EQ(ini.ReadString("Sync", "LatestHash", ""), c.stored);
        else
            EXPECT_FALSE(ini.ValueExists("Sync", "LatestHash"));
        // The check-in time depends on getting an answer, not on a usable hash: "\r\nhash-x" sets
        // it although it removes the key.
        const bool answered = c.status == 200 && !c.answer.empty();
        EXPECT_EQ(reporter.LastCheckInTime(), answered ? Now() : 0);
    }
}

TEST_F(ReporterTest, NoNetworkAddressMeansNoReport)
{
    // A loopback address counts as having no network. The attempt still sets LastRun, or the wait
    // below would run out.
    TSyncStateObj reporter(FixedIP("127.0.0.1"));
    WaitForFirstAttempt(reporter);
    reporter.Stop();
    EXPECT_TRUE(Recorded().empty());
    EXPECT_EQ(reporter.LastCheckInTime(), 0);
}

TEST_F(ReporterTest, StopDuringAStalledReportEndsWithinASecond)
{
    TRawServer stalled(TRawServer::Stall());
    Configure(stalled.Base());
    auto reporter = std::make_unique<TSyncStateObj>(FixedIP());
    // Waits until the request has arrived, so that the reporter is known to be in the middle of it
    // when it is destroyed.
    for (int i = 0; i < 2000 && stalled.Requests().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(stalled.Requests().size(), 1u);
    QElapsedTimer t;
    t.start();
    // Stop is not called here: the destructor alone must break off the request and end the thread.
    reporter.reset();
    EXPECT_LT(t.elapsed(), 1000);
    EXPECT_FALSE(ReadConfig().ValueExists("Sync", "LatestHash"));
}

TEST_F(ReporterTest, HttpsApplianceGetsTheReportOverTls)
{
    const TTestCertificates certs = MakeTestCertificates(Dir() + "/certs");
    TLoopbackServer server(certs.CertFile, certs.KeyFile);
    server.Server().Get("/kivostate.htm", [](const httplib::Request &, httplib::Response &res) {
        res.set_content("tls-hash\r\n", "text/html");
    });
    server.Start();
    Configure(server.Base());
    TReporterOptions options = FixedIP();
    // The server's certificate comes from the test CA, so the reporter has to be told about it
    // before it starts its first attempt.
    options.ExtraCAFile = certs.CAFile;
    TSyncStateObj reporter(options);
    WaitForFirstAttempt(reporter);
    reporter.Stop();
    EXPECT_EQ(ReadConfig().ReadString("Sync", "LatestHash", ""), "tls-hash");
}
