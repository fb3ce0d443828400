// Every replacement of kivo2.ini reaches the disk before its rename: each rewrites the
// whole file, registry and settings included. The flushes are observed by taking
// fdatasync's place in this executable (the core library is linked in statically) and
// recording what each flushed file held; the call then goes on to the kernel.
#include "foundation/instancepool.h"
#include "platform/configfile.h"
#include "sync/kivosyncstatus.h"
#include "support/kivotest.h"
#include "support/loopbackserver.h"

#include <QFile>
#include <QFileInfo>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {
// Held for each access to FlushedConfigs, since a flush can come from another thread than the
// test's.
std::mutex FlushedMutex;
std::vector<QByteArray> FlushedConfigs; // contents of each flushed kivo2.ini replacement

std::vector<QByteArray> TakeFlushedConfigs()
{
    std::lock_guard lock(FlushedMutex);
    // Leaves the list empty, so each call returns just the flushes since the previous one.
    return std::exchange(FlushedConfigs, {});
}
} // namespace

extern "C" int fdatasync(int fd)
{
    char link[64];
    // The descriptor's link in /proc names the file it has open; a call to fdatasync carries no
    // name itself.
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char path[4096];
    const ssize_t n = ::readlink(link, path, sizeof path - 1);
    if (n > 0) {
        // readlink writes no terminator, which is why one byte of the buffer was held back.
        path[n] = '\0';
        const QString name = QFile::decodeName(path);
        if (QFileInfo(name).fileName().startsWith(QStringLiteral("kivo2.ini.tmp"))) {
            // A second descriptor does the reading, so the writer's file position stays where it
            // was.
            QFile f(name);
            if (f.open(QIODevice::ReadOnly)) {
                std::lock_guard lock(FlushedMutex);
                FlushedConfigs.push_back(f.readAll());
            }
        }
    }
    // Goes straight to the kernel: calling fdatasync by name here would end up in this function
    // again.
    return int(::syscall(SYS_fdatasync, fd));
}

using namespace kivo;
using namespace kivo::test;

namespace {

class DurableConfigWrites : public TKivoTest {
protected:
    void SetUp() override
    {
        TKivoTest::SetUp();
        // Forgets whatever the set-up flushed, so the counts below start from zero.
        TakeFlushedConfigs();
    }
};

TEST_F(DurableConfigWrites, InstanceClaimReturnAndCleanup)
{
    WriteLines("kivo2.ini", {"[Audit Headers]", "S1=S1.kivo", "[Instance]", "5=1"}); // 5 long expired
    CleanupInstancePool();
    std::vector<QByteArray> flushed = TakeFlushedConfigs();
    // One operation, one replacement: a second flush would mean the file was rewritten twice.
    ASSERT_EQ(flushed.size(), 1u) << "cleanup";
    EXPECT_FALSE(flushed[0].contains("5=1"));
    EXPECT_TRUE(flushed[0].contains("S1=S1.kivo"));

    int number = -1;
    IncInstanceCount(number);
    // Cleanup removed the expired claim on 5, so the pool is empty and numbering starts at 0.
    ASSERT_EQ(number, 0);
    flushed = TakeFlushedConfigs();
    ASSERT_EQ(flushed.size(), 1u) << "claim";
    EXPECT_TRUE(flushed[0].contains("[Instance]\r\n0="));

    DecInstanceCount(number);
    flushed = TakeFlushedConfigs();
    ASSERT_EQ(flushed.size(), 1u) << "return";
    EXPECT_FALSE(flushed[0].contains("0="));
}

TEST_F(DurableConfigWrites, ReportersLatestHash)
{
    TLoopbackServer server;
    server.Server().Get("/kivostate.htm", [](const httplib::Request &, httplib::Response &res) {
        res.set_content("hash-7\r\n", "text/html");
    });
    server.Start();
    UpdateConfig([&](TIniFile &ini) { ini.WriteString("Sync", "Host", server.Base()); });
    // The write of the host was flushed too; dropping it leaves what the reporter causes.
    TakeFlushedConfigs();

    TReporterOptions options;
    options.GetIP = [] { return QStringLiteral("10.1.2.3"); };
    TSyncStateObj reporter(options);
    // Waits for the first run in steps of 5 ms, for about 10 s at the least before giving up.
    for (int i = 0; i < 2000 && reporter.LastRun() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    reporter.Stop();
    ASSERT_EQ(ReadConfig().ReadString("Sync", "LatestHash", ""), "hash-7");
    bool flushedHash = false;
    // The reporter may replace the file more than once, so one flush that held the hash is enough.
    for (const QByteArray &bytes : TakeFlushedConfigs())
        flushedHash = flushedHash || bytes.contains("LatestHash=hash-7");
    EXPECT_TRUE(flushedHash);
}

} // namespace
