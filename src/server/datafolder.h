#pragma once
// The SQLite data folder and who owns what is in it. The service runs as its own user;
// an admin command run as root must leave every file it makes there to the folder's
// owner, or the service can no longer write its store (SQLite then opens it read-only
// and every push fails).
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <sys/types.h>

namespace kivo::server {

// The data folder and system user of the packaged service.
inline constexpr const char *ServiceDataFolder = "/var/lib/kivo-server";
inline constexpr const char *ServiceUser = "kivo-server";

struct TOwner {
    uid_t Uid = 0;
    gid_t Gid = 0;
    bool operator==(const TOwner &) const = default;
};

class TDataFolderOwnership {
public:
    using TChown = std::function<int(const QByteArray &path, uid_t uid, gid_t gid)>;

    // root: whether this process may give files away; chown: how it does so.
    TDataFolderOwnership(bool root, TChown chown, QString serviceFolder = ServiceDataFolder,
                         QString serviceUser = ServiceUser);
    // This process, with the packaged service's folder and user.
    static TDataFolderOwnership System();

    // As root, gives each of files that exists to folder's owner and group (anyone
    // else cannot give a file away, and what they make is theirs). False with the
    // path and the system's reason when a file cannot be given.
    bool MatchFolder(const QString &folder, const QStringList &files, QString *error) const;

    // Who gets a data folder made now: as root, the packaged folder goes to the
    // service's user when it exists; any other folder, and anything made by another
    // user, stays the maker's (nullopt).
    std::optional<TOwner> NewFolderOwner(const QString &folder) const;

    // The data folder, made when missing with mode 0750 whatever the umask (it holds
    // password hashes and audits) and given to NewFolderOwner. False with the path and
    // the system's reason when it cannot be made.
    bool MakeFolder(const QString &folder, QString *error) const;

private:
    bool FRoot;
    TChown FChown;
    QString FServiceFolder;
    QString FServiceUser;
};

// The SQLite database of a data folder.
QString DatabasePath(const QString &folder);

// The data folder of this process, as TDataFolderOwnership::System() makes it.
bool MakeDataFolder(const QString &folder, QString *error);

// The SQLite files of a store: the database and its -wal and -shm.
QStringList SqliteFiles(const QString &databasePath);

// The database (made when missing) and its -wal and -shm are the owner's alone (0600)
// whatever the umask, and as root the folder owner's: made so before SQLite opens it,
// which gives the -wal and -shm it makes the database's own mode and owner, and set
// right when an older store (or a command of an older version run as root) left them
// otherwise. False with the path and the system's reason.
bool PrivateStoreFiles(const QString &databasePath, QString *error);

// Empty when this process may write the SQLite store in folder (the folder itself and
// each of its files that exists); else one line naming the path, the system's reason,
// its owner and mode against the user this runs as, and how to set it right.
QString UnwritableStoreProblem(const QString &folder);

} // namespace kivo::server
