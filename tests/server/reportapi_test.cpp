// The compliance API: who may read it, what it accepts, and its figures.
#include "server/reportfixture.h"
#include "support/xlsxfile.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <map>

#include "reporting/proportion.h"

using namespace kivo;
using namespace kivo::test;

namespace {

// Checks the compliance reports over HTTP, once per engine: who may read them, the figures and
// their benchmark status, the refusal of bad parameters, the auditors' yearly activity and the CSV
// and workbook exports. The tests ask through Client, open JSON answers with Json and compare them
// with known counts, with the core's Proportion or with another answer of the same server. The
// exports are checked against each other: CsvRecords splits the CSV, and its fields are the
// measure for the workbook's cells. Settings changed in a test apply to the requests after it, so
// the order of steps within a test matters.
class ReportApiTest : public ReportFixture {
protected:
    // The query is put into the path as it is, so callers escape it themselves, as in
    // "Hospital%20A".
    httplib::Result Api(const std::string &query, const QString &user = QStringLiteral("vera")) const
    {
        return Client(user, user.isEmpty() ? QByteArray() : Password).Get("/api/compliance?" + query);
    }

    // Without an answer this is a null document whose lookups give defaults, so a failed request
    // shows up as a failed check.
    static QJsonDocument Json(const httplib::Result &result)
    {
        return result ? QJsonDocument::fromJson(QByteArray::fromStdString(result->body)) : QJsonDocument();
    }
};

} // namespace

TEST_P(ReportApiTest, ViewersAndAdminsReadReportsAuditorsDoNot)
{
    ExpectOnlyReaders("/api/compliance?group=pca");
    const auto wrong = Client("vera", "wrong").Get("/api/compliance?group=pca");
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 401);
    // A 401 has to tell the client how to log in, which HTTP does with this header. A known user
    // without the right to read gets 403 instead.
    EXPECT_FALSE(wrong->get_header_value("WWW-Authenticate").empty());
}

