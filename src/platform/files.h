#pragma once
#include <QString>
#include <QStringList>
#include <optional>

namespace kivo {
// Appends the name (without folder) of every entry matching the wildcard mask,
// folders included, in the order the file system gives them. Files is not cleared.
void FindFiles(const QString &mask, QStringList &files);
// Modification date-time of the file of exactly that name (compared without regard to
// case), 0 when there is none or on error.
double GetFileLastModifiedDate(const QString &fileName);
// The effective user's account name from the system user database.
QString GetCurrentUserName();
// The account name of uid from the system user database; empty when it has none.
QString UserName(unsigned uid);
// An account of the system user database: its user id and primary group.
struct TAccount {
    unsigned Uid = 0;
    unsigned Gid = 0;
};
// The account of that name; nullopt when there is none.
std::optional<TAccount> FindAccount(const QString &name);
// Makes the folder dir and each missing folder above it: the parents with parentMode,
// dir itself with mode (both less the umask). 0, or the errno of the first that could
// not be made (ENOTDIR where a file is in the way).
int MakeFolderPath(const QString &dir, unsigned mode, unsigned parentMode = 0777);
// The system's text for an errno ("Permission denied").
QString SystemReason(int error);
// Path of the running program's own executable file.
QString OwnExecutablePath();
// Replaces everything from the last "." of the name part (not of a folder) with ext,
// or appends ext when the name has none: "Ward 3.1" with ".bak" gives "Ward 3.bak".
QString ChangeFileExt(const QString &fileName, const QString &ext);
}
