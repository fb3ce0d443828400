// A file or folder the tools cannot use: the one error line names it and says why, in
// the system's words, and nothing is changed.
#include "tools/cli_test.h"
#include "platform/files.h"

#include <QDir>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

using namespace kivo;
using namespace kivo::test;

namespace {

// The expected wording comes from the same SystemReason function the platform code offers, so the
// cases name an errno value and hold no system text that could differ between machines.
QString Reason(int error) { return SystemReason(error); }

// One run of a tool and the failure it must end in; Tool is the program's file name, since the
// cases mix two programs.
struct TReasonCase {
    QString Tool;
    QStringList Args;
    int Code;
    QString Names; // the file and the system's reason
};

// Runs each case and demands its exit status, an empty standard output and a single error line
// that holds Names. With asOtherUser the tool is started through setpriv as user and group 65534,
// but only when the tests run as root; any other user runs it directly.
void ExpectReasons(const std::vector<TReasonCase> &cases, bool asOtherUser = false)
{
    for (const TReasonCase &c : cases) {
        SCOPED_TRACE((c.Tool + ' ' + c.Args.join(' ')).toStdString());
        // as root no mode keeps a file from being read: the tool runs as nobody then
        const TRun run = asOtherUser && ::geteuid() == 0
                             ? RunProgram(QStringLiteral("setpriv"),
                                          QStringList{"--reuid=65534", "--regid=65534", "--clear-groups",
                                                      QStringLiteral(KIVO_BINARY_DIR "/") + c.Tool} +
                                              c.Args)
                             : RunTool(c.Tool, c.Args);
        EXPECT_EQ(run.Code, c.Code);
        EXPECT_TRUE(run.Out.isEmpty()) << run.Out.constData();
        // The tool's name is passed along because the error line is not from the same program in
        // every case.
        ExpectOneLineError(run, c.Names, c.Tool.toUtf8());
    }
}

const QString ServerTool = QStringLiteral("kivo-server");
const QString CliTool = QStringLiteral("kivo-cli");

} // namespace

TEST_F(CliTest, AFileOrFolderThatCannotBeUsedIsNamedWithTheSystemsReason)
{
    // Three causes come from two names: reading afolder gives EISDIR, a path that goes through
    // afile, such as afile/data, gives ENOTDIR, and a name that does not exist gives ENOENT.
    ASSERT_TRUE(QDir().mkdir("afolder"));
    WriteFile("afile", "x");
    const QString missing = Reason(ENOENT);
    // An input that cannot be read ends with status 2, a folder that cannot be made with 1. In the
    // serve case afile holds no key, yet the error must name missing.pem, so the certificate has
    // to be reported first.
    ExpectReasons({
        {ServerTool, {"config", "import", "missing.ini", "--data", "data"}, 2, "missing.ini: cannot be read: " + missing},
        {ServerTool, {"config", "import", "afolder", "--data", "data"}, 2, "afolder: cannot be read: " + Reason(EISDIR)},
        {ServerTool, {"user", "add", "x", "--password-file", "afolder", "--data", "data"}, 2,
         "afolder: the password file cannot be read: " + Reason(EISDIR)},
        {ServerTool, {"user", "add", "x", "--password-file", "missing", "--data", "data"}, 2,
         "missing: the password file cannot be read: " + missing},
        {ServerTool, {"serve", "--cert", "missing.pem", "--key", "afile", "--data", "data"}, 2,
         "missing.pem: cannot be read: " + missing},
        {ServerTool, {"user", "list", "--data", "afile/data"}, 1,
         "cannot make the data folder afile/data: " + Reason(ENOTDIR)},
        {CliTool, {"--dir", "afile/device", "demo-config"}, 1, "cannot create the folder afile/device: " + Reason(ENOTDIR)},
        {CliTool, {"import", "afolder"}, 2, "afolder: cannot be read: " + Reason(EISDIR)},
    });
    EXPECT_FALSE(QFileInfo::exists("data")) << "no store was made for a command that failed on its input";

    // a backup is written into a missing folder: nothing is left behind
    WriteFile("pw", "a-long-password-1\n");
    QFile::setPermissions("pw", QFile::ReadOwner | QFile::WriteOwner);
    // The backup needs a store to copy; with one in place, the missing target folder is the only
    // thing that can fail.
    ASSERT_EQ(RunTool(ServerTool, {"user", "add", "ada", "--password-file", "pw", "--data", "data"}).Code, 0);
    ExpectReasons({{ServerTool, {"backup", "-o", "nofolder/backup.db", "--data", "data"}, 1,
                    "nofolder/backup.db: cannot write the backup: " + missing}});
    EXPECT_FALSE(QFileInfo::exists("nofolder"));
}

TEST_F(CliTest, AFileTheUserMayNotReadIsNamedWithTheSystemsReason)
{
    // traversable by the other user root runs the tools as
    ASSERT_EQ(::chmod(QFile::encodeName(Dir()).constData(), 0755), 0);
    // The tool running as the other user must be able to read the configuration, or show would
    // stop there and never reach locked.kivo.
    ASSERT_EQ(::chmod("kivo2.ini", 0644), 0);
    // Mode 0 shuts out the owner too, so the test also works for a user who is not root. The
    // content does not matter, as no tool gets to read it.
    for (const char *file : {"locked.ini", "locked.db", "locked.kivo"}) {
        WriteFile(file, "x");
        ASSERT_EQ(::chmod(file, 0), 0);
    }
    const QString denied = Reason(EACCES);
    // When root runs the tests, the other user cannot write in a folder of mode 0755 either, so
    // the unreadable input must be reported before a store in data is tried.
    ExpectReasons(
        {
            {ServerTool, {"config", "import", "locked.ini", "--data", "data"}, 2, "locked.ini: cannot be read: " + denied},
            {ServerTool, {"restore", "locked.db", "--data", "data"}, 2, "locked.db: cannot read the file: " + denied},
            {CliTool, {"show", "locked.kivo"}, 1, "locked.kivo: cannot be read: " + denied},
        },
        true);
}
