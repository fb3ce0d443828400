// The unit's one-page report: the figures of the period as the core computes them, the
// unit against its benchmark, the trend's judgement, who may read it, what it refuses,
// and reference texts that must come out as text.
#include "server/reportfixture.h"

#include "reporting/proportion.h"
#include "server/unitreport.h"

#include <cmath>

using namespace kivo;
using namespace kivo::test;

namespace {

class UnitReportTest : public RunningServerTest {
protected:
    void AddPeriod(const char *name, const QDate &first, const QDate &last)
    {
        TReportPeriod period{0, name, first, last};
        QString error;
        ASSERT_EQ(Store->SaveReportPeriod(period, "test", &error), TEditOutcome::Done) << error.toStdString();
    }

    QString Page(const std::string &path, int expected = 200, const QString &user = QStringLiteral("vera"))
    {
        const auto result = Client(user, Password).Get(path);
        EXPECT_EQ(Status(result), expected) << path << ": " << Body(result);
        return QString::fromStdString(Body(result));
    }

    // "53 % (41–65 %, n = 60)" from the core's interval, rounded as the pages round.
    static QString Figure(qint64 pass, qint64 total)
    {
        const TProportion p = Proportion(pass, total);
        const auto whole = [](double share) { return QString::number(std::lround(100 * share)); };
        return QStringLiteral("%1 % (%2–%3 %, n = %4)").arg(whole(p.Rate), whole(p.Lower), whole(p.Upper)).arg(total);
    }

    // The part of the page inside the element with id (to its section's end).
    static QString Part(const QString &html, const QString &id)
    {
        const qsizetype start = html.indexOf(QStringLiteral("id=\"%1\"").arg(id));
        EXPECT_GE(start, 0) << id.toStdString();
        return start < 0 ? QString() : html.mid(start, html.indexOf(QStringLiteral("</section>"), start) - start);
    }
};

} // namespace

