#include "storage/mystreamobjectunit.h"

#include "platform/clock.h"

#include <QByteArray>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <random>

using namespace kivo;

namespace {
QByteArray Hex(const char *hex) { return QByteArray::fromHex(hex); }

QByteArray ExtendedBytes(double value)
{
    const TExtendedBytes b = EncodeExtended(value);
    return QByteArray(reinterpret_cast<const char *>(b.data()), qsizetype(b.size()));
}

double Decode(const QByteArray &b) { return DecodeExtended(reinterpret_cast<const std::uint8_t *>(b.constData())); }

std::uint64_t Bits(double v) { return std::bit_cast<std::uint64_t>(v); }

constexpr double Infinity = std::numeric_limits<double>::infinity();
} // namespace

TEST(StreamPrimitives, ExampleValuesAsStored)
{
    QByteArray s;
    WriteStreamInt(s, -1);
    EXPECT_EQ(s, Hex("FFFFFFFF"));
    s.clear();
    WriteStreamLongint(s, 0x12345678);
    EXPECT_EQ(s, Hex("78563412"));
    s.clear();
    WriteStreamBoolean(s, true);
    WriteStreamBoolean(s, false);
    EXPECT_EQ(s, Hex("0100000000000000"));
    s.clear();
    WriteStreamStr(s, "kivo");
    WriteStreamStr(s, "");
    EXPECT_EQ(s, Hex("040000006B69766F00000000"));
    s.clear();
    WriteStreamExtended(s, 40909.5);
    EXPECT_EQ(s, Hex("000000000080CD9F0E40"));
}

// Bytes in file order: eight significand bytes (explicit integer bit), then exponent
// and sign. Every double widens exactly, so each vector also reads back bit for bit.
TEST(ExtendedCodec, VectorsBothWays)
{
    struct {
        double value;
        const char *hex;
    } table[] = {
        {1.0, "0000000000000080FF3F"},
        {40909.5, "000000000080CD9F0E40"},       // 1 January 2012, 12:00
        {-40909.5, "000000000080CD9F0EC0"},      // only the sign bit differs
        {0.0, "00000000000000000000"},
        {-0.0, "00000000000000000080"},
        {0.5, "0000000000000080FE3F"},
        {1.0 / 3.0, "00A8AAAAAAAAAAAAFD3F"},     // all 53 significand bits in use
        {46371.42757060185, "00B05744756D23B50E40"}, // 15 December 2026, 10:15:42.7...
        {1.1574074074074074e-08, "00B867FAEB50D7C6E43F"}, // one millisecond in days
        {-657434.0, "0000000000A081A012C0"},     // 1 January 100
        {2958465.0, "00000000000492B41440"},     // 31 December 9999
        {DBL_MAX, "00F8FFFFFFFFFFFFFE43"},
        {DBL_MIN, "0000000000000080013C"},
        {std::numeric_limits<double>::denorm_min(), "0000000000000080CD3B"},
    };
    for (const auto &c : table) {
        EXPECT_EQ(ExtendedBytes(c.value).toHex().toUpper(), QByteArray(c.hex)) << c.value;
        EXPECT_EQ(Bits(Decode(Hex(c.hex))), Bits(c.value)) << c.hex;
    }
}

TEST(ExtendedCodec, DateTimesRoundTripExactly)
{
    const double values[] = {
        EncodeDateTime(2026, 12, 15, 10, 15, 42, 730), EncodeDateTime(2012, 1, 1, 12, 0, 0),
        EncodeDateTime(1899, 12, 29, 23, 59, 59, 999), EncodeDateTime(1, 1, 1, 0, 0, 0, 1),
        EncodeDateTime(9999, 12, 31, 23, 59, 59, 999), 200.0 / 3.0, -1e-300, 1e300,
    };
    for (double v : values)
        EXPECT_EQ(Bits(Decode(ExtendedBytes(v))), Bits(v)) << v;

    // and a broad sweep of bit patterns across every exponent
    std::mt19937_64 random(42);
    for (int i = 0; i < 200000; ++i) {
        const double v = std::bit_cast<double>(random());
        if (!std::isfinite(v))
            continue;
        ASSERT_EQ(Bits(Decode(ExtendedBytes(v))), Bits(v)) << v;
    }
}

