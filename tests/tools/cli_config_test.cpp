// kivo-cli through its executable: config get and set, under the setup dialog's rule.
#include "tools/cli_test.h"

using namespace kivo;
using namespace kivo::test;

namespace {

// Every test starts from the same known kivo2.ini, and each Cli call is a run of its own, so a
// value reaches the next call only through that file.
class CliConfigTest : public CliTest {
protected:
    void SetUp() override
    {
        // The base set-up comes first, so the lines written after it are the configuration the
        // tests see.
        CliTest::SetUp();
        // WarnPendingAuditsOnExit and EnforceUsernameMatching are left out on purpose of the
        // reading test, which expects 0 and 1 for them as defaults. Without an [Audit Headers]
        // section no audit is registered, and Method=1 is standalone, so neither of the dialog's
        // two rules blocks a change at the start. [HCP Types] and [PCA] serve as bystanders that a
        // set must keep.
        WriteLines("kivo2.ini", {"[Sync]", "Host=http://ward.example", "Method=1", "[Options]", "EmailAddress=it@example.org",
                                 "FileFormat=1", "MultipleInstance=0", "[Audit Configuration]", "MomentMethod=2",
                                 "[HCP Types]", "1=Nurse", "[PCA]", "300=Hospital D|1 North"});
    }
};

} // namespace

TEST_F(CliConfigTest, GetShowsEverySettingOfTheSetupDialog)
{
    const TRun all = Cli({"config", "get"});
    ASSERT_EQ(all.Code, 0) << all.Err.constData();
    // Each name is padded to 27 columns: enforce-username-matching has 25 characters, and two
    // spaces follow it. A change of the column width, or a longer setting name, breaks these
    // strings. The check looks for each line alone, so it does not notice a changed order or an
    // extra line.
    for (const char *line : {"host                       http://ward.example\n", "method                     standalone\n",
                             "email                      it@example.org\n", "file-format                iscrub-lite\n",
                             "moment-method              two\n", "multiple-instance          0\n",
                             "warn-pending-on-exit       0\n", "enforce-username-matching  1\n"})
        EXPECT_TRUE(all.Out.contains(line)) << line << all.Out.constData();
    const TRun json = Cli({"config", "get", "--json"});
    // Here the whole object is compared, so a setting too many or too few fails as well. The
    // switches are JSON booleans, where the text form prints 1 and 0.
    EXPECT_EQ(Text(Json(json.Out).object()),
              Text({{"host", "http://ward.example"}, {"method", "standalone"}, {"email", "it@example.org"},
                    {"file-format", "iscrub-lite"}, {"moment-method", "two"}, {"multiple-instance", false},
                    {"warn-pending-on-exit", false}, {"enforce-username-matching", true}}));
    // With one name the text form is the bare value and a newline, without the name; with --json
    // it stays an object with that one key.
    const TRun one = Cli({"config", "get", "email"});
    EXPECT_EQ(one.Out, "it@example.org\n");
    EXPECT_EQ(Text(Json(Cli({"config", "get", "multiple-instance", "--json"}).Out).object()),
              Text({{"multiple-instance", false}}));
}

TEST_F(CliConfigTest, SetWritesTheSettingAsTheDialogDoesAndKeepsTheRest)
{
    // stored is the raw text expected under section and key, shown is what get prints for it. The
    // two differ for choices: file-format just-clean-your-hands is stored as 2, and moment-method
    // five as 1, so the number is a position and not the count in the name. A choice may also be
    // given by its number, as file-format 0 shows. The method row must stay last: once the
    // appliance is set, file-format and moment-method are refused.
    const struct {
        const char *name;
        const char *value;
        const char *section;
        const char *key;
        const char *stored;
        const char *shown;
    } cases[] = {
        {"host", "http://10.0.0.5:8080", "Sync", "Host", "http://10.0.0.5:8080", "http://10.0.0.5:8080"},
        {"email", "audits@hospital.example", "Options", "EmailAddress", "audits@hospital.example", "audits@hospital.example"},
        {"file-format", "just-clean-your-hands", "Options", "FileFormat", "2", "just-clean-your-hands"},
        {"file-format", "0", "Options", "FileFormat", "0", "talvenor"},
        {"moment-method", "five", "Audit Configuration", "MomentMethod", "1", "five"},
        {"multiple-instance", "yes", "Options", "MultipleInstance", "1", "1"},
        {"warn-pending-on-exit", "1", "Options", "WarnPendingAuditsOnExit", "1", "1"},
        {"enforce-username-matching", "false", "Options", "EnforceUsernameMatching", "0", "0"},
        {"method", "appliance", "Sync", "Method", "0", "appliance"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.value);
        const TRun run = Cli({"config", "set", c.name, c.value});
        EXPECT_EQ(run.Code, 0) << run.Err.constData();
        EXPECT_TRUE(run.Err.isEmpty());
        // The fallback (none) equals no stored value in the table, so a key that was never written
        // cannot pass for a written one.
        EXPECT_EQ(ReadConfig().ReadString(c.section, c.key, "(none)"), c.stored);
        EXPECT_EQ(Cli({"config", "get", c.name}).Out, QByteArray(c.shown) + "\n");
    }
    const TIniFile ini = ReadConfig();
    EXPECT_EQ(ini.ReadString("Options", "FileFormat", ""), "0") << "the appliance takes the first file format";
    EXPECT_EQ(ini.ReadString("HCP Types", "1", ""), "Nurse") << "the lists stay";
    EXPECT_EQ(ini.ReadString("PCA", "300", ""), "Hospital D|1 North");
}

