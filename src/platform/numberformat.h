#pragma once
#include <QChar>
#include <QString>

namespace kivo {
// The general number format of the text files: at most 15 significant digits, no
// trailing zeros, "0" for zero, exponent form only for very large or small values,
// and the system's decimal separator. Never the C library's locale, which the
// application object sets from the environment.
QString FloatToStr(double value);
// Parses a number written by FloatToStr with either decimal separator, whatever the
// locale; false when it is not one.
bool TryStrToFloat(const QString &text, double &value);
// The decimal separator FloatToStr writes: "," when the user's number format uses a
// comma, otherwise "." (a separator Windows-1252 lacks, or one the readers do not
// accept, would make the files unreadable).
QChar DecimalSeparator();
}
