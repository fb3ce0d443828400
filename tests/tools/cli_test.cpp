// kivo-cli through its executable: the tool itself and the demonstration commands.
#include "foundation/kivogetvariableunit.h"
#include "support/foldersnapshot.h"
#include "tools/cli_test.h"

using namespace kivo;
using namespace kivo::test;

namespace {

// The command names listed under "Commands:" in the tool's help.
QStringList ListedCommands(const QString &help)
{
    QStringList names;
    // The first cut keeps what follows the heading, the second stops at the first blank line, so
    // later parts of the help are not taken for commands.
    const QString section = help.section(QStringLiteral("Commands:\n"), 1).section(QStringLiteral("\n\n"), 0, 0);
    for (const QString &line : section.split('\n', Qt::SkipEmptyParts))
        names << line.trimmed().section(' ', 0, 0);
    return names;
}

} // namespace

// The commands to try are taken from the help text itself, so a newly listed command is checked
// without an edit here.
TEST_F(CliTest, HelpListsEveryCommandAndEachCommandHasItsOwn)
{
    const TRun help = Cli({"--help"});
    ASSERT_EQ(help.Code, 0);
    EXPECT_TRUE(help.Out.startsWith("Usage: kivo-cli [--dir DIR] COMMAND [options]\n"));
    const QStringList listed = ListedCommands(QString::fromUtf8(help.Out));
    // These names also guard the loop below, which would pass without checking anything if the
    // list came back empty.
    for (const char *expected : {"list", "show", "import", "verify", "export", "summary", "payload", "sync", "demo-config", "demo-audit"})
        EXPECT_TRUE(listed.contains(QLatin1String(expected))) << expected;
    for (const QString &command : listed) {
        const TRun own = Cli({command, "--help"});
        EXPECT_EQ(own.Code, 0) << command.toStdString();
        EXPECT_TRUE(own.Out.startsWith(("Usage: kivo-cli [--dir DIR] " + command).toUtf8())) << own.Out.constData();
        EXPECT_TRUE(own.Out.contains("Options:\n"));
        EXPECT_TRUE(own.Err.isEmpty());
    }
    const TRun version = Cli({"--version"});
    EXPECT_EQ(version.Code, 0);
    // Compared with the VERSION constant rather than a literal, so a new version needs no change
    // here.
    EXPECT_EQ(version.Out, QByteArray("kivo-cli ") + VERSION + '\n');
}

TEST_F(CliTest, BadUsageExitsWithTwoAndNamesTheProblem)
{
    const TFolderSnapshot before = SnapshotFolder(Dir());
    // The last two cases fix the order of the checks: a folder that does not exist is reported for
    // a valid command, but an option the command does not know is reported before the folder is
    // looked at.
    ExpectErrors({
        {{}, 2, "no command"},
        {{"frobnicate"}, 2, "unknown command frobnicate"},
        {{"--colour"}, 2, "unknown option --colour"},
        {{"demo-config", "--force"}, 2, "unknown option --force for demo-config"},
        {{"demo-config", "extra"}, 2, "unexpected argument extra"},
        {{"demo-config", "--help=yes"}, 2, "--help takes no value"},
        {{"--dir"}, 2, "--dir needs DIR"},
        {{"--dir", "no/such/folder", "list"}, 2, "no such folder: no/such/folder"},
        {{"--dir", "no/such/folder", "demo-config", "--force"}, 2, "unknown option --force"},
    });
    EXPECT_EQ(SnapshotFolder(Dir()), before) << "bad usage changes nothing";
}

