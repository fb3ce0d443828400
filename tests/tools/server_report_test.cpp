// kivo-server report: the report pages' breakdowns on the command line, the same bytes
// as the API's for the same store and filters.
#include "server/reportfixture.h"
#include "support/xlsxfile.h"
#include "tools/cli_test.h"

using namespace kivo;
using namespace kivo::test;

namespace {

// Both ways into the same store: Report starts kivo-server as a process of its own, while Api asks
// over HTTP as vera. The tests run once for each engine, so they must name the store through
// StoreOptions and not assume a folder or a database.
class ServerReportTest : public ReportFixture {
protected:
    // The store of this engine, as an admin names it on the command line.
    QStringList StoreOptions() const
    {
        // An empty Url marks an engine that keeps its data in a folder, so one of the two options
        // is passed and not both.
        return Db->Url().isEmpty() ? QStringList{"--data", Db->DataDir()} : QStringList{"--database", Db->Url()};
    }

    TRun Report(const QStringList &arguments) const
    {
        // The store options come last, so callers pass only what belongs to report itself.
        return RunTool(QStringLiteral("kivo-server"), QStringList{"report"} + arguments + StoreOptions());
    }

    std::string Api(const std::string &path) const { return Body(Client("vera", Password).Get(path)); }
};

} // namespace

// The expected text is the API's answer and not a literal: a change to the columns passes as long
// as both outputs change alike.
TEST_P(ServerReportTest, CsvAndJsonAreTheApisBytes)
{
    // Each case states one set of filters twice, as options and as a query, so the two must be
    // edited together. A blank needs escaping only in the query: "Hospital A" is a single argument
    // on the command line but Hospital%20A in the path.
    const struct {
        QStringList options;
        const char *query;
    } cases[] = {
        {{"--group", "pca"}, "group=pca"},
        {{"--group", "pca", "--from", "2026-12-01", "--to", "2026-12-31", "--facility", "Hospital A"},
         "group=pca&from=2026-12-01&to=2026-12-31&facility=Hospital%20A"},
        {{"--group", "hcp-moment", "--pca", "268"}, "group=hcp-moment&pca=268"},
        {{"--group", "moment", "--hcp", "1", "--observer", "711"}, "group=moment&hcp=1&observer=711"},
        {{"--group", "week", "--to", "2026-12-20", "--method", "0"}, "group=week&to=2026-12-20&method=0"},
        {{"--group", "observer", "--from", "2027-01-01"}, "group=observer&from=2027-01-01"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.query);
        const std::string csv = Api(std::string("/api/export/compliance.csv?") + c.query);
        const std::string json = Api(std::string("/api/compliance?") + c.query);
        // Checked before the comparison, so that an API refusal shows up as itself and not as a
        // puzzling difference in bytes.
        ASSERT_NE(csv.find("key,label"), std::string::npos) << csv;
        ASSERT_EQ(json.find("\"error\""), std::string::npos) << json;

        const TRun printed = Report(c.options + QStringList{"--format", "csv"});
        EXPECT_EQ(printed.Code, 0) << printed.Err.constData();
        // Compared as whole strings, so line ends and a missing last newline count as differences
        // too.
        EXPECT_EQ(printed.Out.toStdString(), csv);
        const TRun answered = Report(c.options + QStringList{"--format", "json"});
        EXPECT_EQ(answered.Code, 0) << answered.Err.constData();
        EXPECT_EQ(answered.Out.toStdString(), json);
    }

    // -o writes the file whole; xlsx only goes to a file, the API's workbook
    const TRun written = Report({"--group", "pca", "--format", "csv", "-o", "units.csv"});
    EXPECT_EQ(written.Code, 0) << written.Err.constData();
    // With -o the report goes to the file alone; standard output stays empty.
    EXPECT_TRUE(written.Out.isEmpty());
    EXPECT_EQ(ReadBytes("units.csv").toStdString(), Api("/api/export/compliance.csv?group=pca"));
    const TRun workbook = Report({"--group", "pca", "--format", "xlsx", "-o", "units.xlsx"});
    EXPECT_EQ(workbook.Code, 0) << workbook.Err.constData();
    QString error;
    // Workbooks are compared by the cells read back from them, not byte for byte like the text
    // formats. Both must have two sheets, and the contents of the first are compared.
    const std::vector<TXlsxSheet> sheets = ReadXlsx(ReadBytes("units.xlsx"), &error);
    ASSERT_EQ(sheets.size(), 2u) << error.toStdString();
    const std::vector<TXlsxSheet> served =
        ReadXlsx(QByteArray::fromStdString(Api("/api/export/compliance.xlsx?group=pca")), &error);
    ASSERT_EQ(served.size(), 2u) << error.toStdString();
    EXPECT_EQ(sheets[0].Rows(), served[0].Rows());
    // The count comes before at(), which would throw for a reference the written sheet lacks.
    for (const auto &[reference, cell] : served[0].Cells) {
        SCOPED_TRACE(reference.toStdString());
        ASSERT_EQ(sheets[0].Cells.count(reference), 1u);
        EXPECT_EQ(sheets[0].Cells.at(reference).Text, cell.Text);
        EXPECT_EQ(sheets[0].Cells.at(reference).Number, cell.Number);
    }
}