// The dialog's rule: the sync set-up only while no audit is registered, the file
// format and moment method only with the standalone method; the options always.
TEST_F(CliConfigTest, SetRefusesWhatTheDialogWouldNotAllowAndChangesNothing)
{
    // The fixture's method is standalone, so file-format and moment-method are refused here only
    // because of the registered audit.
    Import(SampleAudit());
    const QByteArray before = ReadBytes("kivo2.ini");
    for (const auto &[name, value] : {std::pair{"host", "http://10.0.0.5"}, std::pair{"method", "appliance"},
                                      std::pair{"email", "x@example.org"}, std::pair{"file-format", "talvenor"},
                                      std::pair{"moment-method", "four"}}) {
        SCOPED_TRACE(name);
        const TRun run = Cli({"config", "set", name, value});
        EXPECT_EQ(run.Code, 1);
        ExpectOneLineError(run, QString(name) + ": the sync set-up cannot change while audits are registered (1 registered");
        // Comparing bytes also catches a rewrite that keeps the values but changes the order or
        // the layout.
        EXPECT_EQ(ReadBytes("kivo2.ini"), before);
    }
    // The audit is still registered at this point, which shows that the options are outside the
    // rule.
    EXPECT_EQ(Cli({"config", "set", "warn-pending-on-exit", "1"}).Code, 0);
    EXPECT_EQ(ReadConfig().ReadString("Options", "WarnPendingAuditsOnExit", ""), "1");

    // Removing the headers lifts the first rule and Method 0, the appliance, brings in the second,
    // so each refusal below has one cause.
    UpdateConfig([](TIniFile &ini) {
        ini.EraseSection("Audit Headers");
        ini.WriteString("Sync", "Method", "0");
    });
    // A new snapshot is needed, as the option just set and the edit above have both changed the
    // file.
    const QByteArray free = ReadBytes("kivo2.ini");
    for (const char *name : {"file-format", "moment-method"}) {
        SCOPED_TRACE(name);
        const TRun run = Cli({"config", "set", name, "0"});
        // A setting the current state does not allow gives status 1; a bad name or value gives 2,
        // as the next test shows.
        EXPECT_EQ(run.Code, 1);
        ExpectOneLineError(run, QString(name) + ": only the standalone method has this setting");
        EXPECT_EQ(ReadBytes("kivo2.ini"), free);
    }
}

TEST_F(CliConfigTest, BadNamesAndValuesAreRefusedWithStatusTwo)
{
    const QByteArray before = ReadBytes("kivo2.ini");
    // Nothing is registered and the method is standalone, so only the arguments can be at fault.
    // Values that would not be kept exactly, such as one with a line feed or a leading space, are
    // refused and not trimmed or altered. The number 2 is good for file-format but not for method,
    // which has just two choices.
    ExpectErrors({
        {{"config"}, 2, "config needs get|set"},
        {{"config", "show"}, 2, "expected get or set, not show"},
        {{"config", "get", "colour"}, 2, "no setting colour (settings: host, method"},
        {{"config", "get", "host", "extra"}, 2, "unexpected argument extra"},
        {{"config", "set", "host"}, 2, "config set needs NAME VALUE"},
        {{"config", "set", "host", "", }, 2, "host: the address must not be empty"},
        {{"config", "set", "host", "http://a\nb"}, 2, "host: the value cannot be stored as given"},
        {{"config", "set", "email", " x@example.org"}, 2, "email: the value cannot be stored as given"},
        {{"config", "set", "email", "\u0109@example.org"}, 2, "email: the value cannot be stored as given"},
        {{"config", "set", "method", "cloud"}, 2, "method: expected appliance, standalone, not cloud"},
        {{"config", "set", "method", "2"}, 2, "method: expected appliance, standalone, not 2"},
        {{"config", "set", "moment-method", "six"}, 2, "moment-method: expected four, five, two"},
        {{"config", "set", "multiple-instance", "maybe"}, 2, "multiple-instance: expected 1 or 0, not maybe"},
        {{"config", "set", "multiple-instance", "1", "--json"}, 2, "--json goes with config get"},
    });
    EXPECT_EQ(ReadBytes("kivo2.ini"), before);
}