TEST(ExtendedCodec, RoundsExtraPrecisionToNearestEven)
{
    struct {
        const char *hex;
        double expected;
    } table[] = {
        {"0004000000000080FF3F", 1.0},                      // exactly half an ulp above 1: even stays
        {"0104000000000080FF3F", 1.0 + DBL_EPSILON},        // just above half: up
        {"FF03000000000080FF3F", 1.0},                      // just below half: down
        {"000C000000000080FF3F", 1.0 + 2 * DBL_EPSILON},    // half above an odd last bit: up to even
        {"00FCFFFFFFFFFFFFFF3F", 2.0},                      // the carry moves into the exponent
        {"0004000000000080013C", DBL_MIN},                  // smallest normal, half ulp: even
        {"0000000000000080CC3B", 0.0},                      // half the smallest subnormal: ties to 0
        {"0100000000000080CC3B", std::numeric_limits<double>::denorm_min()},
        {"0000000000000080CB3B", 0.0},                      // a quarter: down
        {"00F8FFFFFFFFFFFF003C", DBL_MIN},                  // largest subnormal rounds up to a normal
    };
    for (const auto &c : table)
        EXPECT_EQ(Bits(Decode(Hex(c.hex))), Bits(c.expected)) << c.hex;
}

TEST(ExtendedCodec, NonFiniteAndOutOfRangeReadAsZero)
{
    const char *zeroes[] = {
        "0000000000000080FF7F", // +infinity
        "0000000000000080FFFF", // -infinity
        "00000000000000C0FF7F", // quiet NaN
        "0100000000000080FF7F", // signalling NaN
        "0000000000000080FF43", // 2^1024: beyond the doubles
        "FFFFFFFFFFFFFFFFFE43", // rounds up to 2^1024
        "0000000000000080FF7E", // 2^16256
        "0000000000000040FF3F", // integer bit clear with an exponent: not a number
        "0000000000000080003B", // far below the smallest subnormal
        "00000000000000800100", // smallest normal extended
        "01000000000000000000", // extended denormal
    };
    for (const char *hex : zeroes)
        EXPECT_EQ(Decode(Hex(hex)), 0.0) << hex;
    // infinities and NaN still encode in the x87 layout
    EXPECT_EQ(ExtendedBytes(Infinity).toHex().toUpper(), QByteArray("0000000000000080FF7F"));
    EXPECT_EQ(ExtendedBytes(-Infinity).toHex().toUpper(), QByteArray("0000000000000080FFFF"));
    EXPECT_EQ(Decode(ExtendedBytes(std::nan(""))), 0.0);
}

#if (defined(__x86_64__) || defined(__i386__)) && LDBL_MANT_DIG == 64
// Where the compiler's long double is the x87 format, the hardware is an independent
// judge of the decoder's rounding on arbitrary extended bit patterns.
TEST(ExtendedCodec, AgreesWithTheX87OnRandomPatterns)
{
    std::mt19937_64 random(7);
    for (int i = 0; i < 200000; ++i) {
        std::uint8_t bytes[16] = {};
        const std::uint64_t significand = random() | (1ull << 63);
        // exponents around the double range, where rounding and overflow happen
        const int exponent = 16383 - 1100 + int(random() % 2200);
        const std::uint16_t se = std::uint16_t(exponent | ((random() & 1) << 15));
        std::memcpy(bytes, &significand, 8);
        std::memcpy(bytes + 8, &se, 2);
        long double ld;
        std::memcpy(&ld, bytes, sizeof ld < 16 ? sizeof ld : 16);
        const double hardware = double(ld);
        const double expected = std::isfinite(hardware) ? hardware : 0.0;
        ASSERT_EQ(Bits(DecodeExtended(bytes)), Bits(expected)) << std::hex << significand << " " << se;
    }
}
#endif

