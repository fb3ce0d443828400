/*
 * Builds and reads the text exchanged with the server: the form body of a push, the page addresses
 * with their query values, and the messages shown for answers and failed requests. Two encodings
 * live side by side and must not be mixed up: form bodies turn a blank into "+", query values turn
 * it into "%20". Both work on UTF-8 bytes. Apart from HandleExceptions, which drives the progress
 * sink it is given, the functions only return text.
 */
#include "sync/syncprotocol.h"

#include "deployment.h"
#include "foundation/kivogetvariableunit.h"
#include "platform/progress.h"


namespace kivo {

namespace {

const char HexDigits[] = "0123456789ABCDEF";

// The byte must arrive unsigned, or the shift could give a negative index into HexDigits. 0xE9 has
// the halves 14 and 9 and gives "%E9".
void AppendPercent(QByteArray &out, unsigned char c)
{
    out += '%';
    out += HexDigits[c >> 4];
    out += HexDigits[c & 15];
}

// The HTML form serialisation of one name or value, given as UTF-8, written at out
// (room for three bytes per input byte); returns the end of what was written.
char *FormEncoded(char *out, QByteArrayView utf8)
{
    for (const char ch : utf8) {
        const auto c = static_cast<unsigned char>(ch);
        // The ranges are plain ASCII, so the bytes of a longer character are all escaped: "é" is
        // C3 A9 in UTF-8 and becomes "%C3%A9".
        if (c == ' ') {
            *out++ = '+';
        } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-'
                   || c == '.' || c == '_') {
            *out++ = char(c);
        } else {
            *out++ = '%';
            *out++ = HexDigits[c >> 4];
            *out++ = HexDigits[c & 15];
        }
    }
    return out;
}

// Takes both cases of hexadecimal digits; -1 is how FormDecoded tells a real escape from a stray
// "%".
int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Decoding never lengthens the text, since an escape shrinks from three bytes to one, so a buffer
// of the part's own size is enough. A "%" without two hexadecimal digits after it is kept as it
// stands: "5%" stays "5%".
QString FormDecoded(QByteArrayView part)
{
    QByteArray bytes(part.size(), Qt::Uninitialized);
    char *out = bytes.data();
    const char *in = part.data();
    const qsizetype size = part.size();
    for (qsizetype i = 0; i < size; ++i) {
        const char c = in[i];
        int high = 0, low = 0;
        if (c == '+') {
            *out++ = ' ';
        } else if (c == '%' && i + 2 < size && (high = HexValue(in[i + 1])) >= 0 && (low = HexValue(in[i + 2])) >= 0) {
            *out++ = char(high * 16 + low);
            // Skips the two digits; the loop itself steps over the "%". With "%41" the digits 4
            // and 1 give 65, "A", and i goes from 0 to 2 and then to 3, the end.
            i += 2;
        } else {
            *out++ = c;
        }
    }
    // UTF-8 is read only once all bytes are together, because one character can be spread over
    // several escapes, as in "%C3%A9".
    return QString::fromUtf8(bytes.constData(), out - bytes.constData());
}

} // namespace

QString SyncUserAgent()
{
    return QStringLiteral("Mozilla/3.0 (compatible; ") + GetVariable(vtAppName) + QStringLiteral(" Library)");
}

QString HostedSyncBase()
{
    return QStringLiteral("https://") + QString::fromUtf8(deployment::HostedSyncHost);
}

QByteArray EncodeFormBody(const QString &syncFileText)
{
    // Worked on the UTF-8 bytes in one pass: a blank or a line break is one byte there,
    // and no byte of a longer character can be taken for one.
    const QByteArray text = syncFileText.toUtf8();
    // Delphi-style trim: every character up to the blank counts as a blank.
    qsizetype begin = 0, end = text.size();
    // Without the unsigned cast, bytes above 127 could compare as negative and letters such as "é"
    // at the edges would be trimmed away.
    while (begin < end && static_cast<unsigned char>(text[begin]) <= ' ')
        ++begin;
    while (end > begin && static_cast<unsigned char>(text[end - 1]) <= ' ')
        --end;
    // At most three bytes for each byte of the text, and one "&" for each line break.
    QByteArray body(3 * (end - begin), Qt::Uninitialized);
    // The "=" is copied one for one and so stays within that room. "a=é", a line feed and "b" are
    // 6 bytes with room for 18; the result "a=%C3%A9&b" takes 10, and truncate cuts off the rest.
    char *out = body.data();
    qsizetype pos = begin;
    // A text of blanks only leaves begin equal to end, skips the loop and gives an empty body. An
    // empty line in the middle is kept as an empty field: "a&&b".
    while (pos < end) {
        qsizetype lineEnd = pos;
        while (lineEnd < end && text[lineEnd] != '\r' && text[lineEnd] != '\n')
            ++lineEnd;
        const QByteArrayView line(text.constData() + pos, lineEnd - pos);
        const qsizetype eq = line.indexOf('=');
        if (eq < 0) {
            out = FormEncoded(out, line);
        } else {
            // Only the first "=" stays a separator; later ones belong to the value and are
            // escaped, so "a=b=c" becomes "a=b%3Dc".
            out = FormEncoded(out, line.first(eq));
            *out++ = '=';
            out = FormEncoded(out, line.sliced(eq + 1));
        }
        if (lineEnd == end)
            break;
        // CR LF, CR or LF ends the line; the next line follows, even an empty last one.
        pos = lineEnd + (text[lineEnd] == '\r' && lineEnd + 1 < end && text[lineEnd + 1] == '\n' ? 2 : 1);
        *out++ = '&';
    }
    body.truncate(out - body.constData());
    return body;
}

