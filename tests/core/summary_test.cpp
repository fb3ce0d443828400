/*
 * Checks the HTML that the summary functions write, mostly by comparing its lines with expected
 * ones. A test first calls Configure, which writes kivo2.ini and creates the audit from it, then
 * Rows to store observations, then Page to build auditsummary.htm and read it back as trimmed
 * lines. Audit is the state these helpers share, and it is null until Configure has run. Other
 * tests call the build functions directly to check replacement, failures, loading from a saved
 * audit and the encoding.
 */
#include "support/kivotest.h"

#include "model/kivoobjectunit.h"
#include "platform/clock.h"
#include "platform/codepage.h"
#include "reporting/kivoauditsummaryunit.h"
#include "storage/kivoauditfile.h"

#include <QDir>
#include <QFile>
#include <QLocale>
#include <memory>

using namespace kivo;
using kivo::test::TKivoTest;

namespace {

// The section header is the first element, so Configure can append the list as it stands and the
// first moment has index 1. The part before the equals sign is the code that heads a column.
const QStringList FourMoments = {"[Moments]",
                                 "BEF-PAT/ENV=Before Initial Patient / Patient Environment Contact",
                                 "BEF-ASP=Before Aspetic Procedure", "AFT-BFL=After Body Fluid Exposure Risk",
                                 "AFT-PAT/ENV=After Patient / Patient Environment Contact"};

// Filled by position in the tests, so the order of the fields matters: a swap among the six flags
// would still compile and change the figures.
struct TRow {
    int Page;
    int Item;
    int HCP;   // written on the row; only a group's first row counts
    // Shown after the type in note labels, as in "Nurse C". Like HCP it is taken from the group's
    // first row: in the small audit the second row has 'A', yet its note is labelled "Nurse C".
    int Letter;
    // A row with a moment counts as an observation and passes if Rub or Wash is set. A row without
    // a moment is not counted, even with Rub set.
    bool BefPat, BefAsp, AftBfl, AftPat, Rub, Wash;
    QString Note;
    QString Scratchpad;
};

// Gives each test a US English locale and an empty Audit pointer, and puts the old locale back
// afterwards.
class AuditSummary : public TKivoTest {
protected:
    void SetUp() override
    {
        TKivoTest::SetUp();
        // Kept so that TearDown can restore it. The expected page has English day and month names,
        // "Tue Dec 15, 2026", which must not depend on the machine's language.
        FOldLocale = QLocale();
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }
    void TearDown() override
    {
        // Undone in the reverse order of SetUp: the audit and the locale go first, the base class
        // last.
        Audit.reset();
        QLocale::setDefault(FOldLocale);
        TKivoTest::TearDown();
    }
    // Writes the configuration, then creates the audit (which reads its HCP types).
    void Configure(const QStringList &hcpTypes, const QStringList &moments = FourMoments,
                   const QString &observer = "rtolver")
    {
        // The key 711 is the number given to SetAuditor below, which is how the page comes to show
        // the observer's name. The moments bring their own section header, so an empty list leaves
        // the section out altogether.
        QStringList lines = {"[Sync]", "Method=0", "[Auditors]", "711=" + observer, "[HCP Types]"};
        lines << hcpTypes << moments;
        WriteLines("kivo2.ini", lines);
        Audit = std::make_unique<TAuditObj>();
        Audit->SetFileName("hospa3west15a");
        Audit->SetFacilityName("Hospital A");
        Audit->SetPatientCareName("3 West");
        Audit->SetAuditor(711);
        Audit->SetDate(EncodeDateTime(2026, 12, 15));
        // Only the clock time of this value reaches the page; the day shown comes from SetDate,
        // giving "Tue Dec 15, 2026 10:15:00".
        Audit->SetTime(EncodeDateTime(1899, 12, 30, 10, 15, 0));
    }
    // Stores the rows at their page and item. Items 1, 5, 9 and 13 open a group of four, and the
    // rows after them belong to that group's type and letter.
    void Rows(const std::vector<TRow> &rows)
    {
        for (const TRow &r : rows) {
            TAuditRecord rec;
            rec.HCP = r.HCP;
            rec.HCPLetter = r.Letter;
            rec.BefPat = r.BefPat;
            rec.BefAsp = r.BefAsp;
            rec.AftBfl = r.AftBfl;
            rec.AftPat = r.AftPat;
            rec.Rub = r.Rub;
            rec.Wash = r.Wash;
            rec.Notes = r.Note;
            rec.Scratchpad = r.Scratchpad;
            // A refused record ends this helper but not the test that called it, since ASSERT_TRUE
            // returns from the current function only.
            ASSERT_TRUE(Audit->SetRecord(r.Page, r.Item, rec));
        }
    }
    // Writes the page and returns its lines without indentation.
    QStringList Page()
    {
        // No file name is given, so the page goes to auditsummary.htm in the current folder and
        // the result holds its absolute path.
        const TSummaryResult result = BuildAuditSummaryPage(Audit.get());
        EXPECT_TRUE(result.Ok) << result.Error.toStdString();
        EXPECT_EQ(result.FileName, QDir::current().absoluteFilePath("auditsummary.htm"));
        const QByteArray bytes = ReadBytes("auditsummary.htm");
        EXPECT_TRUE(bytes.endsWith("\r\n"));
        // Equal counts mean that no line feed stands without a carriage return before it.
        EXPECT_EQ(bytes.count("\n"), bytes.count("\r\n")) << "every line ends with CR LF";
        QStringList lines = FromCp1252(bytes).split("\r\n");
        // The text ends with CR LF, so the split leaves an empty string at the end: "a\r\nb\r\n"
        // gives "a", "b" and "". Blank lines inside the page stay and count in comparisons.
        lines.removeLast();
        for (QString &line : lines)
            line = line.trimmed();
        return lines;
    }
    // The lines of the HCP rows: those opening a table row with a name cell.
    static QStringList HCPRowOpenings(const QStringList &page)
    {
        // The space in "<tr " leaves out plain rows but keeps an uncoloured HCP row, which is
        // written as "<tr >". Spacer rows with a height have no bold text and drop out as well.
        QStringList rows;
        for (const QString &line : page)
            if (line.startsWith("<tr ") && line.contains("<b>") && !line.contains("Audit Summary"))
                rows << line;
        return rows;
    }

