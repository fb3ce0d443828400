#pragma once
#include <QString>

namespace kivo {

struct ComplianceSubRecord;

// Pass and total counts summed over several audits. A figure over many audits comes
// from these sums, never from an average of their percentages.
struct TComplianceSum {
    long long Pass = 0;
    long long Total = 0;

    void Add(const ComplianceSubRecord &record);
    // Pass / Total x 100 to the nearest integer, halves to the even one; 0 without observations.
    long long Percentage() const;
    // As the main window shows it: "n/a" only without observations, since "0 %" is the
    // figure an auditor most needs to see; else the percentage and " %".
    QString Text() const;
};

} // namespace kivo
