// kivo-server's data folder between root and the service user: what a command run as
// root makes there stays the folder owner's, and serve refuses a store it cannot write.
#include "tools/cli_test.h"
#include "platform/files.h"

#include "foundation/kivosettings.h"

#include <QDirIterator>
#include <sys/stat.h>
#include <unistd.h>

using namespace kivo;
using namespace kivo::test;

namespace {

TRun Server(const QStringList &arguments) { return RunTool(QStringLiteral("kivo-server"), arguments); }

// A user id and group no account need have: only root can give files to it.
constexpr uid_t OtherUid = 12345;
constexpr gid_t OtherGid = 12346;

struct stat Stat(const QString &path)
{
    struct stat info {};
    EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0) << path.toStdString();
    return info;
}

class ServerDataFolderTest : public TKivoTest {
protected:
    void SetUp() override
    {
        TKivoTest::SetUp();
        WriteFile("pw", "a-long-password-1\n");
        QFile::setPermissions("pw", QFile::ReadOwner | QFile::WriteOwner);
    }

    // A store with a user in it, and its backup in "backup.db".
    static void MakeBackup()
    {
        ASSERT_EQ(Server({"user", "add", "ada", "--role", "admin", "--password-file", "pw", "--data", "source"}).Code, 0);
        const TRun backup = Server({"backup", "-o", "backup.db", "--data", "source"});
        ASSERT_EQ(backup.Code, 0) << backup.Err.constData();
    }
};

} // namespace

// The service runs as its own user in a folder it owns; an administrator runs the
// commands as root. Whatever a command makes there must be the service's, 0600.
TEST_F(ServerDataFolderTest, AsRootEveryCommandLeavesTheDataFolderToItsOwner)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can run a command in a folder another user owns";
    MakeBackup();
    WriteDemoConfiguration("reference.ini");
    const struct {
        const char *what;
        QStringList args;
    } cases[] = {
        {"restore", {"restore", "backup.db"}},
        {"user add", {"user", "add", "bob", "--password-file", "pw"}},
        {"config import", {"config", "import", "reference.ini"}},
        {"check --repair", {"check", "--repair"}},
        {"maintenance on", {"maintenance", "on"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const QString data = QStringLiteral("data-") + QString::number(&c - cases);
        ASSERT_TRUE(QDir().mkdir(data));
        ASSERT_EQ(::chmod(QFile::encodeName(data).constData(), 0750), 0);
        ASSERT_EQ(::chown(QFile::encodeName(data).constData(), OtherUid, OtherGid), 0);
        const TRun run = Server(c.args + QStringList{"--data", data});
        ASSERT_EQ(run.Code, 0) << run.Err.constData();
        EXPECT_EQ(Stat(data).st_uid, OtherUid);
        EXPECT_EQ(Stat(data).st_mode & 07777, 0750u);
        int files = 0;
        for (QDirIterator it(data, QDir::Files | QDir::Hidden | QDir::System); it.hasNext();) {
            const QString file = it.next();
            SCOPED_TRACE(file.toStdString());
            ++files;
            const struct stat info = Stat(file);
            EXPECT_EQ(info.st_uid, OtherUid);
            EXPECT_EQ(info.st_gid, OtherGid);
            EXPECT_EQ(info.st_mode & 07777, 0600u);
        }
        EXPECT_GE(files, 1);
    }
}

// Not the packaged folder (that one goes to the service user, as its unit test shows):
// a missing folder is made for whoever runs the restore, 0750, its parents too.
TEST_F(ServerDataFolderTest, RestoreMakesAMissingDataFolderForWhoeverRunsIt)
{
    MakeBackup();
    const mode_t mask = ::umask(0);
    const TRun run = Server({"restore", "backup.db", "--data", "new/data"});
    ::umask(mask);
    ASSERT_EQ(run.Code, 0) << run.Err.constData();
    EXPECT_EQ(Stat("new/data").st_mode & 07777, 0750u);
    EXPECT_EQ(Stat("new/data").st_uid, ::geteuid());
    EXPECT_EQ(Stat("new/data/kivo-server.db").st_mode & 07777, 0600u);
    EXPECT_EQ(Server({"user", "list", "--data", "new/data"}).Out.count("ada"), 1);
}

// A store serve cannot write opens read-only all the same, and then every push failed
// while the start said "listening": serve must not start on it.
TEST_F(ServerDataFolderTest, ServeRefusesAStoreItCannotWriteAndSaysWhy)
{
    ASSERT_EQ(Server({"user", "add", "ada", "--role", "admin", "--password-file", "pw", "--data", "data"}).Code, 0);
    const QString db = QStringLiteral("data/kivo-server.db");
    TRun run;
    QString owner;
    if (::geteuid() == 0) {
        // as root a mode stops nothing: serve runs as another user instead, in a folder
        // that user owns, on a database root left behind (the case of a restore as root)
        ASSERT_EQ(::chmod(QFile::encodeName(Dir()).constData(), 0755), 0);
        ASSERT_EQ(::chown("data", 65534, 65534), 0);
        ASSERT_EQ(::chown(QFile::encodeName(db).constData(), 0, 0), 0);
        run = RunProgram(QStringLiteral("setpriv"),
                         {"--reuid=65534", "--regid=65534", "--clear-groups", KIVO_BINARY_DIR "/kivo-server",
                          "serve", "--port", "0", "--data", "data"});
        owner = QStringLiteral("owned by root");
    } else {
        ASSERT_EQ(::chmod(QFile::encodeName(db).constData(), 0400), 0);
        run = Server({"serve", "--port", "0", "--data", "data"});
        owner = QStringLiteral("mode 0400");
    }
    EXPECT_EQ(run.Code, 1);
    EXPECT_TRUE(run.Out.isEmpty()) << "no port: it never listened";
    ExpectOneLineError(run, db, "kivo-server");
    for (const QString &part : {SystemReason(EACCES), owner})
        EXPECT_TRUE(QString::fromUtf8(run.Err).contains(part)) << run.Err.constData();
}
