// TServerStore over TDatabase: one set of queries for SQLite and PostgreSQL, one file per
// stored entity (store*.cpp); this file opens the store.
#include "sqlstore.h"
#include "serverschema.h"

#include <QDir>

namespace kivo::server {

QString TSqlStore::Engine() const
{
    return FDb->Engine() == TDbEngine::SQLite ? QStringLiteral("sqlite") : QStringLiteral("postgresql");
}

std::unique_ptr<TServerStore> TServerStore::Open(const QString &dataDir, const QString &databaseUrl, QString *error)
{
    QString path;
    if (databaseUrl.isEmpty()) {
        if (dataDir.isEmpty() || !QDir().mkpath(dataDir)) {
            SetError(error, QStringLiteral("cannot make the data folder \"%1\"").arg(dataDir));
            return nullptr;
        }
        path = QDir(dataDir).filePath(QStringLiteral("kivo-server.db"));
    }
    std::unique_ptr<TDatabase> db = TDatabase::Open(path, databaseUrl, error);
    if (!db || !MigrateSchema(*db, error))
        return nullptr;
    return std::make_unique<TSqlStore>(std::move(db));
}

} // namespace kivo::server
