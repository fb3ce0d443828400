/*
 * Builds an HTML summary of one audit and writes it to disk as Windows-1252 text.
 * BuildAuditSummaryPageFromFile loads an audit and hands it to BuildAuditSummaryPage, which reads
 * the configuration, has AuditSummaryLines build the page and writes the result. The page is a
 * list of lines that the helpers append to, so the order of calls is the order on the page, and a
 * table opened by one function may be filled by others. Rows of the audit refer to HCP types by
 * 1-based position, so the type list must keep its configured order.
 */
#include "reporting/kivoauditsummaryunit.h"

#include "foundation/kivolookupauditorunit.h"
#include "foundation/kivosettings.h"
#include "model/kivoobjectunit.h"
#include "model/kivoreferencedata.h"
#include "platform/atomicfile.h"
#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/configfile.h"
#include "platform/errors.h"
#include "platform/inifile.h"
#include "storage/kivoauditfile.h"

#include <QFileInfo>
#include <QLocale>
#include <QRegularExpression>
#include <cmath>

namespace kivo {

namespace {

const QString LabelFont = QStringLiteral("<font face=\"Arial\" size=\"2\" color=\"#808080\">");
const QString ValueFont = QStringLiteral("<font face=\"Arial\" size=\"2\">");
const QString HeaderFont = QStringLiteral("<font face=\"Arial\" size=\"2\" color=\"#FFFFFF\">");
const QString HeaderStyle =
    QStringLiteral("style=\"border-left-width: 1px; border-right-width: 1px; border-top-width: 1px; \"");
// Leaves its cell open: HTML ends a td where the next one starts, so the heading cell that follows
// closes it.
const QString MomentSpacer = QStringLiteral("<td align=\"left\" width=\"10\">");
const QString RowColour = QStringLiteral("#F7F7F7");

// Whole-number percentage, halves to the even neighbour.
QString RoundedPercent(double percentage)
{
    // The rule for halves comes from the default floating-point rounding mode: 62.5 gives 62 and
    // 63.5 gives 64.
    return QString::number(static_cast<long long>(std::nearbyint(percentage)));
}

void SpacerRow(QStringList &page)
{
    page << "\t<tr>" << "\t\t<td width=\"63%\">&nbsp;</td>" << "\t\t<td>&nbsp;</td>" << "\t</tr>";
}

void GapRow(QStringList &page)
{
    page << "\t<tr height=\"5\">" << "\t\t<td colspan=\"2\"></td>" << "\t</tr>";
}

void DetailsTable(QStringList &page, const TAuditObj &audit, const QString &observerName)
{
    // Only the value is escaped. The label goes into the page as it stands, so it must be fixed
    // text and not come from data.
    auto row = [&page](const QString &label, const QString &value) {
        page << "\t\t<tr>"
             << "\t\t\t<td width=\"141\" height=\"18\">"
             << "\t\t\t" + LabelFont + "&nbsp;" + label + "</font></td>"
             << "\t\t\t<td height=\"18\">" + ValueFont + HtmlEscape(value) + "</font></td>"
             << "\t\t</tr>";
    };
    // The audit gives day and time of day as separate values; their sum is one moment, which is
    // then converted for formatting.
    const QDateTime when = QtFromDateTime(audit.Date() + audit.Time());
    page << "\t\t<table border=\"0\" cellpadding=\"0\" cellspacing=\"0\" width=\"100%\" id=\"table9\">";
    row("Facility :", audit.FacilityName());
    row("Patient Care Area :", audit.PatientCareName());
    row("Session Name :", audit.SessionName());
    page << "\t\t<tr>"
         << "\t\t\t<td width=\"141\" height=\"18\">" + LabelFont + "&nbsp;Observer :</font></td>"
         << "\t\t\t<td height=\"18\">" + ValueFont + ValueFont +
                HtmlEscape(observerName) + "</font></td>"
         << "\t\t</tr>";
    // Day and month names follow the application's default locale, while the order of the parts is
    // fixed by the pattern.
    row("Date :", QLocale().toString(when, QStringLiteral("ddd MMM dd, yyyy HH:mm:ss")));
    page << "\t\t</table>";
}

void FiguresTable(QStringList &page, const TComplianceObj &compliance)
{
    const QString labelCell = QStringLiteral("\t\t\t<td width=\"157\" height=\"18\" align=\"left\">");
    const QString valueCell = QStringLiteral("\t\t\t<td height=\"18\" align=\"right\">");
    // One count fills both the Active and the Complete Observations rows.
    const QString observations = QString::number(compliance.Total.Total);
    page << "\t\t<table border=\"0\" cellpadding=\"0\" cellspacing=\"0\" width=\"100%\" id=\"table10\">"
         << "\t\t<tr>" << labelCell << "\t\t\t" + LabelFont + "&nbsp;Compliance :</font></td>"
         << valueCell + ValueFont + RoundedPercent(compliance.Total.Percentage) + "%</font></td>"
         << "\t\t</tr>"
         << "\t\t<tr>" << labelCell + LabelFont + "&nbsp;Active :" << "\t\t\t</font></td>"
         << valueCell + ValueFont + observations + "</td>"
         << "\t\t</tr>"
         << "\t\t<tr>" << labelCell << "\t\t\t" + LabelFont + "&nbsp;Complete Observations :"
         << "\t\t\t</font></td>" << valueCell + ValueFont + observations + "</td>"
         << "\t\t</tr>"
         // The session duration was never filled in; the marker line stays, browsers show nothing.
         << "\t\t<tr>" << labelCell << "\t\t\t" + LabelFont + "&nbsp;" << "\t\t\t</font></td>"
         << valueCell << "\t\t\t<SESSIONDURATION>" << "\t\t\t</td>"
         << "\t\t</tr>"
         << "\t\t</table>";
}

// A spacer cell and a heading across four columns take up five columns, the same five that
// FigureCells fills in the rows below. Change both together or the figures slide out from under
// their headings. The code is inserted as markup, so callers escape it first.
void MomentHeading(QStringList &page, const QString &code)
{
    page << "\t\t\t" + MomentSpacer
         << "\t\t\t<td " + HeaderStyle + " align=\"left\" bgcolor=\"#000000\" colspan=\"4\">"
         << "\t\t\t" + HeaderFont + code + "</font>"
         << "\t\t\t</td>";
}

void HCPTableHeader(QStringList &page, const QStringList &moments)
{
    page << "\t\t<tr>"
         << "\t\t\t<td " + HeaderStyle + " bgcolor=\"#000000\">"
         << "\t\t\t<p align=\"left\">"
         << "\t\t\t" + HeaderFont
         << "\t\t\t&nbsp;HCP</font>";
    // A short [Moments] section leaves blank headings rather than stopping the page.
    for (int i = 0; i < 4; ++i)
        MomentHeading(page, i < moments.size() ? HtmlEscape(LineName(moments[i])) : QStringLiteral("&nbsp;"));
    // The fifth heading appears only when the list has exactly five entries. With any other number
    // an empty group of the same width stands in, which keeps the Total heading in its column.
    if (moments.size() == 5)
        MomentHeading(page, HtmlEscape(LineName(moments[4])));
    else
        page << "\t\t\t" + MomentSpacer << "\t\t\t<td colspan=\"4\">" << "\t\t\t</td>";
    page << "\t\t\t" + MomentSpacer
         << "\t\t\t<td " + HeaderStyle + " align=\"left\" bgcolor=\"#000000\" colspan=\"4\">"
         << "\t\t\t" + HeaderFont + "Total&nbsp; </font></td>"
         << "\t\t</tr>"
         << "\t\t<tr><td colspan=\"30\" height=\"5\"></td></tr>";
}

// Adds five cells: a spacer, the percentage, a spacer, the count in the form "3 of 4", and a
// narrow closing cell. It opens and closes no row, so the caller must do that.
void FigureCells(QStringList &page, const ComplianceSubRecord &record)
{
    page << "\t\t\t<td align=\"right\" width=\"10\" bgcolor=\"#FFFFFF\">&nbsp;</td>"
         << "\t\t\t<td align=\"right\" width=\"70\"><font face=\"Arial\" size=\"1\">" + ShowPercent(record) +
                "</font></td>"
         << "\t\t\t<td align=\"right\" width=\"3\">&nbsp;</td>"
         << "\t\t\t<td align=\"right\" width=\"60\"><font face=\"Arial\" size=\"1\">" +
                QString::number(record.Pass) + " of " + QString::number(record.Total) + "&nbsp;</font></td>"
         << "\t\t\t<td align=\"left\" width=\"1\"></td>";
}

// Name of the HCP type at 1-based position in [HCP Types]; empty when there is none.
QString HCPTypeName(const QStringList &hcpTypes, int position)
{
    // Position 3 reads hcpTypes[2]. The range check comes first because an audit may hold a
    // position that the current list does not reach, and zero stands for no type.
    return position >= 1 && position <= hcpTypes.size() ? LineValue(hcpTypes[position - 1]) : QString();
}

// Splits at CR LF, CR or LF the way a string list takes a text: a final line break
// ends the last line and does not start an empty one.
QStringList NoteLines(const QString &note)
{
    // Splitting an empty text would give one empty line; returning no lines lets NoteRows add
    // nothing at all.
    if (note.isEmpty())
        return {};
    // CR LF has to come first among the alternatives, otherwise its two characters would count as
    // two breaks with an empty line between them.
    static const QRegularExpression breaks(QStringLiteral("\r\n|\r|\n"));
    QStringList lines = note.split(breaks);
    // Only one trailing empty line goes: "a\n" gives "a", while "a\n\n" gives "a" and an empty
    // line. A note that is just a line break keeps one empty line.
    if (lines.size() > 1 && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// Adds one table row per line of the note, with the HCP label beside the first. The rows have two
// cells and belong in the table that GetComments opens.
void NoteRows(QStringList &page, const TAuditObj &audit, const QStringList &hcpTypes, int pageNo, int item,
              const QString &note)
{
    const QStringList lines = NoteLines(note);
    if (lines.isEmpty())
        return;
    // With type 0 the label stays empty, but the note itself is still shown.
    const int type = audit.GetHCPType(pageNo, item);
    QString label;
    if (type != 0) {
        // Rows go in groups of four, and the letter is read from the group's first row: item 7
        // gives 7 - 6 % 4 = 5, and items 1 to 4 give 1.
        const int firstRow = item - (item - 1) % 4;
        const int code = audit.GetHCPLetter(pageNo, firstRow);
        // Codes up to 32 are control characters and the blank, and codes from 0x10000 do not fit
        // one QChar; both give no letter.
        const QString letter = code > 32 && code < 0x10000 ? QString(QChar(code)) : QString();
        const QString name = HCPTypeName(hcpTypes, type);
        // A type without a name is shown by its letter alone. Escaping comes after joining, so the
        // name and the letter are both covered.
        label = HtmlEscape(name.isEmpty() ? letter : name + " " + letter);
    }
    for (int i = 0; i < lines.size(); ++i) {
        page << "\t\t<tr>"
             << (i == 0 ? "\t\t\t<td width=\"200\">" + LabelFont + label + "</font></td>"
                        : "\t\t\t<td width=\"200\">" + LabelFont + "<font></td>")
             << "\t\t\t<td>" + LabelFont + HtmlEscape(lines[i]) + "</font></td>"
             << "\t\t</tr>";
    }
}

} // namespace

// Replaces the angle brackets, the ampersand and the double quote. An apostrophe stays as it is,
// so the result suits element text and double-quoted attributes, not single-quoted ones.
QString HtmlEscape(const QString &text)
{
    return text.toHtmlEscaped();
}

// Odd rows get the colour and even rows no attribute, so counting from 1 shades the first row.
QString AltRowColor(int n, const QString &colour)
{
    return n % 2 != 0 ? "bgcolor=\"" + colour + "\"" : QString();
}

// The test is on the total, not on the percentage: a type observed without a single pass shows a
// real zero, and "---" is kept for no observations.
QString ShowPercent(const ComplianceSubRecord &record)
{
    return record.Total != 0 ? RoundedPercent(record.Percentage) + " %" : QStringLiteral("---");
}

void SummaryOfAuditByHCPType(QStringList &page, const TAuditObj &audit, const QStringList &hcpTypes)
{
    // Counts the rows shown, not the positions passed, so the shading still alternates when
    // unobserved types are skipped.
    int n = 0;
    for (int position = 1; position <= hcpTypes.size(); ++position) {
        // Rows store the type's position in [HCP Types], not the server's key.
        const TComplianceObj compliance = audit.GetCompliance(position);
        // Types without observations get no row, which is what the note at the foot of the page
        // tells the reader.
        if (compliance.Total.Total == 0)
            continue;
        ++n;
        page << "\t\t<tr " + AltRowColor(n, RowColour) + "><td height=\"18\">" + ValueFont + "<b>" +
                    HtmlEscape(LineValue(hcpTypes[position - 1])) + "</b></font></td>";
        // The order must match the first four headings of HCPTableHeader, since nothing but the
        // position ties a figure to its moment.
        for (const ComplianceSubRecord *moment : {&compliance.M1, &compliance.M2, &compliance.M3, &compliance.M4})
            FigureCells(page, *moment);
        // The fifth moment's column group is always left empty.
        for (int i = 0; i < 4; ++i)
            page << "\t\t\t<td align=\"right\"></td>";
        // With the four cells before it this makes five, the width of the fifth heading group, so
        // the total lands under its own heading.
        page << "\t\t\t<td align=\"left\"></td>";
        FigureCells(page, compliance.Total);
        page << "\t\t</tr>";
    }
}

// Steps by four because a scratchpad note is read once for each group of four rows, at the group's
// first row: 1, 5, 9 and so on.
void GetScratchpadNotes(QStringList &page, const TAuditObj &audit, const QStringList &hcpTypes)
{
    for (int p = 1; p <= MAXPAGES; ++p)
        for (int item = 1; item <= OBSERVATIONSPERPAGE; item += 4)
            NoteRows(page, audit, hcpTypes, p, item, audit.GetScratchpadNote(p, item));
}

// Unlike scratchpad notes, these are read for each single row; NoteRows still finds the letter at
// the first row of the group.
void GetObservationNotes(QStringList &page, const TAuditObj &audit, const QStringList &hcpTypes)
{
    for (int p = 1; p <= MAXPAGES; ++p)
        for (int item = 1; item <= OBSERVATIONSPERPAGE; ++item)
            NoteRows(page, audit, hcpTypes, p, item, audit.GetNotes(p, item));
}

// Opens and closes its own table, so the note rows have to be added between the two. The audit's
// comment comes first, then the scratchpad notes, then the observation notes, each set in page and
// row order.
void GetComments(QStringList &page, const TAuditObj &audit, const QStringList &hcpTypes)
{
    page << "\t<table border=\"0\" width=\"100%\" cellspacing=\"0\" cellpadding=\"0\">"
         << "\t<tr>"
         << "\t\t<td colspan=\"2\" style=\"border-left-width: 1px; border-right-width: 1px; "
            "border-top-width: 1px; border-bottom: 1px solid #C0C0C0\"><b><font face=\"Arial\" "
            "size=\"2\">Comments and Observation Notes</font></b></td>"
         << "\t</tr>";
    GapRow(page);
    // An empty comment leaves out the gap below it too, so no blank space shows where it would
    // stand.
    if (!audit.Comment().isEmpty()) {
        page << "\t<tr>"
             << "\t\t<td colspan=\"2\">" + LabelFont + HtmlEscape(audit.Comment()) + "</font></td>"
             << "\t</tr>";
        GapRow(page);
    }
    GetScratchpadNotes(page, audit, hcpTypes);
    GetObservationNotes(page, audit, hcpTypes);
    page << "\t<tr>" << "\t\t<td colspan=\"2\">&nbsp;</td>" << "\t</tr>" << "\t</table>";
}

// Builds the page in memory without reading or writing files; the configuration and the observer's
// name come in as arguments. The returned lines are without line ends, which BuildAuditSummaryPage
// adds when it joins them.
QStringList AuditSummaryLines(const TAuditObj &audit, const TReferenceData &data, const QString &observerName)
{
    // the positions the audit's rows refer to
    const QStringList &hcpTypes = data.HCPTypes;
    const QStringList &moments = data.Moments;
    // Type positions start at 1, so -1 names no type; the result feeds only the figures beside the
    // audit's details.
    const TComplianceObj compliance = audit.GetCompliance(-1);

    QStringList page;
    page << "<html>" << "<head>" << "<title>" << "kivo Audit Summary" << "</title>" << "</head>"
         << "<body topmargin=\"0\" leftmargin=\"0\" rightmargin=\"0\" bottommargin=\"0\">"
         << "<div align=\"center\">"
         << "<table border=\"0\" width=\"900\" id=\"table2\" cellspacing=\"0\" cellpadding=\"0\">"
         << "<tr>" << "<td width=\"5\">&nbsp;</td>" << "<td>"
         << "<table border=\"0\" width=\"100%\" cellspacing=\"0\" cellpadding=\"0\" id=\"table6\">";
    SpacerRow(page);
    page << "\t<tr>"
         << "\t\t<td colspan=\"3\">&nbsp;" + ValueFont + "<b>Audit Summary for " + HtmlEscape(audit.SessionName()) +
                "</b></font></td>"
         << "\t</tr>";
    SpacerRow(page);
    page << "\t<tr>" << "\t\t<td width=\"63%\">";
    DetailsTable(page, audit, observerName);
    page << "\t\t</td>" << "\t\t<td valign=\"bottom\">";
    FiguresTable(page, compliance);
    page << "\t\t</td>" << "\t</tr>"
         << "\t<tr>" << "\t\t<td width=\"63%\" height=\"5\"></td>" << "\t\t<td height=\"5\">" << ""
         << "\t\t</td>" << "\t</tr>"
         << "\t<tr>" << "\t\t<td width=\"100%\" height=\"23\" colspan=\"2\">"
         << "\t\t<table border=\"0\" width=\"100%\" cellspacing=\"0\" cellpadding=\"0\" id=\"table8\">" << "";
    // The table opened just above stays open across these two calls, which add only rows to it;
    // the lines after them close it.
    HCPTableHeader(page, moments);
    SummaryOfAuditByHCPType(page, audit, hcpTypes);
    page << "\t\t<tr>" << "\t\t\t<td colspan=\"30\">&nbsp;</td>" << "\t\t</tr>" << "\t\t</table>";
    GetComments(page, audit, hcpTypes);
    // Closes the wide cell, its row and the inner table opened at the top. The note's table then
    // follows inside the outer table's middle cell, before that is closed in turn.
    page << "\t\t</td>" << "\t</tr>" << "</table>" << ""
         << "<table border=\"0\" width=\"100%\" cellspacing=\"0\" cellpadding=\"0\">"
         << "\t<tr>" << "\t\t<td width=\"63\">"
         << "\t\t" + LabelFont + "Note :</font></td>"
         << "\t\t<td>" + LabelFont + "Only"
         << "\t\tObserved Health Care Providers are Shown.</font></td>"
         << "\t</tr>"
         << "\t<tr>" << "\t\t<td width=\"63\">&nbsp;</td>" << "\t\t<td>&nbsp;</td>" << "\t</tr>"
         << "</table>"
         << "</td>" << "<td width=\"5\">&nbsp;</td>" << "</tr>" << " </table>" << "</div>" << " </body>" << "</html>";
    return page;
}

// Takes a null audit and reports it as an error. It catches no exceptions itself, so a direct
// caller must expect any that reading the configuration or building the page raises.
TSummaryResult BuildAuditSummaryPage(const TAuditObj *audit, const QString &outputPath)
{
    TSummaryResult result;
    if (!audit) {
        result.Error = QStringLiteral("No audit to summarise.");
        return result;
    }
    // An empty output path selects the default file name. Making the path absolute here means the
    // reported FileName still points to the page if the current directory changes later.
    const QString path = QFileInfo(outputPath.isEmpty() ? QString::fromLatin1(AuditSummaryFileName) : outputPath)
                             .absoluteFilePath();
    // One read of the device's configuration for the types, the moments and the observer.
    const TIniFile ini = ReadConfig();
    const QStringList lines = AuditSummaryLines(*audit, TReferenceData::FromConfig(ini),
                                                LookupObserverName(ini, QString::number(audit->Auditor())));
    // Replaced in one step so an open browser never reads half a page.
    if (!WriteFileAtomically(path, ToCp1252(lines.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n")), false,
                             &result.Error))
        return result;
    // Reached only after the write succeeded, so a FileName in the result means that the page is
    // on disk; on failure the writer is given Error to fill instead.
    result.Ok = true;
    result.FileName = path;
    return result;
}

// The audit lives only for this call, which is enough because the result holds just texts and a
// flag.
TSummaryResult BuildAuditSummaryPageFromFile(const QString &auditFileName, const QString &outputPath)
{
    try {
        TAuditObj audit;
        // A file that does not load ends here, before the configuration is read or an existing
        // page is replaced.
        if (!LoadFromStream(audit, auditFileName).Loaded) {
            TSummaryResult result;
            result.Error = auditFileName + " could not be read.";
            return result;
        }
        return BuildAuditSummaryPage(&audit, outputPath);
    } catch (const EKivoError &e) {
        // Turns an EKivoError from loading or from building the page into an ordinary failed
        // result; exceptions of other types still reach the caller.
        TSummaryResult result;
        result.Error = e.Message();
        return result;
    }
}

} // namespace kivo
