#pragma once
// CSV as RFC 4180 says it (UTF-8, CR LF), for every export (the tools and the server).
#include <QByteArray>
#include <QString>
#include <QStringList>

namespace kivo {

// A field with a comma, a double quote or a line break is quoted, with its double
// quotes doubled.
QString CsvField(const QString &text);
// A text cell that a spreadsheet would take for a formula starts with an apostrophe
// instead (OWASP's advice on CSV injection); numbers are never text cells.
QString CsvText(const QString &text);
// One record of fields (already CsvText where they are texts), CR LF after it.
void AppendCsvLine(QByteArray &csv, const QStringList &fields);

} // namespace kivo
