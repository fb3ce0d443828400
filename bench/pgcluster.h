#pragma once
// The PostgreSQL cluster of a benchmark run: the one $KIVO_TEST_PG_URL names, or a
// throw-away one started here with scripts/pg-cluster.sh for the whole run (its URL
// then goes into $KIVO_TEST_PG_URL, where the test databases look).
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <stdexcept>

namespace kivo::bench {

class TBenchCluster {
public:
    TBenchCluster()
    {
        if (!qEnvironmentVariableIsEmpty("KIVO_TEST_PG_URL"))
            return;
        if (QProcess::execute(Script(), {"start", FState.path()}) != 0)
            throw std::runtime_error("scripts/pg-cluster.sh start failed");
        QFile url(FState.filePath("url"));
        url.open(QIODevice::ReadOnly);
        qputenv("KIVO_TEST_PG_URL", url.readAll().trimmed());
        FStarted = true;
    }
    ~TBenchCluster()
    {
        if (FStarted)
            QProcess::execute(Script(), {"stop", FState.path()});
    }
    TBenchCluster(const TBenchCluster &) = delete;
    TBenchCluster &operator=(const TBenchCluster &) = delete;

private:
    static QString Script() { return QStringLiteral(KIVO_SOURCE_DIR "/scripts/pg-cluster.sh"); }

    QTemporaryDir FState;
    bool FStarted = false;
};

// Started at the first call, stopped when the program ends.
inline TBenchCluster &PostgresCluster()
{
    static TBenchCluster cluster;
    return cluster;
}

} // namespace kivo::bench
