// Four real processes share one configuration file: each claims and returns instance
// numbers while it writes and deletes its own registry keys. The test executable is
// its own child: the environment variable names the role.
#include "foundation/instancepool.h"
#include "platform/atomicfile.h"
#include "platform/configfile.h"
#include "platform/inifile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <chrono>
#include <gtest/gtest.h>
#include <map>

using namespace kivo;

namespace {
constexpr int Processes = 4;
constexpr int Rounds = 100;
const char *const RoleVariable = "KIVO_POOL_TEST_CHILD";

qint64 MonotonicNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

QString HeaderKey(int process, int round) { return QStringLiteral("Ward %1 audit %2").arg(process).arg(round); }

// One copy: claim, write a key while holding the number, delete the previous key on
// odd rounds, return. Logs "number claimed-after released-before" per round.
void RunChild(const QByteArray &role)
{
    const QList<QByteArray> parts = role.split('|');
    ASSERT_EQ(parts.size(), 2);
    const int id = parts[0].toInt();
    ASSERT_TRUE(QDir::setCurrent(QString::fromLocal8Bit(parts[1])));
    for (int i = 0; i < 30000 && !QFile::exists("go"); ++i)
        QThread::msleep(1);
    QByteArray log;
    for (int round = 0; round < Rounds; ++round) {
        int number = -1;
        IncInstanceCount(number);
        const qint64 held = MonotonicNs();
        UpdateConfig([&](TIniFile &ini) { ini.WriteString("Audit Headers", HeaderKey(id, round), HeaderKey(id, round) + ".kivo"); });
        if (round % 2 == 1)
            UpdateConfig([&](TIniFile &ini) { ini.DeleteKey("Audit Headers", HeaderKey(id, round - 1)); });
        const qint64 released = MonotonicNs();
        DecInstanceCount(number);
        log += QByteArray::number(number) + ' ' + QByteArray::number(held) + ' ' + QByteArray::number(released) + '\n';
    }
    ASSERT_TRUE(WriteFileAtomically(QStringLiteral("claims-%1.txt").arg(id), log, false));
}

struct THold {
    qint64 From, To;
    int Process;
};
} // namespace

TEST(InstancePoolProcesses, FourCopiesClaimAndWriteAtOnce)
{
    const QByteArray role = qgetenv(RoleVariable);
    if (!role.isEmpty()) {
        RunChild(role);
        return;
    }

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    std::vector<std::unique_ptr<QProcess>> children;
    for (int id = 0; id < Processes; ++id) {
        auto p = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(RoleVariable, QStringLiteral("%1|%2").arg(id).arg(dir.path()));
        p->setProcessEnvironment(env);
        p->setProcessChannelMode(QProcess::MergedChannels);
        p->start(QCoreApplication::applicationFilePath(),
                 {QStringLiteral("--gtest_filter=InstancePoolProcesses.FourCopiesClaimAndWriteAtOnce")});
        ASSERT_TRUE(p->waitForStarted(10000));
        children.push_back(std::move(p));
    }
    QFile go(dir.filePath("go"));
    ASSERT_TRUE(go.open(QIODevice::WriteOnly));
    go.close();
    for (auto &p : children) {
        ASSERT_TRUE(p->waitForFinished(240000));
        const QByteArray output = p->readAll();
        ASSERT_EQ(p->exitStatus(), QProcess::NormalExit) << output.constData();
        ASSERT_EQ(p->exitCode(), 0) << output.constData();
    }

    // The file parses and holds exactly the keys that were written and not deleted, once each.
    QByteArray bytes;
    ASSERT_TRUE(ReadWholeFile(dir.filePath("kivo2.ini"), bytes));
    const TIniFile ini = TIniFile::FromBytes(bytes);
    QStringList expected;
    for (int id = 0; id < Processes; ++id)
        for (int round = 1; round < Rounds; round += 2)
            expected << HeaderKey(id, round);
    QStringList keys = ini.ReadSection("Audit Headers");
    keys.sort();
    expected.sort();
    EXPECT_EQ(keys, expected);
    for (const QString &key : expected)
        EXPECT_EQ(bytes.count((key + "=").toLatin1()), 1) << key.toStdString();
    EXPECT_TRUE(ini.ReadSection("Instance").isEmpty()) << "every number was returned";

    // No number held by two copies at once.
    std::map<int, std::vector<THold>> holds;
    for (int id = 0; id < Processes; ++id) {
        QByteArray log;
        ASSERT_TRUE(ReadWholeFile(dir.filePath(QStringLiteral("claims-%1.txt").arg(id)), log));
        const QList<QByteArray> lines = log.trimmed().split('\n');
        ASSERT_EQ(lines.size(), Rounds);
        for (const QByteArray &line : lines) {
            const QList<QByteArray> f = line.split(' ');
            ASSERT_EQ(f.size(), 3);
            ASSERT_GE(f[0].toInt(), 0);
            holds[f[0].toInt()].push_back({f[1].toLongLong(), f[2].toLongLong(), id});
        }
    }
    // A single copy always gets 0 back from an empty pool: more numbers mean the copies overlapped.
    EXPECT_GT(holds.size(), 1u);
    for (auto &[number, list] : holds) {
        std::sort(list.begin(), list.end(), [](const THold &a, const THold &b) { return a.From < b.From; });
        for (size_t k = 1; k < list.size(); ++k)
            EXPECT_GT(list[k].From, list[k - 1].To)
                << "number " << number << " held by copies " << list[k - 1].Process << " and " << list[k].Process;
    }
}
