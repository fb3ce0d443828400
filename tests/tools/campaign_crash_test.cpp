// A writer of settings and audits killed at random moments, hundreds of times: every
// key of kivo2.ini keeps its old or its new value, every audit loads whole in its old
// or new version, and the registry and the audit files stay in step.
// KIVO_KILLS sets the number of kills (300 by default, 80 under the sanitizers),
// KIVO_KILL_SEED the random seed.
#include "drivers/crashcycle.h"
#include "platform/atomicfile.h"
#include "platform/configfile.h"
#include "storage/kivoauditfile.h"
#include "support/kivotest.h"
#include "tools/campaign_support.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QMap>
#include <chrono>
#include <csignal>
#include <unistd.h>
#include <iostream>
#include <memory>
#include <random>
#include <thread>

using namespace kivo;
using namespace kivo::crash;
using namespace kivo::test;

namespace {

struct TJournal {
    int Ended = -1; // last cycle that finished
    int Begun = -1; // last cycle that started
};

TJournal ReadJournal(const QString &path)
{
    TJournal j;
    QByteArray bytes;
    ReadWholeFile(path, bytes);
    for (const QByteArray &line : bytes.split('\n')) {
        const QList<QByteArray> parts = line.split(' ');
        if (parts.size() != 2)
            continue;
        const int cycle = parts[1].toInt();
        if (parts[0] == "begin")
            j.Begun = std::max(j.Begun, cycle);
        else if (parts[0] == "end")
            j.Ended = std::max(j.Ended, cycle);
    }
    return j;
}

class CrashCampaign : public TKivoTest {
protected:
    void SetUp() override
    {
        TKivoTest::SetUp();
        // In memory when the machine has a memory file system: a kill keeps what the
        // kernel holds, so the outcome is the same, and cycles run far quicker.
        if (QFileInfo(QStringLiteral("/dev/shm")).isWritable())
            FMemory = std::make_unique<QTemporaryDir>(QStringLiteral("/dev/shm/kivo-crash-XXXXXX"));
        if (FMemory && FMemory->isValid()) {
            FWork = QDir(FMemory->path());
        } else {
            ASSERT_TRUE(QDir(Dir()).mkdir("work"));
            FWork = QDir(Dir() + "/work");
        }
    }

    // What SaveHost writes for a cycle, as a file of its own to compare with.
    const TIniFile &Expected(int cycle)
    {
        if (!FExpected.contains(cycle)) {
            const QString name = Dir() + QStringLiteral("/expected%1.ini").arg(cycle);
            CycleSettings(cycle).SaveHost(name);
            FExpected.insert(cycle, ReadConfig(name));
        }
        return FExpected[cycle];
    }

    // Everything that must hold whatever moment the writer was killed at.
    QStringList Check(const TJournal &j)
    {
        QStringList problems;
        QByteArray bytes;
        if (!ReadWholeFile(FWork.filePath("kivo2.ini"), bytes) || bytes.isEmpty())
            return {QStringLiteral("kivo2.ini is missing or empty")};
        const TIniFile config = TIniFile::FromBytes(bytes);
        const TIniFile &before = Expected(j.Ended);
        const TIniFile &after = Expected(j.Begun);
        for (const QString &section : after.Sections())
            for (const QString &key : after.ReadSection(section)) {
                const QString value = config.ReadString(section, key, QStringLiteral("(missing)"));
                if (value != before.ReadString(section, key, QString()) && value != after.ReadString(section, key, QString()))
                    problems << QStringLiteral("[%1] %2=%3 is neither the value of cycle %4 nor of cycle %5")
                                    .arg(section, key, value)
                                    .arg(j.Ended)
                                    .arg(j.Begun);
            }
        for (int k = 1; k <= CounterKeys; ++k) {
            const QString value = config.ReadString(CounterSection, CounterKey(k), QStringLiteral("(missing)"));
            if (value != QString::number(j.Ended) && value != QString::number(j.Begun))
                problems << QStringLiteral("[%1] %2=%3 after cycles %4..%5").arg(CounterSection, CounterKey(k), value).arg(j.Ended).arg(j.Begun);
        }
        for (const QString &session : KeptSessions) {
            int found = 0;
            for (const char *ext : {KIVOEXT, BACKUPEXT}) {
                const QString file = FWork.filePath(session + QLatin1String(ext));
                if (!QFile::exists(file))
                    continue;
                ++found;
                QString why, note;
                if (LoadsWhole(file, &why, &note) && note != CycleMark(j.Ended) && note != CycleMark(j.Begun))
                    problems << QStringLiteral("%1 holds \"%2\" after cycles %3..%4").arg(file, note).arg(j.Ended).arg(j.Begun);
            }
            if (found == 0)
                problems << session + " has neither its audit file nor its backup";
        }
        return problems + CheckAuditFiles(FWork);
    }

    // Runs the writer through whole cycles; false when it fails.
    bool RunCycles(int first, int last)
    {
        const pid_t pid = Spawn(BuiltProgram("kivo-crashwriter"), {FWork.path(), QString::number(first), QString::number(last)},
                                QString(), QString(), Dir() + "/writer.err");
        return pid > 0 && WaitFor(pid) == 0;
    }

