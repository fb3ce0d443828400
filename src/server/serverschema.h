#pragma once
#include "serverdb.h"

#include <optional>

namespace kivo::server {

// The schema's version after every migration has run.
int LatestSchemaVersion();

// Every table some migration makes, in the order they are made.
QStringList SchemaTables();

// The version the database's schema has (0: none yet); nullopt when it cannot be read
// (no schema_version table yet, or no database).
std::optional<int> StoredSchemaVersion(TDatabase &db, QString *error);

// Runs the migrations the database has not had yet, in one transaction; a current
// schema is checked with one read and left untouched. Two processes
// opening one database at once take turns: PostgreSQL through an advisory lock,
// SQLite through its write lock (BEGIN IMMEDIATE).
bool MigrateSchema(TDatabase &db, QString *error);

// The migrations from the database's version up to version, on c inside the caller's
// transaction (a restore builds the schema of its backup's version first).
bool MigrateTo(TDbConnection &c, TDbEngine engine, int version, QString *error);

} // namespace kivo::server
