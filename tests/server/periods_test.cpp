// Audit periods: an admin defines them, reports break down by them, and the trend counts
// them back with the change from one period to the next.
#include "server/reportfixture.h"

#include "reporting/proportion.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

using namespace kivo;
using namespace kivo::test;

namespace {

// Exercises audit periods over HTTP against a running server: their definition, the reports
// grouped by them and the trend, then the counting back of TrendPeriods by direct calls. Get, Send
// and Remove log in through Client as one of the fixture's users, and Json opens the answers. What
// is stored steers the later answers: while no period is defined, reports and trends go by
// calendar month, and once one is, by the defined periods. So the steps inside a test depend on
// their order, and periods are added and removed between checks on purpose.
class PeriodsTest : public RunningServerTest {
protected:
    // Reads go out as vera unless a test names someone else; changes default to boss, so a plain
    // call is one its user may make.
    httplib::Result Get(const std::string &path, const QString &user = QStringLiteral("vera")) const
    {
        return Client(user, Password).Get(path);
    }

    // Any method other than "POST" is sent as PUT, so DELETE has to go through Remove.
    httplib::Result Send(const char *method, const std::string &path, const QJsonObject &body,
                         const QString &user = QStringLiteral("boss")) const
    {
        const std::string text = QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString();
        auto client = Client(user, Password);
        return std::string(method) == "POST" ? client.Post(path, text, "application/json")
                                             : client.Put(path, text, "application/json");
    }

    // DELETE as the pages send it (a state change carries JSON's content type)
    httplib::Result Remove(const std::string &path, const QString &user = QStringLiteral("boss")) const
    {
        return Client(user, Password).Delete(path, "", "application/json");
    }

    // A request that got no answer yields a null document. Lookups in it fall back to defaults (0,
    // empty string, empty array), so the check that follows fails instead of crashing.
    static QJsonDocument Json(const httplib::Result &result)
    {
        return result ? QJsonDocument::fromJson(QByteArray::fromStdString(result->body)) : QJsonDocument();
    }

    // The days stay plain strings so that a test can also send what is no date, such as "" or
    // "2026-02-30".
    static QJsonObject Period(const char *name, const char *from, const char *to)
    {
        return QJsonObject{{"name", name}, {"from", from}, {"to", to}};
    }
};

} // namespace

