// kivo-cli through its executable: the CSV export.
#include "tools/cli_output.h"
#include "tools/cli_test.h"

using namespace kivo;
using namespace kivo::test;

TEST_F(CliTest, ExportParsesBackWithOneLinePerObservation)
{
    WriteLines("kivo2.ini", {"[Auditors]", "711=rtolver", "[HCP Types]", "1=Nurse", "2=Physician, resident"});
    Import(SampleAudit());
    Import(SampleAudit("Second"));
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
        ASSERT_EQ(records.size(), 1 + 2 * 4);
        const QStringList header = records[0];
        EXPECT_EQ(header.size(), 27);
        for (const QStringList &r : records)
            EXPECT_EQ(r.size(), header.size());
        const auto field = [&](int record, const char *column) {
            const qsizetype c = header.indexOf(QLatin1String(column));
            EXPECT_GE(c, 0) << column;
            return c < 0 ? QString() : records[record][c];
        };
        // page 1 item 1: the group's first row
        EXPECT_EQ(field(1, "session"), "H0711-C15L140537-2");
        EXPECT_EQ(field(1, "facility"), "Hospital A");
        EXPECT_EQ(field(1, "area"), "3 West");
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
        EXPECT_EQ(field(1, "note"), "Zoë, \"Pflege\"\r\nsecond line");
        // page 1 item 2: same group, wash
        EXPECT_EQ(field(2, "position"), "2");
        EXPECT_EQ(field(2, "hcp_type"), "Physician, resident");
        EXPECT_EQ(field(2, "wash"), "1");
        EXPECT_EQ(field(2, "hand_hygiene_seconds"), "");
        // page 3 item 5: group 10, missed, so it fails
        EXPECT_EQ(field(3, "page"), "3");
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
    const TRun run = Cli({"export", "-o", "no/such/folder/out.csv"});
    EXPECT_EQ(run.Code, 1);
    ExpectOneLineError(run, "no/such/folder/out.csv");
}

TEST_F(CliTest, ExportLeavesOutAnAuditThatDoesNotLoadAndFails)
{
    Import(SampleAudit());
    UpdateConfig([](TIniFile &ini) { ini.WriteString("Audit Headers", "Gone", "gone.kivo"); });
    const TRun run = Cli({"export"});
    EXPECT_EQ(run.Code, 1);
    ExpectOneLineError(run, "Gone");
    bool wellFormed = false;
    EXPECT_EQ(ParseCsv(QString::fromUtf8(run.Out), &wellFormed).size(), 1 + 4);
    EXPECT_TRUE(wellFormed);
}

TEST_F(CliTest, ExportNeverWritesOverTheConfigurationOrAnAuditAndNeedsForceForAFile)
{
    Import(SampleAudit());
    ExpectOutputGuarded({"export"});
    bool wellFormed = false;
    EXPECT_EQ(ParseCsv(QString::fromUtf8(ReadBytes("reports/kept.csv")), &wellFormed).size(), 1 + 2 * 4);
}

// Text cells that a spreadsheet would run as a formula are kept as text; numbers are not text cells.
TEST_F(CliTest, ExportKeepsTextCellsFromBeingFormulas)
{
    WriteLines("kivo2.ini", {"[Auditors]", "711=@rtolver", "[HCP Types]", "1=-Nurse", "2=Physician"});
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
