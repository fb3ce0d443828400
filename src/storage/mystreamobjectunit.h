#pragma once
#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <array>
#include <cstdint>

// The single-value encodings of the audit file: little-endian 32-bit integers and
// booleans, 80-bit x87 extended reals, and length-prefixed Windows-1252 texts.
// Writers append to a buffer that is written to disk in one go; readers walk a
// buffer holding the whole file and never raise.
namespace kivo {

inline constexpr int MaxStreamStrLength = 255;
inline constexpr int StreamIntSize = 4;
inline constexpr int StreamExtendedSize = 10;

using TExtendedBytes = std::array<std::uint8_t, StreamExtendedSize>;

// Widens a double to the x87 layout: 64-bit significand with explicit integer bit,
// then 15-bit exponent (bias 16383) with the sign in the top bit. Exact for every double.
TExtendedBytes EncodeExtended(double value);
// Rounds an extended to the nearest double (ties to even). Infinities, NaNs, invalid
// encodings and values beyond the double range read as 0.
double DecodeExtended(const std::uint8_t *bytes);

// A read position over bytes that the caller keeps alive. A read that needs more
// bytes than remain consumes the rest and yields the empty value.
class TReadStream {
public:
    explicit TReadStream(QByteArrayView data) : FData(data) {}
    // The stream only views its bytes: a temporary would be gone before the first read.
    explicit TReadStream(QByteArray &&) = delete;
    qsizetype Position() const { return FPosition; }
    qsizetype Remaining() const { return FData.size() - FPosition; }
    bool AtEnd() const { return FPosition >= FData.size(); }
    // Points bytes at the next count bytes and steps over them; false (and at end)
    // when fewer remain.
    bool Take(qsizetype count, QByteArrayView &bytes);

private:
    QByteArrayView FData;
    qsizetype FPosition = 0;
};

void WriteStreamInt(QByteArray &stream, std::int32_t value);
inline void WriteStreamLongint(QByteArray &stream, std::int32_t value) { WriteStreamInt(stream, value); }
void WriteStreamBoolean(QByteArray &stream, bool value);
void WriteStreamExtended(QByteArray &stream, double value);
// Length (cut to 255 bytes) then the Windows-1252 bytes.
void WriteStreamStr(QByteArray &stream, const QString &value);

std::int32_t ReadStreamInt(TReadStream &stream);
inline std::int32_t ReadStreamLongint(TReadStream &stream) { return ReadStreamInt(stream); }
inline std::int32_t ReadStreamInteger(TReadStream &stream) { return ReadStreamInt(stream); }
// True only when the stored integer is exactly 1.
bool ReadStreamBoolean(TReadStream &stream);
double ReadStreamExtended(TReadStream &stream);
// A length outside 1..255 gives the empty text after consuming only the length.
QString ReadStreamStr(TReadStream &stream);

} // namespace kivo
