/*
 * Prepares text for a terminal by replacing or escaping control characters, and lines up rows in
 * columns. TableLines passes the cells through Printable before it measures them.
 */
#include "texttable.h"

#include <algorithm>

namespace kivo::tools {

namespace {
bool Control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }
} // namespace

QString Printable(QString text)
{
    for (QChar &c : text)
        if (Control(c.unicode()))
            c = QChar(0xfffd);
    return text;
}

QByteArray TerminalSafeJson(const QByteArray &json)
{
    QByteArray out;
    out.reserve(json.size());
    for (qsizetype i = 0; i < json.size(); ++i) {
        const uchar c = uchar(json[i]);
        if (c == 0x7f) {
            out += "\\u007f";
        } else if (c == 0xc2 && i + 1 < json.size() && uchar(json[i + 1]) >= 0x80 && uchar(json[i + 1]) <= 0x9f) {
            out += "\\u00" + QByteArray::number(uchar(json[++i]), 16);
        } else {
            out += char(c);
        }
    }
    return out;
}

QStringList TableLines(const QList<QStringList> &source)
{
    QList<QStringList> rows = source;
    for (QStringList &row : rows)
        for (QString &cell : row)
            cell = Printable(cell);
    QList<qsizetype> widths;
    for (const QStringList &row : rows)
        for (qsizetype c = 0; c < row.size(); ++c) {
            // Rows may differ in length; a column is added when a row first reaches it.
            if (widths.size() <= c)
                widths << 0;
            widths[c] = std::max(widths[c], row[c].size());
        }
    QStringList lines;
    for (const QStringList &row : rows) {
        QString line;
        // The last cell of a row is not padded, so padding leaves no trailing blanks.
        for (qsizetype c = 0; c < row.size(); ++c)
            line += c + 1 < row.size() ? row[c].leftJustified(widths[c] + 2) : row[c];
        lines << line;
    }
    return lines;
}

} // namespace kivo::tools
