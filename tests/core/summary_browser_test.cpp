/*
 * Builds the summary page of an automatically filled audit, lets headless Chromium lay it out and
 * checks the text a reader would see. The browser loads a small viewer page that copies the title
 * and rendered text of the framed page into a pre element, which is then cut out of the dumped
 * DOM. The test splits that text into lines and cells and compares them with the audit and the
 * configuration. The configuration has to be written before the audit is created, and the page
 * before the browser starts.
 */
#include "support/kivotest.h"

#include "foundation/kivosettings.h"
#include "model/kivoobjectunit.h"
#include "platform/configfile.h"
#include "platform/inifile.h"
#include "reporting/kivoauditsummaryunit.h"
#include "storage/kivoautofill.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>
#include <memory>

using namespace kivo;
using kivo::test::TKivoTest;

namespace {

// Opens the page in headless Chromium and returns what a reader sees: the window
// title, then the rendered text of the body (innerText, as laid out by the browser).
// The page itself is loaded untouched in a frame of a small viewer page.
class ChromiumView {
public:
    static QString Executable()
    {
        // Gives an empty string if neither place has the program, which the test takes as the sign
        // to skip.
        const QString fixed = QStringLiteral("/usr/bin/chromium");
        return QFile::exists(fixed) ? fixed : QStandardPaths::findExecutable(QStringLiteral("chromium"));
    }

    static bool Render(const QString &pagePath, QString &seen, QString &error)
    {
        // Both folders are removed on return; they are declared before the process so that they
        // outlive it.
        QTemporaryDir profile;
        QTemporaryDir viewerDir;
        const QString viewer = viewerDir.filePath(QStringLiteral("viewer.htm"));
        QFile f(viewer);
        if (!profile.isValid() || !viewerDir.isValid() || !f.open(QIODevice::WriteOnly)) {
            error = "cannot prepare the viewer";
            return false;
        }
        // The encoded URL keeps spaces and quotes in the path from ending the src attribute.
        // Setting textContent stores the text as text, so the dump shows its markup characters as
        // entities.
        f.write("<html><body><iframe id=\"page\" src=\"" + QUrl::fromLocalFile(pagePath).toEncoded() +
                "\"></iframe><pre id=\"seen\"></pre><script>\n"
                "document.getElementById('page').onload = function () {\n"
                "  var d = this.contentDocument;\n"
                "  document.getElementById('seen').textContent = d.title + '\\n' + d.body.innerText;\n"
                "};\n"
                "</script></body></html>\n");
        f.close();

        QProcess chromium;
        // Without file access between files, the viewer's script could not read the framed
        // document, as each file URL counts as an origin of its own.
        chromium.start(Executable(),
                       {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                        "--disable-background-networking", "--disable-component-update", "--disable-sync",
                        "--user-data-dir=" + profile.path(), "--allow-file-access-from-files",
                        "--virtual-time-budget=10000", "--dump-dom", QUrl::fromLocalFile(viewer).toString()});
        // A browser that could not be started also ends here, with the same message.
        if (!chromium.waitForFinished(120000)) {
            chromium.kill();
            chromium.waitForFinished();
            error = "chromium did not finish";
            return false;
        }
        const QString dom = QString::fromUtf8(chromium.readAllStandardOutput());
        // The rendered text runs over many lines, so the dot has to match line ends too.
        static const QRegularExpression pre(QStringLiteral("<pre id=\"seen\">(.*)</pre>"),
                                            QRegularExpression::DotMatchesEverythingOption);
        const QRegularExpressionMatch m = pre.match(dom);
        // An empty element means that the frame's load handler had not filled it when the DOM was
        // dumped.
        if (!m.hasMatch() || m.captured(1).isEmpty()) {
            error = "no rendered text; stderr: " + QString::fromUtf8(chromium.readAllStandardError()).right(2000);
            return false;
        }
        seen = m.captured(1);
        // The entities a serialised text node can hold; the ampersand last.
        for (const auto &[entity, text] : {std::pair{"&nbsp;", " "}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}})
            seen.replace(QString::fromLatin1(entity), QString::fromLatin1(text));
        return true;
    }
};

class SummaryInBrowser : public TKivoTest {};

