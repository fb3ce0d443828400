/*
 * Builds CSV records as UTF-8 bytes; AppendCsvLine does the quoting itself, so a field already
 * quoted by CsvField would be quoted again.
 */
#include "csvwriter.h"

namespace kivo {

QString CsvField(const QString &text)
{
    if (!text.contains(',') && !text.contains('"') && !text.contains('\r') && !text.contains('\n'))
        return text;
    QString quoted = text;
    quoted.replace('"', QLatin1String("\"\""));
    return '"' + quoted + '"';
}

QString CsvText(const QString &text)
{
    // A text such as "-5" becomes "'-5", so numbers must bypass this function.
    static const QString formulaStarts = QStringLiteral("=+-@\t\r");
    return !text.isEmpty() && formulaStarts.contains(text[0]) ? '\'' + text : text;
}

void AppendCsvLine(QByteArray &csv, const QStringList &fields)
{
    QStringList line;
    for (const QString &field : fields)
        line << CsvField(field);
    csv += line.join(',').toUtf8() + "\r\n";
}

} // namespace kivo
