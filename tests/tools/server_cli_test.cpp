// kivo-server's command line, run as the administrator runs it.
#include "tools/cli_test.h"

#include "foundation/kivosettings.h"
#include "platform/codepage.h"
#include "server/passwords.h"
#include "server/serverstore.h"
#include "support/applianceprocess.h"
#include "support/testcerts.h"
#include "support/testdatabase.h"
#include "sync/kivosyncpull.h"
#include "sync/syncprotocol.h"

#include <csignal>
#include <pty.h>
#include <sys/wait.h>
#include <httplib.h>

using namespace kivo;
using namespace kivo::test;

namespace {

const QString Tool = QStringLiteral("kivo-server");

// Runs the tool once with these arguments, feeds it the bytes of input and hands back its exit
// code and both output streams. Each call is a process of its own, so one command can affect the
// next only through the data folder or the database. The default environment is read anew at each
// call.
TRun Server(const QStringList &arguments, const QByteArray &input = QByteArray(),
            const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
{
    return RunTool(Tool, arguments, input, environment);
}

// The fixture prepares only the password files. It does not make the "data" folder: the first
// command that opens a store there does, and the PostgreSQL test relies on that when it checks
// that no such folder appeared. File names are relative, so the tests and the tool must share one
// working directory.
class ServerCliTest : public TKivoTest {
protected:
    void SetUp() override
    {
        TKivoTest::SetUp();
        // Two lines ending in CR LF and a letter outside ASCII: a test that signs in or verifies
        // with this file's first line also proves that the line end is dropped, the second line
        // ignored and the UTF-8 bytes kept.
        WriteFile("pw", "s3cret Zoë\r\nsecond line\r\n");
        WriteFile("pw2", "n3w passphrase\n");
        // The file exists and can be read, but its first line has no characters. That keeps the
        // refusal of an empty password apart from the refusal of a missing file.
        WriteFile("empty", "\n");
        // readable by others, the tool would warn
        for (const char *file : {"pw", "pw2", "empty"})
            QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner);
    }

    // The admin's own view of the data folder.
    std::unique_ptr<server::TServerStore> OpenStore() const
    {
        QString error;
        auto store = server::TServerStore::Open(QStringLiteral("data"), QString(), &error);
        // EXPECT and not ASSERT: the ASSERT macros return without a value, so they compile only in
        // functions that return void.
        EXPECT_TRUE(store) << error.toStdString();
        return store;
    }

    // The demonstration's configuration file, as a device has it.
    static void WriteReference(const QString &name) { WriteDemoConfiguration(name); }
};

} // namespace

TEST_F(ServerCliTest, VersionAndHelp)
{
    const TRun version = Server({"--version"});
    EXPECT_EQ(version.Code, 0);
    // Compared whole, line end included, so any extra output beside the version would fail here.
    // The number has to change together with the tool's.
    EXPECT_EQ(version.Out, "kivo-server 4.12.2\n");

    const TRun help = Server({"--help"});
    EXPECT_EQ(help.Code, 0);
    for (const char *command : {"serve", "user add NAME", "user list", "user remove NAME", "user password NAME",
                                "config import FILE.ini", "config export", "audits list", "audits export",
                                "maintenance on", "maintenance off", "maintenance status", "devices list",
                                "devices block MAC", "devices unblock MAC",
                                "--data DIR", "--database URL", "KIVO_SERVER_DATABASE"})
        EXPECT_TRUE(help.Out.contains(command)) << command;

    const TRun add = Server({"user", "add", "--help"});
    EXPECT_EQ(add.Code, 0);
    // Only the start is compared, so the description and the option list may follow the usage
    // line. The square brackets mark what may be left out, while NAME stands bare because the
    // command needs it.
    EXPECT_TRUE(add.Out.startsWith("Usage: kivo-server user add NAME [--password-file FILE] [--role ROLE]"))
        << add.Out.constData();
    EXPECT_TRUE(add.Out.contains("--password-file FILE"));
    EXPECT_TRUE(add.Out.contains("--data DIR"));
    EXPECT_EQ(Server({"serve", "--help"}).Code, 0);
    // an option a command cannot do without is shown without brackets
    for (const auto &[command, usage] : {std::pair{QStringList{"backup"}, "Usage: kivo-server backup -o FILE [--data DIR]"},
                                         std::pair{QStringList{"audits", "export"},
                                                   "Usage: kivo-server audits export --csv [-o FILE] [--data DIR]"}}) {
        const TRun help = Server(command + QStringList{"--help"});
        EXPECT_EQ(help.Code, 0);
        EXPECT_TRUE(help.Out.startsWith(usage)) << help.Out.constData();
    }
}

