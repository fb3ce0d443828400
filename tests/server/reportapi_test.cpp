// The compliance API: who may read it, what it accepts, and its figures.
#include "server/serverfixture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

using namespace kivo;
using namespace kivo::test;

namespace {

class ReportApiTest : public ServerTest {
protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        StartServer();
        // two filled audits of 3 West (100 of 150 each) and one of 11 East without a
        // single observation
        for (const auto &[session, seed, pca] : {std::tuple{"Ward West", 7, 268}, std::tuple{"Ward West 2", 8, 268},
                                                  std::tuple{"Empty East", 0, 269}}) {
            const auto result = Push(AuditBody(session, std::uint32_t(seed), pca));
            ASSERT_TRUE(result && result->body == "result=1") << session;
        }
    }

    httplib::Result Api(const std::string &query, const QString &user = QStringLiteral("vera")) const
    {
        return Client(user, user.isEmpty() ? QByteArray() : Password).Get("/api/compliance?" + query);
    }

    static QJsonDocument Json(const httplib::Result &result)
    {
        return result ? QJsonDocument::fromJson(QByteArray::fromStdString(result->body)) : QJsonDocument();
    }
};

} // namespace

TEST_P(ReportApiTest, ViewersAndAdminsReadReportsAuditorsDoNot)
{
    const struct {
        const char *user;
        int status;
    } cases[] = {{"vera", 200}, {"boss", 200}, {"rtolver", 403}, {"gone", 403}, {"", 401}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.user);
        const auto result = Api("group=pca", c.user);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, c.status);
        EXPECT_EQ(result->get_header_value("Content-Type"), "application/json; charset=utf-8");
        if (c.status != 200)
            EXPECT_FALSE(Json(result).object().value("error").toString().isEmpty()) << result->body;
    }
    const auto wrong = Client("vera", "wrong").Get("/api/compliance?group=pca");
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 401);
    EXPECT_FALSE(wrong->get_header_value("WWW-Authenticate").empty());
}

TEST_P(ReportApiTest, FiguresAreSumsOfCountsAndNullWithoutObservations)
{
    const auto result = Api("group=pca&from=2026-12-01&to=2026-12-31");
    ASSERT_TRUE(result);
    ASSERT_EQ(result->status, 200) << result->body;
    const QJsonArray rows = Json(result).array();
    ASSERT_EQ(rows.size(), 2) << result->body;
    QJsonObject west, east;
    for (const QJsonValue &row : rows)
        (row.toObject().value("key").toString() == "268" ? west : east) = row.toObject();
    EXPECT_EQ(west.value("pass").toInt(), 200);
    EXPECT_EQ(west.value("total").toInt(), 300);
    EXPECT_DOUBLE_EQ(west.value("percentage").toDouble(), 100.0 * 200 / 300);
    EXPECT_TRUE(west.value("label").toString().contains("3 West")) << result->body;
    EXPECT_EQ(east.value("key").toString(), "269") << result->body;
    EXPECT_EQ(east.value("total").toInt(), 0);
    EXPECT_TRUE(east.contains("percentage") && east.value("percentage").isNull()) << result->body;

    // every group answers, and a range without audits gives an empty array
    for (const char *group : {"facility", "pca", "hcp", "moment", "observer", "week", "month"}) {
        SCOPED_TRACE(group);
        const auto each = Api(std::string("group=") + group);
        ASSERT_TRUE(each);
        EXPECT_EQ(each->status, 200) << each->body;
        EXPECT_TRUE(Json(each).isArray()) << each->body;
    }
    EXPECT_EQ(Body(Api("group=pca&from=2027-01-01")), "[]");
    EXPECT_EQ(Json(Api("group=pca&pca=269")).array().size(), 1);
    EXPECT_EQ(Json(Api("group=pca&facility=Hospital%20A")).array().size(), 2);
    EXPECT_EQ(Body(Api("group=pca&facility=Hospital%20B")), "[]");
}

TEST_P(ReportApiTest, BadParametersAreRefusedByName)
{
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

INSTANTIATE_TEST_SUITE_P(Engines, ReportApiTest, testing::ValuesIn(kivo::test::TestEngines()), kivo::test::EngineParamName);