// Periods are an admin's to define, everyone's to read; they never overlap, names are
// unique, and each change is in the admin log.
TEST_P(PeriodsTest, AnAdminDefinesPeriodsThatNeverOverlap)
{
    const auto q1 = Send("POST", "/api/periods", Period("Q1 2026", "2026-01-01", "2026-03-31"));
    ASSERT_TRUE(q1);
    ASSERT_EQ(q1->status, 201) << q1->body;
    // The id is needed for the PUT and DELETE paths below. toInteger() gives 0 when the answer has
    // no id, which the next check catches.
    const qint64 q1Id = Json(q1)["id"].toInteger();
    EXPECT_GT(q1Id, 0);
    ASSERT_EQ(Send("POST", "/api/periods", Period(" Q2 2026 ", "2026-04-01", "2026-06-30"))->status, 201);

    // Q1 and Q2 2026 are stored by now. 409 is for a clash with what is stored, 400 for a period
    // that is wrong in itself. "March" touches both quarters and "Whole year" encloses both, yet
    // the message has to name Q1; the third case has free days and fails by its name alone.
    const struct {
        const char *name, *from, *to;
        int status;
        const char *says;
    } refused[] = {
        {"March", "2026-03-15", "2026-04-15", 409, "overlaps Q1 2026"},
        {"Whole year", "2025-12-01", "2026-12-31", 409, "overlaps Q1 2026"},
        {"Q1 2026", "2027-01-01", "2027-03-31", 409, "named Q1 2026"},
        {"Backwards", "2026-09-30", "2026-07-01", 400, "ends before it begins"},
        {"", "2026-07-01", "2026-09-30", 400, "needs a name"},
        {"No end", "2026-07-01", "", 400, "first and last day"},
        {"Not a day", "2026-02-30", "2026-09-30", 400, "first and last day"},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.name);
        const auto result = Send("POST", "/api/periods", Period(c.name, c.from, c.to));
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, c.status) << result->body;
        EXPECT_TRUE(Json(result)["error"].toString().contains(c.says)) << result->body;
    }
    // The days and the name are free and well formed, so the 403 comes from the caller's role and
    // not from the period.
    EXPECT_EQ(Send("POST", "/api/periods", Period("Q3 2026", "2026-07-01", "2026-09-30"), "vera")->status, 403);
    EXPECT_EQ(Send("POST", "/api/periods", Period("Q3 2026", "2026-07-01", "2026-09-30"), "rtolver")->status, 403);

    // a period may be moved, not onto another; an unknown one is not there
    EXPECT_EQ(Send("PUT", "/api/periods/" + std::to_string(q1Id), Period("Q1 2026", "2026-01-05", "2026-03-31"))->status,
              200);
    // Ending on 2 April would take the first two days of Q2 2026. The change just before
    // overlapped only the period's own stored days, which does not count as a clash.
    EXPECT_EQ(Send("PUT", "/api/periods/" + std::to_string(q1Id), Period("Q1 2026", "2026-01-05", "2026-04-02"))->status,
              409);
    EXPECT_EQ(Send("PUT", "/api/periods/99999", Period("Q9", "2030-01-01", "2030-03-31"))->status, 404);
    // This id does not fit into 64 bits; it has to read as an unknown period, not as a server
    // error or a wrapped number.
    EXPECT_EQ(Send("PUT", "/api/periods/99999999999999999999999", Period("Q9", "2030-01-01", "2030-03-31"))->status, 404);

    // readers see them in order of their days, and so does the report's filter form
    const QJsonArray listed = Json(Get("/api/periods")).array();
    // Two entries show that none of the refused additions was stored, and the first day of 5
    // January below shows that the allowed move was.
    ASSERT_EQ(listed.size(), 2);
    EXPECT_EQ(listed[0]["name"].toString(), "Q1 2026");
    EXPECT_EQ(listed[0]["from"].toString(), "2026-01-05");
    EXPECT_EQ(listed[1]["name"].toString(), "Q2 2026") << "names are trimmed";
    EXPECT_EQ(Json(Get("/api/filters"))["periods"].toArray(), listed);

    // The order matters: vera's refused attempt must leave the period in place for boss to remove,
    // and the repeated removal then finds nothing.
    EXPECT_EQ(Remove("/api/periods/" + std::to_string(q1Id), "vera")->status, 403);
    EXPECT_EQ(Remove("/api/periods/" + std::to_string(q1Id))->status, 204);
    EXPECT_EQ(Remove("/api/periods/" + std::to_string(q1Id))->status, 404);
    EXPECT_EQ(Json(Get("/api/periods")).array().size(), 1);

    QString error;
    // The log is read from the store directly, not through the API.
    const auto log = Store->AdminLog(0, 20, &error);
    ASSERT_TRUE(log) << error.toStdString();
    QStringList actions;
    // Only the period entries are compared, so other admin actions in the log do not disturb the
    // list.
    for (const TAdminLogEntry &entry : *log)
        if (entry.Action.startsWith("period"))
            actions << entry.Action + ": " + entry.Detail;
    // Newest first, with one entry for each change that went through and none for the refused
    // ones. The removal names the days as they were after the move.
    EXPECT_EQ(actions, QStringList({"period remove: Q1 2026 (2026-01-05 to 2026-03-31)",
                                    "period change: Q1 2026 (2026-01-05 to 2026-03-31)",
                                    "period add: Q2 2026 (2026-04-01 to 2026-06-30)",
                                    "period add: Q1 2026 (2026-01-01 to 2026-03-31)"}));
}

