/*
 * Creates the server's data folder and database file, keeps their permissions narrow and their
 * owner consistent, and explains why a store cannot be written. TDataFolderOwnership does the
 * ownership part through a replaceable chown function and changes owners only when told it runs as
 * root. MakeFolder prepares the folder; PrivateStoreFiles then needs that folder to exist, as it
 * creates the database in it and matches the files to the folder's owner. UnwritableStoreProblem
 * only inspects and changes nothing.
 */
#include "datafolder.h"
#include "sqlhelpers.h"

#include "platform/files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kivo::server {

namespace {

// Returns false in every case, so a caller can report and leave in one statement.
bool Fail(QString *error, const QString &text, int reason)
{
    SetError(error, text + ": " + SystemReason(reason));
    return false;
}

QString Absolute(const QString &path) { return QDir::cleanPath(QFileInfo(path).absoluteFilePath()); }

QString OwnerName(uid_t uid)
{
    // An account without a name is shown by its number.
    const QString name = UserName(uid);
    return name.isEmpty() ? QString::number(uid) : name;
}

} // namespace

TDataFolderOwnership::TDataFolderOwnership(bool root, TChown chown, QString serviceFolder, QString serviceUser)
    : FRoot(root), FChown(std::move(chown)), FServiceFolder(std::move(serviceFolder)),
      FServiceUser(std::move(serviceUser))
{
}

TDataFolderOwnership TDataFolderOwnership::System()
{
    // never through a link: the folder's owner could point one at a system file
    return TDataFolderOwnership(::geteuid() == 0, [](const QByteArray &path, uid_t uid, gid_t gid) {
        return ::lchown(path.constData(), uid, gid);
    });
}

bool TDataFolderOwnership::MatchFolder(const QString &folder, const QStringList &files, QString *error) const
{
    // Without root there is nothing to hand over, as an ordinary user cannot give files away; this
    // counts as success.
    if (!FRoot)
        return true;
    struct stat owner {};
    if (::stat(QFile::encodeName(folder).constData(), &owner) != 0)
        return Fail(error, folder, errno);
    for (const QString &file : files) {
        const QByteArray name = QFile::encodeName(file);
        struct stat info {};
        if (::lstat(name.constData(), &info) != 0) {
            // A missing file is no error: SQLite's -wal and -shm files exist only at times.
            if (errno == ENOENT)
                continue;
            return Fail(error, file, errno);
        }
        // Links, folders and devices keep their owner; lstat above looks at the link itself, not
        // at its target.
        if (!S_ISREG(info.st_mode))
            continue;
        if (FChown(name, owner.st_uid, owner.st_gid) != 0)
            return Fail(error, QStringLiteral("cannot give %1 to the owner of %2").arg(file, folder), errno);
    }
    return true;
}

std::optional<TOwner> TDataFolderOwnership::NewFolderOwner(const QString &folder) const
{
    // Both paths are made absolute and cleaned first, so a trailing slash or a ".." does not hide
    // a match. Any other folder stays with whoever made it.
    if (!FRoot || Absolute(folder) != Absolute(FServiceFolder))
        return std::nullopt;
    const std::optional<TAccount> account = FindAccount(FServiceUser);
    if (!account)
        return std::nullopt;
    return TOwner{uid_t(account->Uid), gid_t(account->Gid)};
}

bool TDataFolderOwnership::MakeFolder(const QString &folder, QString *error) const
{
    // An existing folder is left as it is, with its mode and owner unchanged.
    if (QFileInfo(folder).isDir())
        return true;
    const QString what = QStringLiteral("cannot make the data folder %1").arg(folder);
    if (const int failed = MakeFolderPath(folder, 0700, 0755))
        return Fail(error, what, failed);
    const QByteArray name = QFile::encodeName(folder);
    // Set explicitly because the umask can reduce the mode given at creation, but does not affect
    // chmod.
    if (::chmod(name.constData(), 0750) != 0)
        return Fail(error, what, errno);
    const std::optional<TOwner> owner = NewFolderOwner(folder);
    if (owner && FChown(name, owner->Uid, owner->Gid) != 0)
        return Fail(error, what, errno);
    return true;
}

QString DatabasePath(const QString &folder) { return QDir(folder).filePath(QStringLiteral("kivo-server.db")); }

bool MakeDataFolder(const QString &folder, QString *error)
{
    return TDataFolderOwnership::System().MakeFolder(folder, error);
}

QStringList SqliteFiles(const QString &databasePath)
{
    return {databasePath, databasePath + "-wal", databasePath + "-shm"};
}

bool PrivateStoreFiles(const QString &databasePath, QString *error)
{
    const QByteArray name = QFile::encodeName(databasePath);
    if (!QFileInfo::exists(databasePath)) {
        // Made here, before SQLite opens it, so that the file has mode 0600 from its first moment;
        // SQLite accepts an empty file as a new database.
        const int fd = ::open(name.constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        if (fd < 0)
            return Fail(error, "cannot make " + databasePath, errno);
        ::close(fd);
    }
    for (const QString &file : SqliteFiles(databasePath)) {
        const QByteArray path = QFile::encodeName(file);
        struct stat info {};
        // Acts only when group or others have some access, and only takes bits away: 0644 becomes
        // 0600, and 0400 stays.
        if (::lstat(path.constData(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0077) != 0)
            ::chmod(path.constData(), info.st_mode & 0700);
    }
    // Comes last so that a database just created by root also goes to the folder's owner;
    // otherwise a service under that account could not open it.
    return TDataFolderOwnership::System().MatchFolder(QFileInfo(databasePath).absolutePath(),
                                                      SqliteFiles(databasePath), error);
}

QString UnwritableStoreProblem(const QString &folder)
{
    const uid_t me = ::geteuid();
    for (const QString &path : QStringList{folder} + SqliteFiles(DatabasePath(folder))) {
        const QByteArray name = QFile::encodeName(path);
        struct stat info {};
        if (::stat(name.constData(), &info) != 0)
            continue; // made when missing
        const bool isFolder = path == folder;
        // The folder needs write and search permission because SQLite creates files beside the
        // database. AT_EACCESS tests the effective user, where the default would test the real
        // one.
        if (::faccessat(AT_FDCWD, name.constData(), isFolder ? (W_OK | X_OK) : (R_OK | W_OK), AT_EACCESS) == 0)
            continue;
        // Kept at once, since the calls below may change errno.
        const int reason = errno;
        const QString user = OwnerName(me);
        // The advice depends on the owner: another user's path needs chown, while one's own only
        // lacks mode bits.
        const QString fix = info.st_uid != me
                                ? QStringLiteral("give the data folder and its files to %1 (as root: chown -R %1: %2)")
                                      .arg(user, folder)
                                : QStringLiteral("let its owner write it (chmod %1 %2)").arg(isFolder ? "u+rwx" : "u+rw", path);
        // The mode is written as four octal digits padded with zeros, such as 0640. Only the first
        // path that fails is reported, the folder before its files.
        return QStringLiteral("%1: serve cannot write its store: %2 (owned by %3, mode %4; serve runs as %5); %6")
            .arg(path, SystemReason(reason), OwnerName(info.st_uid))
            .arg(info.st_mode & 07777, 4, 8, QLatin1Char('0'))
            .arg(user, fix);
    }
    return QString();
}

} // namespace kivo::server