// The page of a demonstration audit, as a reader sees it in a real browser.
TEST_F(SummaryInBrowser, DemonstrationAuditReadsRight)
{
    if (ChromiumView::Executable().isEmpty())
        GTEST_SKIP() << "chromium is not installed";

    WriteDemoConfiguration();
    auto audit = std::make_unique<TAuditObj>();
    audit->SetFileName("hospa3west15a");
    audit->SetFacilityName("Hospital A");
    audit->SetPatientCareName("3 West");
    audit->SetAuditor(711);
    audit->SetDate(EncodeDateTime(2026, 12, 15));
    audit->SetTime(EncodeDateTime(1899, 12, 30, 10, 15, 0));
    // The 67%, the 150 observations and the 160 notes expected below come from what this call
    // fills in.
    AutoFill(*audit, 20261215);

    const TSummaryResult result = BuildAuditSummaryPage(audit.get());
    ASSERT_TRUE(result.Ok) << result.Error.toStdString();

    QString seen, error;
    ASSERT_TRUE(ChromiumView::Render(result.FileName, seen, error)) << error.toStdString();
    // The title comes first, then one line for a table row, with tabs between its cells.
    const QStringList lines = seen.split('\n');

    EXPECT_EQ(lines.value(0), "kivo Audit Summary");
    EXPECT_TRUE(seen.contains("Audit Summary for hospa3west15a")) << seen.toStdString();
    // Finds the first line whose first cell is the given text; trimming drops the space left by a
    // leading &nbsp;.
    auto cellsOf = [&lines](const QString &first) {
        for (const QString &line : lines) {
            const QStringList cells = line.split('\t');
            if (cells.value(0).trimmed() == first)
                return cells;
        }
        return QStringList();
    };
    // A line with the label alone gives an empty string, so a label cannot pass for its own value.
    auto labelled = [&cellsOf](const QString &label) {
        const QStringList cells = cellsOf(label);
        return cells.size() > 1 ? cells.last().trimmed() : QString();
    };
    EXPECT_EQ(labelled("Facility :"), "Hospital A");
    EXPECT_EQ(labelled("Patient Care Area :"), "3 West");
    EXPECT_EQ(labelled("Observer :"), "rtolver");
    EXPECT_EQ(labelled("Compliance :"), "67%");
    EXPECT_EQ(labelled("Active :"), "150");
    EXPECT_EQ(labelled("Complete Observations :"), "150");
    // The page source holds this word as a tag, which a browser does not show as text.
    EXPECT_FALSE(seen.contains("SESSIONDURATION"));

    // One row per HCP type with observations, in [HCP Types] order, and no other.
    const QStringList types = ReadConfig().ReadSectionValues("HCP Types");
    QStringList expectedRows, shownRows;
    int observations = 0;
    for (int position = 1; position <= types.size(); ++position) {
        // Positions count from 1, the list from 0.
        const int total = audit->GetCompliance(position).Total.Total;
        observations += total;
        if (total > 0)
            expectedRows << LineValue(types[position - 1]);
    }
    ASSERT_EQ(observations, 150) << "every group's type is one of the section's";
    // Collected in page order with repeats, so the comparison also finds a swapped, doubled or
    // extra row. Note labels such as "Nurse C" do not equal a bare type name.
    for (const QString &line : lines) {
        const QString first = line.split('\t').value(0).trimmed();
        for (const QString &type : types)
            if (first == LineValue(type))
                shownRows << first;
    }
    EXPECT_EQ(shownRows, expectedRows);
    // The last "p of n" of each row is its Total; they add up to the audit's.
    int rowTotal = 0;
    for (const QString &name : expectedRows) {
        // Percent cells do not match, and a later match replaces an earlier one, which leaves the
        // Total.
        static const QRegularExpression count(QStringLiteral("^(\\d+) of (\\d+)$"));
        QRegularExpressionMatch last;
        for (const QString &cell : cellsOf(name))
            if (const QRegularExpressionMatch m = count.match(cell.trimmed()); m.hasMatch())
                last = m;
        ASSERT_TRUE(last.hasMatch()) << name.toStdString();
        rowTotal += last.captured(2).toInt();
    }
    EXPECT_EQ(rowTotal, 150);

    // The comment and every row's note ("Note item-page"), each under its group's label.
    EXPECT_TRUE(seen.contains("This is an autofill audit, and does not contain any real data."));
    // Counts rows with a note, 160, and not observations, 150.
    int notes = 0;
    for (const QString &line : lines)
        if (line.contains(QRegularExpression(QStringLiteral("\tNote \\d+-\\d+$"))))
            ++notes;
    EXPECT_EQ(notes, 160);
    EXPECT_TRUE(seen.contains("Only Observed Health Care Providers are Shown."));
}

} // namespace
