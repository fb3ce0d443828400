#pragma once
// The compliance breakdown as an XLSX workbook, for those who go on in a spreadsheet:
// numbers as numbers, rates as fractions with a percent format.
#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <optional>

namespace kivo::server {

struct TComplianceReport;

inline constexpr const char *XlsxContentType = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

// Sheet "Compliance": the CSV export's columns, header bold and frozen. Sheet
// "Filters": the group, each filter given, the period and made (UTC). None (and
// *error) when the workbook cannot be written.
std::optional<QByteArray> ComplianceXlsx(const TComplianceReport &report, const QDateTime &made, QString *error);

} // namespace kivo::server