// Without periods a report goes by month; with them, by the programme's periods, each
// within the report's days. The trend compares each period with the one before.
TEST_P(PeriodsTest, ReportsGoByPeriodAndTheTrendMarksASignificantFall)
{
    // The last two numbers are passes and failures: 38 and 2 make the 38 of 40 expected below.
    PushAudit("October", QDate(2026, 10, 10), 38, 2);
    PushAudit("November", QDate(2026, 11, 10), 20, 20);
    PushAudit("December", QDate(2026, 12, 10), 21, 19);

    // The -1 for audits tells a row that lacks the field from one that counts zero audits.
    const auto rowsOf = [&](const std::string &query) {
        std::vector<std::tuple<QString, qint64, qint64, qint64>> rows;
        const auto result = Get("/api/compliance?group=period&" + query);
        EXPECT_EQ(result->status, 200) << result->body;
        for (const QJsonValue &row : Json(result)["rows"].toArray())
            rows.push_back({row["label"].toString(), row["pass"].toInteger(), row["total"].toInteger(),
                            row["audits"].toInteger(-1)});
        return rows;
    };
    using Rows = std::vector<std::tuple<QString, qint64, qint64, qint64>>;
    EXPECT_EQ(rowsOf("from=2026-10-01&to=2026-12-31"),
              (Rows{{"2026-10", 38, 40, 1}, {"2026-11", 20, 40, 1}, {"2026-12", 21, 40, 1}}));

    // one unit's months are judged against its benchmark; without a unit there is none
    const auto statuses = [&](const std::string &query) {
        // Each row becomes its status and benchmark in one string. A missing or null benchmark
        // shows as -1, so " -1" means no status and no benchmark.
        QStringList list;
        for (const QJsonValue &row : Json(Get("/api/compliance?" + query))["rows"].toArray())
            list << row["status"].toString() + ' ' + QString::number(row["benchmark"].toDouble(-1));
        return list;
    };
    // October stands at 95 %, November at 50 % and December at 52.5 %, against the unit's
    // benchmark of 75 %.
    EXPECT_EQ(statuses("group=month&pca=268&from=2026-10-01&to=2026-12-31"),
              QStringList({"above 75", "below 75", "below 75"}));
    EXPECT_EQ(statuses("group=month&from=2026-10-01&to=2026-12-31"), QStringList({" -1", " -1", " -1"}));

    ASSERT_EQ(Send("POST", "/api/periods", Period("Autumn", "2026-09-01", "2026-11-15"))->status, 201);
    ASSERT_EQ(Send("POST", "/api/periods", Period("Winter", "2026-11-16", "2027-02-28"))->status, 201);
    // Autumn runs to 15 November and so takes both the October and the November audit: 38 + 20 =
    // 58 passes of 40 + 40 = 80. Winter is left with December's 21 of 40.
    EXPECT_EQ(rowsOf("from=2026-01-01&to=2026-12-31"), (Rows{{"Autumn", 58, 80, 2}, {"Winter", 21, 40, 1}}));
    // a period the report's days cut keeps only those days; one outside them is left out
    EXPECT_EQ(rowsOf("from=2026-11-01&to=2026-12-31"), (Rows{{"Autumn", 20, 40, 1}, {"Winter", 21, 40, 1}}));
    // Autumn ended on 15 November, before the report's first day, so it gives no row at all rather
    // than an empty one.
    EXPECT_EQ(rowsOf("from=2026-12-01&to=2026-12-31"), (Rows{{"Winter", 21, 40, 1}}));

    // With the periods gone the trend falls back to calendar months, which the next checks rely
    // on.
    for (const QJsonValue &period : Json(Get("/api/periods")).array())
        ASSERT_EQ(Remove("/api/periods/" + std::to_string(period["id"].toInteger()))->status, 204);

    // by month: October to November fell beyond chance, November to December did not
    const auto trend = [&](const std::string &query) {
        const auto result = Get("/api/trend?" + query);
        EXPECT_EQ(result->status, 200) << result->body;
        return Json(result).object();
    };
    const QJsonObject months = trend("periods=3&to=2026-12-31&pca=268");
    const QJsonArray points = months["points"].toArray();
    ASSERT_EQ(points.size(), 3) << QJsonDocument(months).toJson().toStdString();
    EXPECT_EQ(months["periods"][0]["name"].toString(), "2026-10");
    EXPECT_EQ(months["periods"][2]["to"].toString(), "2026-12-31");
    EXPECT_EQ(months["benchmark"].toDouble(), 75);
    // The first period has none before it to compare with, so its change is null, not zero.
    EXPECT_TRUE(points[0]["change"].isNull());
    // The expected change comes from the same core function, which works in fractions; the API
    // answers in percentage points, hence the factor 100.
    const std::optional<TChange> fall = CompareProportions(Proportion(38, 40), Proportion(20, 40));
    ASSERT_TRUE(fall && fall->Significant);
    EXPECT_DOUBLE_EQ(points[1]["change"]["difference"].toDouble(), 100 * fall->Difference);
    EXPECT_TRUE(points[1]["change"]["significant"].toBool());
    EXPECT_FALSE(points[2]["change"]["significant"].toBool());
    EXPECT_EQ(points[2]["total"].toInt(), 40);
    EXPECT_EQ(points[2]["audits"].toInt(), 1);
    // The flag looks at the last change only. November to December went from 20 to 21 of 40, so it
    // is false here although October to November fell; ending the trend in November makes it true.
    EXPECT_FALSE(months["fell"].toBool()) << "the last change is within chance";
    EXPECT_TRUE(trend("periods=2&to=2026-11-30")["fell"].toBool());

    // by unit: the unit that fell comes first; a month without audits is a point without figures
    const QJsonObject units = trend("periods=4&to=2026-11-30&by=pca");
    const QJsonArray lines = units["units"].toArray();
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_EQ(lines[0]["key"].toString(), "268");
    EXPECT_TRUE(lines[0]["fell"].toBool());
    EXPECT_EQ(lines[0]["points"][0]["total"].toInt(), 0);
    EXPECT_TRUE(lines[0]["points"][0]["percentage"].isNull());

    // the minimum holds here too: a fall between two periods under it is not listed
    ASSERT_EQ(Client("boss", Password)
                  .Put("/api/settings/report", R"({"minimumOpportunities": 50, "auditorMinimumMoments": 100})",
                       "application/json")
                  ->status,
              204);
    // The same query was true above. October and November have 40 opportunities each, under the
    // new minimum of 50, so the fall no longer counts.
    EXPECT_FALSE(trend("periods=2&to=2026-11-30")["fell"].toBool());

    // the last period of a trend may be under way
    ASSERT_EQ(Send("POST", "/api/periods", Period("Autumn", "2026-09-01", "2026-11-15"))->status, 201);
    ASSERT_EQ(Send("POST", "/api/periods", Period("Winter", "2026-11-16", "2027-02-28"))->status, 201);
    // Three periods are asked for and two exist; no calendar month fills the gap. Winter runs to
    // 28 February 2027, past the trend's last day of 20 December, and is therefore partial, while
    // Autumn is complete.
    const QJsonObject current = trend("periods=3&to=2026-12-20");
    ASSERT_EQ(current["periods"].toArray().size(), 2) << "only the periods defined";
    EXPECT_EQ(current["periods"][0]["name"].toString(), "Autumn");
    EXPECT_FALSE(current["periods"][0]["partial"].toBool());
    EXPECT_EQ(current["periods"][1]["name"].toString(), "Winter");
    EXPECT_TRUE(current["periods"][1]["partial"].toBool());
    EXPECT_EQ(current["points"][0]["total"].toInt(), 80);
}

