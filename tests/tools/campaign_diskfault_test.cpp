// Saving onto a disk that fails: a full file system, a read-only one and a folder
// without write permission. Every write reports its error, and nothing stored before
// (settings, registry, audit files) changes; once the disk works again, saving works.
// The scenario runs in kivo-diskfault, which makes the fault in a mount namespace of
// its own, so the test needs no privileges beyond what the machine allows.
#include "support/kivotest.h"
#include "tools/campaign_support.h"

#include <QDir>
#include <QFile>
#include <iostream>

using namespace kivo;
using namespace kivo::test;

namespace {

struct TDiskFault {
    const char *Mode;
    const char *Fault;
};

// Names the case in test listings (rather than its bytes).
void PrintTo(const TDiskFault &fault, std::ostream *out) { *out << fault.Fault; }

class DiskFaults : public TKivoTest, public ::testing::WithParamInterface<TDiskFault> {};

TEST_P(DiskFaults, EveryWriteReportsItsErrorAndNothingStoredIsLost)
{
    ASSERT_TRUE(QDir(Dir()).mkdir("disk"));
    const pid_t pid = Spawn(BuiltProgram("kivo-diskfault"),
                            {GetParam().Mode, Dir() + "/disk", Dir(), BuiltProgram("kivo-cli")}, QString(),
                            Dir() + "/report.txt", Dir() + "/errors.txt");
    ASSERT_GT(pid, 0);
    const int status = WaitFor(pid);
    const QString report = QString::fromUtf8(ReadBytes(Dir() + "/report.txt"));
    if (status == 77)
        GTEST_SKIP() << GetParam().Fault << ": " << report.section("SKIP ", 1).trimmed().toStdString();
    EXPECT_EQ(status, 0) << ReadBytes(Dir() + "/errors.txt").constData();
    for (const QString &line : report.split('\n'))
        if (line.startsWith("PROBLEM "))
            ADD_FAILURE() << line.mid(8).toStdString();
    const QString done = report.section("DONE ", 1).trimmed();
    ASSERT_FALSE(done.isEmpty()) << "the scenario did not finish:\n" << report.toStdString();
    std::cout << "[ figures  ] " << GetParam().Fault << ": " << done.toStdString() << " failed writes checked\n";
}

INSTANTIATE_TEST_SUITE_P(Faults, DiskFaults,
                         ::testing::Values(TDiskFault{"full", "full file system"},
                                           TDiskFault{"readonly", "read-only file system"},
                                           TDiskFault{"folder", "folder without write permission"}),
                         [](const auto &info) { return std::string(info.param.Mode); });

} // namespace