TEST_P(ReportApiTest, FiguresAreSumsOfCountsAndNullWithoutObservations)
{
    const auto result = Api("group=pca&from=2026-12-01&to=2026-12-31");
    ASSERT_TRUE(result);
    ASSERT_EQ(result->status, 200) << result->body;
    const QJsonObject report = Json(result).object();
    QJsonArray rows;
    QStringList notAudited;
    // Rows are split by their audited flag: the report lists every unit of the reference data it
    // covers, and only the audited ones carry figures to check.
    for (const QJsonValue &row : report["rows"].toArray()) {
        if (row["audited"].toBool()) {
            rows.append(row);
            continue;
        }
        // the reference data's other units are listed, not left out
        EXPECT_EQ(row["status"].toString(), "not audited");
        EXPECT_EQ(row["total"].toInt(), 0);
        notAudited << row["key"].toString();
    }
    // Being audited is not the same as having observations: unit 269 counts among the two although
    // its total is 0.
    ASSERT_EQ(rows.size(), 2) << result->body;
    EXPECT_FALSE(notAudited.isEmpty());
    EXPECT_FALSE(notAudited.contains("268"));
    QJsonObject west, east;
    // Whatever is not 268 lands in east, so the key of east is checked below as well.
    for (const QJsonValue &row : rows)
        (row.toObject().value("key").toString() == "268" ? west : east) = row.toObject();
    EXPECT_EQ(west.value("pass").toInt(), 200);
    EXPECT_EQ(west.value("total").toInt(), 300);
    EXPECT_DOUBLE_EQ(west.value("percentage").toDouble(), 100.0 * 200 / 300);
    EXPECT_TRUE(west.value("label").toString().contains("3 West")) << result->body;
    EXPECT_EQ(east.value("key").toString(), "269") << result->body;
    EXPECT_EQ(east.value("total").toInt(), 0);
    // Without opportunities there is no rate. The field is sent as null, neither left out nor
    // given as 0, which would read as total failure.
    EXPECT_TRUE(east.contains("percentage") && east.value("percentage").isNull()) << result->body;
    // with its evidence: n and the 95 % interval, from the core's one rule
    const TProportion p = Proportion(200, 300);
    // Proportion gives its bounds as fractions and the API gives them in percent.
    EXPECT_DOUBLE_EQ(west.value("lower").toDouble(), 100 * p.Lower);
    EXPECT_DOUBLE_EQ(west.value("upper").toDouble(), 100 * p.Upper);
    EXPECT_TRUE(west.value("enough").toBool());
    EXPECT_TRUE(east.value("lower").isNull());
    EXPECT_EQ(report["minimum"].toInt(), 30);
    // The overall figures equal those of 268, as 269 adds nothing to either sum.
    EXPECT_EQ(report["overall"]["pass"].toInt(), 200);
    EXPECT_EQ(report["overall"]["total"].toInt(), 300);
    EXPECT_EQ(report["overall"]["status"].toString(), "") << "overall figures stay unmarked";

    // every group answers, and a range without audits gives an empty array
    for (const char *group : {"facility", "pca", "hcp", "moment", "observer", "week", "month"}) {
        SCOPED_TRACE(group);
        const auto each = Api(std::string("group=") + group);
        ASSERT_TRUE(each);
        EXPECT_EQ(each->status, 200) << each->body;
        EXPECT_TRUE(Json(each)["rows"].isArray()) << each->body;
        // moments overlap (one observation, several moments): they sum to no overall figure
        EXPECT_EQ(Json(each)["overall"].isNull(), std::string(group) == "moment") << each->body;
    }
    // the audited units of a query, by key
    const auto rowsOf = [&](const std::string &query) {
        // Units without audits are skipped, because they appear in the answer even when the
        // filters match no audit.
        QStringList keys;
        for (const QJsonValue &row : Json(Api(query))["rows"].toArray())
            if (row["audited"].toBool())
                keys << row["key"].toString();
        return keys;
    };
    EXPECT_TRUE(rowsOf("group=pca&from=2027-01-01").isEmpty());
    EXPECT_TRUE(Json(Api("group=pca&from=2027-01-01"))["overall"]["percentage"].isNull());
    EXPECT_EQ(rowsOf("group=pca&pca=269"), QStringList{"269"});
    // The unit filter also narrows the list of units not audited; otherwise the other units would
    // still be here.
    EXPECT_EQ(Json(Api("group=pca&pca=269"))["rows"].toArray().size(), 1) << "only the unit asked for";
    EXPECT_EQ(rowsOf("group=pca&facility=Hospital%20A"), (QStringList{"268", "269"}));
    EXPECT_TRUE(rowsOf("group=pca&facility=Hospital%20B").isEmpty());
    for (const QJsonValue &row : Json(Api("group=pca&facility=Hospital%20B"))["rows"].toArray())
        EXPECT_TRUE(row["label"].toString().startsWith("Hospital B - ")) << "its units, none audited";
}

