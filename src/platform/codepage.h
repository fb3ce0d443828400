#pragma once
#include <QByteArray>
#include <QString>

// Texts on disk are Windows-1252 bytes, the code page of the devices in the field.
namespace kivo {
QString FromCp1252(QByteArrayView bytes);
// A character the code page lacks becomes "?".
QByteArray ToCp1252(QStringView text);
// Whether every character of text has a byte in the code page (writes back unchanged).
bool IsCp1252(QStringView text);
}
