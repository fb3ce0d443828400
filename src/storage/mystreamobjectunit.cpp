/*
 * Turns integers, booleans, doubles and strings into a little-endian byte stream and back. Doubles
 * travel as ten-byte x87 extended values, converted purely with integer bit operations, so the
 * result does not depend on the compiler having an 80-bit type. Strings are a length followed by
 * Windows-1252 bytes. The stream carries no type tags, so values must be read in the order they
 * were written. Reads share the position held in TReadStream, and a read that runs past the end
 * yields zero, false or an empty string.
 */
#include "storage/mystreamobjectunit.h"

#include "platform/codepage.h"

#include <bit>

namespace kivo {

namespace {
constexpr std::uint64_t SignBit = 1ull << 63;
constexpr std::uint64_t IntegerBit = 1ull << 63;
constexpr std::uint64_t DoubleFractionMask = (1ull << 52) - 1;
constexpr int DoubleBias = 1023;
constexpr int ExtendedBias = 16383;
constexpr int ExtendedMaxExponent = 0x7FFF;

double DoubleFromBits(std::uint64_t bits)
{
    return std::bit_cast<double>(bits);
}

// Round-half-to-even of kept + rest / 2^restBits, the same rule the x87 applies when
// it stores an extended as a double.
std::uint64_t RoundShifted(std::uint64_t kept, std::uint64_t rest, std::uint64_t half)
{
    // An exact half goes to the even neighbour: kept 5 becomes 6, kept 4 stays 4. The result may
    // carry into one more bit, which callers must allow for.
    if (rest > half || (rest == half && (kept & 1)))
        ++kept;
    return kept;
}

// Takes the low bytes of value, at most 8 because of the buffer.
void AppendLittleEndian(QByteArray &stream, std::uint64_t value, int bytes)
{
    char buf[8];
    for (int i = 0; i < bytes; ++i)
        buf[i] = char((value >> (8 * i)) & 0xFF);
    stream.append(buf, bytes);
}

std::uint64_t LittleEndian(const std::uint8_t *bytes, int count)
{
    std::uint64_t value = 0;
    // Starts at the last byte, the most significant one, so 34 12 gives 0x1234.
    for (int i = count - 1; i >= 0; --i)
        value = (value << 8) | bytes[i];
    return value;
}
} // namespace

// Widening is exact, so nothing is rounded here. For 1.0 the biased exponent 1023 becomes 16383
// and the significand is just the integer bit.
TExtendedBytes EncodeExtended(double value)
{
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(value);
    const bool negative = (bits & SignBit) != 0;
    const int exponent11 = int((bits >> 52) & 0x7FF);
    const std::uint64_t fraction = bits & DoubleFractionMask;

    std::uint64_t significand = 0;
    int exponent = 0;
    if (exponent11 == 0x7FF) { // infinity, or a NaN kept quiet
        exponent = ExtendedMaxExponent;
        // Bit 62 is the quiet bit; infinity has a zero fraction and must not get it, or it would
        // become a NaN.
        significand = IntegerBit | (fraction << 11) | (fraction ? 1ull << 62 : 0);
    } else if (exponent11 != 0) {
        exponent = exponent11 - DoubleBias + ExtendedBias;
        significand = IntegerBit | (fraction << 11);
    } else if (fraction != 0) {
        // A subnormal double is a normal extended: move its top bit to the integer bit.
        const int top = 63 - std::countl_zero(fraction);
        significand = fraction << (63 - top);
        // The smallest subnormal, fraction 1, has top 0 and gets exponent 15309, which is 2^-1074.
        exponent = top - 1074 + ExtendedBias;
    }
    const std::uint16_t signExponent = std::uint16_t(exponent | (negative ? 0x8000 : 0));

    TExtendedBytes out{};
    for (int i = 0; i < 8; ++i)
        out[i] = std::uint8_t(significand >> (8 * i));
    out[8] = std::uint8_t(signExponent & 0xFF);
    out[9] = std::uint8_t(signExponent >> 8);
    return out;
}

// Narrows to a double with a single rounding. Infinity, NaN and values too large for a double all
// come back as 0, so an encoded infinity does not survive a round trip.
double DecodeExtended(const std::uint8_t *bytes)
{
    const std::uint64_t significand = LittleEndian(bytes, 8);
    const std::uint16_t signExponent = std::uint16_t(LittleEndian(bytes + 8, 2));
    const std::uint64_t sign = (signExponent & 0x8000) ? SignBit : 0;
    const int exponent = signExponent & 0x7FFF;

    if (exponent == ExtendedMaxExponent)
        return 0; // infinity or NaN
    if ((significand & IntegerBit) == 0)
        // zero and the denormals (far below any double) keep their sign; an
        // "unnormal" (exponent set, integer bit clear) is no number at all
        return exponent == 0 ? DoubleFromBits(sign) : 0;
    if (exponent == 0)
        return DoubleFromBits(sign); // pseudo-denormal: magnitude near 2^-16382

    int e = exponent - ExtendedBias;
    if (e > DoubleBias)
        return 0;
    if (e >= 1 - DoubleBias) {
        // normal double: keep the top 53 bits, round on the 11 below
        std::uint64_t mantissa = RoundShifted(significand >> 11, significand & 0x7FF, 0x400);
        // Rounding an all-ones mantissa carries to 2^53; halving it and raising the exponent keeps
        // the value, but can push it out of range.
        if (mantissa >> 53) {
            mantissa >>= 1;
            if (++e > DoubleBias)
                return 0;
        }
        return DoubleFromBits(sign | (std::uint64_t(e + DoubleBias) << 52) | (mantissa & DoubleFractionMask));
    }
    // subnormal double: count units of 2^-1074; a carry into bit 52 is the smallest
    // normal, which the same bit pattern already encodes
    const int shift = -(e + 1011); // 12 or more
    std::uint64_t units = 0;
    // Shifting a 64-bit value by 64 is undefined, hence the separate case, where only rounding can
    // give one unit. Beyond 64 the value is under half a unit and becomes a signed zero.
    if (shift < 64)
        units = RoundShifted(significand >> shift, significand & ((1ull << shift) - 1), 1ull << (shift - 1));
    else if (shift == 64)
        units = RoundShifted(0, significand, 1ull << 63);
    return DoubleFromBits(sign | units);
}

bool TReadStream::Take(qsizetype count, QByteArrayView &bytes)
{
    if (count < 0 || count > Remaining()) {
        // Jumping to the end makes later non-empty reads fail too, instead of picking up
        // misaligned bytes.
        FPosition = FData.size();
        bytes = QByteArrayView();
        return false;
    }
    bytes = FData.sliced(FPosition, count);
    FPosition += count;
    return true;
}

void WriteStreamInt(QByteArray &stream, std::int32_t value)
{
    AppendLittleEndian(stream, std::uint32_t(value), StreamIntSize);
}

void WriteStreamBoolean(QByteArray &stream, bool value) { WriteStreamInt(stream, value ? 1 : 0); }

void WriteStreamExtended(QByteArray &stream, double value)
{
    const TExtendedBytes bytes = EncodeExtended(value);
    stream.append(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size()));
}

