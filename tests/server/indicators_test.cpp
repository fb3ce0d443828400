// Gloves, bare below the elbows and hand hygiene times over pushed audits whose every
// figure is known: who may read them, what the filters leave, and which timers count.
#include "server/reportfixture.h"

#include "reporting/proportion.h"

#include <QJsonArray>
#include <QJsonObject>

using namespace kivo;
using namespace kivo::test;

namespace {

// One observation row as an auditor records it on the active page.
struct TRow {
    int Item = 0;
    std::vector<int> Moments;
    TWashType Action = wtMissed;
    bool Gloves = false;
};

class IndicatorsTest : public RunningServerTest {
protected:

    static void Record(TAuditObj &audit, const TRow &row)
    {
        for (const int m : row.Moments)
            audit.SetMomentState(row.Item, m, true);
        if (row.Action != wtMissed)
            audit.SetWashState(row.Item, row.Action, true);
        if (row.Gloves)
            audit.SetGloveState(row.Item, true);
    }

    // A professional's group: its type and letter on the first row, as the window sets them.
    static void Professional(TAuditObj &audit, int firstItem, int hcpIndex)
    {
        audit.SetHCP(firstItem, hcpIndex);
        audit.SetHCPLetter(firstItem, 65);
    }

    // The auditor stops the timer after so many seconds.
    static void TimeByHand(TAuditObj &audit, int item, int seconds)
    {
        audit.SetTimeStart(item);
        AdvanceClock(seconds);
        audit.SetTimeEnd(item, 0);
    }

    // Nobody stops it: the program ends it as abandoned, whatever the audit's auto-stop.
    static void Abandon(TAuditObj &audit, int item)
    {
        audit.SetTimeStart(item);
        AdvanceClock(60);
        audit.KillAbandonedTimers();
    }

    void PushAudit(const TAuditObj &audit)
    {
        const auto result = Push(BodyOf(audit));
        ASSERT_TRUE(result && result->body == "result=1") << Body(result);
    }

    // Audit "West" of 3 West and audit "East" of 11 East; the figures each test expects
    // are counted from these rows.
    void PushAudits()
    {
        TAuditObj west(Reference);
        FillAudit(west, "Indicators West", 0, 268);
        west.SetAutoStopDuration(10);
        west.SetActivePage(1);
        Professional(west, 1, 1); // bare below the elbows
        Record(west, {1, {1}, wtRub, true});
        TimeByHand(west, 1, 22);
        Record(west, {2, {4}, wtWash});
        TimeByHand(west, 2, 41);
        Record(west, {3, {4}, wtRub});
        Abandon(west, 3); // stored as 25 s, measured nothing
        Record(west, {4, {1}, wtRub});
        TimeByHand(west, 4, 30);
        west.ResetTimer(4); // timed again and abandoned: the stop by hand no longer holds
        Abandon(west, 4);
        Professional(west, 5, 1);
        west.SetNailsState(5, true);
        Record(west, {5, {2}, wtRub, true});
        Professional(west, 9, 2);
        west.SetBraceletState(9, true);
        Record(west, {9, {3}, wtMissed, true});
        Record(west, {10, {5}, wtRub, true}); // the same professional: bracelets too
        // rings marked on a first row without a moment: not sent, so row 14's marks are unknown
        Professional(west, 13, 2);
        west.SetRingState(13, true);
        Record(west, {14, {4}, wtRub});
        TimeByHand(west, 14, 18);
        west.SetActivePage(2);
        Professional(west, 1, 1);
        west.SetRingState(1, true);
        Record(west, {1, {4, 5}, wtWash, true});
        Record(west, {2, {4}, wtRub});
        west.SetTimeStart(2);
        AdvanceClock(12);
        west.StopAllTimers(); // the audit stopped while it ran
        PushAudit(west);

        TAuditObj east(Reference);
        FillAudit(east, "Indicators East", 0, 269);
        east.SetActivePage(1);
        Professional(east, 1, 1);
        east.SetRingState(1, true);
        Record(east, {1, {4}, wtRub, true});
        TimeByHand(east, 1, 20); // exactly the minimum counts
        PushAudit(east);
        SecondType = west.ConvertToHCPTypeDBID(2);
    }

    httplib::Result Api(const std::string &query, const QString &user = QStringLiteral("vera")) const
    {
        return Client(user, user.isEmpty() ? QByteArray() : Password).Get("/api/indicators" + query);
    }

