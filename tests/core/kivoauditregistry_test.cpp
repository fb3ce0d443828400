/*
 * Checks how saved audits move between three places: the "Audit Headers" section of kivo2.ini,
 * which maps a session name to a file, the ".kivo" audit files, and the ".bak" backups. A test
 * typically saves a session, which also registers it, then deletes, retires or recovers it and
 * compares the files byte for byte and the registry key by key. File names are mostly relative, so
 * registry and files are looked up in the current directory, and state left by one step is the
 * input of the next. Modification times matter too: pruning goes by them, so the helpers can write
 * files with a chosen age.
 */
#include "model/kivoobjectunit.h"
#include "platform/configfile.h"
#include "platform/files.h"
#include "storage/kivoauditfile.h"
#include "storage/kivoauditregistry.h"
#include "support/kivotest.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <ctime>
#include <utime.h>

using namespace kivo;
using kivo::test::TKivoTest;

namespace {

class AuditRegistryTest : public TKivoTest {
protected:
    // Saves a small audit under its session name, as Stop does.
    static void SaveSession(const QString &name, const QString &comment = QString())
    {
        // The file name set here doubles as the session name and the registry key, so
        // SaveSession("S") leaves S.kivo on disk and the key S in the configuration.
        TAuditObj audit;
        audit.SetFileName(name);
        if (!comment.isEmpty())
            audit.SetComment(comment);
        audit.SetMomentState(1, 1, true);
        SaveAudit(audit, KIVOEXT);
    }
    // Yields the keys, that is the session names in their stored order, not the files they point
    // to. The configuration is read anew on every call, so changes made by the registry in between
    // are seen.
    static QStringList Registered() { return ReadConfig().ReadSection(QStringLiteral("Audit Headers")); }
    // A file whose modification time lies the given number of hours in the past.
    static void WriteAged(const QString &name, int hoursAgo, const QByteArray &content = "x")
    {
        // A failed ASSERT leaves only this helper, not the calling test, which then runs on
        // without the file.
        QFile f(name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
        // The file has to be closed before its time is set, since buffered content written out
        // later would set the modification time back to the present.
        f.close();
        utimbuf times{};
        times.actime = times.modtime = std::time(nullptr) - hoursAgo * 3600;
        ASSERT_EQ(utime(QFile::encodeName(name).constData(), &times), 0);
    }
    static QStringList Backups()
    {
        // Sorted by name and limited to plain files, so callers must sort their expected lists the
        // same way, and a directory called "x.bak" doesn't appear.
        QStringList names = QDir().entryList({"*.bak"}, QDir::Files, QDir::Name);
        return names;
    }
    // Returns a pointer to the caller's own object, so it is never null and must not be deleted. A
    // failed load is recorded but doesn't stop the test.
    static TAuditObj *Load(const QString &fileName, TAuditObj &audit)
    {
        EXPECT_TRUE(LoadFromStream(audit, fileName).Loaded) << fileName.toStdString();
        return &audit;
    }
};

} // namespace

// Only a dot after the last slash starts an extension, so "a.b/c" gains ".bak" instead of losing
// ".b/c". A dotted session name without its extension loses its tail: "Ward 3.1" becomes "Ward
// 3.talvenor". Code that wants to keep the ".1" has to add ".kivo" first.
TEST(ChangeFileExt, LastDotOfTheNameOnly)
{
    struct {
        const char *name;
        const char *ext;
        const char *expected;
    } cases[] = {
        {"Ward 3.1", ".talvenor", "Ward 3.talvenor"},
        {"Ward 3.1.kivo", ".bak", "Ward 3.1.bak"},
        {"H0711-C15L140537-2", ".talvenor", "H0711-C15L140537-2.talvenor"},
        {"", ".talvenor", ".talvenor"},
        {"a.b/c", ".bak", "a.b/c.bak"},
        {"A1.kivo", "", "A1"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ChangeFileExt(c.name, c.ext), c.expected) << c.name;
}

// Keys are matched without regard to case: registering "a" after "A" adds no third key but points
// the existing "A" to A2.kivo, keeping its spelling and its place before "B".
TEST_F(AuditRegistryTest, RegisterKeepsItsPlaceAndSwallowsErrors)
{
    TAuditRegistry::RegisterAuditFile("A", "A.kivo");
    TAuditRegistry::RegisterAuditFile("B", "B.kivo");
    TAuditRegistry::RegisterAuditFile("a", "A2.kivo");
    EXPECT_EQ(Registered(), (QStringList{"A", "B"}));
    EXPECT_EQ(TAuditRegistry::RegisteredAuditFile("A"), "A2.kivo");
    TAuditRegistry::UnregisterAuditFile("B");
    EXPECT_EQ(Registered(), QStringList{"A"});

    // a configuration file that cannot be replaced: nothing happens, nothing is thrown
    ASSERT_TRUE(QFile::remove("kivo2.ini"));
    // A directory under the configuration's name blocks both reading and replacing it. The file
    // has to be removed first, because mkdir fails while the name is taken.
    ASSERT_TRUE(QDir().mkdir("kivo2.ini"));
    EXPECT_NO_THROW(TAuditRegistry::RegisterAuditFile("C", "C.kivo"));
    EXPECT_NO_THROW(TAuditRegistry::UnregisterAuditFile("A"));
    EXPECT_FALSE(TAuditRegistry::DeleteAuditBySessionName("A"));
}

// The dotted name checks that only ".kivo" is exchanged: the backup must be "Ward 3.1.bak", not
// "Ward 3.bak". The bytes are read before the deletion because the audit file is gone afterwards.
TEST_F(AuditRegistryTest, DeleteMovesTheAuditToItsBackup)
{
    SaveSession("Ward 3.1");
    const QByteArray saved = ReadBytes("Ward 3.1.kivo");
    EXPECT_TRUE(TAuditRegistry::DeleteAuditBySessionName("Ward 3.1"));
    EXPECT_FALSE(QFile::exists("Ward 3.1.kivo"));
    EXPECT_EQ(ReadBytes("Ward 3.1.bak"), saved);
    EXPECT_TRUE(Registered().isEmpty());

    // not registered: nothing to do
    EXPECT_FALSE(TAuditRegistry::DeleteAuditBySessionName("Ward 3.1"));
    EXPECT_TRUE(QFile::exists("Ward 3.1.bak"));

    // registered but its file is gone: the stale key goes
    TAuditRegistry::RegisterAuditFile("Gone", "Gone.kivo");
    // The result is true although no file was moved, because a registration was removed. False, as
    // for the unregistered session above, means the registry had nothing to delete.
    EXPECT_TRUE(TAuditRegistry::DeleteAuditBySessionName("Gone"));
    EXPECT_TRUE(Registered().isEmpty());
}

// Deleting or retiring an audit whose session already has a backup must not leave the
// audit registered nowhere: the newer audit replaces the older backup.
TEST_F(AuditRegistryTest, NewerAuditReplacesAnOlderBackup)
{
    WriteAged("S.bak", 48, "older backup");
    SaveSession("S");
    const QByteArray newer = ReadBytes("S.kivo");
    EXPECT_TRUE(TAuditRegistry::DeleteAuditBySessionName("S"));
    EXPECT_FALSE(QFile::exists("S.kivo"));
    EXPECT_EQ(ReadBytes("S.bak"), newer);
    EXPECT_TRUE(Registered().isEmpty());

    SaveSession("T");
    // Written after T.kivo but dated an hour back, so by modification time the backup is still the
    // older of the two.
    WriteAged("T.bak", 1, "older backup");
    EXPECT_TRUE(TAuditRegistry::RetireAuditFile("T.kivo"));
    EXPECT_FALSE(QFile::exists("T.kivo"));
    EXPECT_NE(ReadBytes("T.bak"), QByteArray("older backup"));
    // A second retire finds no T.kivo any more and reports false.
    EXPECT_FALSE(TAuditRegistry::RetireAuditFile("T.kivo"));
}

TEST_F(AuditRegistryTest, RecoverBringsABackupBackAsARestoredAudit)
{
    struct {
        const char *comment;
        const char *expected;
    } cases[] = {
        {"", ""},
        {"late", "late\r\n"},
    };
    for (const auto &c : cases) {
        // Gives "R .2" and "R late.2", so the two cases don't share files or keys, and the dot
        // again tests the exchange of extensions.
        const QString session = QStringLiteral("R %1.2").arg(QString::fromLatin1(c.comment));
        const QString expected = QString::fromLatin1(c.expected) + TAuditRegistry::DefaultComment();
        SaveSession(session, c.comment);
        int logBefore = 0;
        {
            TAuditObj audit;
            // The log length is taken while the ".kivo" file still exists; the later counts are
            // relative to it, so they don't depend on how many entries the first save writes.
            logBefore = Load(session + ".kivo", audit)->Transactions().Count();
        }
        ASSERT_TRUE(TAuditRegistry::DeleteAuditBySessionName(session));
        TAuditRegistry::RecoverAuditBySessionName(session);
        EXPECT_FALSE(QFile::exists(session + ".bak"));
        EXPECT_TRUE(Registered().contains(session));

        TAuditObj audit;
        Load(session + ".kivo", audit);
        EXPECT_TRUE(audit.Restored());
        EXPECT_EQ(audit.Comment(), expected);
        // two saves and the comment change
        ASSERT_EQ(audit.Transactions().Count(), logBefore + 3);
        // Indexes start at zero, so logBefore is the first entry added by the recovery. The order
        // shows two separate saves with the comment change between them.
        EXPECT_EQ(audit.Transactions().GetObject(logBefore)->Action(), aaSaveAudit);
        EXPECT_EQ(audit.Transactions().GetObject(logBefore + 1)->Action(), aaComment);
        EXPECT_EQ(audit.Transactions().GetObject(logBefore + 2)->Action(), aaSaveAudit);

        // a second round adds no second default comment
        ASSERT_TRUE(TAuditRegistry::DeleteAuditBySessionName(session));
        TAuditRegistry::RecoverAuditBySessionName(session);
        TAuditObj again;
        Load(session + ".kivo", again);
        EXPECT_EQ(again.Comment(), expected);
        // Three entries from the first round plus two saves from the second. The default comment
        // is already there, so no further comment change is logged.
        EXPECT_EQ(again.Transactions().Count(), logBefore + 5);
    }
}

// Covers the cases in which recovery must change nothing: the audit still exists, there is no
// backup, the backup can't be read, or its session name can't be a key. An empty result means
// nothing was recovered, and the error text names the file and the reason.
TEST_F(AuditRegistryTest, RecoverLeavesAnExistingAuditAlone)
{
    SaveSession("K");
    const QByteArray audit = ReadBytes("K.kivo");
    WriteAged("K.bak", 5, "backup");
    TAuditRegistry::RecoverAuditBySessionName("K");
    EXPECT_EQ(ReadBytes("K.kivo"), audit);
    EXPECT_EQ(ReadBytes("K.bak"), QByteArray("backup"));

    // no backup: nothing happens
    TAuditRegistry::RecoverAuditBySessionName("none");
    EXPECT_EQ(Registered(), QStringList{"K"});

    // an unreadable backup stays a backup: registered, it would fail every sync
    WriteAged("junk.bak", 5, "not an audit");
    QString error;
    EXPECT_TRUE(TAuditRegistry::RecoverAuditBySessionName("junk", &error).isEmpty());
    EXPECT_EQ(error, "junk.bak: not an audit file");
    EXPECT_EQ(ReadBytes("junk.bak"), QByteArray("not an audit"));
    EXPECT_FALSE(QFile::exists("junk.kivo"));
    // This is the name an empty session name would produce, so its absence shows that no audit was
    // written from a failed load.
    EXPECT_FALSE(QFile::exists(".kivo"));
    EXPECT_EQ(Registered(), QStringList{"K"});

    // a backup holding a session name the registry cannot keep stays a backup
    TAuditObj odd;
    // In an ini line the first "=" ends the key, so "E2=x" would be read back as key "E2".
    odd.SetFileName("E2=x");
    // The bytes are written directly instead of through SaveSession, so the odd name never reaches
    // the registry by way of the setup.
    WriteAged("odd.bak", 5, AuditToBytes(odd));
    EXPECT_TRUE(TAuditRegistry::RecoverAuditBySessionName("odd", &error).isEmpty());
    EXPECT_EQ(error, "odd.bak: the session name holds \"=\"");
    EXPECT_TRUE(QFile::exists("odd.bak"));
    EXPECT_EQ(Registered(), QStringList{"K"});
}

// A backup whose file name is not its session's (a copy, a renamed file) comes back
// under the session stored in it, and never over that session's audit.
TEST_F(AuditRegistryTest, RecoverOfACopyNeverWritesOverAnotherAudit)
{
    SaveSession("S", "old");
    // Renaming leaves the content alone, so Copy.bak still holds session S with the comment "old",
    // while the next save creates a different S.kivo with "pending".
    ASSERT_TRUE(QFile::rename("S.kivo", "Copy.bak"));
    TAuditRegistry::UnregisterAuditFile("S");
    SaveSession("S", "pending");
    const QByteArray pending = ReadBytes("S.kivo");

    QString error;
    EXPECT_TRUE(TAuditRegistry::RecoverAuditBySessionName("Copy", &error).isEmpty());
    EXPECT_EQ(error, "S.kivo: an audit file of that session exists; it is never replaced by a backup");
    EXPECT_EQ(ReadBytes("S.kivo"), pending);
    EXPECT_TRUE(QFile::exists("Copy.bak"));
    EXPECT_FALSE(QFile::exists("Copy.kivo"));
    EXPECT_EQ(Registered(), QStringList{"S"});

    // registered with a file elsewhere in the folder: refused as well
    ASSERT_TRUE(QFile::rename("S.kivo", "S-moved.kivo"));
    // S.kivo no longer exists, so a check of the target file alone would let the backup through.
    // Only the registry still shows that the session has an audit.
    TAuditRegistry::RegisterAuditFile("S", "S-moved.kivo");
    EXPECT_TRUE(TAuditRegistry::RecoverAuditBySessionName("Copy", &error).isEmpty());
    EXPECT_EQ(error, "session S is registered with S-moved.kivo; it is never replaced by a backup");
    EXPECT_FALSE(QFile::exists("S.kivo"));

    // once the session is gone, the copy comes back as S
    ASSERT_TRUE(QFile::remove("S-moved.kivo"));
    TAuditRegistry::UnregisterAuditFile("S");
    // The result is the name of the file the audit came back as, built from the stored session S
    // and not from the requested "Copy".
    EXPECT_EQ(TAuditRegistry::RecoverAuditBySessionName("Copy", &error), "S.kivo");
    EXPECT_FALSE(QFile::exists("Copy.bak"));
    EXPECT_FALSE(QFile::exists("Copy.kivo"));
    EXPECT_EQ(Registered(), QStringList{"S"});
    TAuditObj audit;
    Load("S.kivo", audit);
    EXPECT_TRUE(audit.Restored());
    EXPECT_EQ(audit.Comment(), "old\r\n" + TAuditRegistry::DefaultComment());

    // the re-save steps write only the file of the session stored in the file
    ASSERT_TRUE(QFile::copy("S.kivo", "Other.kivo"));
    const QByteArray kept = ReadBytes("S.kivo");
    TAuditRegistry::SetAuditFileToRestore("Other.kivo");
    TAuditRegistry::SetRestoredAuditFileComment("Other.kivo");
    EXPECT_EQ(ReadBytes("S.kivo"), kept);
    EXPECT_EQ(Registered(), QStringList{"S"});
}

// The registry is a text file anyone can edit: delete and retire rename only ".kivo"
// files directly in the working folder.
TEST_F(AuditRegistryTest, OnlyAuditFilesOfTheWorkingFolderAreMoved)
{
    QTemporaryDir elsewhere;
    ASSERT_TRUE(elsewhere.isValid());
    const QString outside = elsewhere.filePath("data.txt");
    const QString outsideAudit = elsewhere.filePath("X.kivo");
    ASSERT_TRUE(QDir().mkdir("sub"));
    for (const QString &name : {outside, outsideAudit, QString("sub/X.kivo"), QString("notes.txt"), QString("kivo2.ini.kivo")})
        WriteAged(name, 1, "keep");
    // Written after the loop, so the configuration starts with an empty section and old enough to
    // look like an ordinary file.
    WriteAged("kivo2.ini", 1, "[Audit Headers]\r\n");
    // Each path breaks the rule in its own way: another folder, a subfolder, a climb above the
    // working folder by "..", a wrong extension, or ".kivo" with no name before it.
    const QStringList paths = {outside, outsideAudit, "sub/X.kivo", "sub/../../X.kivo", "notes.txt", "kivo2.ini", ".kivo"};
    for (const QString &path : paths) {
        SCOPED_TRACE(path.toStdString());
        EXPECT_FALSE(TAuditRegistry::IsWorkingFolderAuditFile(path));
        // Registering takes the path as it is; the check comes only when a file is about to be
        // moved. Reusing the key X replaces the path of the previous pass.
        TAuditRegistry::RegisterAuditFile("X", path);
        EXPECT_FALSE(TAuditRegistry::DeleteAuditBySessionName("X"));
        EXPECT_FALSE(TAuditRegistry::RetireAuditFile(path));
        EXPECT_EQ(TAuditRegistry::RegisteredAuditFile("X"), path) << "stays registered";
    }
    for (const QString &name : {outside, outsideAudit, QString("sub/X.kivo"), QString("notes.txt")})
        EXPECT_EQ(ReadBytes(name), QByteArray("keep")) << name.toStdString();
    EXPECT_TRUE(Backups().isEmpty());
    EXPECT_TRUE(QDir(elsewhere.path()).entryList({"*.bak"}).isEmpty());

    // the same file named with the folder's absolute path, or through "sub/..", is inside
    for (const QString &path : {QDir::current().absoluteFilePath("kivo2.ini.kivo"), QString("sub/../kivo2.ini.kivo")}) {
        SCOPED_TRACE(path.toStdString());
        EXPECT_TRUE(TAuditRegistry::IsWorkingFolderAuditFile(path));
    }
    // The folder is compared after resolving "sub/..", and only the last extension is exchanged,
    // so the backup is kivo2.ini.bak and the configuration itself isn't touched.
    TAuditRegistry::RegisterAuditFile("X", "sub/../kivo2.ini.kivo");
    EXPECT_TRUE(TAuditRegistry::DeleteAuditBySessionName("X"));
    EXPECT_EQ(Backups(), QStringList{"kivo2.ini.bak"});
}

TEST_F(AuditRegistryTest, RecoverableCountIsTheNumberOfBackupFiles)
{
    EXPECT_EQ(TAuditRegistry::GetRecoverableAuditCount(), 0);
    WriteAged("a.bak", 1);
    WriteAged("b.bak", 2);
    WriteAged("c.kivo", 2);
    // Matches "*.bak" by name but is a directory, so the count stays at 2.
    ASSERT_TRUE(QDir().mkdir("d.bak"));
    EXPECT_EQ(TAuditRegistry::GetRecoverableAuditCount(), 2);
}

// Neither a.b.kivo nor c.kivo is created here: the count comes from the keys in the registry, not
// from files on disk.
TEST_F(AuditRegistryTest, AuditsToSyncCountsRegisteredAudits)
{
    EXPECT_EQ(TAuditRegistry::GetAuditsToSyncCount(), 0);
    UpdateConfig([](TIniFile &ini) {
        ini.WriteString("Audit Headers", "a.b", "a.b.kivo");
        ini.WriteString("Audit Headers", "c", "c.kivo");
    });
    EXPECT_EQ(TAuditRegistry::GetAuditsToSyncCount(), 2);
}

// A limit from 1 to 100 is used as given; 0, -1 and 101 fall back to 10, so 12 files shrink to 10.
// With fewer files than the limit, as in 5 files and keep 100, nothing is removed.
TEST_F(AuditRegistryTest, PruneKeepsTheNewestBackups)
{
    struct {
        int files;
        int keep;
        int remaining;
    } cases[] = {
        {12, 10, 10}, {12, 0, 10}, {12, 101, 10}, {12, -1, 10}, {10, 10, 10}, {5, 3, 3}, {5, 100, 5}, {3, 1, 1},
    };
    for (const auto &c : cases) {
        // Backups left by the previous case would otherwise count towards this one.
        for (const QString &old : Backups())
            QFile::remove(old);
        // names run against age, so only the times can give the order
        QStringList newestFirst;
        for (int i = 0; i < c.files; ++i) {
            // The newest file is z99 and each older one has a lower number. With 12 files and a
            // limit of 10, z99 to z90 stay and z89 and z88 go; pruning by ascending name would
            // keep the wrong ones.
            const QString name = QStringLiteral("z%1.bak").arg(99 - i);
            WriteAged(name, i * 24);
            newestFirst << name;
        }
        TAuditRegistry::CleanupOldBackupFiles(c.keep);
        QStringList expected = newestFirst.mid(0, c.remaining);
        // Backups() lists by name, whereas the expected names were collected by age.
        expected.sort();
        EXPECT_EQ(Backups(), expected) << c.files << " files, keep " << c.keep;
    }
}

TEST_F(AuditRegistryTest, ClearAllErasesAuditsAndBackupsOnly)
{
    SaveSession("A");
    SaveSession("B");
    // Turns B into a backup, so that one audit and one backup exist when everything is erased.
    ASSERT_TRUE(TAuditRegistry::DeleteAuditBySessionName("B"));
    WriteAged("C.kivoautosave", 1);
    WriteAged("D.talvenor", 1);
    TAuditObj holder(TInstanceClaim::Take); // holds an instance number while the registry goes
    TAuditRegistry::EraseAllAudits();
    EXPECT_FALSE(ReadConfig().SectionExists("Audit Headers"));
    // Only the audit section is dropped; the instance entry must outlast the erasing because the
    // holder is still alive.
    EXPECT_TRUE(ReadConfig().SectionExists("Instance"));
    EXPECT_FALSE(QFile::exists("A.kivo"));
    EXPECT_FALSE(QFile::exists("B.bak"));
    EXPECT_TRUE(QFile::exists("C.kivoautosave"));
    EXPECT_TRUE(QFile::exists("D.talvenor"));

    WriteAged("x.bak", 1);
    WriteAged("y.kivo", 1);
    // Removes by pattern alone, so y.kivo, which doesn't match, stays.
    TAuditRegistry::RemoveAllFiles("*.bak");
    EXPECT_FALSE(QFile::exists("x.bak"));
    EXPECT_TRUE(QFile::exists("y.kivo"));
}
