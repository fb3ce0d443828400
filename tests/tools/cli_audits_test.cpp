// kivo-cli through its executable: list, show, import and verify.
#include "model/kivoobjectunit.h"
#include "storage/kivoauditfile.h"
#include "tools/cli_test.h"

#include <QDir>
#include <QMap>

using namespace kivo;
using namespace kivo::test;

// Each entry holds the arguments, the expected exit code and the expected message. Code 2 covers
// misuse of the command line and also an input file for import that does not exist.
TEST_F(CliTest, AuditCommandsCheckTheirUsage)
{
    ExpectErrors({
        {{"list", "--csv"}, 2, "unknown option --csv for list"},
        {{"list", "extra"}, 2, "unexpected argument extra"},
        {{"list", "--json=yes"}, 2, "--json takes no value"},
        {{"show"}, 2, "show needs FILE"},
        {{"import"}, 2, "import needs JSON"},
        {{"import", "absent.json"}, 2, "absent.json: no such file"},
        {{"verify", "now"}, 2, "unexpected argument now"},
    });
    const TRun help = Cli({"--help"});
    // The line break and two blanks before the name and the blank after it tie the match to the
    // start of a command's own help line; the word "list" inside a sentence would not do.
    for (const char *command : {"list", "show", "import", "verify"})
        EXPECT_TRUE(help.Out.contains(QByteArray("\n  ") + command + ' ')) << command;
}

