#pragma once
// Loading the audits of the working folder, shared by the commands that read them.
#include <QString>

namespace kivo {
class TAuditObj;
struct TComplianceObj;
} // namespace kivo

namespace kivo::cli {

// Loads fileName into audit (cleared first) and returns the stored total. Throws
// TCliError (failed) with the reason when the file does not load.
TComplianceObj LoadAuditFile(const QString &fileName, TAuditObj &audit);

// Loads the registered audit of a session as LoadAuditFile does; throws TCliError
// (bad input) when the session is not registered.
TComplianceObj LoadRegisteredAudit(const QString &session, TAuditObj &audit);

// How a row's timer ended, as the outputs name it: "hand" (stopped by the auditor, a
// measured duration), "auto" (ended by the program, no measurement), or empty.
QString TimerStopName(const TAuditObj &audit, int page, int item);

} // namespace kivo::cli