// Each row holds the arguments, the expected exit code and a text the error line must contain.
// Code 2 stands for arguments or input files that cannot be used, code 1 for a well-formed command
// that failed on the store: adding a user who exists gives 1, adding one with an unreadable
// password file gives 2.
TEST_F(ServerCliTest, BadUsageAndFailedOperationsEndWithTheirStatusAndOneLine)
{
    // Makes the store in "data" and the user that the row expecting "exists" collides with.
    // Without it that row would succeed.
    ASSERT_EQ(Server({"user", "add", "rtolver", "--password-file", "pw", "--data", "data"}).Code, 0);
    WriteFile("other.ini", "[Sync]\r\nHost=http://example.org\r\n[PCA]\r\n1=A|B\r\n[Printer]\r\nx=1\r\n");
    // Its one section belongs to the device, so nothing is left to import once that is skipped.
    // This is an error and not an empty import.
    WriteFile("device.ini", "[Sync]\r\nHost=http://example.org\r\n");
    // A plain file, used below where --data needs a folder.
    WriteFile("afile", "x");
    ExpectErrors({
        {{}, 2, "no command"},
        {{"frobnicate"}, 2, "unknown command frobnicate"},
        {{"user"}, 2, "add, list, remove, password"},
        {{"user", "rename", "x"}, 2, "user needs one of"},
        {{"user", "list", "--json", "--data", "data"}, 2, "unknown option --json"},
        {{"user", "add", "--data", "data"}, 2, "NAME"},
        {{"user", "list", "extra", "--data", "data"}, 2, "unexpected argument extra"},
        {{"user", "list"}, 2, "--data DIR"},
        {{"user", "list", "--data", "afile"}, 2, "afile"},
        {{"user", "list", "--database", "mysql://db"}, 2, "postgresql://"},
        {{"user", "list", "--database", "postgresql://nobody@127.0.0.1:1/none"}, 1, "cannot open the store"},
        {{"user", "add", "x", "--data", "data"}, 2, "--password-file"}, // no terminal to ask on
        {{"user", "add", "x", "--password-file", "missing", "--data", "data"}, 2, "missing"},
        {{"user", "add", "x", "--password-file", "empty", "--data", "data"}, 2, "empty"},
        {{"user", "add", "x", "--password-file", "pw", "--role", "root", "--data", "data"}, 2, "root"},
        {{"user", "add", "a:b", "--password-file", "pw", "--data", "data"}, 2, "\":\""},
        {{"user", "add", "rtolver", "--password-file", "pw", "--data", "data"}, 1, "exists"},
        {{"user", "remove", "nobody", "--data", "data"}, 1, "nobody"},
        {{"user", "password", "nobody", "--password-file", "pw", "--data", "data"}, 1, "nobody"},
        {{"config", "import", "missing.ini", "--data", "data"}, 2, "missing.ini"},
        {{"config", "import", "other.ini", "--data", "data"}, 2, "line 5 \"[Printer]\": not a section of the reference data"},
        {{"config", "import", "device.ini", "--data", "data"}, 2, "no section of the reference data"},
        {{"audits", "export", "--data", "data"}, 2, "audits export needs --csv"},
        {{"backup", "--data", "data"}, 2, "backup needs -o FILE"},
        {{"backup", "-o", "", "--data", "data"}, 2, "backup needs -o FILE"},
        {{"maintenance", "--data", "data"}, 2, "on, off, status"},
        {{"maintenance", "maybe", "--data", "data"}, 2, "maintenance needs one of"},
        {{"devices", "block", "--data", "data"}, 2, "MAC"},
        {{"devices", "unblock", " ", "--data", "data"}, 2, "MAC address"},
        {{"devices", "list", "--csv", "--data", "data"}, 2, "--csv"},
        {{"serve", "--port", "70000", "--data", "data"}, 2, "--port"},
        {{"serve", "--cert", "pw", "--data", "data"}, 2, "--key"},
        {{"serve", "--data", "data", "--port"}, 2, "--port"},
        {{"serve", "--port", "abc", "--data", "data"}, 2, "abc"},
        {{"serve", "--web", "nowhere", "--data", "data"}, 2, "nowhere"},
        {{"serve", "--trust-proxy", "nginx.local", "--data", "data"}, 2, "nginx.local"},
    }, Tool);
}

// Follows a password from each place it can come from to the stored hash, by opening the store
// directly after the commands have ended.
TEST_F(ServerCliTest, PasswordsComeOnlyFromAFileAndAreStoredAsHashes)
{
    // there is no option that takes a password; the error does not repeat it
    const TRun given = Server({"user", "add", "rtolver", "--password", "hunter2", "--data", "data"});
    EXPECT_EQ(given.Code, 2);
    ExpectOneLineError(given, "unknown option --password", "kivo-server");
    EXPECT_FALSE(given.Err.contains("hunter2"));

    // the first line of the file, CR LF trimmed; "-" is standard input
    ASSERT_EQ(Server({"user", "add", "rtolver", "--password-file", "pw", "--data", "data"}).Code, 0);
    // The input ends in a line feed, which must not become part of the password: the hash is
    // verified below against the text without it.
    ASSERT_EQ(Server({"user", "add", "vera", "--role", "viewer", "--password-file", "-", "--data", "data"}, "fr0m stdin\n").Code, 0);
    auto store = OpenStore();
    QString error;
    const auto rtolver = store->FindUser("rtolver", &error);
    ASSERT_TRUE(rtolver);
    // No --role was given for this user, so this pins auditor as the default.
    EXPECT_EQ(rtolver->Role, server::TRole::Auditor);
    // Verifying against the first line alone shows that neither the CR nor the second line went
    // into the hash.
    EXPECT_TRUE(server::VerifyPassword(rtolver->PasswordHash, "s3cret Zoë"));
    EXPECT_FALSE(rtolver->PasswordHash.contains("s3cret"));
    const auto vera = store->FindUser("vera", &error);
    ASSERT_TRUE(vera);
    EXPECT_EQ(vera->Role, server::TRole::Viewer);
    EXPECT_TRUE(server::VerifyPassword(vera->PasswordHash, "fr0m stdin"));
}

