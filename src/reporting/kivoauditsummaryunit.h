#pragma once
#include <QString>
#include <QStringList>

// The one-page HTML summary of an audit: header data, overall figures, compliance
// per HCP type and moment, the comment and every note. Written as Windows-1252 text
// with CR LF line ends, like the other text files of the program.
namespace kivo {

class TAuditObj;
struct TReferenceData;
struct ComplianceSubRecord;

inline constexpr const char *AuditSummaryFileName = "auditsummary.htm";

struct TSummaryResult {
    bool Ok = false;
    QString FileName; // absolute path of the page written
    QString Error;    // why nothing was written
};

// Writes the page of audit to outputPath (empty: auditsummary.htm in the working
// folder), replacing an existing file atomically. The configuration file of the
// working folder supplies the HCP types, the moment codes and the observer name.
TSummaryResult BuildAuditSummaryPage(const TAuditObj *audit, const QString &outputPath = QString());

// Loads the audit file into a new audit object first; a file that does not load
// writes nothing and fails.
TSummaryResult BuildAuditSummaryPageFromFile(const QString &auditFileName, const QString &outputPath = QString());

// The page as lines, without line ends. data gives the HCP types the rows' positions
// refer to and the moment labels; reads no file.
QStringList AuditSummaryLines(const TAuditObj &audit, const TReferenceData &data, const QString &observerName);

// Appenders of the page. hcpTypes are the "id=name" lines of [HCP Types] in file
// order; a row's HCP type is a position in that list.
void SummaryOfAuditByHCPType(QStringList &page, const TAuditObj &audit, const QStringList &hcpTypes);
void GetComments(QStringList &page, const TAuditObj &audit, const QStringList &hcpTypes);
void GetScratchpadNotes(QStringList &page, const TAuditObj &audit, const QStringList &hcpTypes);
void GetObservationNotes(QStringList &page, const TAuditObj &audit, const QStringList &hcpTypes);

// 'bgcolor="colour"' for odd n, empty for even n.
QString AltRowColor(int n, const QString &colour);
// The rounded percentage (halves to even) and " %", or "---" without observations.
QString ShowPercent(const ComplianceSubRecord &record);
// "&", "<", ">" and the double quote as entities.
QString HtmlEscape(const QString &text);

} // namespace kivo
