// Any bytes twice: as a sync file's text, whose form body must decode back to the same
// lines; and as a form body a device sent, whose lines must encode and decode to
// themselves.
#include "sync/syncprotocol.h"

#include <QRegularExpression>
#include <cstdint>
#include <cstdlib>

namespace {

// The lines a text's form body must decode to: blanks around the whole text dropped.
QStringList Lines(const QString &text)
{
    QString trimmed = text;
    while (!trimmed.isEmpty() && trimmed.front() <= QChar(' '))
        trimmed.remove(0, 1);
    while (!trimmed.isEmpty() && trimmed.back() <= QChar(' '))
        trimmed.chop(1);
    static const QRegularExpression lineBreak(QStringLiteral("\r\n|\r|\n"));
    return trimmed.isEmpty() ? QStringList() : trimmed.split(lineBreak);
}

void EncodeThenDecode(const QString &text)
{
    const QByteArray body = kivo::EncodeFormBody(text);
    // Only unreserved characters, "%XX" escapes, "+", "=" and "&" may appear on the wire.
    for (char c : body) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')
                        || c == '-' || c == '.' || c == '_' || c == '*' || c == '~' || c == '%' || c == '+'
                        || c == '=' || c == '&';
        if (!ok)
            std::abort();
    }
    if (kivo::DecodeFormBody(body) != Lines(text))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    EncodeThenDecode(QString::fromUtf8(bytes));

    // Decoded lines as a sync file again decode to the same lines (but where a line
    // holds a line break or blanks stand around the whole text, which no sync file has).
    EncodeThenDecode(kivo::DecodeFormBody(bytes).join(QStringLiteral("\r\n")));
    return 0;
}