TEST_F(ServerCliTest, UsersAreListedChangedAndRemovedAndTheAdminLogNamesWhoDidIt)
{
    ASSERT_EQ(Server({"user", "add", "rtolver", "--password-file", "pw", "--data", "data"}).Code, 0);
    ASSERT_EQ(Server({"user", "add", "boss", "--role", "admin", "--password-file", "pw", "--data", "data"}).Code, 0);
    const TRun list = Server({"user", "list", "--data", "data"});
    EXPECT_EQ(list.Code, 0);
    const QStringList lines = QString::fromUtf8(list.Out).split('\n', Qt::SkipEmptyParts);
    // The heading and the two users. The exact count also catches a stray message printed among
    // the rows.
    ASSERT_EQ(lines.size(), 3) << list.Out.constData();
    EXPECT_TRUE(lines[0].startsWith("NAME"));
    // The columns are padded with blanks, hence " +" between the fields. The filter counts the
    // matching lines, so the order of the users does not matter here.
    EXPECT_EQ(lines.filter(QRegularExpression("^boss +admin +active")).size(), 1) << list.Out.constData();
    EXPECT_EQ(lines.filter(QRegularExpression("^rtolver +auditor +active")).size(), 1) << list.Out.constData();

    ASSERT_EQ(Server({"user", "password", "rtolver", "--password-file", "pw2", "--data", "data"}).Code, 0);
    {
        // The block closes this store before the next command opens the same folder from another
        // process.
        auto store = OpenStore();
        QString error;
        const auto user = store->FindUser("rtolver", &error);
        ASSERT_TRUE(user);
        EXPECT_TRUE(server::VerifyPassword(user->PasswordHash, "n3w passphrase"));
        // The change must replace the old password; accepting both would pass the check above.
        EXPECT_FALSE(server::VerifyPassword(user->PasswordHash, "s3cret Zoë"));
        // Entries come newest first, so front() is the password change just made. The null check
        // has to stand before empty(), as the result may hold no list.
        const auto log = store->AdminLog(0, 10, &error);
        ASSERT_TRUE(log && !log->empty());
        EXPECT_TRUE(log->front().Actor.startsWith("cli:")) << log->front().Actor.toStdString();
    }
    ASSERT_EQ(Server({"user", "remove", "rtolver", "--data", "data"}).Code, 0);
    EXPECT_FALSE(Server({"user", "list", "--data", "data"}).Out.contains("rtolver"));
}