    // Created by Configure and dropped in TearDown; a new call of Configure replaces it.
    std::unique_ptr<TAuditObj> Audit;

private:
    QLocale FOldLocale;
};

// The page of a small audit, fragment by fragment.
TEST_F(AuditSummary, SmallAuditPageLineByLine)
{
    Configure({"1=Physician", "2=Nurse", "3=Other"});
    Audit->SetComment("Busy morning");
    // One group of a Nurse. Row 1 passes before the patient, row 2 fails after the patient, and
    // row 3 passes at both moments. That gives 2 of 2 and 1 of 2 in the columns, but row 3 counts
    // once in the Total: 2 of 3, or 67%.
    Rows({{1, 1, 2, 'C', true, false, false, false, true, false, "", "Two nurses\r\non shift"},
          {1, 2, 0, 'A', false, false, false, true, false, false, "Left in a hurry", ""},
          {1, 3, 0, 'A', true, false, false, true, false, true, "", ""}});

    const QString label = R"(<td width="141" height="18">)";
    const QString grey = R"(<font face="Arial" size="2" color="#808080">)";
    const QString value = R"(<td height="18"><font face="Arial" size="2">)";
    const QString style = R"(style="border-left-width: 1px; border-right-width: 1px; border-top-width: 1px; ")";
    const QString white = R"(<font face="Arial" size="2" color="#FFFFFF">)";
    const QString fig = R"(<td width="157" height="18" align="left">)";
    const QString figValue = R"(<td height="18" align="right"><font face="Arial" size="2">)";
    // One element for each line of the page without its indentation. Where a cell is spread over
    // several elements, the page breaks the line there too, so joining or splitting them would
    // shift all that follows.
    QStringList expected = {
        "<html>", "<head>", "<title>", "kivo Audit Summary", "</title>", "</head>",
        R"(<body topmargin="0" leftmargin="0" rightmargin="0" bottommargin="0">)", R"(<div align="center">)",
        R"(<table border="0" width="900" id="table2" cellspacing="0" cellpadding="0">)", "<tr>",
        R"(<td width="5">&nbsp;</td>)", "<td>",
        R"(<table border="0" width="100%" cellspacing="0" cellpadding="0" id="table6">)",
        "<tr>", R"(<td width="63%">&nbsp;</td>)", "<td>&nbsp;</td>", "</tr>",
        "<tr>", R"(<td colspan="3">&nbsp;<font face="Arial" size="2"><b>Audit Summary for hospa3west15a</b></font></td>)",
        "</tr>",
        "<tr>", R"(<td width="63%">&nbsp;</td>)", "<td>&nbsp;</td>", "</tr>",
        "<tr>", R"(<td width="63%">)",
        R"(<table border="0" cellpadding="0" cellspacing="0" width="100%" id="table9">)",
        "<tr>", label, grey + "&nbsp;Facility :</font></td>", value + "Hospital A</font></td>", "</tr>",
        "<tr>", label, grey + "&nbsp;Patient Care Area :</font></td>", value + "3 West</font></td>", "</tr>",
        "<tr>", label, grey + "&nbsp;Session Name :</font></td>", value + "hospa3west15a</font></td>", "</tr>",
        "<tr>", label + grey + "&nbsp;Observer :</font></td>",
        value + R"(<font face="Arial" size="2">rtolver</font></td>)", "</tr>",
        "<tr>", label, grey + "&nbsp;Date :</font></td>", value + "Tue Dec 15, 2026 10:15:00</font></td>", "</tr>",
        "</table>", "</td>", R"(<td valign="bottom">)",
        R"(<table border="0" cellpadding="0" cellspacing="0" width="100%" id="table10">)",
        "<tr>", fig, grey + "&nbsp;Compliance :</font></td>", figValue + "67%</font></td>", "</tr>",
        "<tr>", fig + grey + "&nbsp;Active :", "</font></td>", figValue + "3</td>", "</tr>",
        "<tr>", fig, grey + "&nbsp;Complete Observations :", "</font></td>", figValue + "3</td>", "</tr>",
        "<tr>", fig, grey + "&nbsp;", "</font></td>", R"(<td height="18" align="right">)", "<SESSIONDURATION>",
        "</td>", "</tr>", "</table>",
        "</td>", "</tr>",
        "<tr>", R"(<td width="63%" height="5"></td>)", R"(<td height="5">)", "", "</td>", "</tr>",
        "<tr>", R"(<td width="100%" height="23" colspan="2">)",
        R"(<table border="0" width="100%" cellspacing="0" cellpadding="0" id="table8">)", "",
        "<tr>", "<td " + style + R"( bgcolor="#000000">)", R"(<p align="left">)", white, "&nbsp;HCP</font>"};
    // The headings follow the order of the [Moments] section, each behind a narrow spacer cell.
    for (const char *code : {"BEF-PAT/ENV", "BEF-ASP", "AFT-BFL", "AFT-PAT/ENV"})
        expected << R"(<td align="left" width="10">)" << "<td " + style + R"( align="left" bgcolor="#000000" colspan="4">)"
                 << white + code + "</font>" << "</td>";
    // With four moments the fifth heading is a plain empty cell, followed by the Total heading.
    // Physician and Other have no observations, so the first and only HCP row is Nurse.
    expected << R"(<td align="left" width="10">)" << R"(<td colspan="4">)" << "</td>"
             << R"(<td align="left" width="10">)" << "<td " + style + R"( align="left" bgcolor="#000000" colspan="4">)"
             << white + "Total&nbsp; </font></td>" << "</tr>" << R"(<tr><td colspan="30" height="5"></td></tr>)"
             << R"(<tr bgcolor="#F7F7F7"><td height="18"><font face="Arial" size="2"><b>Nurse</b></font></td>)";
    // The five cells of one figure group: spacer, percentage, gap, counts and a closing cell. Each
    // stands on a line of its own.
    auto group = [&expected](const QString &percent, const QString &counts) {
        expected << R"(<td align="right" width="10" bgcolor="#FFFFFF">&nbsp;</td>)"
                 << R"(<td align="right" width="70"><font face="Arial" size="1">)" + percent + "</font></td>"
                 << R"(<td align="right" width="3">&nbsp;</td>)"
                 << R"(<td align="right" width="60"><font face="Arial" size="1">)" + counts + "&nbsp;</font></td>"
                 << R"(<td align="left" width="1"></td>)";
    };
    group("100 %", "2 of 2");
    // A moment without observations shows dashes, not 0 %, since nothing was there to pass or
    // fail.
    group("---", "0 of 0");
    group("---", "0 of 0");
    group("50 %", "1 of 2");
    // The fifth moment's figure group keeps its five cells but leaves them empty, so the Total
    // stays under its heading.
    expected << R"(<td align="right"></td>)" << R"(<td align="right"></td>)" << R"(<td align="right"></td>)"
             << R"(<td align="right"></td>)" << R"(<td align="left"></td>)";
    group("67 %", "2 of 3");
    // The first cell of a note row, up to where the label begins.
    const QString noteLabel = R"(<td width="200">)" + grey;
    expected << "</tr>" << "<tr>" << R"(<td colspan="30">&nbsp;</td>)" << "</tr>" << "</table>"
             << R"(<table border="0" width="100%" cellspacing="0" cellpadding="0">)"
             << "<tr>"
             << R"(<td colspan="2" style="border-left-width: 1px; border-right-width: 1px; border-top-width: 1px; border-bottom: 1px solid #C0C0C0"><b><font face="Arial" size="2">Comments and Observation Notes</font></b></td>)"
             << "</tr>" << R"(<tr height="5">)" << R"(<td colspan="2"></td>)" << "</tr>"
             << "<tr>" << R"(<td colspan="2">)" + grey + "Busy morning</font></td>" << "</tr>"
             << R"(<tr height="5">)" << R"(<td colspan="2"></td>)" << "</tr>"
             // scratchpad of the group first, label on its first line only
             << "<tr>" << noteLabel + "Nurse C</font></td>" << "<td>" + grey + "Two nurses</font></td>" << "</tr>"
             << "<tr>" << noteLabel + "<font></td>" << "<td>" + grey + "on shift</font></td>" << "</tr>"
             // the note of the group's second row carries the group's type and letter
             << "<tr>" << noteLabel + "Nurse C</font></td>" << "<td>" + grey + "Left in a hurry</font></td>" << "</tr>"
             << "<tr>" << R"(<td colspan="2">&nbsp;</td>)" << "</tr>" << "</table>"
             << "</td>" << "</tr>" << "</table>" << ""
             << R"(<table border="0" width="100%" cellspacing="0" cellpadding="0">)"
             << "<tr>" << R"(<td width="63">)" << grey + "Note :</font></td>"
             << "<td>" + grey + "Only" << "Observed Health Care Providers are Shown.</font></td>" << "</tr>"
             << "<tr>" << R"(<td width="63">&nbsp;</td>)" << "<td>&nbsp;</td>" << "</tr>" << "</table>"
             << "</td>" << R"(<td width="5">&nbsp;</td>)" << "</tr>" << "</table>" << "</div>" << "</body>" << "</html>";

    const QStringList page = Page();
    // Stops at the first differing line and names it, since one missing line would make all the
    // later ones differ. The smaller size keeps the index inside both lists.
    for (int i = 0; i < std::min(page.size(), expected.size()); ++i)
        ASSERT_EQ(page[i].toStdString(), expected[i].toStdString()) << "line " << i + 1;
    // The loop covers only the common length; this finds lines missing or left over at the end.
    EXPECT_EQ(page.size(), expected.size());
}

// Every inserted text is escaped: names, comment, notes, HCP type names and moment codes.
TEST_F(AuditSummary, InsertedTextsAreEscaped)
{
    // Holds the ampersand, both angle brackets and the double quote, but no equals sign, as the
    // same text is also written as a value in the configuration.
    const QString nasty = R"(A&B <i>"x"</i>)";
    const QString escaped = "A&amp;B &lt;i&gt;&quot;x&quot;&lt;/i&gt;";
    QStringList moments = FourMoments;
    // Index 0 is the section header, so this replaces the first moment. Its code is what comes
    // before the equals sign, "<BEF>&".
    moments[1] = "<BEF>&=Before";
    Configure({"1=" + nasty}, moments, nasty);
    Audit->SetFileName(nasty);
    Audit->SetFacilityName(nasty);
    Audit->SetPatientCareName(nasty);
    Audit->SetComment(nasty);
    Rows({{2, 5, 1, 'B', true, false, false, false, true, false, nasty, nasty}});

    const QStringList page = Page();
    const QString text = page.join("\n");
    EXPECT_FALSE(text.contains(nasty));
    // Also finds a text of which only some characters were escaped, which the check for the whole
    // text would let through.
    EXPECT_FALSE(text.contains("<i>"));
    EXPECT_TRUE(text.contains("<b>Audit Summary for " + escaped + "</b>"));
    EXPECT_TRUE(text.contains(R"(<font face="Arial" size="2">)" + escaped + "</font></td>")); // facility, area
    EXPECT_TRUE(text.contains(R"(<font face="Arial" size="2"><font face="Arial" size="2">)" + escaped));
    EXPECT_TRUE(text.contains(R"(color="#808080">)" + escaped + "</font></td>")); // comment, notes
    EXPECT_TRUE(text.contains("<b>" + escaped + "</b>"));                          // HCP row
    EXPECT_TRUE(text.contains(R"(color="#808080">)" + escaped + " B</font></td>")); // note label
    EXPECT_TRUE(text.contains(R"(color="#FFFFFF">&lt;BEF&gt;&amp;</font>)"));      // moment code
    // The exact number, 11, also shows a place where the text is lost or written twice. Scratchpad
    // and note count double because their label holds the type name as well. The moment code is a
    // different text and is not in the count.
    EXPECT_EQ(text.count(escaped), 2 /*session*/ + 2 /*facility, area*/ + 1 /*observer*/ + 1 /*comment*/ +
                                       1 /*row*/ + 2 /*scratchpad*/ + 2 /*note*/);
}

// Rows follow [HCP Types] order, only for types with observations, colours alternating
// over the rows written; a row's type is its position in the section, whatever the keys.
TEST_F(AuditSummary, HCPRowsByPositionInHCPTypes)
{
    // The keys differ from the positions and are not in rising order, so a lookup by key would
    // give other names: HCP 4 means Porter, whose key is 5.
    Configure({"12=Physician", "7=Nurse", "30=Clerk", "5=Porter"});
    Rows({
        // page 1: a Porter (position 4) with 4 observations, 3 passing
        {1, 1, 4, 'A', true, false, false, false, true, false, "", ""},
        {1, 2, 0, 'A', false, true, false, false, false, false, "", ""},
        {1, 3, 0, 'A', false, false, true, false, false, true, "", ""},
        {1, 4, 0, 'A', false, false, false, true, true, false, "", ""},
        // a Physician (position 1): 1 of 2
        {1, 5, 1, 'A', true, false, false, false, false, false, "", ""},
        {1, 6, 0, 'A', true, false, false, false, true, false, "", ""},
        // page 3: a Clerk (position 3): 1 of 1
        {3, 13, 3, 'B', false, false, false, true, false, true, "", ""},
        // a Nurse group with no moment at all gets no row
        {3, 9, 2, 'A', false, false, false, false, true, false, "", ""},
    });
    const QStringList page = Page();
    const QStringList rows = HCPRowOpenings(page);
    // Three rows for four types, as the Nurse group has no moment. The order is that of the
    // section, although the Porter's observations come first in the audit.
    ASSERT_EQ(rows.size(), 3) << rows.join("\n").toStdString();
    // The colour goes to the first, third and further odd rows written. If the skipped Nurse
    // counted, Clerk would be third and coloured; here it is second and plain.
    EXPECT_EQ(rows[0], R"(<tr bgcolor="#F7F7F7"><td height="18"><font face="Arial" size="2"><b>Physician</b></font></td>)");
    EXPECT_EQ(rows[1], R"(<tr ><td height="18"><font face="Arial" size="2"><b>Clerk</b></font></td>)");
    EXPECT_EQ(rows[2], R"(<tr bgcolor="#F7F7F7"><td height="18"><font face="Arial" size="2"><b>Porter</b></font></td>)");

    // The Total group is the last figure group of each row: 30 cells after the name.
    auto totalCounts = [&page](const QString &opening) {
        const qsizetype at = page.indexOf(opening);
        return page.value(at + 29);
    };
    EXPECT_EQ(totalCounts(rows[0]), R"(<td align="right" width="60"><font face="Arial" size="1">1 of 2&nbsp;</font></td>)");
    EXPECT_EQ(totalCounts(rows[1]), R"(<td align="right" width="60"><font face="Arial" size="1">1 of 1&nbsp;</font></td>)");
    EXPECT_EQ(totalCounts(rows[2]), R"(<td align="right" width="60"><font face="Arial" size="1">3 of 4&nbsp;</font></td>)");
    // The rows add up to 1 + 1 + 3 passes out of 2 + 1 + 4 observations; 5 of 7 is 71.4, shown as
    // 71%.
    EXPECT_TRUE(page.contains(R"(<td height="18" align="right"><font face="Arial" size="2">71%</font></td>)")); // 5 of 7
}

TEST_F(AuditSummary, AltRowColorAndPercentFormats)
{
    // Odd row numbers get the colour attribute, even ones an empty string.
    EXPECT_EQ(AltRowColor(1, "#F7F7F7"), R"(bgcolor="#F7F7F7")");
    EXPECT_EQ(AltRowColor(2, "#F7F7F7"), "");
    EXPECT_EQ(AltRowColor(3, "#000000"), R"(bgcolor="#000000")");

    // The cases with an exact half show that it goes to the even number: 12.5 becomes 12, 37.5
    // becomes 38 and 62.5 becomes 62.
    struct TCase {
        int Pass, Total;
        const char *Shown;
    } cases[] = {{0, 0, "---"}, {1, 2, "50 %"}, {1, 8, "12 %"}, {3, 8, "38 %"}, {5, 8, "62 %"},
                 {0, 3, "0 %"}, {2, 3, "67 %"}, {3, 3, "100 %"}, {1, 3, "33 %"}};
    for (const TCase &c : cases) {
        ComplianceSubRecord r;
        r.Pass = c.Pass;
        r.Total = c.Total;
        // Zero for both 0 of 0 and 0 of 3, which also have the same Pass. Only Total can tell
        // "---" from "0 %".
        r.Percentage = c.Total > 0 && c.Pass > 0 ? 100.0 * c.Pass / c.Total : 0;
        EXPECT_EQ(ShowPercent(r), c.Shown) << c.Pass << " of " << c.Total;
    }
}

// No observation passes: "0%" overall, not "n/a" or an empty cell.
TEST_F(AuditSummary, OverallFigureWithoutPassesIsZeroPercent)
{
    // Two observations, both with a moment but neither Rub nor Wash. The overall figure is written
    // without a space, "0%", the one in the row with a space, "0 %".
    Configure({"1=Physician"});
    Rows({{1, 1, 1, 'A', true, false, false, false, false, false, "", ""},
          {1, 2, 0, 'A', false, false, false, true, false, false, "", ""}});
    const QStringList page = Page();
    EXPECT_TRUE(page.contains(R"(<td height="18" align="right"><font face="Arial" size="2">0%</font></td>)"));
    EXPECT_TRUE(page.contains(R"(<td align="right" width="70"><font face="Arial" size="1">0 %</font></td>)"));
}

// A short [Moments] section still gives a page with blank headings for what is
// missing; five moments give five headings while the fifth figures stay empty.
TEST_F(AuditSummary, MomentHeadingsFollowTheSection)
{
    // The fifth heading appears with exactly five moments: six give the first four codes and a
    // blank fifth, like a section of four or fewer.
    struct TCase {
        QStringList Moments;
        QStringList Codes; // headings in order; "&nbsp;" for a blank one
        bool FifthHeading;
    } cases[] = {
        {{"[Moments]", "ONE=first", "TWO=second"}, {"ONE", "TWO", "&nbsp;", "&nbsp;"}, false},
        {{}, {"&nbsp;", "&nbsp;", "&nbsp;", "&nbsp;"}, false},
        {{"[Moments]", "M1=a", "M2=b", "M3=c", "M4=d", "M5=e"}, {"M1", "M2", "M3", "M4", "M5"}, true},
        {{"[Moments]", "M1=a", "M2=b", "M3=c", "M4=d", "M5=e", "M6=f"}, {"M1", "M2", "M3", "M4"}, false},
    };
    for (const TCase &c : cases) {
        // Lets go of the previous case's audit before its configuration is overwritten.
        Audit.reset();
        Configure({"1=Physician"}, c.Moments);
        Rows({{1, 1, 1, 'A', true, false, false, false, true, false, "", ""}});
        const QStringList page = Page();
        const QString white = R"(<font face="Arial" size="2" color="#FFFFFF">)";
        QStringList headings;
        // Picks out only the moment headings: the HCP heading has its font tag on a line of its
        // own, and the Total line ends with a cell tag after the font.
        for (const QString &line : page)
            if (line.startsWith(white) && line.endsWith("</font>"))
                headings << QString(line).remove(white).remove("</font>");
        EXPECT_EQ(headings, c.Codes) << c.Moments.join(",").toStdString();
        // Compares whole lines, so the headings, whose cells carry more attributes, do not match.
        // The bare cell stands there only when the fifth heading is blank.
        EXPECT_EQ(page.contains(R"(<td colspan="4">)"), !c.FifthHeading);
        EXPECT_TRUE(page.contains("</html>"));
    }
}

// A note of three lines gives three rows with the label on the first only; rows come
// page by page, scratchpads before observation notes; a group without a type has no label.
TEST_F(AuditSummary, NoteRowsOrderAndLabels)
{
    Configure({"1=Physician", "2=Nurse"});
    // Page 2 is given first to show that the page number sets the order, not the order of entry.
    // Item 7 has no moment, yet its note is shown; its final line break adds no empty row. Item 10
    // has no type of its own and takes Physician Z from item 9.
    Rows({{2, 1, 2, 'D', true, false, false, false, true, false, "p2 note", "p2 pad"},
          {1, 5, 0, 'A', true, false, false, false, true, false, "", "no type pad"},
          {1, 7, 0, 'A', false, false, false, false, false, false, "one\ntwo\r\nthree\r\n", ""},
          {1, 9, 1, 'Z', true, false, false, false, true, false, "", ""},
          {1, 10, 0, 'A', true, false, false, false, false, false, "physician note", ""}});
    const QStringList page = Page();
    const QString grey = R"(<font face="Arial" size="2" color="#808080">)";
    QStringList notes;
    // Joins each label with the text on the line after it, as "label|text". The bound leaves room
    // for that next line.
    for (int i = 0; i + 1 < page.size(); ++i)
        if (page[i].startsWith(R"(<td width="200">)"))
            notes << QString(page[i]).remove(R"(<td width="200">)" + grey).remove("</font></td>") + "|" +
                         QString(page[i + 1]).remove("<td>" + grey).remove("</font></td>");
    // The scratchpads of both pages come before the first observation note. Continuation lines
    // have an unclosed font tag in place of the label; the removals above do not match it, so it
    // marks them here.
    EXPECT_EQ(notes, QStringList({"|no type pad", "Nurse D|p2 pad", "|one", "<font></td>|two", "<font></td>|three",
                                  "Physician Z|physician note", "Nurse D|p2 note"}));
}

TEST_F(AuditSummary, PressingTwiceReplacesThePage)
{
    Configure({"1=Physician"});
    Audit->SetComment("first");
    ASSERT_TRUE(BuildAuditSummaryPage(Audit.get()).Ok);
    Audit->SetComment("second");
    ASSERT_TRUE(BuildAuditSummaryPage(Audit.get()).Ok);
    const QByteArray bytes = ReadBytes("auditsummary.htm");
    EXPECT_TRUE(bytes.contains("second"));
    EXPECT_FALSE(bytes.contains("first"));
    // Hidden files are listed too, so a leftover whose name begins like the page's would show up.
    EXPECT_EQ(QDir().entryList({"auditsummary*"}, QDir::Files | QDir::Hidden), QStringList{"auditsummary.htm"})
        << "no temporary file left behind";
}

TEST_F(AuditSummary, FailuresAreReportedAndWriteNothing)
{
    // Runs before Configure, so neither an audit nor a configuration has been set up by this test.
    const TSummaryResult none = BuildAuditSummaryPage(nullptr);
    EXPECT_FALSE(none.Ok);
    EXPECT_FALSE(none.Error.isEmpty());
    EXPECT_TRUE(none.FileName.isEmpty());
    EXPECT_FALSE(QFile::exists("auditsummary.htm"));

    Configure({"1=Physician"});
    // The missing folder is reported as an error and is not created to make room for the page.
    const TSummaryResult bad = BuildAuditSummaryPage(Audit.get(), "missing-folder/auditsummary.htm");
    EXPECT_FALSE(bad.Ok);
    EXPECT_FALSE(bad.Error.isEmpty());
    EXPECT_FALSE(QFile::exists("missing-folder"));
}

// The Summary command's path: the registered audit file is loaded, then summarised.
TEST_F(AuditSummary, FromTheAuditFile)
{
    Configure({"1=Physician", "2=Nurse"});
    Rows({{1, 1, 2, 'B', true, false, false, false, true, false, "saved note", ""}});
    // The file is named after the audit's file name plus this extension, which gives the name
    // loaded on the next line.
    SaveAudit(*Audit, ".kivo");
    const TSummaryResult saved = BuildAuditSummaryPageFromFile("hospa3west15a.kivo");
    ASSERT_TRUE(saved.Ok) << saved.Error.toStdString();
    const QByteArray page = ReadBytes("auditsummary.htm");
    EXPECT_TRUE(page.contains("Audit Summary for hospa3west15a"));
    EXPECT_TRUE(page.contains("<b>Nurse</b>"));
    EXPECT_TRUE(page.contains(">Nurse B</font></td>"));
    EXPECT_TRUE(page.contains(">saved note</font></td>"));

    // The page of the successful call has to go first, or the checks below could not show that a
    // failed call writes none.
    QFile::remove("auditsummary.htm");
    WriteLines("broken.kivo", {"not an audit"});
    // One file exists but holds no audit, the other does not exist. Both must fail with an error
    // that names the file.
    for (const char *file : {"broken.kivo", "missing.kivo"}) {
        const TSummaryResult bad = BuildAuditSummaryPageFromFile(file);
        EXPECT_FALSE(bad.Ok) << file;
        EXPECT_TRUE(bad.Error.contains(file)) << bad.Error.toStdString();
        EXPECT_FALSE(QFile::exists("auditsummary.htm"));
    }
}

// Texts go out in Windows-1252, the code page of the other text files.
TEST_F(AuditSummary, WrittenInWindows1252)
{
    Configure({"1=Physician"});
    Audit->SetFacilityName(QString::fromUtf8("Hôpital Saint-Éloi"));
    ASSERT_TRUE(BuildAuditSummaryPage(Audit.get()).Ok);
    // One byte for each accented letter, where UTF-8 would have two. The letters after the
    // escapes, p and l, are not hexadecimal digits, so each escape ends where it should.
    EXPECT_TRUE(ReadBytes("auditsummary.htm").contains("H\xF4pital Saint-\xC9loi"));
}

} // namespace
