// TServerStore over TDatabase: one set of queries for SQLite and PostgreSQL, one file per
// stored entity (store*.cpp); this file opens the store.
#include "sqlstore.h"
#include "serverschema.h"
#include "datafolder.h"

#include <QDir>
#include <QUuid>

namespace kivo::server {

QString TSqlStore::Engine() const
{
    return FDb->Engine() == TDbEngine::SQLite ? QStringLiteral("sqlite") : QStringLiteral("postgresql");
}

// Runs work in a write transaction. The request id is made outside the lambda, so a rerun of the
// lambda still carries the id of the first attempt.
bool TSqlStore::Change(const TWork &work, QString *error)
{
    const QString request = QUuid::createUuid().toString(QUuid::WithoutBraces);
    int attempt = 0;
    return FDb->Transaction(
        true,
        [&](TDbConnection &c, QString *e) {
            // The first attempt has nothing to look for and skips this read. A later one that
            // finds admin_log rows under the id returns true without calling work, so the change
            // is not applied twice.
            if (++attempt > 1) {
                TDbResult r;
                if (!c.Exec(QStringLiteral("SELECT COUNT(*) FROM admin_log WHERE request_id = $1"), {request}, &r, e))
                    return false;
                if (r.Int(0, 0) > 0)
                    return true;
            }
            const TRequestScope scope(request);
            return work(c, e);
        },
        error);
}

std::unique_ptr<TServerStore> TServerStore::Open(const QString &dataDir, const QString &databaseUrl, QString *error)
{
    QString path;
    // Only SQLite needs the folder; with a URL, path stays empty and dataDir is not looked at.
    if (databaseUrl.isEmpty()) {
        if (dataDir.isEmpty()) {
            SetError(error, QStringLiteral("no data folder given"));
            return nullptr;
        }
        if (!MakeDataFolder(dataDir, error))
            return nullptr;
        path = DatabasePath(dataDir);
    }
    std::unique_ptr<TDatabase> db = TDatabase::Open(path, databaseUrl, error);
    // No store is handed out before its schema is migrated.
    if (!db || !MigrateSchema(*db, error))
        return nullptr;
    return std::make_unique<TSqlStore>(std::move(db));
}

} // namespace kivo::server
