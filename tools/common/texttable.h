#pragma once
#include <QList>
#include <QStringList>

namespace kivo::tools {

// Rows of text as lines of columns aligned with two blanks between them. A control
// character in a cell (a device's computer name can hold an escape sequence that would
// clear the admin's screen) is shown as U+FFFD.
QStringList TableLines(const QList<QStringList> &rows);

// The text with every control character (C0, DEL, C1) as U+FFFD.
QString Printable(QString text);

// JSON text with DEL and the C1 controls escaped as \u007f.. (QJsonDocument escapes only
// those below U+0020), so no string in it acts on the terminal it is printed to.
QByteArray TerminalSafeJson(const QByteArray &json);

} // namespace kivo::tools
