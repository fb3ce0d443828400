// Who owns the data folder's files: as root, the folder's owner; a new data folder is
// 0750 and, when it is the packaged one, the service user's.
#include "server/datafolder.h"
#include "platform/files.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace kivo;
using namespace kivo::server;

namespace {

// One recorded request. The defaulted equality lets a test compare whole vectors, so the number
// and order of the calls count as well as their values.
struct TChownCall {
    QString Path;
    uid_t Uid;
    gid_t Gid;
    bool operator==(const TChownCall &) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TChownCall; a failed comparison then prints path uid:gid.
void PrintTo(const TChownCall &c, std::ostream *os) { *os << c.Path.toStdString() << " " << c.Uid << ":" << c.Gid; }

// Records what it is asked to do and answers with failWith (0: done).
struct TRecordingChown {
    std::vector<TChownCall> Calls;
    int FailWith = 0;
    // The lambda captures this, so the recorder must stay in place and outlive the
    // TDataFolderOwnership that uses it. A refused call is recorded too.
    TDataFolderOwnership::TChown Function()
    {
        return [this](const QByteArray &path, uid_t uid, gid_t gid) {
            Calls.push_back({QFile::decodeName(path), uid, gid});
            if (FailWith == 0)
                return 0;
            // Follows chown(2): -1 with the reason in errno, set last so that recording the call
            // cannot overwrite it.
            errno = FailWith;
            return -1;
        };
    }
};

struct stat Stat(const QString &path)
{
    // Zeroed because EXPECT does not stop the function: if stat fails, the caller still gets
    // defined values.
    struct stat info {};
    EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0) << path.toStdString();
    return info;
}

void Touch(const QString &path)
{
    QFile file(path);
    // ASSERT returns from Touch alone, so the calling test goes on after a failure here.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
}

// An account every Debian system has, other than root.
std::optional<TAccount> Daemon() { return FindAccount(QStringLiteral("daemon")); }

class DataFolderTest : public testing::Test {
protected:
    QTemporaryDir Temp;
    QString Path(const QString &name) const { return Temp.filePath(name); }
};

} // namespace

TEST_F(DataFolderTest, AsRootEachStoreFileIsGivenToTheFoldersOwnerAndNoLinkIsFollowed)
{
    const QString db = DatabasePath(Temp.path());
    Touch(db);
    Touch(db + "-wal");
    // a link planted in the folder would hand its target over
    ASSERT_TRUE(QFile::link(Path("elsewhere"), db + "-shm"));
    // The expected owner is read from the folder, so the test holds under whichever account runs
    // it.
    const struct stat folder = Stat(Temp.path());

    TRecordingChown root;
    QString error;
    ASSERT_TRUE(TDataFolderOwnership(true, root.Function()).MatchFolder(Temp.path(), SqliteFiles(db), &error))
        << error.toStdString();
    // Two calls, database first. Giving away the -shm link, or its target, would add a third and
    // fail the comparison.
    EXPECT_EQ(root.Calls, (std::vector<TChownCall>{{db, folder.st_uid, folder.st_gid},
                                                   {db + "-wal", folder.st_uid, folder.st_gid}}));

    // anyone else cannot give a file away: nothing is asked
    TRecordingChown user;
    ASSERT_TRUE(TDataFolderOwnership(false, user.Function()).MatchFolder(Temp.path(), SqliteFiles(db), &error));
    EXPECT_TRUE(user.Calls.empty());

    // a refusal names the file and the system's reason
    TRecordingChown refused;
    refused.FailWith = EPERM;
    EXPECT_FALSE(TDataFolderOwnership(true, refused.Function()).MatchFolder(Temp.path(), SqliteFiles(db), &error));
    EXPECT_TRUE(error.contains(db)) << error.toStdString();
    EXPECT_TRUE(error.contains(SystemReason(EPERM))) << error.toStdString();

    // This recorder answers 0, so the failure comes from the folder that does not exist, not from
    // a refused chown.
    EXPECT_FALSE(TDataFolderOwnership(true, root.Function()).MatchFolder(Path("missing"), {db}, &error));
    EXPECT_TRUE(error.contains(SystemReason(ENOENT))) << error.toStdString();
}