void WriteStreamStr(QByteArray &stream, const QString &value)
{
    const QByteArray bytes = ToCp1252(value);
    // The prefix counts encoded bytes after the cut, so the reader's upper limit accepts it.
    const qsizetype length = qMin<qsizetype>(bytes.size(), MaxStreamStrLength);
    WriteStreamInt(stream, std::int32_t(length));
    if (length > 0)
        stream.append(bytes.constData(), length);
}

std::int32_t ReadStreamInt(TReadStream &stream)
{
    QByteArrayView bytes;
    if (!stream.Take(StreamIntSize, bytes))
        return 0;
    return std::int32_t(std::uint32_t(LittleEndian(reinterpret_cast<const std::uint8_t *>(bytes.data()), StreamIntSize)));
}

// Anything but 1 is false, including a failed read, which gives 0.
bool ReadStreamBoolean(TReadStream &stream) { return ReadStreamInt(stream) == 1; }

double ReadStreamExtended(TReadStream &stream)
{
    QByteArrayView bytes;
    if (!stream.Take(StreamExtendedSize, bytes))
        return 0;
    return DecodeExtended(reinterpret_cast<const std::uint8_t *>(bytes.data()));
}

QString ReadStreamStr(TReadStream &stream)
{
    const std::int32_t length = ReadStreamInt(stream);
    // A refused length consumes only the prefix; an empty string takes this path as well.
    if (length < 1 || length > MaxStreamStrLength)
        return QString();
    QByteArrayView bytes;
    if (!stream.Take(length, bytes))
        return QString();
    return FromCp1252(bytes);
}

} // namespace kivo
