#pragma once
// What the device says on the wire to the appliance and the hosted server, and how it
// reads the answers. The requests themselves go through THttpClient.
#include "platform/httpclient.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace kivo {

class TProgressSink;

enum TResultCode { rcOK = 0, rcError = 1 };

// "Mozilla/3.0 (compatible; kivo Library)"
QString SyncUserAgent();
// "https://" + the hosted server's host name.
QString HostedSyncBase();

// The push body: the sync file's text as an HTML form (UTF-8). Blanks around the whole
// text are dropped; each line is split at its first "=" and both parts are encoded on
// their own, a line without "=" is a name without a value; lines are joined with "&".
QByteArray EncodeFormBody(const QString &syncFileText);
// The reverse, one line per field (used by the appliance simulator).
QStringList DecodeFormBody(const QByteArray &body);

// Percent-encodes a query value so that a blank, "&", "#" or "=" in it cannot change the
// request. Letters, digits, "-", ".", "_", "~" and ":" (MAC and IPv6 addresses) stay.
QString EncodeQueryValue(const QString &value);

QString LoginUrl(const QString &base);
QString AuditUrl(const QString &base);
QString SyncUrl(const QString &base, const QString &mac, const QString &ip);
QString StateUrl(const QString &base, const QString &mac, const QString &device, const QString &ip, int audits,
                 int lastAuditorId, int lastPcaId);

// The progress text for a push answer; the pull passes "kivo" as the file name.
QString GetSyncResultMessage(const QString &auditFileName, const QString &answer);
// The text of an answer up to its first line break.
QString FirstLine(const QByteArray &answer);

// Shows a failed request's error the way the sync run words it, then asks the sink for
// a 2 s pause so that it can be read. A refused login is known by its status code, not
// by the server's reason phrase ("401 Authorization Required" is one too).
void HandleExceptions(const THttpResult &failed, TProgressSink &progress);

// The device's own marker for an audit skipped by the "My Audits" scope.
inline constexpr const char *SkippedAnswer = "result=255";

} // namespace kivo