// The table reads as the report page: the rate with its interval and n, the unit's
// benchmark and where its interval puts it; too few observations are not judged.
TEST_P(ServerReportTest, TableShowsTheIntervalAndN)
{
    // Without --format the report is the table.
    const TRun units = Report({"--group", "pca"});
    ASSERT_EQ(units.Code, 0) << units.Err.constData();
    const QStringList lines = QString::fromUtf8(units.Out).split('\n', Qt::SkipEmptyParts);
    ASSERT_GE(lines.size(), 4) << units.Out.constData();
    EXPECT_TRUE(lines[0].startsWith("LABEL")) << lines[0].toStdString();
    // Finds the first line holding the text and reduces runs of blanks to one, so the expectations
    // below do not depend on column widths. A text that is not found gives an empty string, which
    // fails them.
    const auto lineOf = [&](const QString &text) {
        for (const QString &line : lines)
            if (line.contains(text))
                return line.simplified();
        return QString();
    };
    // 200 of 300 is 61.2 to 71.8 %, wholly under 3 West's benchmark of 75 %
    EXPECT_TRUE(lineOf("3 West").endsWith("67 % (61–72 %, n = 300) 75.0 % below")) << units.Out.constData();
    EXPECT_TRUE(lineOf("11 East").contains(" – ")) << "no observations, no rate: " << units.Out.constData();
    EXPECT_TRUE(lineOf("overall").endsWith("67 % (61–72 %, n = 300)")) << units.Out.constData();
    // every column starts at the same place on every line
    const qsizetype column = lines[0].indexOf("COMPLIANCE");
    // Two blanks just before the heading's position and a character at it: the first row's cell
    // starts exactly under COMPLIANCE.
    EXPECT_EQ(lines[1].mid(column - 2, 2), "  ") << units.Out.constData();
    EXPECT_NE(lines[1][column], ' ') << units.Out.constData();

    // The minimum is raised to 400, above the 300 observations of unit 268, so its rate gives way
    // to the count while its benchmark of 75.0 % is still printed. The setting reaches the next
    // run through the store, as each run is a new process.
    ASSERT_EQ(RunTool("kivo-server", QStringList{"config", "report", "--minimum-opportunities", "400"} + StoreOptions()).Code, 0);
    const TRun few = Report({"--group", "pca", "--pca", "268"});
    EXPECT_TRUE(QString::fromUtf8(few.Out).simplified().contains("too few observations (n = 300 of 400) 75.0 % too few"))
        << few.Out.constData();

    // A filter that leaves nothing is an answer and no failure: exit status 0, with one sentence
    // in place of the table.
    const TRun none = Report({"--group", "hcp", "--from", "2027-01-01"});
    EXPECT_EQ(none.Code, 0);
    EXPECT_EQ(none.Out, "no audits in these filters\n");
}

TEST_P(ServerReportTest, BadOptionsExitWith2AndSayWhy)
{
    // Each case gives the arguments, the exit status and text expected in the message. 2026-13-01
    // fails as a day, while the swapped pair holds two valid days and fails only on their order.
    std::vector<TErrorCase> cases = {
        {{"report"}, 2, "--group"},
        {{"report", "--group", "ward"}, 2, "unknown group ward"},
        {{"report", "--group", "pca", "--group", "hcp"}, 2, "--group is given more than once"},
        {{"report", "--group", "pca", "--from", "2026-13-01"}, 2, "--from must be a day"},
        {{"report", "--group", "pca", "--from", "2026-12-31", "--to", "2026-12-01"}, 2, "from is after to"},
        {{"report", "--group", "pca", "--pca", "3 West"}, 2, "--pca must be a whole number"},
        {{"report", "--group", "pca", "--format", "pdf"}, 2, "unknown format pdf"},
        {{"report", "--group", "pca", "--format", "xlsx"}, 2, "-o FILE"},
        {{"report", "unit", "268", "--group", "pca"}, 2, "unknown option --group for report unit"},
        {{"report", "ward", "--group", "pca"}, 2, "unexpected argument ward"},
        {{"report", "--group", "pca", "--colour"}, 2, "--colour"},
    };
    // Taken by reference, so that the store options end up in the cases themselves and not in
    // copies.
    for (TErrorCase &c : cases)
        c.Args += StoreOptions();
    ExpectErrors(cases, QStringLiteral("kivo-server"));
    // CsvAndJsonAreTheApisBytes writes files of these same names, so the checks need a working
    // folder that is not shared with it.
    EXPECT_FALSE(QFile::exists("units.xlsx"));
    const TRun refused = Report({"--group", "ward", "-o", "units.csv"});
    EXPECT_EQ(refused.Code, 2);
    EXPECT_FALSE(QFile::exists("units.csv")) << "no file for a refused report";
}

INSTANTIATE_TEST_SUITE_P(Engines, ServerReportTest, testing::ValuesIn(kivo::test::TestEngines()),
                         kivo::test::EngineParamName);