// Global options and a command's own go before or after the command's name, as
// --opt value or --opt=value; the checks hold wherever an option stands.
TEST_F(CliTest, OptionsGoBeforeOrAfterTheCommand)
{
    QDir().mkdir("ward");
    // Import works in the current folder, so the test steps into ward to register the audit there
    // and steps out again before using --dir.
    QDir::setCurrent("ward");
    // SetUp wrote a kivo2.ini in the outer folder only, and ward needs its own before the import.
    WriteFile("kivo2.ini", {});
    const QString file = Import(SampleAudit());
    QDir::setCurrent("..");

    // The same request in six spellings. The last ends with a bare "--", which closes the options
    // and adds no operand.
    const QList<QStringList> lists = {
        {"--dir", "ward", "list", "--json"}, {"list", "--json", "--dir", "ward"}, {"--json", "list", "--dir=ward"},
        {"--dir=ward", "--json", "list"},    {"list", "--dir", "ward", "--json"}, {"--json", "--dir", "ward", "list", "--"},
    };
    for (const QStringList &args : lists) {
        SCOPED_TRACE(args.join(' ').toStdString());
        const TRun run = Cli(args);
        EXPECT_EQ(run.Code, 0) << run.Err.constData();
        // The outer folder has no registered audit, so a count of one also proves that --dir took
        // effect.
        EXPECT_EQ(Json(run.Out).array().size(), 1);
    }
    // an option's value is not taken for the command's name, nor the operand for a value
    const QList<QStringList> shows = {
        {"--dir", "ward", "show", file, "--json"}, {"show", "--json", file, "--dir", "ward"},
        {"--json", "--dir", "ward", "show", file}, {"show", file, "--dir=ward", "--json"},
    };
    for (const QStringList &args : shows) {
        SCOPED_TRACE(args.join(' ').toStdString());
        const TRun run = Cli(args);
        EXPECT_EQ(run.Code, 0) << run.Err.constData();
        EXPECT_EQ(Json(run.Out).object().value("session").toString(), SampleAudit().value("session").toString());
    }
    // A relative -o is resolved inside the --dir folder, not where the tool was started: a.csv
    // ends up as ward/a.csv. The short option takes the = form too.
    for (const auto &[args, written] : {std::pair{QStringList{"--dir", "ward", "-o", "a.csv", "export"}, "ward/a.csv"},
                                        std::pair{QStringList{"export", "--dir=ward", "-o=b.csv"}, "ward/b.csv"}}) {
        SCOPED_TRACE(args.join(' ').toStdString());
        const TRun run = Cli(args);
        EXPECT_EQ(run.Code, 0) << run.Err.constData();
        EXPECT_TRUE(QFile::exists(written));
    }

    // help: the command's wherever --help stands, the tool's without a command
    const QByteArray listHelp = Cli({"list", "--help"}).Out;
    EXPECT_TRUE(listHelp.startsWith("Usage: kivo-cli [--dir DIR] list"));
    // Asking for help wins over running the command, even when --help comes before the command's
    // name is known.
    for (const QStringList &args : {QStringList{"--help", "list"}, QStringList{"-h", "--dir", "ward", "list"}}) {
        const TRun run = Cli(args);
        EXPECT_EQ(run.Code, 0);
        EXPECT_EQ(run.Out, listHelp) << args.join(' ').toStdString();
    }
    // With --version the command is not run; the tool's own version is printed.
    EXPECT_EQ(Cli({"list", "--version"}).Out, QByteArray("kivo-cli ") + VERSION + '\n');

    // Taken only now, because the exports above write files on purpose.
    const TFolderSnapshot before = SnapshotFolder(Dir());
    // Where two readings are possible, these cases settle which problem is named. An option
    // without any command gives "no command" if some command knows it, as --json, and "unknown
    // option" if none does, as --colour. After "--" even --json is an operand, and before it
    // --json is never taken for the FILE that show needs.
    ExpectErrors({
        {{"--csv", "--dir", "ward", "list"}, 2, "unknown option --csv for list"},
        {{"-o", "x.csv", "--dir", "ward", "list"}, 2, "unknown option -o for list"},
        {{"--dir", "ward", "-x", "list"}, 2, "unknown option -x for list"},
        {{"--json", "--colour"}, 2, "unknown option --colour"},
        {{"--colour", "red", "list"}, 2, "unknown option --colour"},
        {{"list", "--dir"}, 2, "--dir needs DIR"},
        {{"--dir", "ward", "export", "-o"}, 2, "-o needs FILE"},
        {{"--dir", "ward", "--json=yes", "list"}, 2, "--json takes no value"},
        {{"--help=yes", "list"}, 2, "--help takes no value"},
        {{"--dir", "ward", "--json"}, 2, "no command"},
        {{"--dir", "ward", "list", "--", "--json"}, 2, "unexpected argument --json"},
        {{"--dir", "ward", "show", "--json"}, 2, "show needs FILE"},
    });
    EXPECT_EQ(SnapshotFolder(Dir()), before) << "bad usage changes nothing";
}

TEST_F(CliTest, DemoConfigurationOnlyWhileNoAuditIsRegistered)
{
    // The folder is left without a kivo2.ini: demo-config creates the file, so it cannot demand
    // one as the other commands do.
    QDir().mkdir("ward");
    const TRun run = Cli({"--dir", "ward", "demo-config"});
    ASSERT_EQ(run.Code, 0) << run.Err.constData();
    EXPECT_EQ(run.Out, "kivo2.ini\n");
    // The outer kivo2.ini must still be the empty file from SetUp.
    EXPECT_TRUE(ReadBytes("kivo2.ini").isEmpty()) << "--dir chooses the folder";
    const TIniFile ini = ReadConfig("ward/kivo2.ini");
    EXPECT_FALSE(ini.ReadSection("PCA").isEmpty());
    EXPECT_FALSE(ini.ReadSection("HCP Types").isEmpty());
    EXPECT_FALSE(ini.ReadSection("Auditors").isEmpty());

    // The setup dialog refuses while audits are registered; so does the tool.
    UpdateConfig([](TIniFile &i) { i.WriteString("Audit Headers", "H0711-C15L140537-2", "H0711-C15L140537-2.kivo"); });
    // Read after the entry is added, so the comparison covers the refused run alone. No audit file
    // exists here; the registry entry is enough for the refusal.
    const QByteArray before = ReadBytes("kivo2.ini");
    const TRun refused = Cli({"demo-config"});
    // The command line is valid and the state of the folder forbids it, hence 1 and not 2.
    EXPECT_EQ(refused.Code, 1);
    ExpectOneLineError(refused, "1 audits are registered");
    EXPECT_EQ(ReadBytes("kivo2.ini"), before);
}
