// kivo-cli through its executable: the sync file of a registered audit.
#include "platform/inifile.h"
#include "tools/cli_test.h"

using namespace kivo;
using namespace kivo::test;

// Imports the sample audit, has the payload command write its sync file, and reads that file back
// as an ini file. The pass runs once for each stored Method: with 0 the payload has no Sync
// section, with 1 that section carries the address and file format from Options. The audit stays
// registered throughout.
TEST_F(CliTest, PayloadFollowsTheStoredSyncSettings)
{
    const struct {
        QStringList Config;
        const char *Email; // nullptr: no [Sync] section expected
        const char *FileFormat;
    } cases[] = {
        {{"[Sync]", "Method=0", "[Options]", "EmailAddress=ipc@example.org", "FileFormat=1"}, nullptr, nullptr},
        {{"[Sync]", "Method=1", "[Options]", "EmailAddress=ipc@example.org", "FileFormat=1"}, "ipc@example.org", "1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Config.join(' ').toStdString());
        // Each pass starts without the last one's registry, audit or payload, so whatever is read
        // back below was written in this pass.
        QFile::remove("kivo2.ini");
        QFile::remove("H0711-C15L140537-2.kivo");
        QFile::remove("H0711-C15L140537-2.talvenor");
        WriteLines("kivo2.ini", c.Config + QStringList{"[HCP Types]", "1=Nurse", "2=Physician"});
        Import(SampleAudit());
        // The session is typed in lower case on purpose: the lookup ignores case, and the file
        // takes the registered spelling.
        const TRun run = Cli({"payload", "h0711-c15l140537-2"});
        ASSERT_EQ(run.Code, 0) << run.Err.constData();
        EXPECT_EQ(run.Out, "H0711-C15L140537-2.talvenor\n");
        const TIniFile payload = TIniFile::Load("H0711-C15L140537-2.talvenor");
        EXPECT_EQ(payload.ReadString("Header", "Name", ""), "H0711-C15L140537-2");
        EXPECT_EQ(payload.ReadString("Header", "Facility", ""), "Hospital A");
        // Three of the four sample rows have rub or wash set; page 3 item 5 has neither.
        EXPECT_EQ(payload.ReadString("Header", "Pass", ""), "3");
        EXPECT_EQ(payload.ReadString("Header", "Total", ""), "4");
        // every completed row: page 1 items 1 and 2, page 3 item 5, and page 10 item 16,
        // whose group has no HCP type (sent as type 0)
        EXPECT_EQ(payload.ReadSection("Data"), (QStringList{"1:1", "1:2", "10:1", "40:4"}));
        EXPECT_TRUE(payload.ReadString("Data", "40:4", "").startsWith("0|"));
        // The sample note holds one line break, so it is stored as two numbered lines.
        EXPECT_EQ(payload.ReadSection("Notes:1:1"), (QStringList{"0", "1"}));
        EXPECT_EQ(payload.SectionExists("Sync"), c.Email != nullptr);
        if (c.Email) {
            EXPECT_EQ(payload.ReadString("Sync", "Email", ""), c.Email);
            EXPECT_EQ(payload.ReadString("Sync", "FileFormat", ""), c.FileFormat);
        }
        EXPECT_EQ(Registered(), QStringList{"H0711-C15L140537-2"}) << "writing the payload sends nothing";
    }
    ExpectErrors({
        {{"payload"}, 2, "payload needs SESSION"},
        {{"payload", "Nobody"}, 2, "no registered audit Nobody"},
    });
}
