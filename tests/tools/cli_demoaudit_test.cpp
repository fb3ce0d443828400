// kivo-cli through its executable: the demonstration audit.
#include "tools/cli_test.h"

#include <QRegularExpression>

using namespace kivo;
using namespace kivo::test;

TEST_F(CliTest, DemoAuditIsFilledSavedAndRegistered)
{
    // The fixture has no auditors yet, so the audit has nobody to be made for; demo-config then
    // supplies the lists the later runs draw on.
    const TRun bare = Cli({"demo-audit"});
    EXPECT_EQ(bare.Code, 2);
    ExpectOneLineError(bare, "no [Auditors] entries");

    ASSERT_EQ(Cli({"demo-config"}).Code, 0);
    const TRun first = Cli({"demo-audit"});
    ASSERT_EQ(first.Code, 0) << first.Err.constData();
    const QString session = QString::fromUtf8(first.Out).trimmed();
    // The name starts with the observer's number padded to four digits: 711 gives H0711, and 709
    // below gives H0709. The six digits before the last dash have the ranges of hours, minutes and
    // seconds, and the number after it may have any length.
    EXPECT_TRUE(QRegularExpression("^H0711-[A-L][0-3][0-9][A-Za-z][0-2][0-9][0-5][0-9][0-5][0-9]-[0-9]+$").match(session).hasMatch())
        << session.toStdString();
    EXPECT_TRUE(QFile::exists(session + ".kivo"));

    const TRun second = Cli({"demo-audit", "--observer", "709", "--pca", "272"});
    ASSERT_EQ(second.Code, 0) << second.Err.constData();
    EXPECT_NE(second.Out, first.Out) << "every audit gets its own session name";
    EXPECT_TRUE(second.Out.startsWith("H0709-"));

    const QJsonArray audits = Json(Cli({"list", "--json"}).Out).array();
    // The entries are read by index next, so a wrong size must end the test here.
    ASSERT_EQ(audits.size(), 2);
    // The demonstration fill always gives 100 passes of 150 observations.
    const QJsonObject a = audits[0].toObject();
    EXPECT_EQ(a["session"].toString(), session);
    EXPECT_EQ(a["facilityName"].toString(), "Hospital A");
    EXPECT_EQ(a["pcaName"].toString(), "3 West");
    EXPECT_EQ(a["observerName"].toString(), "rtolver");
    EXPECT_EQ(a["pass"].toInt(), 100);
    EXPECT_EQ(a["total"].toInt(), 150);
    const QJsonObject b = audits[1].toObject();
    EXPECT_EQ(b["facilityName"].toString(), "Hospital B");
    EXPECT_EQ(b["pcaName"].toString(), "2 South");
    EXPECT_EQ(b["observer"].toInt(), 709);

    const QJsonObject shown = Json(Cli({"show", "--json", session + ".kivo"}).Out).object();
    EXPECT_EQ(shown["comment"].toString(), "This is an autofill audit, and does not contain any real data.");
    // The first run named no area, so 268 is the default it took, the number behind the 3 West in
    // the list.
    EXPECT_EQ(shown["pca"].toInt(), 268);
}

TEST_F(CliTest, DemoAuditRefusesUnknownObserversAndAreas)
{
    ASSERT_EQ(Cli({"demo-config"}).Code, 0);
    // The number 4242 is well formed and fails only on the lookup, unlike abc, which is refused
    // before it.
    ExpectErrors({
        {{"demo-audit", "--observer", "abc"}, 2, "--observer: expected a whole number"},
        {{"demo-audit", "--observer", "4242"}, 2, "--observer: 4242 is not in [Auditors]"},
        {{"demo-audit", "--pca", "99999"}, 2, "--pca: 99999 is not in [PCA]"},
        {{"demo-audit", "--pca"}, 2, "--pca needs ID"},
    });
    // Valid lists are in place, so an audit made from the defaults in spite of the bad option
    // would show up here.
    EXPECT_TRUE(Registered().isEmpty());
}
