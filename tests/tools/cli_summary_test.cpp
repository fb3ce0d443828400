// kivo-cli through its executable: the summary page.
#include "tools/cli_output.h"
#include "tools/cli_test.h"

#include <QFileInfo>

using namespace kivo;
using namespace kivo::test;

// Runs the summary command on an imported audit and checks the page it writes, first under the
// default name and then where -o points. The failing calls must leave no default page behind, and
// the last test hands the command to the shared check for guarded output files.
TEST_F(CliTest, SummaryWritesThePageOfARegisteredAudit)
{
    WriteLines("kivo2.ini", {"[Auditors]", "711=rtolver", "[HCP Types]", "1=Nurse", "2=Physician"});
    Import(SampleAudit());

    const TRun plain = Cli({"summary", "H0711-C15L140537-2"});
    ASSERT_EQ(plain.Code, 0) << plain.Err.constData();
    const QString path = QString::fromUtf8(plain.Out).trimmed();
    // Canonical paths make a relative and an absolute spelling equal. Both would be empty if the
    // file did not exist, which the content checks below would catch.
    EXPECT_EQ(QFileInfo(path).canonicalFilePath(), QFileInfo("auditsummary.htm").canonicalFilePath());
    const QByteArray page = ReadBytes("auditsummary.htm");
    EXPECT_TRUE(page.contains("H0711-C15L140537-2"));
    EXPECT_TRUE(page.contains("Hospital A"));
    // The audit stores only observer 711; the name comes from the Auditors section.
    EXPECT_TRUE(page.contains("rtolver"));

    QDir().mkdir("reports");
    const TRun chosen = Cli({"summary", "H0711-C15L140537-2", "-o", "reports/ward3.htm"});
    ASSERT_EQ(chosen.Code, 0) << chosen.Err.constData();
    EXPECT_TRUE(QString::fromUtf8(chosen.Out).trimmed().endsWith("reports/ward3.htm"));
    EXPECT_EQ(ReadBytes("reports/ward3.htm"), page);
}

TEST_F(CliTest, SummaryOfAnUnknownOrUnreadableAuditWritesNothing)
{
    Import(SampleAudit());
    // This entry is registered but its file was never written, so the lookup succeeds and reading
    // fails: status 1, not the 2 of an unknown session.
    UpdateConfig([](TIniFile &ini) { ini.WriteString("Audit Headers", "Gone", "gone.kivo"); });
    ExpectErrors({
        {{"summary"}, 2, "summary needs SESSION"},
        {{"summary", "Nobody"}, 2, "no registered audit Nobody"},
        {{"summary", "Gone"}, 1, "gone.kivo: no such file"},
        {{"summary", "H0711-C15L140537-2", "-o", "no/such/folder/page.htm"}, 1, "no/such/folder/page.htm"},
    });
    EXPECT_FALSE(QFile::exists("auditsummary.htm"));
}

TEST_F(CliTest, SummaryNeverWritesOverTheConfigurationOrAnAuditAndNeedsForceForAFile)
{
    Import(SampleAudit());
    ExpectOutputGuarded({"summary", "H0711-C15L140537-2"});
    EXPECT_TRUE(ReadBytes("reports/kept.csv").contains("H0711-C15L140537-2"));
}