TEST_F(ServerCliTest, MaintenanceAndBlockedDevicesAreSwitchedAndTheAdminLogNamesWhoDidIt)
{
    const auto status = [] { return Server({"maintenance", "status", "--data", "data"}).Out; };
    EXPECT_EQ(status(), "off\n");
    ASSERT_EQ(Server({"maintenance", "on", "--data", "data"}).Code, 0);
    EXPECT_EQ(status(), "on\n");
    // The star applies to the result of Maintenance(), not to the store. The temporary store lives
    // until the end of the full expression, so the value is read while the store is still open.
    EXPECT_TRUE(*OpenStore()->Maintenance(nullptr));
    ASSERT_EQ(Server({"maintenance", "off", "--data", "data"}).Code, 0);
    EXPECT_EQ(status(), "off\n");

    // a device that reported, and one blocked before it ever did
    {
        // Written straight into the store, as no server runs in this test. The address matters
        // later: it is what a push without a MAC is matched by.
        server::TStateReport report;
        report.Mac = "00:1A:2B:3C:4D:5E";
        report.ComputerName = "ward pc";
        report.Address = "10.0.0.2";
        report.PendingAudits = 3;
        ASSERT_TRUE(OpenStore()->RecordStateReport(report, nullptr));
    }
    ASSERT_EQ(Server({"devices", "block", "00:1A:2B:3C:4D:5E", "--data", "data"}).Code, 0);
    ASSERT_EQ(Server({"devices", "block", "00:99:99:99:99:99", "--data", "data"}).Code, 0);
    EXPECT_TRUE(*OpenStore()->IsDeviceBlocked("00:1A:2B:3C:4D:5E", nullptr));
    // The push names no MAC, so the block can only be found through the address the device last
    // reported from.
    EXPECT_TRUE(OpenStore()->PushDevice("", "10.0.0.2", QDateTime::currentDateTimeUtc(), nullptr)->Blocked)
        << "a push from where it reported";
    const TRun table = Server({"devices", "list", "--data", "data"});
    ASSERT_EQ(table.Code, 0);
    const QStringList lines = QString::fromUtf8(table.Out).split('\n', Qt::SkipEmptyParts);
    // The heading and two devices: blocking a device that never reported gives it a row of its
    // own.
    ASSERT_EQ(lines.size(), 3) << table.Out.constData();
    EXPECT_TRUE(lines[0].startsWith("MAC"));
    // The pattern is tied to both ends of the line, so "blocked" must be the last column and not
    // merely occur somewhere in the row.
    EXPECT_TRUE(lines[1].contains(QRegularExpression("^00:1A:2B:3C:4D:5E +ward pc +10.0.0.2 .* blocked$"))) << lines[1].toStdString();

    ASSERT_EQ(Server({"devices", "unblock", "00:1A:2B:3C:4D:5E", "--data", "data"}).Code, 0);
    const QJsonArray devices = Json(Server({"devices", "list", "--json", "--data", "data"}).Out).array();
    ASSERT_EQ(devices.size(), 2);
    const QJsonObject ward = devices[0].toObject();
    EXPECT_EQ(ward.value("mac").toString(), "00:1A:2B:3C:4D:5E");
    EXPECT_EQ(ward.value("computerName").toString(), "ward pc");
    EXPECT_EQ(ward.value("pendingAudits").toInt(), 3);
    // The default is the opposite of the expected value, so a missing key fails the test instead
    // of passing as false. The check of the other device below does the same with false as its
    // default.
    EXPECT_EQ(ward.value("blocked").toBool(true), false);
    EXPECT_EQ(ward.value("lastPush").toString(), "") << "never";
    EXPECT_EQ(devices[1].toObject().value("blocked").toBool(false), true);
    EXPECT_FALSE(*OpenStore()->IsDeviceBlocked("00:1A:2B:3C:4D:5E", nullptr));
    // Unblocking must reach the lookup by address as well as the one by MAC.
    EXPECT_FALSE(OpenStore()->PushDevice("", "10.0.0.2", QDateTime::currentDateTimeUtc(), nullptr)->Blocked);

    const auto log = OpenStore()->AdminLog(0, 10, nullptr);
    ASSERT_TRUE(log);
    // The log is read newest first and each entry put in front, which leaves the actions in the
    // order they were run.
    QStringList actions;
    for (const server::TAdminLogEntry &entry : *log) {
        EXPECT_TRUE(entry.Actor.startsWith("cli:")) << entry.Actor.toStdString();
        actions.prepend(entry.Action + " " + entry.Detail);
    }
    // Action and detail are joined by a blank, so the maintenance entries, which have no detail,
    // end in one. Comparing the whole list also shows that the status and list commands, the state
    // report and the pushes write nothing to this log.
    EXPECT_EQ(actions, QStringList({"maintenance on ", "maintenance off ", "device block 00:1A:2B:3C:4D:5E",
                                    "device block 00:99:99:99:99:99", "device unblock 00:1A:2B:3C:4D:5E"}));
}

TEST_F(ServerCliTest, ReferenceDataIsImportedFromEitherEncodingAndExportedAsDevicesPullIt)
{
    WriteReference("ref.ini");
    // the same reference with a name outside ASCII, once as UTF-8 and once as the device writes it
    const QString extra = QStringLiteral("[PCA]\r\n300=Hôpital D|1 Nord\r\n");
    // The two files differ only in the bytes of the ô: C3 B4 in UTF-8, F4 in code page 1252. The
    // importer gets no option to tell them apart and must find the encoding from the content.
    WriteFile("utf8.ini", extra.toUtf8());
    WriteFile("cp1252.ini", ToCp1252(extra));

    const TRun first = Server({"config", "import", "ref.ini", "--data", "data"});
    ASSERT_EQ(first.Code, 0) << first.Err.constData();
    const TRun exported = Server({"config", "export", "--data", "data"});
    EXPECT_EQ(exported.Code, 0);
    EXPECT_TRUE(exported.Out.contains("[HCP Types]\r\n")) << exported.Out.constData();

    const TRun second = Server({"config", "import", "utf8.ini", "--data", "data"});
    ASSERT_EQ(second.Code, 0);
    EXPECT_NE(first.Out, second.Out) << "a new configuration hash";
    for (const char *file : {"utf8.ini", "cp1252.ini"}) {
        SCOPED_TRACE(file);
        ASSERT_EQ(Server({"config", "import", file, "--data", "data"}).Code, 0);
        ASSERT_EQ(Server({"config", "export", "-o", "out.ini", "--data", "data"}).Code, 0);
        // Both files must come out as the same code page 1252 bytes. The export equals the small
        // file exactly, which also shows that an import replaces the whole reference: nothing of
        // ref.ini, such as its [HCP Types], is left.
        EXPECT_EQ(ReadBytes("out.ini"), ToCp1252(extra));
    }
}