// A unit is "below" its benchmark only when its whole interval is, and never while it
// rests on fewer opportunities than the installation's minimum, which admins set.
TEST_P(ReportApiTest, BenchmarkStatusFollowsTheIntervalAndTheMinimum)
{
    // Asks the server anew on each call, so it sees settings changed in between. A unit that is
    // not found gives an empty object.
    const auto unit = [&](const char *key) {
        for (const QJsonValue &row : Json(Api("group=pca"))["rows"].toArray())
            if (row["key"].toString() == QLatin1String(key))
                return row.toObject();
        return QJsonObject();
    };
    // 200 of 300 is 61.2 to 71.8 %, wholly under 3 West's benchmark of 75 %
    EXPECT_EQ(unit("268")["benchmark"].toDouble(), 75);
    EXPECT_EQ(unit("268")["status"].toString(), "below");
    // the planner: at 66.7 % plus or minus 5 points needs 342 opportunities, 42 more than
    // observed; plus or minus 10 needs 86, already passed; a unit not audited starts at
    // the worst case, 385 and 97
    EXPECT_EQ(unit("268")["moreFor5"].toInt(), 42);
    // 300 observed against 86 needed would be -214; the shortfall stops at 0.
    EXPECT_EQ(unit("268")["moreFor10"].toInt(), 0);
    for (const QJsonValue &row : Json(Api("group=pca"))["rows"].toArray())
        if (!row["audited"].toBool()) {
            // The worst case is a rate of 50 %: 1.96² × 0.25 / 0.05² is 384.2, rounded up to 385,
            // and with 0.1 in place of 0.05 it is 96.04, rounded up to 97.
            EXPECT_EQ(row["moreFor5"].toInt(), 385);
            EXPECT_EQ(row["moreFor10"].toInt(), 97);
        }

    const auto put = [&](const QString &user, const QByteArray &body) {
        return Client(user, Password).Put("/api/settings/report", body.toStdString(), "application/json");
    };
    // The body is valid, so only the user's role can be the reason for the refusal.
    EXPECT_EQ(Status(put("vera", R"({"minimumOpportunities": 400, "auditorMinimumMoments": 100})")), 403);
    // Each body is paired with words the error must hold. Numbers out of range are answered with
    // the setting's wording, a wrong type or a missing field with the JSON key. 2.5 is not
    // rounded, "400" is not converted, and one setting cannot be sent without the other.
    const std::pair<const char *, const char *> refusals[] = {
        {R"({"minimumOpportunities": 0, "auditorMinimumMoments": 100})", "minimum opportunities per unit and period"},
        {R"({"minimumOpportunities": 400, "auditorMinimumMoments": 2000000})", "minimum moments per auditor and year"},
        {R"({"minimumOpportunities": 2.5, "auditorMinimumMoments": 100})", "minimumOpportunities"},
        {R"({"minimumOpportunities": "400", "auditorMinimumMoments": 100})", "minimumOpportunities"},
        {R"({"minimumOpportunities": 400})", "auditorMinimumMoments"},
    };
    for (const auto &[bad, named] : refusals) {
        SCOPED_TRACE(bad);
        const auto refused = put("boss", bad);
        EXPECT_EQ(Status(refused), 400);
        EXPECT_NE(Body(refused).find(named), std::string::npos) << Body(refused);
    }
    // Had one of the refused bodies stored its 400, the unit with its 300 opportunities would now
    // read "too few".
    EXPECT_EQ(unit("268")["status"].toString(), "below") << "nothing was changed";

    EXPECT_EQ(Status(put("boss", R"({"minimumOpportunities": 400, "auditorMinimumMoments": 50})")), 204);
    const QJsonObject few = unit("268");
    // The minimum goes before the interval: 200 of 300 still lies wholly under the benchmark, but
    // 300 opportunities are fewer than 400.
    EXPECT_EQ(few["status"].toString(), "too few");
    EXPECT_FALSE(few["enough"].toBool());
    const auto settings = Client("boss", Password).Get("/api/settings/report");
    EXPECT_EQ(Json(settings)["minimumOpportunities"].toInt(), 400);
    EXPECT_EQ(Json(settings)["auditorMinimumMoments"].toInt(), 50);
    const auto csv = Client("vera", Password).Get("/api/export/compliance.csv?group=pca");
    // Benchmark and status are neighbouring columns, so this finds both in one line and shows that
    // the export follows the new minimum too.
    EXPECT_NE(Body(csv).find(",75,too few"), std::string::npos) << Body(csv);
}