TEST_P(UnitReportTest, ThePeriodsFiguresAreTheCoresWithTheBenchmarkAndTheTrendJudged)
{
    AddPeriod("Autumn 2026", QDate(2026, 9, 1), QDate(2026, 10, 31));
    AddPeriod("Winter 2026", QDate(2026, 11, 1), QDate(2026, 12, 31));
    ASSERT_NO_FATAL_FAILURE(PushAudit("October", QDate(2026, 10, 10), 38, 2));
    ASSERT_NO_FATAL_FAILURE(PushAudit("November", QDate(2026, 11, 10), 20, 20));
    ASSERT_NO_FATAL_FAILURE(PushAudit("December", QDate(2026, 12, 10), 12, 8, 709));
    // another unit in the same days: none of its figures may reach this report
    ASSERT_NO_FATAL_FAILURE(PushAudit("East", QDate(2026, 12, 11), 9, 0, 711, 269));

    const auto result = Client("vera", Password).Get("/report/unit/268?period=Winter%202026");
    ASSERT_EQ(Status(result), 200) << Body(result);
    EXPECT_EQ(Header(result, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(Header(result, "Content-Security-Policy").find("default-src 'none'"), std::string::npos);
    const QString html = QString::fromStdString(result->body);
    EXPECT_FALSE(html.contains("<script")) << "one document that needs no script";
    EXPECT_TRUE(html.contains("@page { size: A4; margin: 12mm; }"));

    const QString heading = html.left(html.indexOf("id=\"headline\""));
    for (const char *text : {"3 West", "Hospital A", "Winter 2026", "2026-11-01 to 2026-12-31"})
        EXPECT_TRUE(heading.contains(text)) << text;
    // 32 of 60 in the period's days; benchmark 75 % above the whole interval
    const QString headline = Part(html, "headline");
    EXPECT_TRUE(headline.contains(Figure(32, 60))) << headline.toStdString();
    EXPECT_TRUE(headline.contains("Benchmark <strong>75 %</strong>"));
    EXPECT_TRUE(headline.contains("Below the benchmark")) << headline.toStdString();
    EXPECT_TRUE(headline.contains("53 %"));

    QString error;
    TAuditFilter filter;
    filter.From = QDate(2026, 11, 1);
    filter.To = QDate(2026, 12, 31);
    filter.Pca = "268";
    // each moment the reference data names; the one observed with its figure
    const auto indicators = Store->Indicators(filter, &error);
    ASSERT_TRUE(indicators) << error.toStdString();
    const QString moments = Part(html, "moments");
    for (int m = 0; m < 5; ++m)
        if (!indicators->MomentNames[m].isEmpty())
            EXPECT_TRUE(moments.contains(indicators->MomentNames[m].toHtmlEscaped())) << m;
    EXPECT_TRUE(moments.contains(Figure(32, 60)));
    const auto hcps = Store->Compliance(TGroup::Hcp, filter, &error);
    ASSERT_TRUE(hcps && hcps->size() == 1) << error.toStdString();
    EXPECT_TRUE(Part(html, "hcp").contains(QStringLiteral("<th scope=\"row\">%1</th><td class=\"num\">%2</td>")
                                                .arg(hcps->front().Label, Figure(32, 60))));

    // gloves and bare below the elbows of this unit's observations in the period only
    ASSERT_EQ(indicators->Gloves.second, 60);
    const QString found = Part(html, "indicators");
    EXPECT_TRUE(found.contains(QStringLiteral("Gloves worn</th><td class=\"num\">%1")
                                   .arg(Figure(indicators->Gloves.first, indicators->Gloves.second))))
        << found.toStdString();
    if (indicators->BareBelowElbows.second > 0)
        EXPECT_TRUE(found.contains(Figure(indicators->BareBelowElbows.first, indicators->BareBelowElbows.second)));
    else
        EXPECT_TRUE(found.contains("Bare below the elbows</th><td class=\"num\">–"));

    // the auditors of the period: name, audits, moments observed
    const QString auditors = Part(html, "auditors");
    EXPECT_TRUE(auditors.contains("<th scope=\"row\">rtolver</th><td class=\"num\">1</td><td class=\"num\">40</td>"))
        << auditors.toStdString();
    EXPECT_TRUE(auditors.contains("<th scope=\"row\">sdanvik</th><td class=\"num\">1</td><td class=\"num\">20</td>"));

    // the trend: Autumn's 38 of 40 to Winter's 32 of 60 is a fall beyond chance
    const std::optional<TChange> fall = CompareProportions(Proportion(38, 40), Proportion(32, 60));
    ASSERT_TRUE(fall && fall->Significant && fall->Difference < 0);
    const QString trend = Part(html, "trend");
    EXPECT_TRUE(trend.contains(QStringLiteral("Autumn 2026</th><td class=\"num\">%1</td><td>–</td>").arg(Figure(38, 40))))
        << trend.toStdString();
    EXPECT_TRUE(trend.contains(QStringLiteral("Winter 2026</th><td class=\"num\">%1</td><td>−%2 points, beyond chance</td>")
                                   .arg(Figure(32, 60))
                                   .arg(std::lround(-100 * fall->Difference))))
        << trend.toStdString();

    // the same document from the function the command line calls
    TUnitReportFailure failure;
    const std::optional<QString> direct =
        UnitReportHtml(*Store, 268, "Winter 2026", QDateTime(QDate(2026, 12, 18), QTime(9, 5), Qt::UTC), &failure);
    ASSERT_TRUE(direct) << failure.Text.toStdString();
    EXPECT_EQ(direct->mid(direct->indexOf("id=\"headline\"")), html.mid(html.indexOf("id=\"headline\"")))
        << "only the time it was made differs";
    EXPECT_TRUE(direct->contains("Made 2026-12-18 ")) << "the time it was made, in the server's zone";
}

// Periods as a month or the one holding today; a unit under the minimum is not judged;
// unknown units and periods are refused with the reason; only readers see the page.
TEST_P(UnitReportTest, PeriodsMinimumRefusalsAndRoles)
{
    ASSERT_NO_FATAL_FAILURE(PushAudit("Small", QDate(2026, 12, 10), 12, 8));
    ASSERT_NO_FATAL_FAILURE(PushAudit("Earlier", QDate(2026, 11, 3), 30, 10));

    // the clock stands in December 2026, and no periods are defined: its month
    for (const char *path : {"/report/unit/268?period=2026-12", "/report/unit/268"}) {
        SCOPED_TRACE(path);
        const QString html = Page(path);
        EXPECT_TRUE(html.contains("2026-12-01 to 2026-12-31"));
        const QString headline = Part(html, "headline");
        EXPECT_TRUE(headline.contains("too few observations (n = 20 of 30)")) << headline.toStdString();
        EXPECT_TRUE(headline.contains("Too few observations to judge"));
        EXPECT_FALSE(headline.contains("Below the benchmark"));
    }
    EXPECT_TRUE(Part(Page("/report/unit/268?period=2026-11"), "headline").contains(Figure(30, 40)));
    const QString unaudited = Page("/report/unit/269?period=2026-11");
    EXPECT_TRUE(Part(unaudited, "headline").contains("No opportunities were observed"));
    EXPECT_TRUE(Part(unaudited, "trend").contains("2026-11</th><td class=\"num\">not audited</td><td>–</td>"));

    const struct {
        std::string path;
        int status;
        const char *says;
    } refused[] = {
        {"/report/unit/268?period=Spring", 400, "no audit period is named Spring (none are defined)"},
        {"/report/unit/268?period=2026-13", 400, "no month as YYYY-MM"},
        {"/report/unit/999", 404, "there is no unit 999"},
        {"/report/unit/268?when=now", 400, "takes only period"},
        {"/report/unit/268?period=2026-12&period=2026-11", 400, "period is given more than once"},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.path);
        const auto result = Client("vera", Password).Get(c.path);
        EXPECT_EQ(Status(result), c.status) << Body(result);
        EXPECT_NE(Body(result).find(c.says), std::string::npos) << Body(result);
    }
    // with periods defined a month is still understood; the period's name is exact
    AddPeriod("Q4", QDate(2026, 10, 1), QDate(2026, 12, 31));
    EXPECT_TRUE(Page("/report/unit/268").contains("2026-10-01 to 2026-12-31"));
    EXPECT_TRUE(Page("/report/unit/268?period=2026-11").contains("2026-11-01 to 2026-11-30"));
    EXPECT_NE(Body(Client("vera", Password).Get("/report/unit/268?period=q4")).find("the periods: Q4"), std::string::npos);

    const struct {
        const char *user;
        int status;
    } callers[] = {{"vera", 200}, {"boss", 200}, {"rtolver", 403}, {"gone", 403}, {"", 302}};
    for (const auto &c : callers) {
        SCOPED_TRACE(c.user);
        const auto result = Client(c.user, *c.user ? Password : QByteArray()).Get("/report/unit/268");
        EXPECT_EQ(Status(result), c.status) << Body(result);
        if (c.status != 200)
            EXPECT_EQ(Body(result).find("3 West"), std::string::npos);
    }
}

// Names come from the reference data, which an admin types: they are text on the page.
TEST_P(UnitReportTest, ReferenceTextsComeOutEscaped)
{
    ASSERT_NO_FATAL_FAILURE(PushAudit("December", QDate(2026, 12, 10), 30, 10));
    QString error;
    for (const auto &[section, key, value] :
         {std::tuple{"PCA", "268", "Hospital <b>A</b>|<script>alert(1)</script> & West"},
          std::tuple{"Auditors", "711", "<img src=x onerror=alert(2)>"}})
        ASSERT_EQ(Store->SetReferenceEntry(section, key, value, "test", &error), TEditOutcome::Done) << error.toStdString();
    const QString html = Page("/report/unit/268?period=2026-12");
    EXPECT_FALSE(html.contains("<script"));
    EXPECT_FALSE(html.contains("<img"));
    EXPECT_FALSE(html.contains("<b>A"));
    EXPECT_TRUE(html.contains("<h1 id=\"unit\">&lt;script&gt;alert(1)&lt;/script&gt; &amp; West</h1>"));
    EXPECT_TRUE(html.contains("Hospital &lt;b&gt;A&lt;/b&gt;"));
    EXPECT_TRUE(html.contains("&lt;img src=x onerror=alert(2)&gt;"));
}

INSTANTIATE_TEST_SUITE_P(Engines, UnitReportTest, testing::ValuesIn(kivo::test::TestEngines()), kivo::test::EngineParamName);
