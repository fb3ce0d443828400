// Any text as a sync file: the form body must decode back to the same fields.
#include "sync/syncprotocol.h"

#include <QRegularExpression>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    const QByteArray body = kivo::EncodeFormBody(text);
    // Only unreserved characters, "%XX" escapes, "+", "=" and "&" may appear on the wire.
    for (char c : body) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')
                        || c == '-' || c == '.' || c == '_' || c == '*' || c == '~' || c == '%' || c == '+'
                        || c == '=' || c == '&';
        if (!ok)
            std::abort();
    }
    // ... and decode to the lines of the text, blanks around the whole text dropped.
    QString trimmed = text;
    while (!trimmed.isEmpty() && trimmed.front() <= QChar(' '))
        trimmed.remove(0, 1);
    while (!trimmed.isEmpty() && trimmed.back() <= QChar(' '))
        trimmed.chop(1);
    static const QRegularExpression lineBreak(QStringLiteral("\r\n|\r|\n"));
    const QStringList expected = trimmed.isEmpty() ? QStringList() : trimmed.split(lineBreak);
    if (kivo::DecodeFormBody(body) != expected)
        std::abort();
    return 0;
}
