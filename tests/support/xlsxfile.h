#pragma once
// An XLSX workbook read back the way a spreadsheet would take it: each sheet's cells
// with their value's type and number format. The zip is opened with the unzip tool.
#include <QByteArray>
#include <QString>
#include <map>
#include <optional>
#include <vector>

namespace kivo::test {

struct TXlsxCell {
    std::optional<double> Number; // a number cell; none for a text cell
    QString Text;
    QString Format; // the number format's code ("0.0%"); empty for General
    bool Bold = false;
};

struct TXlsxSheet {
    QString Name;
    std::map<QString, TXlsxCell> Cells; // by reference, "A1"
    bool FrozenHeader = false;          // the rows above row 2 stay put
    // The last row that holds a cell (rows count from 1).
    int Rows() const;
    const TXlsxCell *At(int column, int row) const; // column 0 is A; none when empty
};

// The sheets in workbook order; empty (and *error) when bytes are no workbook.
std::vector<TXlsxSheet> ReadXlsx(const QByteArray &bytes, QString *error);

} // namespace kivo::test
