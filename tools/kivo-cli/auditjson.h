#pragma once
// One audit as JSON, both ways: what `show --json` prints and `import` reads.
#include <QJsonObject>

namespace kivo {
class TAuditObj;
struct TComplianceObj;
} // namespace kivo

namespace kivo::cli {

// The audit with the stored total of its file. Rows are those that hold anything
// beyond a blank row's defaults; date-times are day numbers as stored.
QJsonObject AuditToJson(const TAuditObj &audit, const TComplianceObj &stored);

// Fills a freshly cleared audit from the JSON document text. "version" and "stored"
// are ignored; rows and log entries are taken as given. Throws TCliError (bad input)
// naming the first field that is missing, of the wrong type or out of range.
void AuditFromJson(const QByteArray &text, TAuditObj &audit);

// Throws TCliError (bad input) when the audit file would not keep the audit as it is:
// a row it drops, or a text it cuts or cannot encode.
void CheckAuditSurvivesFile(const TAuditObj &audit);

} // namespace kivo::cli