TEST(StreamPrimitives, ReadsBackWhatWasWritten)
{
    QByteArray s;
    WriteStreamInt(s, std::numeric_limits<std::int32_t>::min());
    WriteStreamBoolean(s, true);
    WriteStreamExtended(s, 46371.5);
    WriteStreamStr(s, QString::fromUtf8("Hôpital €"));
    WriteStreamInt(s, 7);
    TReadStream r(s);
    EXPECT_EQ(ReadStreamInteger(r), std::numeric_limits<std::int32_t>::min());
    EXPECT_TRUE(ReadStreamBoolean(r));
    EXPECT_EQ(ReadStreamExtended(r), 46371.5);
    EXPECT_EQ(ReadStreamStr(r), QString::fromUtf8("Hôpital €"));
    EXPECT_EQ(ReadStreamLongint(r), 7);
    EXPECT_TRUE(r.AtEnd());
}

TEST(StreamPrimitives, TextsAreCutTo255BytesInTheCodePage)
{
    QByteArray s;
    WriteStreamStr(s, QString(300, QLatin1Char('x')));
    EXPECT_EQ(s.size(), 4 + 255);
    EXPECT_EQ(s.left(4), Hex("FF000000"));
    s.clear();
    WriteStreamStr(s, QString::fromUtf8("日€"));
    EXPECT_EQ(s, Hex("020000003F80"));
}

TEST(StreamPrimitives, BooleansAreTrueOnlyForOne)
{
    const std::int32_t stored[] = {0, 1, 2, -1, 256};
    const bool expected[] = {false, true, false, false, false};
    for (int i = 0; i < 5; ++i) {
        QByteArray s;
        WriteStreamInt(s, stored[i]);
        TReadStream r(s);
        EXPECT_EQ(ReadStreamBoolean(r), expected[i]) << stored[i];
    }
}

// A length outside 1..255 consumes only its four bytes; the next field follows.
TEST(StreamPrimitives, BadTextLengthsReadEmptyAndConsumeOnlyTheLength)
{
    for (std::int32_t length : {0, 256, -1, std::numeric_limits<std::int32_t>::max()}) {
        QByteArray s;
        WriteStreamInt(s, length);
        WriteStreamInt(s, 1234);
        TReadStream r(s);
        EXPECT_EQ(ReadStreamStr(r), QString()) << length;
        EXPECT_EQ(r.Position(), 4);
        EXPECT_EQ(ReadStreamInt(r), 1234) << length;
    }
}

TEST(StreamPrimitives, ReadsPastTheEndGiveEmptyValues)
{
    const QByteArray partial = Hex("0102");
    TReadStream ints(partial);
    EXPECT_EQ(ReadStreamInt(ints), 0);
    EXPECT_TRUE(ints.AtEnd());
    EXPECT_EQ(ReadStreamInt(ints), 0);

    const QByteArray extBytes = Hex("0000000000000080FF");
    TReadStream ext(extBytes);
    EXPECT_EQ(ReadStreamExtended(ext), 0.0);

    const QByteArray boolBytes = Hex("01");
    TReadStream bools(boolBytes);
    EXPECT_FALSE(ReadStreamBoolean(bools));

    // length 10 with three bytes behind it: no text, and the stream is used up
    const QByteArray textBytes = Hex("0A000000616263");
    TReadStream text(textBytes);
    EXPECT_EQ(ReadStreamStr(text), QString());
    EXPECT_TRUE(text.AtEnd());

    TReadStream empty{QByteArrayView()};
    EXPECT_EQ(ReadStreamStr(empty), QString());
    EXPECT_EQ(ReadStreamExtended(empty), 0.0);
}