    int SecondType = 0;
};

// A figure as ProportionJson gives it, against the core's rule.
void ExpectFigure(const QJsonValue &figure, qint64 pass, qint64 total, const char *what)
{
    SCOPED_TRACE(what);
    EXPECT_EQ(figure["pass"].toInteger(), pass);
    EXPECT_EQ(figure["total"].toInteger(), total);
    if (total == 0) {
        EXPECT_TRUE(figure["percentage"].isNull());
        EXPECT_TRUE(figure["lower"].isNull());
        return;
    }
    const TProportion p = Proportion(pass, total);
    EXPECT_DOUBLE_EQ(figure["percentage"].toDouble(), 100 * p.Rate);
    EXPECT_DOUBLE_EQ(figure["lower"].toDouble(), 100 * p.Lower);
    EXPECT_DOUBLE_EQ(figure["upper"].toDouble(), 100 * p.Upper);
    EXPECT_TRUE(figure["enough"].toBool()) << "judged against no minimum";
}

struct TExpected {
    std::string Query;
    qint64 Gloves[2];
    qint64 Moments[5][2];
    qint64 Bare[2];
    std::optional<double> RubMedian;
    qint64 RubLong[2];
    std::optional<double> WashMedian;
    qint64 WashLong[2];
};

} // namespace

TEST_P(IndicatorsTest, FiguresCountWhatTheDevicesRecordedAndOnlyTimersStoppedByHand)
{
    ASSERT_NO_FATAL_FAILURE(PushAudits());
    const std::string hcp = "?hcp=" + std::to_string(SecondType);
    const TExpected cases[] = {
        // rubs by hand 18, 20 and 22 s; the abandoned, reset-then-abandoned and
        // stopped-with-the-audit timers are left out
        {"", {6, 11}, {{1, 2}, {1, 1}, {1, 1}, {2, 6}, {2, 2}}, {4, 10}, 20, {2, 3}, 41, {1, 1}},
        {"?pca=268", {5, 10}, {{1, 2}, {1, 1}, {1, 1}, {1, 5}, {2, 2}}, {4, 9}, 20, {1, 2}, 41, {1, 1}},
        {"?facility=Hospital%20A&from=2026-12-15&to=2026-12-15&observer=711",
         {6, 11}, {{1, 2}, {1, 1}, {1, 1}, {2, 6}, {2, 2}}, {4, 10}, 20, {2, 3}, 41, {1, 1}},
        // the second professional type: bracelets on one group, the other's marks unknown
        {hcp, {2, 3}, {{0, 0}, {0, 0}, {1, 1}, {0, 1}, {1, 1}}, {0, 2}, 18, {0, 1}, std::nullopt, {0, 0}},
        {"?from=2027-01-01", {0, 0}, {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}, {0, 0}, std::nullopt, {0, 0},
         std::nullopt, {0, 0}},
    };
    // moments are named as the breakdown by moment names them
    QStringList names;
    for (const QJsonValue &row : Json(Client("vera", Password).Get("/api/compliance?group=moment"))["rows"].toArray())
        names << row["label"].toString();
    ASSERT_EQ(names.size(), 5);
    for (const TExpected &c : cases) {
        SCOPED_TRACE(c.Query);
        const auto result = Api(c.Query);
        ASSERT_EQ(Status(result), 200) << Body(result);
        const QJsonObject answer = Json(result).object();
        ExpectFigure(answer["gloves"], c.Gloves[0], c.Gloves[1], "gloves");
        const QJsonArray moments = answer["gloves"]["moments"].toArray();
        ASSERT_EQ(moments.size(), 5);
        for (int m = 0; m < 5; ++m) {
            EXPECT_EQ(moments[m]["moment"].toInt(), m + 1);
            EXPECT_EQ(moments[m]["label"].toString(), names[m]);
            ExpectFigure(moments[m], c.Moments[m][0], c.Moments[m][1], "gloves by moment");
        }
        ExpectFigure(answer["bareBelowElbows"], c.Bare[0], c.Bare[1], "bare below the elbows");
        for (const auto &[name, longName, median, counts] :
             {std::tuple{"rub", "atLeast20", c.RubMedian, c.RubLong}, std::tuple{"wash", "atLeast40", c.WashMedian, c.WashLong}}) {
            SCOPED_TRACE(name);
            const QJsonValue timed = answer[name];
            EXPECT_EQ(timed["timed"].toInteger(), counts[1]);
            if (median) // the payload keeps times to 15 digits
                EXPECT_NEAR(timed["median"].toDouble(), *median, 0.01);
            else
                EXPECT_TRUE(timed["median"].isNull()) << Body(result);
            ExpectFigure(timed[longName], counts[0], counts[1], longName);
        }
    }
}

TEST_P(IndicatorsTest, OnlyReadersMayAskAndBadFiltersAreRefusedByName)
{
    ExpectOnlyReaders("/api/indicators");
    const std::pair<const char *, const char *> refusals[] = {
        {"?group=pca", "group"},
        {"?from=2026-13-01", "from"},
        {"?hcp=nurse", "hcp"},
        {"?from=2026-12-31&to=2026-12-01", "after"},
    };
    for (const auto &[query, named] : refusals) {
        SCOPED_TRACE(query);
        const auto result = Api(query);
        EXPECT_EQ(Status(result), 400);
        EXPECT_TRUE(Json(result)["error"].toString().contains(named)) << Body(result);
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, IndicatorsTest, testing::ValuesIn(kivo::test::TestEngines()),
                         kivo::test::EngineParamName);
