#pragma once
// A compliance breakdown computed once, then written as the API's JSON, the CSV and
// XLSX exports and kivo-server report's table: the figures cannot differ between them.
#include "reportapi.h"
#include "reporting/proportion.h"
#include "serverstore.h"

#include <QByteArray>
#include <QString>
#include <optional>
#include <vector>

class QJsonDocument;

namespace kivo::server {

// One line of a breakdown with its evidence.
struct TComplianceLine {
    QString Key;
    QString Label;
    TProportion Figure;
    std::optional<double> Benchmark; // percent; a unit's own, none for other groups
    QString Status;                  // BenchmarkStatusName, or "not audited"
    bool Audited = true;
    // The audits behind the line; none by moment, where an audit counts under several.
    std::optional<qint64> Audits;
    // hcp-moment: the type's moments 1..5 as lines of their own ("TYPE/M", "TYPE, moment M")
    std::vector<TComplianceLine> Moments;
};

struct TComplianceReport {
    QString GroupName; // as asked: "pca", "hcp-moment"...
    TGroup Group = TGroup::Pca;
    TAuditFilter Filter;
    qint64 Minimum = 0; // opportunities before a rate is judged
    std::vector<TComplianceLine> Rows;
    // none where rows overlap (one observation counts under each of its moments)
    std::optional<TProportion> Overall;

    // The lines of a flat table: the rows, or for hcp-moment each row's moments.
    std::vector<TComplianceLine> Lines() const;
    // "compliance-pca-2026-01-01_2026-12-31" + extension
    QString FileName(const QString &extension) const;
};

// Why a report was not made: the caller's parameters (BadInput, Text names the
// parameter) or the store (Text is the store's error).
struct TReportFailure {
    bool BadInput = false;
    QString Text;
};

// The breakdown the API's parameters ask for (group and the audit filters).
std::optional<TComplianceReport> MakeComplianceReport(TServerStore &store, const TApiQuery &query,
                                                      TReportFailure *failure);

// GET /api/compliance's answer.
QJsonDocument ComplianceJson(const TComplianceReport &report);
// The CSV export: key, label, pass, total, percentage, lower, upper, benchmark, status, audits.
QByteArray ComplianceCsv(const TComplianceReport &report);
// The columns of the CSV and XLSX exports.
const QStringList &ComplianceColumns();

} // namespace kivo::server
