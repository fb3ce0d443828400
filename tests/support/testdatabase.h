#pragma once
// A fresh, empty database for each test case, in either engine of kivo-server: a
// new SQLite data folder, or a new schema in the PostgreSQL cluster that the test
// command starts (dropped again afterwards), so that cases run in parallel.
#include <QString>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kivo::test {

enum class TTestEngine { SQLite, PostgreSQL };

// Every engine, for INSTANTIATE_TEST_SUITE_P(..., testing::ValuesIn(TestEngines()), EngineParamName).
std::vector<TTestEngine> TestEngines();
std::string EngineParamName(const testing::TestParamInfo<TTestEngine> &info);

// The cluster's URL: $KIVO_TEST_PG_URL, or the url file the pg_cluster_start test
// wrote into the build folder. Empty, with *error saying why, when there is none.
QString TestPostgresUrl(QString *error);
// KIVO_TEST_SKIP_POSTGRES=1: a developer's quick run without the cluster.
bool SkipPostgres();

class TTestDatabase {
public:
    explicit TTestDatabase(TTestEngine engine);
    ~TTestDatabase();
    TTestDatabase(const TTestDatabase &) = delete;
    TTestDatabase &operator=(const TTestDatabase &) = delete;

    TTestEngine Engine() const { return FEngine; }
    // False with Error() when the database could not be made; Skipped() when the
    // PostgreSQL cases are switched off by KIVO_TEST_SKIP_POSTGRES.
    bool Ready() const { return FError.isEmpty() && !FSkipped; }
    bool Skipped() const { return FSkipped; }
    const QString &Error() const { return FError; }
    // A fresh empty folder in both engines (kivo-server's --data).
    QString DataDir() const { return FDir.path(); }
    // kivo-server's --database: empty for SQLite; for PostgreSQL the cluster's URL
    // with this case's schema as search path.
    const QString &Url() const { return FUrl; }

private:
    TTestEngine FEngine;
    QTemporaryDir FDir;
    QString FUrl;
    QString FBaseUrl;
    QString FSchema;
    QString FError;
    bool FSkipped = false;
};

} // namespace kivo::test

// In SetUp of a fixture: skips the case when PostgreSQL is switched off, fails it
// with the reason when the database could not be made.
#define KIVO_REQUIRE_DATABASE(db)                                                                   \
    do {                                                                                            \
        if ((db).Skipped())                                                                         \
            GTEST_SKIP() << "KIVO_TEST_SKIP_POSTGRES is set";                                       \
        ASSERT_TRUE((db).Ready()) << (db).Error().toStdString();                                    \
    } while (0)
