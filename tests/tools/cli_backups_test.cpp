// kivo-cli through its executable: delete, recover and backups.
#include "model/kivoobjectunit.h"
#include "storage/kivoauditfile.h"
#include "storage/kivoauditregistry.h"
#include "tools/cli_test.h"

using namespace kivo;
using namespace kivo::test;

TEST_F(CliTest, BackupCommandsCheckTheirUsage)
{
    ExpectErrors({
        {{"delete"}, 2, "delete needs SESSION"},
        {{"recover"}, 2, "recover needs SESSION"},
        {{"delete", "A", "B"}, 2, "unexpected argument B"},
        {{"backups", "now"}, 2, "unexpected argument now"},
        {{"delete", "ABSENT"}, 1, "no registered audit ABSENT"},
        {{"recover", "ABSENT"}, 1, "ABSENT.bak: no such backup"},
    });
}

TEST_F(CliTest, DeleteMovesToTheBackupAndRecoverBringsItBackRestored)
{
    const QString session = "H0711-C15L140537-2";
    Import(SampleAudit(session));
    const QByteArray original = ReadBytes(session + ".kivo");

    const TRun del = Cli({"delete", session.toLower()});
    ASSERT_EQ(del.Code, 0) << del.Err.constData();
    EXPECT_EQ(del.Out, session.toUtf8() + ".bak\n");
    EXPECT_FALSE(QFile::exists(session + ".kivo"));
    EXPECT_EQ(ReadBytes(session + ".bak"), original) << "the backup is the audit as it was";
    EXPECT_TRUE(Registered().isEmpty());
    EXPECT_EQ(Cli({"backups"}).Out, session.toUtf8() + "\n");
    const TRun again = Cli({"delete", session});
    EXPECT_EQ(again.Code, 1);
    ExpectOneLineError(again, "no registered audit " + session);

    const TRun rec = Cli({"recover", session});
    ASSERT_EQ(rec.Code, 0) << rec.Err.constData();
    EXPECT_EQ(rec.Out, session.toUtf8() + ".kivo\n");
    EXPECT_EQ(Registered(), QStringList{session});
    EXPECT_FALSE(QFile::exists(session + ".bak"));
    EXPECT_TRUE(Cli({"backups"}).Out.isEmpty());
    TAuditObj audit;
    ASSERT_TRUE(LoadFromStream(audit, session + ".kivo").Loaded);
    EXPECT_TRUE(audit.Restored());
    EXPECT_EQ(audit.Comment(), "Spät – ok\r\n" + TAuditRegistry::DefaultComment());
    EXPECT_EQ(audit.GetRecord(1, 1).Notes, "Zoë, \"Pflege\"\r\nsecond line");
}

TEST_F(CliTest, RecoverNeverReplacesAnAuditFile)
{
    const QString session = "H0711-C15L140537-2";
    Import(SampleAudit(session));
    ASSERT_TRUE(QFile::copy(session + ".kivo", session + ".bak"));
    const QByteArray kept = ReadBytes(session + ".kivo");

    const TRun rec = Cli({"recover", session});
    EXPECT_EQ(rec.Code, 1);
    ExpectOneLineError(rec, session + ".kivo: an audit file of that session exists");
    EXPECT_EQ(ReadBytes(session + ".kivo"), kept);
    EXPECT_TRUE(QFile::exists(session + ".bak"));
    EXPECT_EQ(Registered(), QStringList{session});
}
