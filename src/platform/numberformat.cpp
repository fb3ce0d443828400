/*
 * Converts doubles to text and back for files whose decimal separator may be a point or a comma.
 * FloatToStr picks a notation by the value's size, trims padding and puts in the separator last,
 * since the trimming steps look for a point. TryStrToFloat turns commas into points before it
 * parses, so it does not depend on DecimalSeparator.
 */
#include "platform/numberformat.h"

#include <QLocale>

#include <charconv>
#include <cmath>

namespace kivo {

namespace {
// std::to_chars formats as printf does in the "C" locale, whatever the process locale.
QString Format(double value, std::chars_format format, int precision)
{
    char buf[64];
    const auto result = std::to_chars(buf, buf + sizeof buf, value, format, precision);
    return QString::fromLatin1(buf, result.ptr - buf);
}

QString Localized(QString text)
{
    const QChar separator = DecimalSeparator();
    if (separator != QLatin1Char('.'))
        text.replace(QLatin1Char('.'), separator);
    return text;
}
} // namespace

QChar DecimalSeparator()
{
    // Read once, at the first call; a later change of the system setting has no effect until the
    // program starts again.
    static const QChar separator = [] {
        const QString point = QLocale::system().decimalPoint();
        return point == QLatin1String(",") ? QLatin1Char(',') : QLatin1Char('.');
    }();
    return separator;
}

QString FloatToStr(double value)
{
    // Zero, negative zero included, must leave here because log10 below has no finite result for
    // it. TryStrToFloat refuses the NAN and INF texts.
    if (value == 0.0 || !std::isfinite(value))
        return std::isnan(value) ? QStringLiteral("NAN") : (value == 0.0 ? QStringLiteral("0") : (value > 0 ? QStringLiteral("INF") : QStringLiteral("-INF")));
    const double magnitude = std::fabs(value);
    // Plain notation while the integer part fits 15 digits and the value is not tiny.
    if (magnitude >= 1e15 || magnitude < 1e-5) {
        // mantissa without trailing zeros, exponent without padding: 1.5E20, 1E-7
        const QString s = Format(value, std::chars_format::scientific, 14);
        const qsizetype e = s.indexOf(QLatin1Char('e'));
        QString mant = s.left(e);
        QString exp = s.mid(e + 1);
        if (mant.contains(QLatin1Char('.'))) {
            while (mant.endsWith(QLatin1Char('0')))
                mant.chop(1);
            if (mant.endsWith(QLatin1Char('.')))
                mant.chop(1);
        }
        // The exponent has a sign and at least two digits: "-07" is cut to "7", and the loop keeps
        // a last digit.
        const bool negative = exp.startsWith(QLatin1Char('-'));
        exp.remove(0, 1);
        while (exp.size() > 1 && exp.startsWith(QLatin1Char('0')))
            exp.remove(0, 1);
        return Localized(mant + QLatin1Char('E') + (negative ? QStringLiteral("-") : QString()) + exp);
    }
    QString s = Format(value, std::chars_format::general, 15);
    if (s.contains(QLatin1Char('e'))) { // general chose exponent form for values below 1e-4
        // Decimals that leave 15 significant digits: 0.00002 has a floor of -5, so 14 + 5 = 19
        // decimals, and trimming gives 0.00002.
        const int decimals = 15 - 1 - int(std::floor(std::log10(magnitude)));
        s = Format(value, std::chars_format::fixed, decimals);
        while (s.endsWith(QLatin1Char('0')))
            s.chop(1);
        if (s.endsWith(QLatin1Char('.')))
            s.chop(1);
    }
    return Localized(s);
}

bool TryStrToFloat(const QString &text, double &value)
{
    QByteArray bytes = text.trimmed().toLatin1();
    // std::from_chars reads no hexadecimal, "inf" or locale; the files hold only these
    for (char c : bytes)
        if (!((c >= '0' && c <= '9') || c == '.' || c == ',' || c == '-' || c == '+' || c == 'e' || c == 'E'))
            return false;
    // "1,234.5" becomes "1.234.5"; parsing stops at the second point, so stop != end refuses it.
    bytes.replace(',', '.');
    const char *begin = bytes.constData();
    const char *end = begin + bytes.size();
    if (begin != end && *begin == '+')
        ++begin;
    double v = 0;
    const auto [stop, error] = std::from_chars(begin, end, v, std::chars_format::general);
    if (begin == end || error != std::errc() || stop != end || !std::isfinite(v))
        return false;
    // Written only on success, so the caller's value survives a refused text.
    value = v;
    return true;
}

} // namespace kivo
