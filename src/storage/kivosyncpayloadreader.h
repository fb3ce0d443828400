#pragma once
#include "foundation/kivotypes.h"

#include <QString>
#include <QStringList>
#include <memory>

namespace kivo {

class TAuditObj;
struct TReferenceData;

// A sync payload read back into an audit. Loaded false means the text was refused:
// Error names the first offending line ("line 12 "...": what is wrong") and Audit
// is null.
struct TParsedSyncPayload {
    bool Loaded = false;
    QString Error;
    std::unique_ptr<TAuditObj> Audit;
    // [Sync] present means the standalone method; its two keys.
    TSyncMethod SyncMethod = smTalvenor;
    QString Email;
    TkivoOutputFileFormats FileFormat = mfTalvenor;
    // The device's "now" when it wrote the payload: session and row times are
    // relative to it, so writing the audit again at this time gives the same text.
    double SyncTime = 0;
    // The device's [HCP Types] lines ("id=name") as it sent them.
    QStringList HCPTypes;
    // The overall figures as the device computed them; they also count completed rows
    // of groups without a type, which the payload leaves out, so they are kept as sent.
    int Pass = 0;
    int Total = 0;
    double Compliance = 0;
};

// The inverse of ConvertAuditToSync: the payload's lines (the sync file's text, or
// the lines of a decoded push body) back to an audit. Server type ids map to the
// audit's type positions through reference.HCPTypes; the audit takes the reference
// moment method. Numbers are read with either decimal separator. Fields the payload
// does not carry (rows it leaves out, the start time beyond what the session and
// row times give) take their defaults. Reads no configuration of its own.
TParsedSyncPayload ParseSyncPayload(const QStringList &lines, const TReferenceData &reference);
// The same over a whole text, split at CR LF, CR or LF.
TParsedSyncPayload ParseSyncPayload(const QString &text, const TReferenceData &reference);

} // namespace kivo