TEST_F(ServerCliTest, ADevicesConfigurationFileIsImportedWithoutTheSectionsTheDeviceOwns)
{
    WriteDemoConfiguration(QStringLiteral("kivo2.ini"));
    // Gives the device's sections recognisable content. The mail address lets the export be
    // searched for a value as well as for section names, in case a heading were dropped but its
    // entries kept.
    UpdateConfig([](TIniFile &ini) {
        ini.WriteString("Options", "EmailAddress", "ipc@example.org");
        ini.WriteString("Audit Headers", "0", "some audit");
        ini.WriteString("Instance", "0", "1");
    });
    const TRun imported = Server({"config", "import", "kivo2.ini", "--data", "data"});
    ASSERT_EQ(imported.Code, 0) << imported.Err.constData();
    // The import succeeded with code 0, yet it writes one line to the error stream. The helper is
    // used here for that notice and not for a failure.
    ExpectOneLineError(imported, "skipped the device's own sections [", "kivo-server");
    for (const char *section : {"[Sync]", "[Options]", "[Audit Headers]", "[Instance]"})
        EXPECT_TRUE(imported.Err.contains(section)) << section;
    // the same as the file with those sections taken out by hand
    WriteFile("stripped.ini", ServerOwnedLines(ReadBytes("kivo2.ini")));
    // A second data folder keeps the two imports independent, so equal exports mean equal content
    // and not one store read twice.
    ASSERT_EQ(Server({"config", "import", "stripped.ini", "--data", "data2"}).Code, 0);
    const TRun exported = Server({"config", "export", "--data", "data"});
    EXPECT_EQ(exported.Out, Server({"config", "export", "--data", "data2"}).Out);
    for (const char *section : {"[Sync]", "[Options]", "[Audit Headers]", "[Instance]", "ipc@example.org"})
        EXPECT_FALSE(exported.Out.contains(section)) << section;
    // Guards the checks above, which two empty exports would pass as well.
    EXPECT_TRUE(exported.Out.contains("[Auditors]\r\n"));

    // the reference data alone: nothing to say
    WriteFile("ref.ini", exported.Out);
    // Feeds the tool's own export back to it. None of the device's sections are left in it, so the
    // notice about skipped ones must not appear.
    const TRun again = Server({"config", "import", "ref.ini", "--data", "data"});
    ASSERT_EQ(again.Code, 0);
    EXPECT_TRUE(again.Err.isEmpty()) << again.Err.constData();
}

