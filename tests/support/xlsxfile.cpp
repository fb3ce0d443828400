/*
 * Turns the bytes of an XLSX workbook into sheets of typed cells. ReadXlsx saves the bytes to a
 * temporary file, because the unzip tool extracts from a file, and pulls one XML part after
 * another out of it. Shared strings and styles are parsed before the worksheets, since a cell
 * refers to both by index. A part that is missing or malformed ends the reading with an empty
 * result and a message in *error.
 */
#include "xlsxfile.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QXmlStreamReader>

namespace kivo::test {

namespace {

std::optional<QByteArray> Member(const QString &zip, const QString &name, QString *error)
{
    QProcess unzip;
    unzip.start(QStringLiteral("unzip"), {QStringLiteral("-p"), zip, name});
    // waitForFinished is also false when the tool could not be started; errorString then holds the
    // reason, while unzip's own complaint is on standard error.
    if (!unzip.waitForFinished(30000) || unzip.exitStatus() != QProcess::NormalExit || unzip.exitCode() != 0) {
        *error = "unzip -p " + name + ": " + unzip.errorString() + ' ' + QString::fromUtf8(unzip.readAllStandardError());
        return std::nullopt;
    }
    return unzip.readAllStandardOutput();
}

bool WellFormed(const QXmlStreamReader &xml, const QString &what, QString *error)
{
    // atEnd() turns true on a parse error as well as at the end of the document, so each reading
    // loop needs this check afterwards.
    if (xml.hasError())
        *error = what + ": " + xml.errorString();
    return !xml.hasError();
}

} // namespace

int TXlsxSheet::Rows() const
{
    // The map is sorted as text, where "A10" comes before "A2", so its last entry need not be in
    // the last row and each reference is looked at. "B12" gives 12; a sheet without cells gives 0.
    int rows = 0;
    static const QRegularExpression number(QStringLiteral("\\d+$"));
    for (const auto &[reference, cell] : Cells)
        rows = std::max(rows, number.match(reference).captured(0).toInt());
    return rows;
}

const TXlsxCell *TXlsxSheet::At(int column, int row) const
{
    // At(2, 5) looks up "C5". The single letter limits column to 0..25. The pointer leads into
    // Cells, so it lasts no longer than the sheet.
    const auto it = Cells.find(QChar(char16_t(u'A' + column)) + QString::number(row));
    return it == Cells.end() ? nullptr : &it->second;
}

std::vector<TXlsxSheet> ReadXlsx(const QByteArray &bytes, QString *error)
{
    QTemporaryDir dir;
    const QString zip = dir.filePath(QStringLiteral("book.xlsx"));
    QFile file(zip);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
        *error = QStringLiteral("cannot write the workbook to read it");
        return {};
    }
    // Closing flushes what QFile still buffers, so that the unzip process sees the whole workbook.
    file.close();
    const auto workbook = Member(zip, QStringLiteral("xl/workbook.xml"), error);
    const auto strings = workbook ? Member(zip, QStringLiteral("xl/sharedStrings.xml"), error) : std::nullopt;
    const auto styles = strings ? Member(zip, QStringLiteral("xl/styles.xml"), error) : std::nullopt;
    if (!styles)
        return {};

