#pragma once
// What a folder holds, down to each file's inode and modification time: a file
// replaced by a rename with the same bytes still differs.
#include <QDir>
#include <QFile>
#include <QString>
#include <map>
#include <ostream>
#include <string>
#include <sys/stat.h>

namespace kivo::test {

struct TFileState {
    QByteArray Bytes;
    unsigned long long Inode = 0;
    long long MTimeNs = 0;
    bool operator==(const TFileState &) const = default;
};

// keyed by file name as UTF-8, so a failure prints the names
using TFolderSnapshot = std::map<std::string, TFileState>;

inline TFileState FileState(const QString &path)
{
    TFileState state;
    QFile f(path);
    if (f.open(QIODevice::ReadOnly))
        state.Bytes = f.readAll();
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) == 0) {
        state.Inode = st.st_ino;
        state.MTimeNs = (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    }
    return state;
}

// Every entry of the folder (hidden ones too), not descending.
inline TFolderSnapshot SnapshotFolder(const QString &folder)
{
    TFolderSnapshot snapshot;
    const QDir dir(folder);
    for (const QString &name : dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
        snapshot[name.toStdString()] = FileState(dir.filePath(name));
    return snapshot;
}

inline void PrintTo(const TFileState &s, std::ostream *os)
{
    *os << s.Bytes.size() << " bytes, inode " << s.Inode << ", mtime " << s.MTimeNs;
}

} // namespace kivo::test