// Keeps one server process running while separate commands change the same data folder, and checks
// through HTTP that each change is seen without a restart. The steps build on each other:
// reference data, then a user, then a pushed audit, then new reference data, and last the audit
// read back through the list and the export.
TEST_F(ServerCliTest, ServeAnswersDevicesWhileAdminCommandsChangeTheStoreAndStopsOnSignals)
{
    WriteReference("ref.ini");
    ASSERT_EQ(Server({"config", "import", "ref.ini", "--data", "data"}).Code, 0);
    // Port 0 lets the system pick a free port, so parallel runs do not collide. serve.Port() gives
    // the port for the client.
    TApplianceProcess serve(QStringLiteral(KIVO_BINARY_DIR "/kivo-server"));
    ASSERT_TRUE(serve.Start({"serve", "--port", "0", "--data", "data"})) << serve.Errors().toStdString();
    httplib::Client client("127.0.0.1", serve.Port());
    EXPECT_EQ(client.Get("/login.htm")->status, 200);
    // The same request each time, so a different answer can come only from what the server holds.
    // The body is compared whole and never taken apart.
    const auto state = [&] { return client.Get("/kivostate.htm?&mac=00:1A:2B:3C:4D:5E&device=W7&ip=10.0.0.5&audits=1")->body; };
    const std::string hashBefore = state();

    // a user added while serve runs can push at once
    ASSERT_EQ(Server({"user", "add", "rtolver", "--password-file", "pw", "--data", "data"}).Code, 0);
    // Has to match the first line of the password file without its CR. The client sends it with
    // all requests from here on.
    client.set_basic_auth("rtolver", "s3cret Zoë");
    {
        // a real audit of the demonstration, its sync file written as a push writes it
        WriteDemoConfiguration();
        const TRun demo = RunTool("kivo-cli", {"demo-audit"});
        ASSERT_EQ(demo.Code, 0) << demo.Err.constData();
        // The demonstration wrote its audit into the local configuration; the first entry of this
        // section names the session. The payload command then prints the path of the sync file it
        // made, hence the trimming before the file is read.
        const QString session = ReadConfig().ReadSection(QStringLiteral("Audit Headers")).value(0);
        const TRun payload = RunTool("kivo-cli", {"payload", session});
        ASSERT_EQ(payload.Code, 0) << payload.Err.constData();
        const QByteArray syncFile = ReadBytes(QString::fromUtf8(payload.Out).trimmed());
        // The sync file is in code page 1252, so it is decoded to text before it is encoded as a
        // form body.
        const auto pushed = client.Post("/audit.htm", EncodeFormBody(FromCp1252(syncFile)).toStdString(),
                                        "application/x-www-form-urlencoded");
        ASSERT_TRUE(pushed);
        EXPECT_EQ(pushed->body, "result=1");
    }
    // a configuration imported while serve runs changes the hash devices see
    WriteFile("new.ini", "[PCA]\r\n300=Hospital D|1 North\r\n");
    ASSERT_EQ(Server({"config", "import", "new.ini", "--data", "data"}).Code, 0);
    // The import replaced the reference data in another process. A server that kept the
    // configuration it read at its start would answer as before.
    EXPECT_NE(state(), hashBefore);

    const TRun listed = Server({"audits", "list", "--json", "--data", "data"});
    ASSERT_EQ(listed.Code, 0) << listed.Err.constData();
    const QJsonArray audits = Json(listed.Out).array();
    ASSERT_EQ(audits.size(), 1);
    const QJsonObject audit = audits[0].toObject();
    for (const char *key : {"session", "facility", "pca", "observer", "created", "pass", "total", "percentage", "received"})
        EXPECT_TRUE(audit.contains(key)) << key;
    // The demonstration audit's figures: 100 passed of 150.
    EXPECT_EQ(audit.value("pass").toInt(), 100);
    EXPECT_EQ(audit.value("total").toInt(), 150);

    ASSERT_EQ(Server({"audits", "export", "--csv", "-o", "audits.csv", "--data", "data"}).Code, 0);
    bool wellFormed = false;
    const auto records = ParseCsv(QString::fromUtf8(ReadBytes("audits.csv")), &wellFormed);
    EXPECT_TRUE(wellFormed);
    // The heading and the one pushed audit. Column 1, the second one, holds the session, and it
    // must be the same session the JSON list gave.
    ASSERT_EQ(records.size(), 2);
    EXPECT_EQ(records[0].value(1), "session");
    EXPECT_EQ(records[1].value(1), audit.value("session").toString());

    // A handled signal ends the server with exit code 0; dying from the signal would not count as
    // a normal exit.
    EXPECT_EQ(serve.Stop(SIGTERM), 0) << serve.Errors().toStdString();

    // A second process, as the first has ended. Starting on the same folder also shows that the
    // stopped server left the store usable.
    TApplianceProcess again(QStringLiteral(KIVO_BINARY_DIR "/kivo-server"));
    ASSERT_TRUE(again.Start({"serve", "--port", "0", "--data", "data"}));
    EXPECT_EQ(again.Stop(SIGINT), 0);
}

TEST_F(ServerCliTest, ServeSpeaksHttpsWithACertificate)
{
    const TTestCertificates certs = MakeTestCertificates(Dir());
    TApplianceProcess serve(QStringLiteral(KIVO_BINARY_DIR "/kivo-server"));
    ASSERT_TRUE(serve.Start({"serve", "--port", "0", "--data", "data", "--cert", certs.CertFile, "--key", certs.KeyFile}))
        << serve.Errors().toStdString();
    httplib::SSLClient client("127.0.0.1", serve.Port());
    // The client accepts only certificates that lead back to the test's own authority. With
    // verification on, the request succeeds only if the server presents the certificate it was
    // given.
    client.set_ca_cert_path(certs.CAFile.toStdString());
    client.enable_server_certificate_verification(true);
    const auto probe = client.Get("/login.htm");
    // A failed handshake yields a result without a response, so this must hold before the status
    // is read.
    ASSERT_TRUE(probe) << httplib::to_string(probe.error());
    EXPECT_EQ(probe->status, 200);
    EXPECT_EQ(serve.Stop(), 0);
}

TEST_F(ServerCliTest, ServeGivesThePagesOfItsWebFolderAndASecureCookieUnderHttps)
{
    ASSERT_EQ(Server({"user", "add", "vera", "--password-file", "pw", "--role", "viewer", "--data", "data"}).Code, 0);
    // Makes the parent folder "pages" as well, which the next line writes into.
    ASSERT_TRUE(QDir().mkpath("pages/assets"));
    WriteFile("pages/signin.html", "<title>sign in</title>");
    const TTestCertificates certs = MakeTestCertificates(Dir());
    TApplianceProcess serve(QStringLiteral(KIVO_BINARY_DIR "/kivo-server"));
    ASSERT_TRUE(serve.Start({"serve", "--port", "0", "--data", "data", "--web", "pages", "--cert", certs.CertFile,
                             "--key", certs.KeyFile}))
        << serve.Errors().toStdString();
    httplib::SSLClient client("127.0.0.1", serve.Port());
    client.set_ca_cert_path(certs.CAFile.toStdString());
    client.enable_server_certificate_verification(true);
    // The address has no extension: the server must map /signin to signin.html in its web folder.
    const auto page = client.Get("/signin");
    ASSERT_TRUE(page) << httplib::to_string(page.error());
    EXPECT_EQ(page->body, "<title>sign in</title>");
    // rfind with position 0 looks only at the very start and gives 0 on a match, so this is a
    // prefix test: the redirect may carry more after /signin. The client does not follow redirects
    // by default, which leaves the header to be seen.
    EXPECT_EQ(client.Get("/")->get_header_value("Location").rfind("/signin", 0), 0u);
    const auto session = client.Post("/api/session", R"({"name":"vera","password":"s3cret Zoë"})", "application/json");
    ASSERT_TRUE(session);
    EXPECT_EQ(session->status, 200) << session->body;
    const std::string cookie = session->get_header_value("Set-Cookie");
    // Secure keeps browsers from sending the cookie over plain HTTP, HttpOnly keeps it from the
    // page's scripts.
    EXPECT_NE(cookie.find("; Secure"), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("; HttpOnly"), std::string::npos) << cookie;
    EXPECT_EQ(serve.Stop(), 0);
}

