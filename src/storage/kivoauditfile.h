#pragma once
#include <QByteArray>
#include <QByteArrayView>
#include <QString>

namespace kivo {

class TAuditObj;
struct TComplianceObj;

inline constexpr const char *KIVOEXT = ".kivo";             // saved audit, registered for sync
inline constexpr const char *AUTOSAVEEXT = ".kivoautosave";  // periodic copy while editing
inline constexpr const char *BACKUPEXT = ".bak";             // synced or deleted audit
inline constexpr const char *AUDITFILEHEADER = "kivo";
inline constexpr const char *AUDITFILEVERSION = "1.1";

// A session is known by its name twice: as its key in [Audit Headers] (the name
// itself) and in its file names (below). Why the name cannot be both unchanged,
// i.e. read back as the same key and name the same file; empty when it can.
// Refused: empty, a blank at either end, a control character (line break, tab,
// NUL), "=", a leading ";", "[" or "#", "/" or "\", a character outside
// Windows-1252, more than 200 bytes in a file name.
QString SessionNameProblem(const QString &sessionName);
inline bool IsStorableSessionName(const QString &sessionName) { return SessionNameProblem(sessionName).isEmpty(); }
// Throws EKivoError naming the session and the problem when it is not storable.
void RequireStorableSessionName(const QString &sessionName);

// default directory + session name + ext; a "/" or "\" in the session name becomes
// "_", so no name read from a file reaches outside the working directory.
QString SessionFileName(const QString &sessionName, const QString &ext);
QString AuditFileName(const TAuditObj &audit, const QString &ext);

// Writes the audit under its session name with ext. With ".kivo" it first stops
// every running timer and registers the audit. Logs the save (aaSaveAudit, item 0,
// the file name) before writing, so the file holds its own save entry. Throws
// EKivoError, having written nothing, when the session name is not storable or the
// registration fails, and when the file cannot be written; a registration made by
// this call for a file that does not exist is then taken back. Every save of a
// registered audit (Stop, start-up and backup recovery, import) goes through here.
void SaveAudit(TAuditObj &audit, const QString &ext);

// The file's bytes: header, stored total, the observed rows (plus the first row of
// every observed group, which carries its HCP type and letter), the log.
QByteArray AuditToBytes(const TAuditObj &audit);
// Writes AuditToBytes atomically (temporary file, then rename) and durably.
// Throws EKivoError on failure; an existing file is then left as it was.
void SaveToStream(const TAuditObj &audit, const QString &fileName);

// Fills the audit from the file and returns the total stored in it, with Loaded true
// once the signature matched and the version was readable. An empty file or a wrong
// signature leaves the audit as it was; a missing file or an unreadable version
// resets it (ClearAll). Never raises on any content; values past the end read as 0.
TComplianceObj LoadFromStream(TAuditObj &audit, const QString &fileName);
TComplianceObj LoadFromBytes(TAuditObj &audit, QByteArrayView bytes);

// Deletes default directory + session name + ext; the registry is not touched.
bool DeleteAudit(const TAuditObj &audit, const QString &ext);

} // namespace kivo