// Follows one audit through import, show and a second import. The output of show is compared with
// the JSON that went in, then the file is loaded directly, and last the printed JSON is imported
// under a new session to prove that nothing was lost on the way.
TEST_F(CliTest, ShowOfImportReproducesWhatWasImported)
{
    const QJsonObject given = SampleAudit();
    const QString file = Import(given);
    // Import yields the file name, which is the session with .kivo added; the registry below holds
    // the session without it.
    EXPECT_EQ(file, "H0711-C15L140537-2.kivo");
    EXPECT_EQ(Registered(), QStringList{"H0711-C15L140537-2"});

    const TRun show = Cli({"show", file, "--json"});
    ASSERT_EQ(show.Code, 0) << show.Err.constData();
    const QJsonObject shown = Json(show.Out).object();
    for (const char *key : {"session", "restored", "comment", "facilityName", "facility", "pcaName", "pca", "observer",
                            "date", "time", "lastModified", "startTime", "momentMethod"})
        EXPECT_EQ(shown[key], given[key]) << key;
    EXPECT_EQ(shown["version"].toString(), "1.1");

    // Rows come back with every field; the running timer was stopped by the save.
    const QJsonArray rows = shown["rows"].toArray();
    // An ASSERT, because the loop below uses the same index for both arrays.
    ASSERT_EQ(rows.size(), given["rows"].toArray().size());
    for (qsizetype i = 0; i < rows.size(); ++i) {
        const QJsonObject want = given["rows"].toArray()[i].toObject();
        const QJsonObject got = rows[i].toObject();
        // An ended timer also says how it ended.
        const bool ended = got["timerEnd"].toDouble() != 0;
        // timerStop is the one optional field: 20 fields without it, 21 with it. An exact count
        // also catches a field that show prints but nobody expects.
        EXPECT_EQ(got.size(), ended ? 21 : 20) << i;
        EXPECT_EQ(got.contains("timerStop"), ended) << i;
        // Walks the fields that were given, so a field the sample leaves out is not compared here;
        // the checks below pin the defaults of the flags and the letter.
        for (auto it = want.begin(); it != want.end(); ++it)
            EXPECT_EQ(got[it.key()], it.value()) << i << ' ' << it.key().toStdString();
        // A flag left out of the import must be printed as false, not dropped, so that readers of
        // the JSON find it in each row.
        for (const char *flag : {"befPat", "befAsp", "aftBfl", "aftPat", "aftTps", "rub", "wash", "gloves", "bracelets",
                                 "nails", "rings"})
            if (!want.contains(flag))
                EXPECT_EQ(got[flag], QJsonValue(false)) << i << ' ' << flag;
        // A row imported without a letter gets 65.
        if (!want.contains("letter"))
            EXPECT_EQ(got["letter"].toInt(), 65);
    }
    EXPECT_EQ(rows[2].toObject()["timerEnd"].toDouble() != 0, true) << "the save stops running timers";

    // The log as given, then the save's own entry.
    const QJsonArray log = shown["log"].toArray();
    const QJsonArray givenLog = given["log"].toArray();
    // Saving appends exactly one entry, so the given entries keep their positions and the new one
    // is last.
    ASSERT_EQ(log.size(), givenLog.size() + 1);
    for (qsizetype i = 0; i < givenLog.size(); ++i)
        EXPECT_EQ(log[i], givenLog[i]) << i;
    EXPECT_EQ(log.last()["action"].toInt(), int(aaSaveAudit));
    // The save's entry records the name of the file it wrote.
    EXPECT_EQ(log.last()["setting"].toString(), file);

    // The stored total is the program's: 4 observations, the missed one fails.
    EXPECT_EQ(Text(shown["stored"].toObject()), Text({{"pass", 3}, {"total", 4}, {"percentage", 75}}));

    // The program itself reads the same audit.
    TAuditObj audit;
    // Loads the file with the audit classes instead of the executable, so that a mistake made the
    // same way by import and show could not go unnoticed. The note checks that umlauts, quotes and
    // a line break inside a text survive.
    ASSERT_TRUE(LoadFromStream(audit, file).Loaded);
    EXPECT_EQ(audit.GetRecord(1, 1).Notes, "Zoë, \"Pflege\"\r\nsecond line");
    EXPECT_EQ(audit.GetHCPType(1, 3), 2);
    EXPECT_EQ(audit.Comment(), "Spät – ok");

    // What show prints imports again as the same audit.
    QJsonObject copy = shown;
    // A new session name is needed, since import refuses a session whose audit already exists.
    copy["session"] = "Copy";
    const QString copyFile = Import(copy);
    const TRun copyShow = Cli({"show", "--json", copyFile});
    QJsonObject copyShown = Json(copyShow.Out).object();
    EXPECT_EQ(copyShown["rows"], shown["rows"]);
    EXPECT_EQ(copyShown["stored"], shown["stored"]);
    // The copy was imported with the log as shown, which already had the first save's entry; its
    // own save adds one more.
    EXPECT_EQ(copyShown["log"].toArray().size(), log.size() + 1);
    QJsonObject original = shown;
    // Session and log are the two fields that must differ between the copies. With them taken out,
    // the rest is compared as a whole, including lastModified, which an import therefore has to
    // keep as given.
    for (const char *key : {"session", "log"}) {
        copyShown.remove(key);
        original.remove(key);
    }
    EXPECT_EQ(Text(copyShown), Text(original));
}