TEST_F(ServerCliTest, TheDatabaseUrlMayComeFromTheEnvironment)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("KIVO_SERVER_DATABASE", "mysql://db");
    // The URL in the environment is refused although --data is given too, so naming a folder does
    // not hide a bad variable. The error has to name the variable, as the command line itself
    // shows nothing wrong.
    const TRun refused = Server({"user", "list", "--data", "data"}, {}, environment);
    EXPECT_EQ(refused.Code, 2);
    ExpectOneLineError(refused, "KIVO_SERVER_DATABASE", "kivo-server");

    // From here on a PostgreSQL database is needed. The refusal above needs none and therefore
    // comes first.
    TTestDatabase db(TTestEngine::PostgreSQL);
    KIVO_REQUIRE_DATABASE(db);
    environment.insert("KIVO_SERVER_DATABASE", db.Url());
    // no --data: the store is PostgreSQL's
    const TRun added = Server({"user", "add", "rtolver", "--password-file", "pw"}, {}, environment);
    ASSERT_EQ(added.Code, 0) << added.Err.constData();
    EXPECT_TRUE(Server({"user", "list"}, {}, environment).Out.contains("rtolver"));
    // Covers the refused command as well: it named this folder but must stop before making it.
    EXPECT_FALSE(QFileInfo::exists("data"));
    // --database wins over the environment
    environment.insert("KIVO_SERVER_DATABASE", "mysql://db");
    // The variable now holds a URL that was refused above, so the command can succeed only if it
    // takes the option instead.
    EXPECT_TRUE(Server({"user", "list", "--database", db.Url()}, {}, environment).Out.contains("rtolver"));
}