    std::unique_ptr<QTemporaryDir> FMemory;
    QDir FWork;
    QMap<int, TIniFile> FExpected;
};

TEST_F(CrashCampaign, KilledWritersLeaveEveryKeyAndAuditOldOrNew)
{
    const int kills = EnvInt("KIVO_KILLS", SanitizedBuild ? 80 : 300);
    const unsigned seed = unsigned(EnvInt("KIVO_KILL_SEED", int(std::random_device()() & 0x7fffffff)));
    std::mt19937 random(seed);
    SCOPED_TRACE("KIVO_KILL_SEED=" + std::to_string(seed));
    const QString journal = FWork.filePath("journal");

    // Kills land at a random moment of the first three cycles after start-up, so
    // nearly all of them cut into a cycle rather than into the program's start.
    QElapsedTimer timer;
    timer.start();
    ASSERT_TRUE(RunCycles(0, 0)) << ReadBytes(Dir() + "/writer.err").constData();
    const qint64 oneCycle = timer.nsecsElapsed() / 1000;
    timer.restart();
    // enough cycles that the start-up's ups and downs do not hide their length
    ASSERT_TRUE(RunCycles(1, 40)) << ReadBytes(Dir() + "/writer.err").constData();
    const qint64 manyCycles = timer.nsecsElapsed() / 1000;
    const qint64 window = std::max<qint64>((manyCycles - oneCycle) * 3 / 39, 1000);
    TJournal j = ReadJournal(journal);
    ASSERT_EQ(j.Ended, 40);
    ASSERT_TRUE(Check(j).isEmpty()) << Check(j).join('\n').toStdString();

    int insideCycle = 0;
    std::uniform_int_distribution<qint64> delay(0, window);
    for (int kill = 1; kill <= kills; ++kill) {
        // A cycle cut short is done again from its start.
        const int next = j.Begun > j.Ended ? j.Begun : j.Ended + 1;
        const pid_t pid = Spawn(BuiltProgram("kivo-crashwriter"), {FWork.path(), QString::number(next)}, QString(),
                                QString(), Dir() + "/writer.err");
        ASSERT_GT(pid, 0);
        const qint64 journalSize = QFileInfo(journal).size();
        for (int wait = 0; wait < 50000 && QFileInfo(journal).size() == journalSize; ++wait)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        const qint64 after = delay(random);
        std::this_thread::sleep_for(std::chrono::microseconds(after));
        ::kill(pid, SIGKILL);
        const int status = WaitFor(pid);
        ASSERT_EQ(status, -SIGKILL) << "the writer ended on its own: " << ReadBytes(Dir() + "/writer.err").constData();
        j = ReadJournal(journal);
        if (j.Begun > j.Ended)
            ++insideCycle;
        const QStringList problems = Check(j);
        ASSERT_TRUE(problems.isEmpty()) << "kill " << kill << " after " << after << " us, cycles " << j.Ended << ".."
                                        << j.Begun << ":\n"
                                        << problems.join('\n').toStdString();
    }

    // The writer carries on from whatever the last kill left.
    const int next = j.Begun > j.Ended ? j.Begun : j.Ended + 1;
    ASSERT_TRUE(RunCycles(next, next + 1)) << ReadBytes(Dir() + "/writer.err").constData();
    j = ReadJournal(journal);
    EXPECT_EQ(j.Ended, next + 1);
    const QStringList problems = Check(j);
    EXPECT_TRUE(problems.isEmpty()) << problems.join('\n').toStdString();
    std::cout << "[ figures  ] kills survived: " << kills << " (" << insideCycle << " inside a cycle), cycles completed: "
              << j.Ended << ", leftover temporary files: " << TemporaryFiles(FWork).size() << ", kill window " << window
              << " us after each start, folder " << FWork.path().toStdString() << "\n";
}

// A killed writer leaves its temporary file behind. A later program that happens to
// get the same process id (ids are reused, and a device may start the program with
// the same id at every boot) must still be able to write.
TEST_F(CrashCampaign, LeftoverTemporaryFilesOfAReusedProcessIdBlockNothing)
{
    const QByteArray cli = QFile::encodeName(BuiltProgram("kivo-cli"));
    const QByteArray work = QFile::encodeName(FWork.path());
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        char go;
        ::close(gate[1]);
        if (::read(gate[0], &go, 1) == 1)
            ::execl(cli.constData(), cli.constData(), "--dir", work.constData(), "demo-config", static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ::close(gate[0]);
    // The names the first writes of a program with this process id take.
    for (int n = 0; n < 8; ++n) {
        QFile leftover(FWork.filePath(QStringLiteral("kivo2.ini.tmp%1_%2").arg(pid).arg(n)));
        EXPECT_TRUE(leftover.open(QIODevice::WriteOnly));
        leftover.write("[Sync]\r\nHost=torn");
    }
    EXPECT_EQ(::write(gate[1], "x", 1), 1);
    ::close(gate[1]);
    EXPECT_EQ(WaitFor(pid), 0) << "kivo-cli demo-config could not write kivo2.ini";
    EXPECT_FALSE(ReadConfig(FWork.filePath("kivo2.ini")).ReadSection("Auditors").isEmpty());
}

} // namespace