// Each case spoils one thing in an otherwise valid audit, so the message can only come from that
// field. The expected text starts with the path of the field, with array positions counted from 0.
TEST_F(CliTest, ImportOfBadInputWritesNothingAndNamesTheField)
{
    // Replaces a top-level field, or adds it when the sample has none of that name, as with the
    // misspelt "facilty".
    const auto with = [](const QString &key, const QJsonValue &value) {
        QJsonObject a = SampleAudit();
        a[key] = value;
        return QJsonDocument(a).toJson();
    };
    // Appends to the sample's four rows, so the row under test is rows[4] in the messages.
    const auto withRow = [](const QJsonObject &row) {
        QJsonObject a = SampleAudit();
        QJsonArray rows = a["rows"].toArray();
        rows.append(row);
        a["rows"] = rows;
        return QJsonDocument(a).toJson();
    };
    // The numbers sit on the edges of what is accepted: 2147483648 is one more than a 32-bit int
    // can hold, 2.5 has a fraction, and "268" is a text although it looks like a number. Page 11
    // and item 0 lie just outside the grid, and page 1, item 2 is already taken by a row of the
    // sample.
    const struct {
        QByteArray Json;
        const char *Names;
    } cases[] = {
        {"{\"session\": \"x\",", "invalid JSON"},
        {"[1, 2]", "expected a JSON object"},
        {"{}", "session: missing"},
        {with("session", ""), "session: must not be empty"},
        {with("facility", "268"), "facility: expected a whole number"},
        {with("facility", 2.5), "facility: expected a whole number"},
        {with("pca", 1e300), "pca: expected a whole number"},
        {with("observer", 2147483648.0), "observer: expected a whole number"},
        {with("restored", 1), "restored: expected true or false"},
        {with("momentMethod", 3), "momentMethod"},
        {with("rows", QJsonObject{}), "rows: expected an array"},
        {with("facilty", 1), "facilty: unknown field"},
        {with("comment", QString(256, 'x')), "comment: cannot be stored"},
        {with("comment", QStringLiteral("病房")), "comment: cannot be stored"},
        {withRow({{"page", 11}, {"item", 1}, {"befPat", true}}), "rows[4].page: 11 is outside the grid"},
        {withRow({{"page", 1}, {"item", 0}, {"befPat", true}}), "rows[4].item: 0 is outside the grid"},
        {withRow({{"item", 3}, {"befPat", true}}), "rows[4].page: missing"},
        {withRow({{"page", 1}, {"item", 2}, {"befPat", true}}), "rows[4]: row (page 1, item 2) is given twice"},
        {withRow({{"page", 1}, {"item", 3}, {"rub", "yes"}}), "rows[4].rub: expected true or false"},
        {withRow({{"page", 1}, {"item", 3}, {"notes", 5}}), "rows[4].notes: expected a text"},
        {withRow({{"page", 5}, {"item", 6}, {"notes", "no moment"}}), "row (page 5, item 6)"},
        {with("log", QJsonArray{QJsonObject{{"action", 22}}}), "log[0].action"},
        {with("log", QJsonArray{5}), "log[0]: expected an object"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Names);
        // The same file is overwritten for each case, and nothing else may change in the folder,
        // so no case can influence the next one.
        WriteFile("in.json", c.Json);
        const TRun run = Cli({"import", "in.json"});
        EXPECT_EQ(run.Code, 2);
        EXPECT_TRUE(run.Out.isEmpty());
        ExpectOneLineError(run, QString::fromUtf8(c.Names));
        EXPECT_TRUE(Registered().isEmpty());
        // This is the name a successful import of the sample would have written; looking for it
        // shows that the refusal came before the audit file was created.
        EXPECT_FALSE(QFile::exists("H0711-C15L140537-2.kivo"));
    }
}

// Every file of the folder with its bytes.
static QMap<QString, QByteArray> FolderContents()
{
    QMap<QString, QByteArray> contents;
    // Hidden entries and folders are included, so a leftover dot file or a newly made folder also
    // shows up as a difference.
    for (const QString &name : QDir().entryList(QDir::Files | QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot)) {
        QFile f(name);
        // A folder cannot be opened for reading, so it is entered with a fixed marker; its own
        // contents are not compared.
        contents[name] = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(folder)");
    }
    return contents;
}