QStringList DecodeFormBody(const QByteArray &body)
{
    QStringList lines;
    if (body.isEmpty())
        return lines;
    lines.reserve(body.count('&') + 1);
    // Fields are split before they are decoded, so an escaped "%26" or "%3D" cannot act as a
    // separator. The loop ends through the return for the field that reaches the end of the body;
    // "a=1&" therefore gives "a=1" and an empty line.
    for (qsizetype start = 0;;) {
        qsizetype end = body.indexOf('&', start);
        if (end < 0)
            end = body.size();
        const QByteArrayView field(body.constData() + start, end - start);
        const qsizetype eq = field.indexOf('=');
        if (eq < 0)
            lines << FormDecoded(field);
        else
            lines << FormDecoded(field.first(eq)) + '=' + FormDecoded(field.sliced(eq + 1));
        if (end == body.size())
            return lines;
        start = end + 1;
    }
}

// The set of kept characters differs from FormEncoded: "~" and ":" stay here, "*" is escaped. What
// comes out is pure ASCII, so reading it as Latin-1 loses nothing.
QString EncodeQueryValue(const QString &value)
{
    QByteArray out;
    for (const char ch : value.toUtf8()) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
            || c == '_' || c == '~' || c == ':')
            out += char(c);
        else
            AppendPercent(out, c);
    }
    return QString::fromLatin1(out);
}

// Like the other address builders, this adds a path that begins with "/", so base has to come
// without a closing slash.
QString LoginUrl(const QString &base)
{
    return base + QStringLiteral("/login.htm");
}

QString AuditUrl(const QString &base)
{
    return base + QStringLiteral("/audit.htm");
}

QString SyncUrl(const QString &base, const QString &mac, const QString &ip)
{
    return base + QStringLiteral("/sync.htm?type=sync&mac=") + EncodeQueryValue(mac) + QStringLiteral("&deviceip=")
           + EncodeQueryValue(ip) + QStringLiteral("&version=") + EncodeQueryValue(QString::fromLatin1(VERSION));
}

QString StateUrl(const QString &base, const QString &mac, const QString &device, const QString &ip, int audits,
                 int lastAuditorId, int lastPcaId)
{
    return base + QStringLiteral("/kivostate.htm?&mac=") + EncodeQueryValue(mac) + QStringLiteral("&device=")
           + EncodeQueryValue(device) + QStringLiteral("&ip=") + EncodeQueryValue(ip) + QStringLiteral("&audits=")
           + QString::number(audits) + QStringLiteral("&lastauditorid=") + QString::number(lastAuditorId)
           + QStringLiteral("&lastpcaid=") + QString::number(lastPcaId) + QStringLiteral("&version=")
           + EncodeQueryValue(QString::fromLatin1(VERSION));
}

// The answer must match to the last character; a trailing line break would already send "result=1"
// to the end, where an unknown answer is shown as it came. FirstLine cuts that break off.
QString GetSyncResultMessage(const QString &auditFileName, const QString &answer)
{
    if (answer == QLatin1String("result=1"))
        return auditFileName + QStringLiteral(" successfully sync'd");
    if (answer == QLatin1String("result=0"))
        return auditFileName + QStringLiteral(" was unable to sync");
    if (answer == QLatin1String("result=3"))
        return QStringLiteral("This device is not permitted to sync audit data.");
    if (answer == QLatin1String("result=5"))
        return QStringLiteral("Talvenor is currently in Maintenance Mode please try again later.");
    if (answer == QLatin1String(SkippedAnswer))
        return QStringLiteral("Skipping sync of ") + auditFileName;
    return answer;
}

// Searching the raw bytes is sound because CR and LF never occur inside a longer UTF-8 character.
// An answer that starts with a line break gives an empty text.
QString FirstLine(const QByteArray &answer)
{
    qsizetype end = 0;
    while (end < answer.size() && answer[end] != '\r' && answer[end] != '\n')
        ++end;
    return QString::fromUtf8(answer.left(end));
}

void HandleExceptions(const THttpResult &failed, TProgressSink &progress)
{
    // This test rests on the wording of ErrorText and comes before the status code; whatever fills
    // ErrorText has to keep "Host not found" in it for this message to appear.
    if (failed.ErrorText.contains(QLatin1String("Host not found")))
        progress.UpdateProgress(QStringLiteral("Unable to Connect to Talvenor."), 0, 100, false);
    else if (failed.StatusCode == 401)
        progress.UpdateProgress(QStringLiteral("Invalid Username or Password"), 0, 100, false);
    else
        progress.UpdateProgress(failed.ErrorText, 100, 0, false);
    progress.Pause(2000);
}

} // namespace kivo
