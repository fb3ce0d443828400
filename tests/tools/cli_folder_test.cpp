// kivo-cli through its executable: what the commands leave on disk, the working
// folder they insist on, and reference data from a pull they cannot use.
#include "support/foldersnapshot.h"
#include "tools/cli_test.h"

#include <QDir>

using namespace kivo;
using namespace kivo::test;

namespace {

// The command names of the tool's help, each with placeholders for its operands
// ("show FILE" gives {"show", "x"}).
QList<QStringList> EveryCommandLine()
{
    QList<QStringList> lines;
    const QString help = QString::fromUtf8(Cli({"--help"}).Out);
    const QString section = help.section(QStringLiteral("Commands:\n"), 1).section(QStringLiteral("\n\n"), 0, 0);
    for (const QString &entry : section.split('\n', Qt::SkipEmptyParts)) {
        const QString command = entry.trimmed().section(' ', 0, 0);
        const QString usage = QString::fromUtf8(Cli({command, "--help"}).Out).section('\n', 0, 0);
        QStringList line{command};
        for (const QString &word : usage.section(' ' + command, 1).split(' ', Qt::SkipEmptyParts)) {
            if (word.startsWith('['))
                break;
            line << QStringLiteral("x");
        }
        lines << line;
    }
    return lines;
}

} // namespace

// Reading commands leave every file of the folder as it was: same names, bytes,
// inodes and modification times (no instance number taken, nothing rewritten).
TEST_F(CliTest, ReadingCommandsChangeNothingOnDisk)
{
    ASSERT_EQ(Cli({"demo-config"}).Code, 0);
    const QString file = Import(SampleAudit());
    const TRun demo = Cli({"demo-audit"});
    ASSERT_EQ(demo.Code, 0) << demo.Err.constData();
    ASSERT_TRUE(ReadConfig().ReadSection("Instance").isEmpty()) << "demo-audit returns its number";
    UpdateConfig([](TIniFile &ini) { ini.WriteFloat("Instance", "4", Now() - 0.5); });

    const TFolderSnapshot before = SnapshotFolder(Dir());
    const QList<QStringList> commands{
        {"list"}, {"list", "--json"}, {"show", file}, {"show", "--json", file}, {"verify"}, {"export"},
    };
    for (const QStringList &args : commands) {
        SCOPED_TRACE(args.join(' ').toStdString());
        const TRun run = Cli(args);
        EXPECT_EQ(run.Code, 0) << run.Err.constData();
        EXPECT_FALSE(run.Out.isEmpty());
        EXPECT_EQ(SnapshotFolder(Dir()), before);
    }
}

// A mistyped --dir or a folder that is not a device's: exit status 2 naming the
// folder, for every command but demo-config, and the folder stays as it was.
TEST_F(CliTest, FolderWithoutConfigurationIsRefusedByEveryCommandButDemoConfig)
{
    QDir().mkdir("empty");
    const QList<QStringList> lines = EveryCommandLine();
    ASSERT_GE(lines.size(), 10);
    int checked = 0;
    for (const QStringList &line : lines) {
        if (line.first() == QLatin1String("demo-config"))
            continue;
        ++checked;
        ExpectErrors({
            {QStringList{"--dir", "no/such/ward"} + line, 2, "no such folder: no/such/ward"},
            {QStringList{"--dir", "empty"} + line, 2, QDir("empty").absolutePath().toUtf8().constData()},
        });
        EXPECT_TRUE(QDir("empty").isEmpty()) << line.join(' ').toStdString();
        EXPECT_FALSE(QFileInfo::exists("no")) << line.join(' ').toStdString();
    }
    EXPECT_EQ(checked, lines.size() - 1) << "demo-config is listed";

    // without --dir: the current folder
    QFile::remove("kivo2.ini");
    ExpectErrors({{{"list"}, 2, QDir::currentPath().toUtf8().constData()}});
    const TRun run = Cli({"list"});
    EXPECT_TRUE(run.Err.contains("no kivo2.ini in ")) << run.Err.constData();
    EXPECT_FALSE(QFile::exists("kivo2.ini"));
    EXPECT_FALSE(QFile::exists("kivo2.ini.lock"));
}

TEST_F(CliTest, DemoConfigCreatesAMissingFolder)
{
    const TRun run = Cli({"--dir", "new/ward", "demo-config"});
    ASSERT_EQ(run.Code, 0) << run.Err.constData();
    EXPECT_EQ(run.Out, "kivo2.ini\n");
    EXPECT_FALSE(ReadConfig("new/ward/kivo2.ini").ReadSection("PCA").isEmpty());
    const TRun list = Cli({"--dir", "new/ward", "list"});
    EXPECT_EQ(list.Code, 0) << list.Err.constData();
    EXPECT_EQ(list.Out, "No registered audits.\n");

    // a path that cannot be a folder is still an error
    WriteFile("plain", "x");
    const TRun refused = Cli({"--dir", "plain/ward", "demo-config"});
    EXPECT_EQ(refused.Code, 1);
    ExpectOneLineError(refused, "plain/ward");
}

// A pull brought an [HCP Types] key that is no number and a moment method that names
// no method: every command that makes audit objects still works.
TEST_F(CliTest, CommandsWorkWithReferenceDataTheyCannotUse)
{
    ASSERT_EQ(Cli({"demo-config"}).Code, 0);
    UpdateConfig([](TIniFile &ini) {
        ini.WriteString("HCP Types", "Porter", "Porter");
        ini.WriteInteger("Audit Configuration", "MomentMethod", 7);
    });
    const TRun demo = Cli({"demo-audit"});
    ASSERT_EQ(demo.Code, 0) << demo.Err.constData();
    const QString session = QString::fromUtf8(demo.Out).trimmed();

    const TRun list = Cli({"list", "--json"});
    ASSERT_EQ(list.Code, 0) << list.Err.constData();
    EXPECT_EQ(Json(list.Out).array().size(), 1);
    for (const QStringList &args : {QStringList{"show", session + ".kivo"}, QStringList{"verify"}, QStringList{"export"},
                                    QStringList{"summary", session}}) {
        const TRun run = Cli(args);
        EXPECT_EQ(run.Code, 0) << args.join(' ').toStdString() << ": " << run.Err.constData();
    }
    EXPECT_FALSE(ReadBytes("auditsummary.htm").contains("Porter"));
}