// The session name becomes the registry key and the file name: one they cannot hold
// as given is refused before anything is written.
TEST_F(CliTest, ImportRefusesSessionNamesTheRegistryCannotHold)
{
    // With one sound audit in place, the comparisons below also show that a refused name leaves
    // existing files and registry entries as they were.
    Import(SampleAudit());
    // Each name would be misread in an ini file or as a path: "=" would end the key early, a line
    // break would start a new line, "[" would open a section, and "../E5" would point out of the
    // folder. The name with the null character is built with an explicit length of 4, because a
    // plain literal would end at that character and leave just "E2".
    const struct {
        QString Session;
        const char *Names;
    } cases[] = {
        {"E2=x", "session: the session name holds \"=\""},
        {"E2\nx", "session: the session name holds a control character"},
        {QString::fromLatin1("E2\0x", 4), "session: the session name holds a control character"},
        {"[Sync]", "session: the session name begins with \"[\""},
        {";E3", "session: the session name begins with \";\""},
        {":E3", "session: the session name begins with \":\""},
        {"E4 ", "session: the session name begins or ends with a blank"},
        {"../E5", "session: the session name holds \"/\" or \"\\\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Session.toStdString());
        // Taken anew for each case, so a change is reported for the name that caused it.
        const QMap<QString, QByteArray> before = FolderContents();
        const TRun run = Cli({"import", "-"}, QJsonDocument(SampleAudit(c.Session)).toJson());
        EXPECT_EQ(run.Code, 2);
        EXPECT_TRUE(run.Out.isEmpty()) << run.Out.constData();
        ExpectOneLineError(run, QString::fromUtf8(c.Names));
        EXPECT_EQ(FolderContents(), before);
    }
    // After all refusals the registry must still be sound, with the first audit loading as before.
    const TRun verify = Cli({"verify"});
    EXPECT_EQ(verify.Code, 0) << verify.Out.constData();
}

// The second import has the same session but another comment. If the file were replaced, its bytes
// would change, so comparing them is enough to notice it.
TEST_F(CliTest, ImportNeverReplacesAnAuditAndReadsStandardInput)
{
    const QString file = Import(SampleAudit());
    const QByteArray before = ReadBytes(file);
    QJsonObject other = SampleAudit();
    other["comment"] = "other";
    const TRun again = Cli({"import", "-"}, QJsonDocument(other).toJson());
    // The JSON itself is valid and clashes with what the folder holds, hence code 1 and not the 2
    // of bad input.
    EXPECT_EQ(again.Code, 1);
    ExpectOneLineError(again, "already exists");
    EXPECT_EQ(ReadBytes(file), before);

    // The dot in the name matters: .kivo has to be added after "3.1". Treating ".1" as an
    // extension to be replaced would give "Ward 3.kivo".
    other["session"] = "Ward 3.1";
    const TRun fromStdin = Cli({"import", "-"}, QJsonDocument(other).toJson());
    EXPECT_EQ(fromStdin.Code, 0) << fromStdin.Err.constData();
    EXPECT_EQ(fromStdin.Out, "Ward 3.1.kivo\n");
    EXPECT_EQ(Registered(), (QStringList{"H0711-C15L140537-2", "Ward 3.1"}));
}

TEST_F(CliTest, ShowOfAFileThatDoesNotLoadFailsWithTheReason)
{
    WriteFile("empty.kivo", {});
    // The length is passed because the bytes contain zeros: 4 + 4 + 4 + 3 = 15. The literal is
    // split before "1.1" since "\0" followed directly by a digit 1 would be read as one octal
    // escape and lose a byte.
    WriteFile("other.kivo", QByteArray("\x04\0\0\0kiva\x03\0\0\0" "1.1", 15));
    // Has the right mark but no usable version, and is reported in the same words as a file with a
    // wrong mark.
    WriteFile("badversion.kivo", QByteArray("\x04\0\0\0kivo\x03\0\0\0x.y", 15));
    // A folder may carry the extension too; it must get its own message instead of a failed read.
    QDir().mkdir("folder.kivo");
    const struct {
        const char *File;
        const char *Names;
    } cases[] = {
        {"absent.kivo", "absent.kivo: no such file"},
        {"empty.kivo", "empty.kivo: the file is empty"},
        {"other.kivo", "other.kivo: not an audit file"},
        {"badversion.kivo", "badversion.kivo: not an audit file"},
        {"folder.kivo", "folder.kivo: not a file"},
    };
    for (const auto &c : cases) {
        // Both forms of output must fail alike: nothing on standard output, not even the beginning
        // of a JSON object, and one line of error.
        for (const QStringList &args : {QStringList{"show", c.File}, QStringList{"show", "--json", c.File}}) {
            SCOPED_TRACE(args.join(' ').toStdString());
            const TRun run = Cli(args);
            EXPECT_EQ(run.Code, 1);
            EXPECT_TRUE(run.Out.isEmpty());
            ExpectOneLineError(run, QString::fromUtf8(c.Names));
        }
    }
}

// Goes from an empty registry over two sound audits to a registry with damage. The contrast to
// keep is that list exits with 0 and marks broken entries, while verify exits with 1 as soon as
// one registered audit does not load.
TEST_F(CliTest, ListAndVerifyReportEveryRegisteredAudit)
{
    // The number 711 is the observer of the sample audit; list takes the name to print from this
    // section.
    WriteLines("kivo2.ini", {"[Auditors]", "711=rtolver"});
    const TRun empty = Cli({"list", "--json"});
    EXPECT_EQ(empty.Code, 0);
    EXPECT_EQ(Json(empty.Out).array().size(), 0);
    EXPECT_EQ(Cli({"verify"}).Code, 0);

    // Imported against the alphabet, so that registry order and sorted order give different
    // results.
    Import(SampleAudit("B-second"));
    Import(SampleAudit("A-first"));
    const TRun list = Cli({"list", "--json"});
    ASSERT_EQ(list.Code, 0);
    const QJsonArray audits = Json(list.Out).array();
    ASSERT_EQ(audits.size(), 2);
    EXPECT_EQ(audits[0]["session"].toString(), "B-second") << "registry order, not sorted";
    const QJsonObject a = audits[1].toObject();
    // Comparing the whole object also catches surplus fields. The fraction of created is the time
    // of day: 0.5868055… of 24 hours is 14 hours and 5 minutes, the 14:05 that the table below
    // prints.
    EXPECT_EQ(Text(a), Text({{"session", "A-first"}, {"file", "A-first.kivo"}, {"facilityName", "Hospital A"},
                             {"pcaName", "3 West"}, {"observer", 711}, {"observerName", "rtolver"},
                             {"created", 40617.0 + 0.5868055555555556}, {"pass", 3}, {"total", 4},
                             {"percentage", 75}, {"restored", true}}));
    const TRun table = Cli({"list"});
    EXPECT_EQ(table.Code, 0);
    EXPECT_TRUE(table.Out.contains("A-first")) << table.Out.constData();
    EXPECT_TRUE(table.Out.contains("2011-03-15 14:05"));
    EXPECT_TRUE(table.Out.contains("rtolver"));
    EXPECT_TRUE(table.Out.contains("3/4 75.0 %"));

    // One file gone, one damaged: both still listed, and verify fails naming them.
    QFile::remove("B-second.kivo");
    // Entered in the registry by hand, since import would not produce a file that fails to load.
    UpdateConfig([](TIniFile &ini) { ini.WriteString("Audit Headers", "Broken", "broken.kivo"); });
    WriteFile("broken.kivo", "not an audit");
    const TRun damaged = Cli({"list", "--json"});
    EXPECT_EQ(damaged.Code, 0);
    const QJsonArray listed = Json(damaged.Out).array();
    // The sound audit stays at index 1 between the two broken ones, which is why indexes 0 and 2
    // are checked.
    ASSERT_EQ(listed.size(), 3);
    EXPECT_EQ(Text(listed[0].toObject()), Text({{"session", "B-second"}, {"file", "B-second.kivo"}, {"error", "missing"}}));
    EXPECT_EQ(Text(listed[2].toObject()), Text({{"session", "Broken"}, {"file", "broken.kivo"}, {"error", "unreadable"}}));
    const TRun verify = Cli({"verify"});
    EXPECT_EQ(verify.Code, 1);
    EXPECT_TRUE(verify.Out.contains("B-second: B-second.kivo: no such file")) << verify.Out.constData();
    EXPECT_TRUE(verify.Out.contains("Broken: broken.kivo: not an audit file"));
    // Audits that load are not mentioned, so any output line of verify stands for a problem.
    EXPECT_FALSE(verify.Out.contains("A-first"));
    ExpectOneLineError(verify, "2 of 3 registered audits do not load");
}

TEST_F(CliTest, DirSelectsTheWorkingFolder)
{
    QDir().mkdir("ward");
    // Import works in the current folder, so the test steps into ward to fill it and steps out
    // again before using --dir.
    QDir::setCurrent("ward");
    WriteFile("kivo2.ini", {});
    Import(SampleAudit());
    QDir::setCurrent("..");
    const TRun here = Cli({"list", "--json"});
    // The outer folder has no audits; the single one found below can therefore come only from
    // ward.
    EXPECT_EQ(Json(here.Out).array().size(), 0);
    for (const QStringList &args : {QStringList{"--dir", "ward", "list", "--json"}, QStringList{"--dir=ward", "list", "--json"}}) {
        const TRun there = Cli(args);
        EXPECT_EQ(there.Code, 0);
        EXPECT_EQ(Json(there.Out).array().size(), 1);
    }
}

// Beyond the registry: audit files it does not name and autosave copies left behind.
TEST_F(CliTest, VerifyFindsUnregisteredAuditFilesAndLeftoverAutosaveCopies)
{
    Import(SampleAudit("Ward"));
    // A byte copy loads without error, so being unregistered is the one thing wrong with it.
    ASSERT_TRUE(QFile::copy("Ward.kivo", "Stray.kivo"));
    // The two autosave copies differ in what lies beside them: Ward has a saved .kivo, Crashed has
    // none. Each situation has its own message.
    ASSERT_TRUE(QFile::copy("Ward.kivo", "Ward.kivoautosave"));
    ASSERT_TRUE(QFile::copy("Ward.kivo", "Crashed.kivoautosave"));
    UpdateConfig([](TIniFile &ini) { ini.WriteString("Audit Headers", "Gone", "Gone.kivo"); });
    const QByteArray config = ReadBytes("kivo2.ini");

    const TRun text = Cli({"verify"});
    EXPECT_EQ(text.Code, 1);
    // The whole output is compared, so the order counts too: registered audits first, then
    // unregistered files, then autosave copies by name.
    EXPECT_EQ(QString::fromUtf8(text.Out).split('\n', Qt::SkipEmptyParts),
              (QStringList{"Gone: Gone.kivo: no such file",
                           "Stray.kivo: an audit file that is not registered (it is never synced)",
                           "Crashed.kivoautosave: an autosave copy left behind; the program offers it for recovery at "
                           "its next start (or it has the audit open now)",
                           "Ward.kivoautosave: an autosave copy left behind of an audit saved as Ward.kivo"}));
    // Ward and Gone are the 2 registered audits, and Gone is the 1 that does not load. Stray files
    // and autosave copies are counted apart from them.
    ExpectOneLineError(text, "1 of 2 registered audits do not load; 1 audit files are not registered; 2 autosave copies are left");

    const TRun json = Cli({"verify", "--json"});
    EXPECT_EQ(json.Code, 1);
    const QJsonObject report = Json(json.Out).object();
    EXPECT_EQ(report["registered"].toInt(), 2);
    QStringList kinds;
    // Joined as kind:file:session. Only a registered audit has a session to report, so the other
    // entries end in a bare colon.
    for (const QJsonValue &p : report["problems"].toArray())
        kinds << p["kind"].toString() + ":" + p["file"].toString() + ":" + p["session"].toString();
    EXPECT_EQ(kinds, (QStringList{"missing:Gone.kivo:Gone", "unregistered:Stray.kivo:", "autosave:Crashed.kivoautosave:",
                                  "autosave:Ward.kivoautosave:"}));
    EXPECT_EQ(ReadBytes("kivo2.ini"), config) << "verify changes nothing";

    // Clears each of the four problems in turn, leaving Ward as the one registered audit. An exit
    // code of 0 then shows that verify complained about these and nothing else.
    for (const char *file : {"Stray.kivo", "Ward.kivoautosave", "Crashed.kivoautosave"})
        QFile::remove(file);
    UpdateConfig([](TIniFile &ini) { ini.DeleteKey("Audit Headers", "Gone"); });
    const TRun clean = Cli({"verify", "--json"});
    EXPECT_EQ(clean.Code, 0) << clean.Err.constData();
    EXPECT_EQ(Text(Json(clean.Out).object()), Text({{"registered", 1}, {"problems", QJsonArray()}}));
}