    QStringList shared;
    {
        QXmlStreamReader xml(*strings);
        while (!xml.atEnd()) {
            xml.readNext();
            // Each si adds an entry, even one without text, to keep the indexes aligned; the t
            // runs of a rich string are joined, so "Ab" and "c" become "Abc".
            if (xml.isStartElement() && xml.name() == QLatin1String("si"))
                shared << QString();
            else if (xml.isStartElement() && xml.name() == QLatin1String("t") && !shared.isEmpty())
                shared.last() += xml.readElementText();
        }
        if (!WellFormed(xml, QStringLiteral("strings"), error))
            return {};
    }
    // the number formats and bold fonts of the cell styles (cellXfs), by index
    std::map<int, QString> formatCodes = {{9, "0%"}, {10, "0.00%"}};
    std::vector<bool> boldFonts;
    std::vector<std::pair<int, int>> xfs; // numFmtId, fontId
    // font and xf elements also occur in other sections of the stylesheet (dxfs, cellStyleXfs);
    // counting those would shift the indexes that cells use.
    bool inFonts = false, inCellXfs = false;
    {
        QXmlStreamReader xml(*styles);
        while (!xml.atEnd()) {
            xml.readNext();
            const auto name = xml.name();
            if (xml.isStartElement()) {
                if (name == QLatin1String("numFmt"))
                    formatCodes[xml.attributes().value("numFmtId").toInt()] = xml.attributes().value("formatCode").toString();
                else if (name == QLatin1String("fonts"))
                    inFonts = true;
                else if (name == QLatin1String("cellXfs"))
                    inCellXfs = true;
                else if (inFonts && name == QLatin1String("font"))
                    boldFonts.push_back(false);
                else if (inFonts && name == QLatin1String("b") && !boldFonts.empty())
                    boldFonts.back() = true;
                else if (inCellXfs && name == QLatin1String("xf"))
                    xfs.emplace_back(xml.attributes().value("numFmtId").toInt(), xml.attributes().value("fontId").toInt());
            } else if (xml.isEndElement()) {
                if (name == QLatin1String("fonts"))
                    inFonts = false;
                else if (name == QLatin1String("cellXfs"))
                    inCellXfs = false;
            }
        }
        if (!WellFormed(xml, QStringLiteral("styles"), error))
            return {};
    }

    std::vector<TXlsxSheet> sheets;
    {
        QXmlStreamReader xml(*workbook);
        while (!xml.atEnd()) {
            xml.readNext();
            if (xml.isStartElement() && xml.name() == QLatin1String("sheet"))
                sheets.push_back({xml.attributes().value("name").toString(), {}, false});
        }
        if (!WellFormed(xml, QStringLiteral("workbook"), error))
            return {};
    }
    for (size_t s = 0; s < sheets.size(); ++s) {
        // Parts are taken by position, not through the workbook's relationships: the second sheet
        // is read from sheet2.xml.
        const auto data = Member(zip, QStringLiteral("xl/worksheets/sheet%1.xml").arg(s + 1), error);
        if (!data)
            return {};
        QString reference;
        TXlsxCell cell;
        QString type;
        {
            QXmlStreamReader xml(*data);
            while (!xml.atEnd()) {
                xml.readNext();
                if (xml.isStartElement() && xml.name() == QLatin1String("pane"))
                    sheets[s].FrozenHeader = xml.attributes().value("state") == QLatin1String("frozen")
                                             && xml.attributes().value("ySplit") == QLatin1String("1");
                if (xml.isStartElement() && xml.name() == QLatin1String("c")) {
                    reference = xml.attributes().value("r").toString();
                    type = xml.attributes().value("t").toString();
                    cell = {};
                    const int style = xml.attributes().value("s").toInt();
                    // A cell without s gets style 0. With xfs[2] = {10, 1}, s="2" gives the format
                    // "0.00%" and the boldness of the second font; an id without a known code
                    // leaves Format empty.
                    if (style >= 0 && size_t(style) < xfs.size()) {
                        cell.Format = formatCodes.count(xfs[style].first) ? formatCodes[xfs[style].first] : QString();
                        cell.Bold = size_t(xfs[style].second) < boldFonts.size() && boldFonts[xfs[style].second];
                    }
                } else if (xml.isStartElement() && xml.name() == QLatin1String("v")) {
                    const QString value = xml.readElementText();
                    // Type s makes the value an index into the shared strings; an index out of
                    // range gives an empty text.
                    if (type == QLatin1String("s"))
                        cell.Text = shared.value(value.toInt());
                    else if (type.isEmpty() || type == QLatin1String("n"))
                        cell.Number = value.toDouble();
                    else
                        cell.Text = value;
                } else if (xml.isEndElement() && xml.name() == QLatin1String("c")) {
                    // Stored at the end tag, so a cell with a style but no value is kept too and
                    // counts in Rows().
                    sheets[s].Cells[reference] = cell;
                }
            }
            if (!WellFormed(xml, sheets[s].Name, error))
                return {};
        }
    }
    return sheets;
}

} // namespace kivo::test