// Each auditor's year: audits, moments observed and units visited, against the
// installation's minimum; readers see every auditor.
TEST_P(ReportApiTest, AuditorActivityCountsAYearAgainstTheMinimum)
{
    const auto year = [&](const char *query, const QString &user = QStringLiteral("vera")) {
        return Client(user, Password).Get(std::string("/api/auditors") + query);
    };
    const QJsonObject answer = Json(year("?year=2026")).object();
    EXPECT_EQ(answer["year"].toInt(), 2026);
    EXPECT_EQ(answer["minimum"].toInt(), 100);
    const QJsonArray auditors = answer["auditors"].toArray();
    ASSERT_EQ(auditors.size(), 1) << Body(year("?year=2026"));
    const QJsonObject kim = auditors[0].toObject();
    EXPECT_EQ(kim["audits"].toInt(), 3);
    EXPECT_EQ(kim["moments"].toInt(), 300);
    // The two units are 268 and 269; a visit counts even where it brought no observations.
    EXPECT_EQ(kim["units"].toInt(), 2);
    EXPECT_FALSE(kim["under"].toBool());
    EXPECT_TRUE(Json(year("?year=2025"))["auditors"].toArray().isEmpty()) << "another year";

    // 301 is one more than the 300 moments observed, the closest minimum that puts the auditor
    // under it. The limit is applied when the list is read, so the same audits give another
    // answer.
    EXPECT_EQ(Status(Client("boss", Password).Put("/api/settings/report",
                                                  R"({"minimumOpportunities": 30, "auditorMinimumMoments": 301})",
                                                  "application/json")),
              204);
    EXPECT_TRUE(Json(year("?year=2026"))["auditors"][0]["under"].toBool());

    EXPECT_EQ(Status(year("?year=twenty")), 400);
    // An unknown parameter is an error here too, so a mistyped filter cannot pass for a full
    // answer.
    EXPECT_EQ(Status(year("?month=1")), 400);
    EXPECT_EQ(Status(year("?year=2026", "rtolver")), 403);
}

// Which professions fail at which moment: by HCP type, each with its five moments; each
// moment of the breakdown by moment is the sum of that moment over the types.
TEST_P(ReportApiTest, ProfessionsByMomentSumToTheMoments)
{
    const QJsonObject byType = Json(Api("group=hcp-moment")).object();
    EXPECT_TRUE(byType["overall"].isNull()) << "an observation counts under each of its moments";
    ASSERT_FALSE(byType["rows"].toArray().isEmpty());
    // Passes and totals by moment number; a new entry starts at zero for both.
    std::map<int, std::pair<qint64, qint64>> summed;
    for (const QJsonValue &row : byType["rows"].toArray()) {
        const QJsonArray moments = row["moments"].toArray();
        // All five moments are listed for every type, those without observations with a total of
        // 0.
        ASSERT_EQ(moments.size(), 5) << row["label"].toString().toStdString();
        for (const QJsonValue &m : moments) {
            summed[m["moment"].toInt()].first += m["pass"].toInteger();
            summed[m["moment"].toInt()].second += m["total"].toInteger();
            // Only a moment with observations has an interval to compare.
            if (m["total"].toInteger() > 0)
                EXPECT_LE(m["lower"].toDouble(), m["upper"].toDouble());
        }
    }
    std::map<int, std::pair<qint64, qint64>> moments;
    // The breakdown by moment gives the number as its string key, the nested list above as a JSON
    // number.
    for (const QJsonValue &row : Json(Api("group=moment"))["rows"].toArray())
        moments[row["key"].toString().toInt()] = {row["pass"].toInteger(), row["total"].toInteger()};
    // A moment with observations that the other breakdown lacks would read as zero of zero here
    // and fail the comparison.
    for (auto &[m, sums] : summed)
        if (sums.second > 0)
            EXPECT_EQ(sums, moments[m]) << "moment " << m;
    const auto csv = Client("vera", Password).Get("/api/export/compliance.csv?group=hcp-moment");
    EXPECT_EQ(Status(csv), 200);
    // In the CSV each pair of type and moment is a line of its own whose key ends in the moment,
    // as "/5". The label holds a comma and is therefore quoted, which is why a quote follows the
    // key.
    EXPECT_NE(Body(csv).find("/5,\""), std::string::npos) << Body(csv);
    EXPECT_NE(Body(csv).find(", moment 5\","), std::string::npos) << Body(csv);
}

