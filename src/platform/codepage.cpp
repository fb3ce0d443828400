#include "platform/codepage.h"

#include <array>

namespace kivo {
namespace {
// 0x80..0x9F; 0 marks the five bytes the code page leaves undefined (kept as C1 controls).
constexpr std::array<char16_t, 32> High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
} // namespace

QString FromCp1252(QByteArrayView bytes)
{
    QString out;
    out.resize(bytes.size());
    QChar *dst = out.data();
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        dst[i] = (c >= 0x80 && c <= 0x9F) ? QChar(High[c - 0x80]) : QChar(c);
    }
    return out;
}

namespace {
bool HasByte(char16_t u, char *byte)
{
    if (u < 0x80 || (u >= 0xA0 && u <= 0xFF)) {
        *byte = char(u);
        return true;
    }
    for (int k = 0; k < 32; ++k)
        if (High[k] == u) {
            *byte = char(0x80 + k);
            return true;
        }
    return false;
}
} // namespace

bool IsCp1252(QStringView text)
{
    char byte;
    for (const QChar c : text)
        if (!HasByte(c.unicode(), &byte))
            return false;
    return true;
}

QByteArray ToCp1252(QStringView text)
{
    QByteArray out;
    out.resize(text.size());
    char *dst = out.data();
    qsizetype n = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t u = text[i].unicode();
        if (QChar::isHighSurrogate(u) && i + 1 < text.size() && QChar::isLowSurrogate(text[i + 1].unicode()))
            ++i; // one character outside the code page, one "?"
        char byte = '?';
        HasByte(u, &byte);
        dst[n++] = byte;
    }
    out.resize(n);
    return out;
}
} // namespace kivo
