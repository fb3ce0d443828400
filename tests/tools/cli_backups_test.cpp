// kivo-cli through its executable: delete, recover and backups.
#include "model/kivoobjectunit.h"
#include "storage/kivoauditfile.h"
#include "storage/kivoauditregistry.h"
#include "tools/cli_test.h"

#include <QDir>
#include <QTemporaryDir>

using namespace kivo;
using namespace kivo::test;

// Wrong arguments give code 2; a well-formed command whose session or backup does not exist gives
// code 1.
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

// Takes one audit through the full cycle of import, delete and recover. After each step the files,
// the registry and the output of backups have to agree on where the audit is.
TEST_F(CliTest, DeleteMovesToTheBackupAndRecoverBringsItBackRestored)
{
    const QString session = "H0711-C15L140537-2";
    Import(SampleAudit(session));
    const QByteArray original = ReadBytes(session + ".kivo");

    // The session is typed in lower case on purpose: the lookup ignores case, while the backup and
    // the output keep the registered spelling.
    const TRun del = Cli({"delete", session.toLower()});
    ASSERT_EQ(del.Code, 0) << del.Err.constData();
    EXPECT_EQ(del.Out, session.toUtf8() + ".bak\n");
    EXPECT_FALSE(QFile::exists(session + ".kivo"));
    EXPECT_EQ(ReadBytes(session + ".bak"), original) << "the backup is the audit as it was";
    EXPECT_TRUE(Registered().isEmpty());
    EXPECT_EQ(Cli({"backups"}).Out, session.toUtf8() + "\n");
    // The first delete removed the registry entry, so a second one finds nothing to act on,
    // although the backup exists.
    const TRun again = Cli({"delete", session});
    EXPECT_EQ(again.Code, 1);
    ExpectOneLineError(again, "no registered audit " + session);

    const TRun rec = Cli({"recover", session});
    ASSERT_EQ(rec.Code, 0) << rec.Err.constData();
    EXPECT_EQ(rec.Out, session.toUtf8() + ".kivo\n");
    EXPECT_EQ(Registered(), QStringList{session});
    EXPECT_FALSE(QFile::exists(session + ".bak"));
    EXPECT_TRUE(Cli({"backups"}).Out.isEmpty());
    // The recovered file is loaded instead of being compared with the original bytes, because
    // recovering appends a line to the comment and so changes the file. The older comment and the
    // notes must survive that.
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
    // Puts a backup beside an audit that is still registered, so recovering it would have to
    // overwrite the .kivo file.
    ASSERT_TRUE(QFile::copy(session + ".kivo", session + ".bak"));
    const QByteArray kept = ReadBytes(session + ".kivo");

    const TRun rec = Cli({"recover", session});
    EXPECT_EQ(rec.Code, 1);
    ExpectOneLineError(rec, session + ".kivo: an audit file of that session exists");
    EXPECT_EQ(ReadBytes(session + ".kivo"), kept);
    // A refused recovery must not use up the backup either.
    EXPECT_TRUE(QFile::exists(session + ".bak"));
    EXPECT_EQ(Registered(), QStringList{session});
}

// A backup copied or renamed under another name comes back as the session stored in
// it, never over that session's audit.
TEST_F(CliTest, RecoverOfACopyNeverReplacesItsSessionsAudit)
{
    const QString session = "H0711-C15L140537-2";
    Import(SampleAudit(session));
    // The file name says Copy, but the session stored in the bytes is still the sample's.
    ASSERT_TRUE(QFile::copy(session + ".kivo", "Copy.bak"));
    const QByteArray pending = ReadBytes(session + ".kivo");

    const TRun refused = Cli({"recover", "Copy"});
    EXPECT_EQ(refused.Code, 1);
    EXPECT_TRUE(refused.Out.isEmpty());
    // The message names the file of the stored session, not Copy.kivo, which shows that the target
    // is taken from the contents of the backup.
    ExpectOneLineError(refused, session + ".kivo: an audit file of that session exists");
    EXPECT_EQ(ReadBytes(session + ".kivo"), pending);
    EXPECT_TRUE(QFile::exists("Copy.bak"));
    EXPECT_EQ(Registered(), QStringList{session});

    // Deleting frees the session's name but leaves a backup of its own; with that removed,
    // Copy.bak is the only source left to recover from.
    ASSERT_EQ(Cli({"delete", session}).Code, 0);
    ASSERT_TRUE(QFile::remove(session + ".bak"));
    const TRun rec = Cli({"recover", "Copy"});
    EXPECT_EQ(rec.Code, 0) << rec.Err.constData();
    EXPECT_EQ(rec.Out, session.toUtf8() + ".kivo\n");
    EXPECT_EQ(Registered(), QStringList{session});
    EXPECT_FALSE(QFile::exists("Copy.bak"));
    EXPECT_FALSE(QFile::exists("Copy.kivo"));
}

// The registry is a text file: delete renames only .kivo files of the working folder.
TEST_F(CliTest, DeleteLeavesFilesOutsideTheWorkingFolderAlone)
{
    QTemporaryDir elsewhere;
    ASSERT_TRUE(elsewhere.isValid());
    const QString outside = elsewhere.filePath("data.txt");
    WriteFile(outside, "keep");
    WriteFile("notes.txt", "keep");
    // Four ways to miss the rule: an absolute path elsewhere, a local file with another extension,
    // the registry file itself, and a .kivo file reached through the parent folder.
    const QString paths[] = {outside, "notes.txt", "kivo2.ini", "../x.kivo"};
    for (const QString &path : paths) {
        SCOPED_TRACE(path.toStdString());
        // Rewritten in each round so that X names just the path under test; the bytes are read
        // afterwards to show that a refused delete keeps the entry.
        WriteLines("kivo2.ini", {"[Audit Headers]", "X=" + path});
        const QByteArray config = ReadBytes("kivo2.ini");
        const TRun del = Cli({"delete", "X"});
        EXPECT_EQ(del.Code, 1);
        EXPECT_TRUE(del.Out.isEmpty());
        ExpectOneLineError(del, path + ": registered for X but not a .kivo file of the working folder");
        EXPECT_EQ(ReadBytes("kivo2.ini"), config);
    }
    EXPECT_EQ(ReadBytes(outside), QByteArray("keep"));
    EXPECT_EQ(ReadBytes("notes.txt"), QByteArray("keep"));
    // Contents alone would not reveal an added file, so the listing checks that no backup appeared
    // next to the outside file; the line below does the same for the working folder.
    EXPECT_TRUE(QDir(elsewhere.path()).entryList(QDir::Files) == QStringList{"data.txt"});
    EXPECT_TRUE(QDir().entryList({"*.bak"}, QDir::Files).isEmpty());
}
