// kivo-cli through its executable: the CSV export.
#include "tools/cli_output.h"
#include "tools/cli_test.h"

#include "reporting/proportion.h"

#include <QFile>
#include <tuple>

using namespace kivo;
using namespace kivo::test;

TEST_F(CliTest, ExportParsesBackWithOneLinePerObservation)
{
    // The comma in the second type makes the export quote that cell; a reader that splits at
    // commas alone would get the columns wrong.
    WriteLines("kivo2.ini", {"[Auditors]", "711=rtolver", "[HCP Types]", "1=Nurse", "2=Physician, resident"});
    Import(SampleAudit());
    Import(SampleAudit("Second"));
    // Standard output and -o must give the same records, and with -o nothing may go to standard
    // output.
    for (const bool toFile : {false, true}) {
        SCOPED_TRACE(toFile);
        const TRun run = toFile ? Cli({"export", "-o", "out.csv"}) : Cli({"export"});
        ASSERT_EQ(run.Code, 0) << run.Err.constData();
        const QByteArray bytes = toFile ? ReadBytes("out.csv") : run.Out;
        if (toFile)
            EXPECT_TRUE(run.Out.isEmpty());
        bool wellFormed = false;
        const QList<QStringList> records = ParseCsv(QString::fromUtf8(bytes), &wellFormed);
        EXPECT_TRUE(wellFormed) << bytes.constData();
        // One header and four observations for each of the two audits make nine records. The
        // assertion stops the test before the indexing below could run past the end.
        ASSERT_EQ(records.size(), 1 + 2 * 4);
        const QStringList header = records[0];
        // A new export column means changing this number; the tests look columns up by name, so
        // their position is free.
        EXPECT_EQ(header.size(), 28);
        for (const QStringList &r : records)
            EXPECT_EQ(r.size(), header.size());
        // Finds a cell by its column name. An unknown column is reported and read as empty, so
        // indexOf's -1 is never used as an index. EXPECT is used because a gtest ASSERT cannot
        // return from a lambda that yields a value.
        const auto field = [&](int record, const char *column) {
            const qsizetype c = header.indexOf(QLatin1String(column));
            EXPECT_GE(c, 0) << column;
            return c < 0 ? QString() : records[record][c];
        };
        // page 1 item 1: the group's first row
        EXPECT_EQ(field(1, "session"), "H0711-C15L140537-2");
        EXPECT_EQ(field(1, "facility"), "Hospital A");
        EXPECT_EQ(field(1, "area"), "3 West");
        // The audit's observer number 711 is shown as the name from [Auditors].
        EXPECT_EQ(field(1, "observer"), "rtolver");
        EXPECT_EQ(field(1, "created"), "2011-03-15T14:05:00");
        EXPECT_EQ(field(1, "hcp_type"), "Physician, resident");
        EXPECT_EQ(field(1, "hcp_type_id"), "2");
        EXPECT_EQ(field(1, "letter"), "B");
        EXPECT_EQ(field(1, "before_patient"), "1");
        EXPECT_EQ(field(1, "missed"), "0");
        EXPECT_EQ(field(1, "gloves"), "1");
        EXPECT_EQ(field(1, "result"), "pass");
        EXPECT_EQ(field(1, "hand_hygiene_seconds"), "7");
        // One cell holds a comma, quotes and a line break, so this passes only if quoting and
        // doubling work both ways.
        EXPECT_EQ(field(1, "note"), "Zoë, \"Pflege\"\r\nsecond line");
        // page 1 item 2: same group, wash
        EXPECT_EQ(field(2, "position"), "2");
        EXPECT_EQ(field(2, "hcp_type"), "Physician, resident");
        EXPECT_EQ(field(2, "wash"), "1");
        // A row without a timer has an empty cell, not 0, which would read as a measured time.
        EXPECT_EQ(field(2, "hand_hygiene_seconds"), "");
        // page 3 item 5: group 10, missed, so it fails
        EXPECT_EQ(field(3, "page"), "3");
        // Each page has 16 items in four groups of four. Page 3 item 5 is group 2 * 4 + 4 / 4 + 1
        // = 10 at position 4 % 4 + 1 = 1, and page 10 item 16 is group 36 + 3 + 1 = 40 at position
        // 4.
        EXPECT_EQ(field(3, "group"), "10");
        EXPECT_EQ(field(3, "position"), "1");
        EXPECT_EQ(field(3, "hcp_type"), "Nurse");
        EXPECT_EQ(field(3, "missed"), "1");
        EXPECT_EQ(field(3, "result"), "fail");
        // page 10 item 16: group 40 without a type
        EXPECT_EQ(field(4, "group"), "40");
        EXPECT_EQ(field(4, "position"), "4");
        EXPECT_EQ(field(4, "hcp_type"), "");
        EXPECT_EQ(field(5, "session"), "Second");
    }
}

