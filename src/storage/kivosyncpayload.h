#pragma once
#include "foundation/kivotypes.h"

#include <QString>

namespace kivo {

class TAuditObj;
struct TReferenceData;

inline constexpr const char *SYNCEXT = ".talvenor";
// The field separator of [Data] and [Transaction] values; every field ends with it.
inline constexpr char AUDITDELIMITER = '|';

// Sections of the sync file, written by ConvertAuditToSync and read by ParseSyncPayload.
namespace syncfile {
inline const QString Data = QStringLiteral("Data");
inline const QString Transaction = QStringLiteral("Transaction");
inline const QString Sync = QStringLiteral("Sync");
inline const QString Header = QStringLiteral("Header");
// Prefixes of a row's note and a group's scratchpad sections ("Notes:1:5").
inline const QString NotesPrefix = QStringLiteral("Notes:");
inline const QString ScratchPadPrefix = QStringLiteral("ScratchPad:");
} // namespace syncfile

// default directory + the whole session name + ".talvenor": "Ward 3.1" gives
// "Ward 3.1.talvenor", so sessions that differ after a dot never share a file.
QString SyncFileName(const TAuditObj &audit);

// Writes the audit's sync file and returns its name. The rows' HCP type positions
// and the [HCP Types] section come from data. A file of that name left by a
// failed push is replaced whole. Rows of a group without an HCP type are sent with
// type 0. Throws EKivoError when the file cannot be written.
QString ConvertAuditToSync(const TAuditObj &audit, const TReferenceData &data, TSyncMethod syncMethod,
                           const QString &email, TkivoOutputFileFormats fileFormat);

} // namespace kivo