TEST_P(ReportApiTest, BadParametersAreRefusedByName)
{
    // Each query goes with the words its error must hold, mostly the parameter at fault. Days need
    // two-digit months and days, a unit number with anything behind it is no number, and a
    // parameter may be given only once. A misspelt name such as "facilty" has to fail, since
    // ignoring it would show unfiltered figures as if they were filtered.
    const struct {
        const char *query;
        const char *names;
    } cases[] = {
        {"", "group"},
        {"group=ward", "group"},
        {"group=pca&from=2026-13-01", "from"},
        {"group=pca&from=2026-1-1", "from"},
        {"group=pca&to=yesterday", "to"},
        {"group=pca&from=2026-12-31&to=2026-12-01", "after"},
        {"group=pca&pca=268%20OR%201=1", "pca"},
        {"group=pca&observer=rtolver", "observer"},
        {"group=pca&group=hcp", "group"},
        {"group=pca&facilty=1", "facilty"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.query);
        const auto result = Api(c.query);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 400);
        const QString error = Json(result).object().value("error").toString();
        EXPECT_TRUE(error.contains(c.names)) << result->body;
    }
}

namespace {

// The records of a CSV without quoted line breaks, each split at its commas (quoted
// commas kept): enough for the compliance export.
QList<QStringList> CsvRecords(const std::string &body)
{
    QList<QStringList> records;
    for (const QString &line : QString::fromStdString(body).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts)) {
        // Starts with one empty field, so there is always a last field to append to, and a line
        // ending in a comma gets its empty final field.
        QStringList fields{QString()};
        bool quoted = false;
        for (qsizetype i = 0; i < line.size(); ++i) {
            // Inside quotes a doubled quote stands for one, and ++i steps over the second. This
            // has to be tested before the single quote, which would otherwise end the quoted part:
            // "a ""b"", c" is the one field a "b", c.
            if (line[i] == '"' && quoted && i + 1 < line.size() && line[i + 1] == '"')
                fields.last() += line[++i];
            else if (line[i] == '"')
                quoted = !quoted;
            else if (line[i] == ',' && !quoted)
                fields << QString();
            else
                fields.last() += line[i];
        }
        records << fields;
    }
    return records;
}

} // namespace