// Plays the administrator at a keyboard: each case starts the tool on a pseudo-terminal, waits for
// a prompt, types a line and collects all that the terminal shows. Only the case with two equal
// entries may leave a user in the store.
TEST_F(ServerCliTest, WithoutAFileThePasswordIsAskedTwiceOnTheTerminal)
{
    const struct {
        const char *name;
        QByteArray first;
        QByteArray second; // empty: not asked again
        int status;
    } cases[] = {
        {"same", "pa55 words\n", "pa55 words\n", 0},
        {"differ", "pa55 words\n", "pa55 w0rds\n", 2},
        {"nothing", "\n", {}, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int terminal = -1;
        // The child gets the new pseudo-terminal as its controlling terminal and as its standard
        // streams, so the tool finds a terminal to ask on. The parent keeps the other end in
        // terminal.
        const pid_t child = ::forkpty(&terminal, nullptr, nullptr, nullptr);
        ASSERT_GE(child, 0);
        // execl returns only when it fails. The child must then leave through _exit: a plain
        // return would let a copy of the test program run on, and exit would flush the buffers it
        // inherited.
        if (child == 0) {
            ::execl(KIVO_BINARY_DIR "/kivo-server", "kivo-server", "user", "add", c.name, "--data", "data",
                    static_cast<char *>(nullptr));
            ::_exit(127);
        }
        QByteArray seen;
        EXPECT_TRUE(WaitFor(terminal, "New password: ", seen)) << seen.constData();
        // The terminal echoes input as it arrives, so typing before the tool has turned echo off
        // would show the password and fail the check at the end of the loop.
        EXPECT_TRUE(WaitForNoEcho(terminal));
        ASSERT_EQ(::write(terminal, c.first.constData(), size_t(c.first.size())), c.first.size());
        // An empty first entry is refused at once, so waiting for a second prompt would fail that
        // case.
        if (!c.second.isEmpty()) {
            EXPECT_TRUE(WaitFor(terminal, "again: ", seen)) << seen.constData();
            EXPECT_TRUE(WaitForNoEcho(terminal));
            ASSERT_EQ(::write(terminal, c.second.constData(), size_t(c.second.size())), c.second.size());
        }
        int status = 0;
        // Polls instead of blocking in waitpid, so the terminal keeps being read while the tool
        // ends; a full terminal buffer could otherwise hold up its last writes. The byte waited
        // for is not expected in the output: the call is there to collect what arrives.
        while (::waitpid(child, &status, WNOHANG) == 0) {
            QByteArray rest;
            WaitFor(terminal, "\x01", rest);
            seen += rest;
        }
        ::close(terminal);
        // The exit code has a meaning only after a normal exit, so WIFEXITED is asked first.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << status << seen.constData();
        EXPECT_FALSE(seen.contains("pa55")) << "typed without echo";
    }
    auto store = OpenStore();
    QString error;
    const auto user = store->FindUser("same", &error);
    ASSERT_TRUE(user);
    EXPECT_TRUE(server::VerifyPassword(user->PasswordHash, "pa55 words"));
    // A refused entry must fail before anything is stored, not merely end with an error code.
    EXPECT_FALSE(store->FindUser("differ", &error));
    EXPECT_FALSE(store->FindUser("nothing", &error));
}

// A device names itself in its state reports, unchecked: what the admin's terminal shows
// of it must not act on the terminal (clear the screen, set the title, move the cursor).
TEST_F(ServerCliTest, DeviceTextIsShownWithoutItsControlCharacters)
{
    server::TStateReport report;
    report.Mac = "00:1A:2B:3C:4D:5E";
    // Holds a clear screen, a title change ended by BEL, a cursor move begun by the single
    // character U+009B, and DEL. U+009B is added as a QChar because a hex escape takes in all hex
    // digits after it: written in the literal, the "1" that follows would become part of the
    // escape.
    report.ComputerName = QStringLiteral("ward\x1b[2J\x1b]0;owned\x07pc") + QChar(0x9b) + QStringLiteral("1;1H")
                          + QChar(0x7f);
    // The line break tries to make the rest look like a message of the tool itself on a line of
    // its own.
    report.Version = QStringLiteral("4.12.2\r\nkivo-server: forged line");
    report.Address = "10.0.0.2";
    ASSERT_TRUE(OpenStore()->RecordStateReport(report, nullptr));
    for (const QStringList &command : {QStringList{"devices", "list", "--data", "data"},
                                       QStringList{"devices", "list", "--json", "--data", "data"}}) {
        SCOPED_TRACE(command.join(' ').toStdString());
        const TRun run = Server(command);
        ASSERT_EQ(run.Code, 0) << run.Err.constData();
        // Line feeds are let through because the tool ends its own lines with them; one that comes
        // from the device is caught by the last check of the loop. The cast matters where char is
        // signed: bytes of UTF-8 letters would be negative there and count as below 0x20.
        for (const char c : run.Out)
            EXPECT_FALSE((uchar(c) < 0x20 && c != '\n') || uchar(c) == 0x7f) << int(uchar(c));
        // U+009B is the two bytes C2 9B in UTF-8, both above 0x7f, so the loop over single bytes
        // cannot catch it.
        EXPECT_FALSE(run.Out.contains("\xc2\x9b")) << "the C1 introducer of a control sequence";
        EXPECT_FALSE(run.Out.contains("\nkivo-server: forged line"));
    }
    // the JSON still holds the device's text, escaped
    const QJsonArray devices = Json(Server({"devices", "list", "--json", "--data", "data"}).Out).array();
    ASSERT_EQ(devices.size(), 1);
    // Parsing undoes the escapes, so equality shows that the JSON form loses nothing of what was
    // reported.
    EXPECT_EQ(devices[0].toObject().value("computerName").toString(), report.ComputerName);
}

// The rules of a user's name and password hold on the command line as on the web.
TEST_F(ServerCliTest, UserNamesAndPasswordsFollowOneSetOfRules)
{
    // Nine characters with the blank counted, one short of the minimum of 10.
    WriteFile("short.txt", "nine char\n");
    QFile::setPermissions("short.txt", QFile::ReadOwner | QFile::WriteOwner);
    // Problem is null where the command must succeed. The names of 65 and 64 characters stand on
    // either side of the limit, so an error by one in either direction shows.
    const struct {
        QString Name;
        const char *PasswordFile;
        int Code;
        const char *Problem;
    } cases[] = {
        {"ward:a", "pw", 2, "\":\""},
        {"ward\nforged line", "pw", 2, "control characters"},
        {" padded", "pw", 2, "blank"},
        {QString(65, 'a'), "pw", 2, "64 characters"},
        {"nina", "short.txt", 2, "at least 10 characters"},
        {QString(64, 'a'), "pw", 0, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name.toStdString());
        const TRun run = Server({"user", "add", c.Name, "--password-file", c.PasswordFile, "--data", "data"});
        EXPECT_EQ(run.Code, c.Code) << run.Err.constData();
        if (c.Problem)
            EXPECT_TRUE(run.Err.contains(c.Problem)) << run.Err.constData();
    }
    // This user exists, made by the last case above. An unknown user would give code 1, so code 2
    // shows that the short password is what was refused, and that changing a password follows the
    // same rule as adding a user.
    const TRun password = Server({"user", "password", QString(64, 'a'), "--password-file", "short.txt", "--data", "data"});
    EXPECT_EQ(password.Code, 2) << password.Err.constData();
}
