#pragma once
// Backups of the server's store, taken while it serves. SQLite: a copy of the database
// file made through SQLite's online backup, itself a SQLite database. PostgreSQL: a
// plain-text pg_dump of the data of the store's schema, after one header line naming
// the schema version. Either kind restores into either engine: the schema comes from
// this program's migrations, only the rows come from the backup.
#include <QString>

namespace kivo::server {

// The first line of a PostgreSQL backup, followed by the schema version.
inline constexpr const char *DumpHeader = "-- kivo-server backup of a PostgreSQL store, schema version ";

enum class TBackupOutcome {
    Done,
    BadInput, // no store there, a file that is no backup, a target that holds data
    Failed    // the copy itself failed
};

// An online, consistent copy of the store (SQLite in dataDir, or the database of
// databaseUrl) to file, replaced only when the copy is whole.
TBackupOutcome BackupStore(const QString &dataDir, const QString &databaseUrl, const QString &file, QString *error);

// The backup in file into an empty store, in one transaction: the schema of the
// backup's version, its rows, then the migrations since. Refuses a store that holds
// data; on any failure the target is left as it was.
TBackupOutcome RestoreStore(const QString &file, const QString &dataDir, const QString &databaseUrl,
                            QString *error);

} // namespace kivo::server