TEST_P(PeriodsTest, TrendParametersAreChecked)
{
    // 1 and 121 lie just outside the allowed range of 2 to 120. An unknown parameter is refused by
    // name rather than ignored.
    const struct {
        const char *query;
        const char *says;
    } cases[] = {
        {"periods=1", "periods must be a number from 2 to 120"},
        {"periods=121", "periods must be a number from 2 to 120"},
        {"periods=x", "periods must be"},
        {"by=hcp", "by can only be pca"},
        {"from=2026-01-01", "takes no from"},
        {"to=2026-13-01", "to"},
        {"when=now", "unknown parameter when"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.query);
        const auto result = Get(std::string("/api/trend?") + c.query);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 400);
        EXPECT_TRUE(Json(result)["error"].toString().contains(c.says)) << result->body;
    }
    EXPECT_EQ(Get("/api/trend", "rtolver")->status, 403);
}

// The periods a trend counts back: the defined ones that have begun by its last day, or
// calendar months.
TEST(TrendPeriods, CountBackFromTheLastDay)
{
    const auto names = [](const std::vector<TReportPeriod> &periods) {
        QStringList list;
        for (const TReportPeriod &p : periods)
            list << p.Name + ' ' + p.First.toString(Qt::ISODate) + ' ' + p.Last.toString(Qt::ISODate);
        return list;
    };
    // Without defined periods, months are counted back across the turn of the year, oldest first.
    // The last one is the whole of February although the trend's last day is the 10th.
    EXPECT_EQ(names(TrendPeriods({}, QDate(2026, 2, 10), 3)),
              QStringList({"2025-12 2025-12-01 2025-12-31", "2026-01 2026-01-01 2026-01-31",
                           "2026-02 2026-02-01 2026-02-28"}));
    const std::vector<TReportPeriod> defined{{1, "P1", QDate(2026, 1, 1), QDate(2026, 4, 30)},
                                             {2, "P2", QDate(2026, 5, 1), QDate(2026, 8, 31)},
                                             {3, "P3", QDate(2026, 9, 1), QDate(2026, 12, 31)}};
    // P3 begins on the very day asked for and already counts; the limit of two then drops P1.
    EXPECT_EQ(names(TrendPeriods(defined, QDate(2026, 9, 1), 2)),
              QStringList({"P2 2026-05-01 2026-08-31", "P3 2026-09-01 2026-12-31"}));
    // One day earlier P3 has not begun. Five periods are asked for, but only the two that have
    // begun come back.
    EXPECT_EQ(names(TrendPeriods(defined, QDate(2026, 8, 31), 5)),
              QStringList({"P1 2026-01-01 2026-04-30", "P2 2026-05-01 2026-08-31"}));
    // Once periods are defined, a day before the first of them gives an empty list, not months; an
    // invalid day gives an empty list too.
    EXPECT_TRUE(TrendPeriods(defined, QDate(2025, 12, 31), 5).empty());
    EXPECT_TRUE(TrendPeriods({}, QDate(), 5).empty());
}

// Runs each TEST_P above once for every engine TestEngines() returns; the plain TrendPeriods test
// needs no server and runs once.
INSTANTIATE_TEST_SUITE_P(Engines, PeriodsTest, testing::ValuesIn(kivo::test::TestEngines()), kivo::test::EngineParamName);
