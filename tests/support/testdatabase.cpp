/*
 * Gives a test a database of its own: a temporary folder for SQLite, or a new schema on a shared
 * PostgreSQL cluster, dropped again by the destructor. The constructor does not throw on a failed
 * setup but leaves the outcome in FError or FSkipped. On success with PostgreSQL, FUrl carries the
 * search path, so that connections made with it work inside the schema without naming it.
 */
#include "support/testdatabase.h"

#include <QFile>
#include <QRandomGenerator>

#include <atomic>
#include <libpq-fe.h>
#include <unistd.h>

namespace kivo::test {

namespace {

// One statement on the cluster's own database; empty on success, else the reason.
QString RunOnCluster(const QString &url, const QString &sql)
{
    // libpq hands back a connection object even when connecting failed; it holds the error text
    // and must still be finished.
    PGconn *conn = PQconnectdb(url.toUtf8().constData());
    // Drops server notices, which libpq would otherwise print to standard error, such as those of
    // a cascading drop.
    PQsetNoticeProcessor(conn, [](void *, const char *) {}, nullptr);
    QString error;
    if (PQstatus(conn) != CONNECTION_OK)
        error = QString::fromUtf8(PQerrorMessage(conn)).trimmed();
    else {
        PGresult *res = PQexec(conn, sql.toUtf8().constData());
        // Only statements that return no rows count as success here; a SELECT would end in the
        // error branch.
        if (PQresultStatus(res) != PGRES_COMMAND_OK)
            error = QString::fromUtf8(PQresultErrorMessage(res)).trimmed();
        PQclear(res);
    }
    PQfinish(conn);
    return error;
}

} // namespace

std::vector<TTestEngine> TestEngines() { return {TTestEngine::SQLite, TTestEngine::PostgreSQL}; }

std::string EngineParamName(const testing::TestParamInfo<TTestEngine> &info)
{
    return info.param == TTestEngine::SQLite ? "SQLite" : "PostgreSQL";
}

bool SkipPostgres() { return qEnvironmentVariable("KIVO_TEST_SKIP_POSTGRES") == QLatin1String("1"); }

QString TestPostgresUrl(QString *error)
{
    const QString fromEnvironment = qEnvironmentVariable("KIVO_TEST_PG_URL");
    // The environment wins over the file the cluster script leaves, so tests can run against
    // another cluster.
    if (!fromEnvironment.isEmpty())
        return fromEnvironment;
    const QString file = QStringLiteral(KIVO_BINARY_DIR "/pg-cluster/url");
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) {
        if (error)
            *error = QStringLiteral("no PostgreSQL test cluster: %1 is missing (ctest starts the cluster with the "
                                    "test pg_cluster_start; by hand: scripts/pg-cluster.sh start %2; or set "
                                    "KIVO_TEST_PG_URL, or KIVO_TEST_SKIP_POSTGRES=1 to skip these cases)")
                         .arg(file, QStringLiteral(KIVO_BINARY_DIR "/pg-cluster"));
        return {};
    }
    return QString::fromUtf8(f.readAll()).trimmed();
}

TTestDatabase::TTestDatabase(TTestEngine engine) : FEngine(engine)
{
    if (!FDir.isValid()) {
        FError = QStringLiteral("cannot make a temporary folder");
        return;
    }
    if (engine == TTestEngine::SQLite)
        return;
    // Asked before the URL is looked up, so that skipping works with no cluster at all.
    if (SkipPostgres()) {
        FSkipped = true;
        return;
    }
    FBaseUrl = TestPostgresUrl(&FError);
    if (FBaseUrl.isEmpty())
        return;
    static std::atomic<int> counter{0};
    // For example t_4711_0_00a3f9: the process id keeps parallel test programs apart, the counter
    // the databases within one, and the random part avoids schemas left behind under a reused
    // process id. Lower-case letters, digits and underscores need no quoting in SQL.
    FSchema = QStringLiteral("t_%1_%2_%3")
                  .arg(getpid())
                  .arg(counter++)
                  .arg(QRandomGenerator::global()->generate() & 0xffffff, 6, 16, QLatin1Char('0'));
    const QString failure = RunOnCluster(FBaseUrl, QStringLiteral("CREATE SCHEMA %1").arg(FSchema));
    if (!failure.isEmpty()) {
        FError = QStringLiteral("PostgreSQL test cluster at %1: %2").arg(FBaseUrl, failure);
        // An empty name tells the destructor that there is nothing to drop.
        FSchema.clear();
        return;
    }
    // libpq takes one "=" per parameter: the one inside the option is encoded.
    FUrl = FBaseUrl + (FBaseUrl.contains(QLatin1Char('?')) ? QLatin1Char('&') : QLatin1Char('?'))
           + QStringLiteral("options=-csearch_path%3D") + FSchema;
}

TTestDatabase::~TTestDatabase()
{
    if (!FSchema.isEmpty())
        RunOnCluster(FBaseUrl, QStringLiteral("DROP SCHEMA %1 CASCADE").arg(FSchema));
}

} // namespace kivo::test
