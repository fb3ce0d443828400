#include "platform/numberformat.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace kivo {

QString FloatToStr(double value)
{
    if (value == 0.0 || !std::isfinite(value))
        return std::isnan(value) ? QStringLiteral("NAN") : (value == 0.0 ? QStringLiteral("0") : (value > 0 ? QStringLiteral("INF") : QStringLiteral("-INF")));
    char buf[64];
    const double magnitude = std::fabs(value);
    // Plain notation while the integer part fits 15 digits and the value is not tiny.
    if (magnitude >= 1e15 || magnitude < 1e-5) {
        std::snprintf(buf, sizeof buf, "%.14E", value);
        // mantissa without trailing zeros, exponent without padding: 1.5E20, 1E-7
        QString s = QString::fromLatin1(buf);
        const qsizetype e = s.indexOf(QLatin1Char('E'));
        QString mant = s.left(e);
        QString exp = s.mid(e + 1);
        if (mant.contains(QLatin1Char('.'))) {
            while (mant.endsWith(QLatin1Char('0')))
                mant.chop(1);
            if (mant.endsWith(QLatin1Char('.')))
                mant.chop(1);
        }
        const bool negative = exp.startsWith(QLatin1Char('-'));
        exp.remove(0, 1);
        while (exp.size() > 1 && exp.startsWith(QLatin1Char('0')))
            exp.remove(0, 1);
        return mant + QLatin1Char('E') + (negative ? QStringLiteral("-") : QString()) + exp;
    }
    std::snprintf(buf, sizeof buf, "%.15g", value);
    QString s = QString::fromLatin1(buf);
    if (s.contains(QLatin1Char('e'))) { // %g chose exponent form for values below 1e-4
        const int decimals = 15 - 1 - int(std::floor(std::log10(magnitude)));
        std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
        s = QString::fromLatin1(buf);
        while (s.endsWith(QLatin1Char('0')))
            s.chop(1);
        if (s.endsWith(QLatin1Char('.')))
            s.chop(1);
    }
    return s;
}

bool TryStrToFloat(const QString &text, double &value)
{
    QByteArray bytes = text.trimmed().toLatin1();
    if (bytes.isEmpty())
        return false;
    bytes.replace(',', '.');
    const char *begin = bytes.constData();
    char *end = nullptr;
    const double v = std::strtod(begin, &end);
    if (end != begin + bytes.size() || !std::isfinite(v))
        return false;
    // strtod also reads hexadecimal and "inf"; the files never hold those
    for (char c : bytes)
        if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E'))
            return false;
    value = v;
    return true;
}

} // namespace kivo