TEST_F(CliTest, ExportChecksItsUsage)
{
    for (const auto &[args, names] : {std::pair{QStringList{"export", "-o"}, "-o needs FILE"},
                                      std::pair{QStringList{"export", "out.csv"}, "unexpected argument out.csv"}}) {
        const TRun run = Cli(args);
        EXPECT_EQ(run.Code, 2);
        ExpectOneLineError(run, QString::fromUtf8(names));
    }
    // The usage is right here and the file cannot be made, so the status is 1 and not 2.
    const TRun run = Cli({"export", "-o", "no/such/folder/out.csv"});
    EXPECT_EQ(run.Code, 1);
    ExpectOneLineError(run, "no/such/folder/out.csv");
}

TEST_F(CliTest, ExportLeavesOutAnAuditThatDoesNotLoadAndFails)
{
    Import(SampleAudit());
    // The header points to a file that does not exist, so the audit is registered but cannot be
    // loaded.
    UpdateConfig([](TIniFile &ini) { ini.WriteString("Audit Headers", "Gone", "gone.kivo"); });
    const TRun run = Cli({"export"});
    EXPECT_EQ(run.Code, 1);
    ExpectOneLineError(run, "Gone");
    bool wellFormed = false;
    // The header and the four rows of the good audit are still written; only the status and the
    // error line tell that the export is incomplete.
    EXPECT_EQ(ParseCsv(QString::fromUtf8(run.Out), &wellFormed).size(), 1 + 4);
    EXPECT_TRUE(wellFormed);
}

TEST_F(CliTest, ExportNeverWritesOverTheConfigurationOrAnAuditAndNeedsForceForAFile)
{
    Import(SampleAudit());
    ExpectOutputGuarded({"export"});
    bool wellFormed = false;
    // The helper registers a copy of the audit as Far and ends with a forced export into this
    // file, hence two audits of four rows.
    EXPECT_EQ(ParseCsv(QString::fromUtf8(ReadBytes("reports/kept.csv")), &wellFormed).size(), 1 + 2 * 4);
}

// Text cells that a spreadsheet would run as a formula are kept as text; numbers are not text cells.
TEST_F(CliTest, ExportKeepsTextCellsFromBeingFormulas)
{
    // The names looked up in the lists start with formula characters too, since those cells come
    // from the configuration and not from the audit.
    WriteLines("kivo2.ini", {"[Auditors]", "711=@rtolver", "[HCP Types]", "1=-Nurse", "2=Physician"});
    // A leading =, +, -, @, tab or carriage return gets an apostrophe before it. The rule looks at
    // the first character only: a=1 stays as it is, a text that already starts with an apostrophe
    // gets no second one, and an empty note stays empty.
    const struct {
        QString note;
        QString cell;
    } cases[] = {
        {"=HYPERLINK(\"http://x\")", "'=HYPERLINK(\"http://x\")"},
        {"+1+2", "'+1+2"},
        {"-2+3", "'-2+3"},
        {"@SUM(A1)", "'@SUM(A1)"},
        {"\tcmd", "'\tcmd"},
        {"\r=1", "'\r=1"},
        {"a=1", "a=1"},
        {"'quoted", "'quoted"},
        {"", ""},
    };
    QJsonObject audit = SampleAudit("@Ward");
    audit["facilityName"] = "+Hospital";
    audit["pcaName"] = "-3 West";
    QJsonArray rows;
    // Four cases fill a page, starting at page 2: case 5 goes to page 2 + 5 / 4 = 3, item 1 + 4 *
    // 1 = 5. The page check below repeats the same sum, so the two must change together.
    for (int i = 0; i < int(std::size(cases)); ++i) // each case the first row of a group of its own
        rows.append(QJsonObject{{"page", 2 + i / 4}, {"item", 1 + 4 * (i % 4)}, {"hcp", 1}, {"befPat", true},
                                {"rub", true}, {"notes", cases[i].note}});
    audit["rows"] = rows;
    Import(audit);
    const TRun run = Cli({"export"});
    ASSERT_EQ(run.Code, 0) << run.Err.constData();
    bool wellFormed = false;
    const QList<QStringList> records = ParseCsv(QString::fromUtf8(run.Out), &wellFormed);
    EXPECT_TRUE(wellFormed);
    // The tab and carriage return notes must not split their records, so nine cases give exactly
    // ten records.
    ASSERT_EQ(records.size(), 1 + qsizetype(std::size(cases)));
    const QStringList header = records[0];
    for (size_t i = 0; i < std::size(cases); ++i) {
        const QStringList &r = records[qsizetype(i) + 1];
        EXPECT_EQ(r[header.indexOf("note")], cases[i].cell) << i;
        EXPECT_EQ(r[header.indexOf("session")], "'@Ward");
        EXPECT_EQ(r[header.indexOf("facility")], "'+Hospital");
        EXPECT_EQ(r[header.indexOf("area")], "'-3 West");
        EXPECT_EQ(r[header.indexOf("observer")], "'@rtolver");
        EXPECT_EQ(r[header.indexOf("hcp_type")], "'-Nurse");
        EXPECT_EQ(r[header.indexOf("page")], QString::number(2 + i / 4)); // numbers as they are
        EXPECT_EQ(r[header.indexOf("before_patient")], "1");
    }
}