TEST_F(DataFolderTest, OnlyThePackagedFolderMadeByRootGoesToTheServiceUser)
{
    const std::optional<TAccount> daemon = Daemon();
    if (!daemon)
        GTEST_SKIP() << "no account daemon on this system";
    const QString service = Path("lib/kivo-server");
    // The first row is the one that succeeds plainly; the second spells the same folder with "/./"
    // and a trailing slash, and each later row changes one condition that takes the service user's
    // ownership away.
    const struct {
        const char *what;
        bool root;
        QString folder;
        QString user;
        bool serviceOwns;
    } cases[] = {
        {"root, the packaged folder", true, service, "daemon", true},
        {"root, the packaged folder written otherwise", true, Path("lib/./kivo-server/"), "daemon", true},
        {"root, another folder", true, Path("lib/other"), "daemon", false},
        {"root, no service user", true, service, "kivo-no-such-user", false},
        {"another user, the packaged folder", false, service, "daemon", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TRecordingChown chown;
        const TDataFolderOwnership ownership(c.root, chown.Function(), service, c.user);
        const std::optional<TOwner> owner = ownership.NewFolderOwner(c.folder);
        EXPECT_EQ(owner.has_value(), c.serviceOwns);
        if (owner)
            EXPECT_EQ(*owner, (TOwner{uid_t(daemon->Uid), gid_t(daemon->Gid)}));
        // Rows share the lib folder, so what the previous row made is removed first; otherwise
        // MakeFolder would meet an existing folder instead of a new one. The result is ignored, as
        // the first row has nothing to remove.
        QDir(Path("lib")).removeRecursively();
        QString error;
        ASSERT_TRUE(ownership.MakeFolder(c.folder, &error)) << error.toStdString();
        // The path is expected as the row spells it, and just once: the parent lib, made on the
        // way, is not given to the service user.
        const std::vector<TChownCall> expected =
            c.serviceOwns ? std::vector<TChownCall>{{c.folder, uid_t(daemon->Uid), gid_t(daemon->Gid)}}
                          : std::vector<TChownCall>{};
        EXPECT_EQ(chown.Calls, expected);
    }
}

TEST_F(DataFolderTest, AMadeFolderIs0750WhateverTheUmaskAndAFailureSaysWhy)
{
    // With a umask of 0 the system strips no bits, so 0750 has to come from MakeDataFolder itself.
    // The mask belongs to the whole process and is put back before the ASSERT, which could leave
    // the test early.
    const mode_t mask = ::umask(0);
    QString error;
    const bool made = MakeDataFolder(Path("a/b/data"), &error);
    ::umask(mask);
    ASSERT_TRUE(made) << error.toStdString();
    // 07777 drops the file type but keeps setuid, setgid and sticky, so a stray special bit fails
    // too.
    EXPECT_EQ(Stat(Path("a/b/data")).st_mode & 07777, 0750u);
    EXPECT_EQ(Stat(Path("a/b/data")).st_uid, ::geteuid());
    EXPECT_TRUE(MakeDataFolder(Path("a/b/data"), &error)) << "an existing folder is taken as it is";

    Touch(Path("afile"));
    // A file stands first in the folder's own place, then in its parent's. Both must report
    // ENOTDIR, though a bare mkdir on the first would say EEXIST.
    for (const QString &folder : {Path("afile"), Path("afile/data")}) {
        EXPECT_FALSE(MakeDataFolder(folder, &error));
        EXPECT_TRUE(error.contains(folder)) << error.toStdString();
        EXPECT_TRUE(error.contains(SystemReason(ENOTDIR))) << error.toStdString();
    }
}