// The workbook holds what the CSV holds, but as a spreadsheet can compute with: counts
// as numbers, rates as fractions formatted as percentages, empty where the CSV is.
TEST_P(ReportApiTest, WorkbookHoldsTheCsvFiguresAsNumbers)
{
    // The same filters go to both exports, as the comparison cell by cell holds only for the same
    // rows in the same order.
    const std::string filters = "&from=2026-12-01&to=2026-12-31&facility=Hospital%20A";
    const auto workbook = Client("vera", Password).Get("/api/export/compliance.xlsx?group=pca" + filters);
    ASSERT_EQ(Status(workbook), 200) << Body(workbook);
    EXPECT_EQ(Header(workbook, "Content-Type"), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
    EXPECT_EQ(Header(workbook, "Content-Disposition"),
              "attachment; filename=\"compliance-pca-2026-12-01_2026-12-31.xlsx\"");
    QString error;
    const std::vector<TXlsxSheet> sheets = ReadXlsx(QByteArray::fromStdString(Body(workbook)), &error);
    ASSERT_EQ(sheets.size(), 2u) << error.toStdString();
    const TXlsxSheet &sheet = sheets[0];
    EXPECT_EQ(sheet.Name, "Compliance");
    EXPECT_TRUE(sheet.FrozenHeader);

    const QList<QStringList> csv =
        CsvRecords(Body(Client("vera", Password).Get("/api/export/compliance.csv?group=pca" + filters)));
    // The rows include at least the header and the two audited units, one with a rate and one
    // without.
    ASSERT_GE(csv.size(), 3) << "the header, 3 West, 11 East and units not audited";
    ASSERT_EQ(sheet.Rows(), csv.size());
    bool sawRate = false, sawEmptyRate = false;
    for (int r = 0; r < csv.size(); ++r) {
        for (int c = 0; c < csv[r].size(); ++c) {
            SCOPED_TRACE(QStringLiteral("row %1 column %2: %3").arg(r + 1).arg(c).arg(csv[r][c]).toStdString());
            // Columns count from 0 and rows from 1, as in the sheet, so line r of the CSV is row r
            // + 1.
            const TXlsxCell *cell = sheet.At(c, r + 1);
            if (csv[r][c].isEmpty()) {
                // The cell must not exist at all: a zero or an empty text would change what a
                // spreadsheet computes, such as an average.
                EXPECT_EQ(cell, nullptr) << "empty where the CSV is";
                // Column 4 is the rate. The two flags record that both a filled and an empty one
                // came by, so the checks cannot pass without having met either.
                sawEmptyRate = sawEmptyRate || c == 4;
                continue;
            }
            ASSERT_NE(cell, nullptr);
            if (r == 0) {
                EXPECT_EQ(cell->Text, csv[r][c]);
                EXPECT_TRUE(cell->Bold);
            } else if (c == 2 || c == 3 || c == 9) {
                // Columns 2, 3 and 9 are counts and must be equal exactly; 4 to 7 are rates and
                // the benchmark.
                ASSERT_TRUE(cell->Number) << "a count is a number";
                EXPECT_EQ(*cell->Number, csv[r][c].toDouble());
            } else if (c >= 4 && c <= 7) {
                // the CSV's percent, the workbook's fraction shown as percent
                ASSERT_TRUE(cell->Number) << "a rate is a number";
                // The fraction is scaled back to percent and may differ by 0.005 of a point, as
                // the CSV holds a decimal text.
                EXPECT_NEAR(100 * *cell->Number, csv[r][c].toDouble(), 0.005);
                EXPECT_EQ(cell->Format, "0.0%");
                sawRate = sawRate || c == 4;
            } else {
                // All other columns stay text even if they look like numbers, such as the unit key
                // 268.
                EXPECT_FALSE(cell->Number);
                EXPECT_EQ(cell->Text, csv[r][c]);
            }
        }
    }
    EXPECT_TRUE(sawRate && sawEmptyRate) << "a unit with observations and one without";

    const TXlsxSheet &covered = sheets[1];
    EXPECT_EQ(covered.Name, "Filters");
    std::map<QString, QString> named;
    // The second sheet holds a name and a value per row; a row lacking either is skipped.
    for (int r = 1; r <= covered.Rows(); ++r)
        if (covered.At(0, r) && covered.At(1, r))
            named[covered.At(0, r)->Text] = covered.At(1, r)->Text;
    EXPECT_EQ(named["group"], "pca");
    EXPECT_EQ(named["from"], "2026-12-01");
    EXPECT_EQ(named["to"], "2026-12-31");
    EXPECT_EQ(named["facility"], "Hospital A");
    EXPECT_EQ(named["period"], "2026-12-01 to 2026-12-31");
    EXPECT_EQ(named.count("unit"), 0u) << "a filter not given is not named";
    const QDateTime made = QDateTime::fromString(named["made (UTC)"], Qt::ISODate);
    ASSERT_TRUE(made.isValid()) << named["made (UTC)"].toStdString();
    // Allows ten minutes either way, enough for a slow run, while a local time written as UTC
    // would be off by more in most time zones.
    EXPECT_LE(std::abs(made.secsTo(QDateTime::currentDateTimeUtc())), 600);

    // every breakdown, the flat one of professions by moment too, lists the CSV's lines
    for (const char *group : {"facility", "pca", "hcp", "moment", "observer", "week", "month", "hcp-moment"}) {
        SCOPED_TRACE(group);
        const std::string query = std::string("?group=") + group + "&hcp=1";
        const QList<QStringList> lines = CsvRecords(Body(Client("boss", Password).Get("/api/export/compliance.csv" + query)));
        const auto each = ReadXlsx(QByteArray::fromStdString(Body(Client("boss", Password).Get("/api/export/compliance.xlsx" + query))), &error);
        ASSERT_FALSE(each.empty()) << error.toStdString();
        ASSERT_EQ(each[0].Rows(), lines.size());
        // The first column is enough here, as the cells were compared in full above. Row 0 is the
        // header and is left out.
        for (int r = 1; r < lines.size(); ++r)
            EXPECT_EQ(each[0].At(0, r + 1)->Text, lines[r][0]);
        // At returns null for an empty cell, so both are checked before their text is read.
        ASSERT_TRUE(each[1].At(0, 2) && each[1].At(1, 2));
        EXPECT_EQ(each[1].At(0, 2)->Text + " " + each[1].At(1, 2)->Text, "HCP type 1") << "the filter is named";
    }
}

// A caller the report is not for, or a bad parameter, gets a JSON error and no
// workbook; and no workbook stays behind on the server's disk.
TEST_P(ReportApiTest, WorkbookOnlyForReadersAndNothingStaysBehind)
{
    // One thing is wrong in each case: no login, a user without the right, an unknown group, an
    // impossible month, and a parameter the export does not know.
    const struct {
        const char *user;
        const char *query;
        int status;
    } cases[] = {{"", "group=pca", 401}, {"rtolver", "group=pca", 403}, {"vera", "group=ward", 400},
                 {"vera", "group=pca&from=2026-13-01", 400}, {"vera", "group=pca&format=csv", 400}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.user) + " " + c.query);
        const auto refused = Client(c.user, *c.user ? Password : QByteArray())
                                 .Get(std::string("/api/export/compliance.xlsx?") + c.query);
        EXPECT_EQ(Status(refused), c.status);
        EXPECT_EQ(Header(refused, "Content-Type"), "application/json; charset=utf-8");
        // Without this header a browser shows the error instead of saving it under a workbook's
        // name.
        EXPECT_EQ(Header(refused, "Content-Disposition"), "");
        EXPECT_FALSE(Json(refused).object().value("error").toString().isEmpty()) << Body(refused);
    }

    // Temporary files follow TMPDIR on Unix, so pointing it at an empty directory makes leftovers
    // visible. The variable belongs to the process, which is why it has to be put back for the
    // tests that follow.
    const QByteArray saved = qgetenv("TMPDIR");
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    qputenv("TMPDIR", QFile::encodeName(scratch.path()));
    const auto made = Client("vera", Password).Get("/api/export/compliance.xlsx?group=hcp-moment");
    // qgetenv gives a null array for an unset variable and an empty one for a variable set to
    // nothing, so each is restored as it was. No ASSERT may stand between setting and restoring,
    // because it would leave the test with TMPDIR pointing at a deleted directory.
    saved.isNull() ? qunsetenv("TMPDIR") : qputenv("TMPDIR", saved);
    EXPECT_EQ(Status(made), 200) << Body(made);
    // A workbook is a zip archive and begins with these two letters. This shows that one was
    // really made, so the empty directory is not the result of a failed export.
    EXPECT_EQ(Body(made).substr(0, 2), "PK");
    EXPECT_TRUE(QDir(scratch.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty())
        << "the workbook's files are gone";
}

// Runs each test of this suite once per engine, with names from EngineParamName.
INSTANTIATE_TEST_SUITE_P(Engines, ReportApiTest, testing::ValuesIn(kivo::test::TestEngines()), kivo::test::EngineParamName);