// A timer's stored duration is a measurement only when the auditor stopped it (the log
// holds the stop); one the program ended is said to be so in show, show --json and export.
TEST_F(CliTest, ShowAndExportSayWhichTimersWereStoppedByHand)
{
    QJsonObject audit = SampleAudit();
    QJsonArray rows = audit.value("rows").toArray();
    // Row 1.2 gets a timer of 12 s stopped by hand; row 1.1 keeps its 7 s that nobody stopped.
    QJsonObject second = rows[1].toObject();
    // Times are day numbers with the time of day as the fraction, so 12 seconds are 12.0 / 86400.
    second.insert("timerStart", 40617.592);
    second.insert("timerEnd", 40617.592 + 12.0 / 86400);
    rows[1] = second;
    audit.insert("rows", rows);
    QJsonArray log = audit.value("log").toArray();
    // Items 1.1, 1.2 and 3.5 each get an action 9, but only 1.2 also gets an action 10, and only
    // 1.2 is expected as stopped by hand below.
    for (const auto &[action, page, item] : std::initializer_list<std::tuple<int, int, int>>{
             {9, 1, 1}, {9, 1, 2}, {10, 1, 2}, {9, 3, 5}})
        log.append(QJsonObject{{"action", action}, {"setting", "0"}, {"time", 40617.592}, {"page", page}, {"item", item}});
    audit.insert("log", log);
    const QString file = Import(audit);

    const TRun text = Cli({"show", file});
    ASSERT_EQ(text.Code, 0) << text.Err.constData();
    EXPECT_TRUE(text.Out.contains("7.0 s auto")) << text.Out.constData();
    EXPECT_TRUE(text.Out.contains("12.0 s by hand")) << text.Out.constData();

    const TRun json = Cli({"show", "--json", file});
    ASSERT_EQ(json.Code, 0);
    // the audit's compliance with the interval the server shows for it, from the same rule
    const QJsonObject stored = Json(json.Out).object()["stored"].toObject();
    // The expected interval is worked out from the pass and total that show itself reports, so it
    // follows the sample audit. Observed guards against an audit with nothing to take a proportion
    // of; Lower and Upper are fractions, printed as percentages with one decimal.
    const TProportion p = Proportion(stored["pass"].toInt(), stored["total"].toInt());
    ASSERT_TRUE(p.Observed());
    EXPECT_TRUE(text.Out.contains(QStringLiteral("(95 % interval %1-%2 %)")
                                      .arg(100 * p.Lower, 0, 'f', 1)
                                      .arg(100 * p.Upper, 0, 'f', 1)
                                      .toUtf8()))
        << text.Out.constData();
    // Keys are page.item, such as 1.2. Rows without the field are left out, so a missing key means
    // that show said nothing about a timer.
    QHash<QString, QString> stops;
    for (const QJsonValue &row : Json(json.Out).object().value("rows").toArray())
        if (row.toObject().contains("timerStop"))
            stops.insert(QStringLiteral("%1.%2").arg(row["page"].toInt()).arg(row["item"].toInt()), row["timerStop"].toString());
    EXPECT_EQ(stops.value("1.1"), "auto");
    EXPECT_EQ(stops.value("1.2"), "hand");
    EXPECT_EQ(stops.value("3.5"), "auto") << "running when saved: the save ended it, nobody measured it";
    EXPECT_FALSE(stops.contains("10.16")) << "no timer, no word on it";
    // What show prints, import takes back.
    QFile again("again.json");
    ASSERT_TRUE(again.open(QIODevice::WriteOnly));
    again.write(json.Out);
    // QFile buffers its writes, so the file must be closed before another process reads it.
    again.close();
    // The session is still registered from the import above. Reaching the duplicate check means
    // the JSON was read and accepted as an audit.
    EXPECT_NE(Cli({"import", "again.json"}).Err.indexOf("already"), -1) << "read, then refused only as a duplicate";

    const TRun csv = Cli({"export"});
    ASSERT_EQ(csv.Code, 0) << csv.Err.constData();
    bool wellFormed = false;
    const QList<QStringList> records = ParseCsv(QString::fromUtf8(csv.Out), &wellFormed);
    ASSERT_TRUE(wellFormed);
    // The assertion on stop below keeps a missing column from being used as index -1.
    const qsizetype stop = records[0].indexOf("timer_stop");
    const qsizetype seconds = records[0].indexOf("hand_hygiene_seconds");
    ASSERT_GE(stop, 0);
    EXPECT_EQ(records[1][seconds], "7");
    EXPECT_EQ(records[1][stop], "auto");
    // The difference of the two day numbers is not exactly 12 seconds in floating point, so a
    // plain 12 also shows that the cell is rounded.
    EXPECT_EQ(records[2][seconds], "12");
    EXPECT_EQ(records[2][stop], "hand");
}
