#pragma once
#include <QString>

namespace kivo {
// The general number format of the text files: at most 15 significant digits, no
// trailing zeros, "0" for zero, exponent form only for very large or small values.
QString FloatToStr(double value);
// Parses a number written by FloatToStr (either decimal separator); false when it is not one.
bool TryStrToFloat(const QString &text, double &value);
}
