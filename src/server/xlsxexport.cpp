/*
 * Turns a compliance report into the bytes of an XLSX workbook, with the figures on one sheet and
 * the filters behind them on another. ComplianceXlsx sets the number locale, fills a workbook that
 * lives in a temporary folder, closes it and reads the finished file back. The order matters: the
 * file is complete only after the close, and it must be read before the folder goes away at
 * return.
 */
#include "xlsxexport.h"
#include "compliancereport.h"

#include "platform/atomicfile.h"

#include <QDir>
#include <QTemporaryDir>

#include <clocale>
#include <locale.h>
#include <memory>
#include <vector>
#include <xlsxwriter.h>

namespace kivo::server {

namespace {

// Covers leaving early, for instance by an exception; the normal path releases the pointer and
// closes the workbook itself to see the error code.
struct TWorkbookClose {
    void operator()(lxw_workbook *workbook) const { workbook_close(workbook); }
};

// The library prints numbers with the C library's printf, which writes "0,667" under a
// comma-decimal locale (Qt takes the user's at start): a spreadsheet then reads text or
// nothing. This thread writes its workbook in the C locale while it lives.
class TCNumbers {
public:
    // Only the number category becomes "C"; the others are copied from the global locale.
    // uselocale acts on the calling thread alone, so other threads keep their formats.
    TCNumbers() : FC(newlocale(LC_NUMERIC_MASK, "C", duplocale(LC_GLOBAL_LOCALE)))
    {
        // If the locale cannot be made, the thread keeps its current one and the destructor has
        // nothing to undo.
        if (FC)
            FOld = uselocale(FC);
    }
    ~TCNumbers()
    {
        if (FC) {
            // The old locale goes back first, because a locale still in use must not be freed.
            uselocale(FOld);
            freelocale(FC);
        }
    }
    // A copy would restore and free the same locale twice.
    TCNumbers(const TCNumbers &) = delete;
    TCNumbers &operator=(const TCNumbers &) = delete;

private:
    locale_t FC;
    locale_t FOld = nullptr;
};

// The filters a report was made with, as "name, value" lines; those not given are left
// out, the period is always there.
std::vector<std::pair<QString, QString>> FilterLines(const TComplianceReport &report)
{
    const TAuditFilter &f = report.Filter;
    std::vector<std::pair<QString, QString>> lines = {{QStringLiteral("group"), report.GroupName}};
    // An invalid date turns into an empty string, which the loop and the period below take as not
    // given.
    const QString from = f.From.toString(Qt::ISODate), to = f.To.toString(Qt::ISODate);
    for (const auto &[name, value] : {std::pair{"from", from}, std::pair{"to", to}, std::pair{"facility", f.Facility},
                                      std::pair{"unit", f.Pca}, std::pair{"HCP type", f.Hcp},
                                      std::pair{"observer", f.Observer}, std::pair{"method", f.Method}})
        if (!value.isEmpty())
            lines.emplace_back(QLatin1String(name), value);
    QString period = QStringLiteral("every audit");
    if (!from.isEmpty() && !to.isEmpty())
        period = from + QStringLiteral(" to ") + to;
    else if (!from.isEmpty())
        period = QStringLiteral("from ") + from;
    else if (!to.isEmpty())
        period = QStringLiteral("until ") + to;
    lines.emplace_back(QStringLiteral("period"), period);
    return lines;
}

} // namespace

std::optional<QByteArray> ComplianceXlsx(const TComplianceReport &report, const QDateTime &made, QString *error)
{
    // Declared first so that it is destroyed last: numbers are still being formatted while the
    // workbook closes.
    const TCNumbers numbers;
    // the library writes a file (and its scratch files) only: both go to a folder of
    // our own that is gone with it
    QTemporaryDir dir;
    if (!dir.isValid()) {
        *error = "no temporary folder: " + dir.errorString();
        return std::nullopt;
    }
    const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("report.xlsx")));
    // Not const, because the option takes a plain char pointer into this buffer.
    QByteArray scratch = QFile::encodeName(dir.path());
    lxw_workbook_options options = {};
    options.tmpdir = scratch.data();
    std::unique_ptr<lxw_workbook, TWorkbookClose> workbook(workbook_new_opt(path.constData(), &options));
    if (!workbook) {
        *error = QStringLiteral("cannot start the workbook");
        return std::nullopt;
    }
    lxw_format *bold = workbook_add_format(workbook.get());
    format_set_bold(bold);
    lxw_format *percent = workbook_add_format(workbook.get());
    // The format multiplies by 100 for display only: a stored 0.667 shows as 66.7%.
    format_set_num_format(percent, "0.0%");

    lxw_worksheet *sheet = workbook_add_worksheet(workbook.get(), "Compliance");
    const auto text = [](lxw_worksheet *s, lxw_row_t row, lxw_col_t col, const QString &value, lxw_format *format) {
        // An empty text leaves its cell unwritten.
        if (!value.isEmpty())
            worksheet_write_string(s, row, col, value.toUtf8().constData(), format);
    };
    const QStringList &columns = ComplianceColumns();
    // The headers come from ComplianceColumns, but the cells and widths below use fixed column
    // numbers, so a change of order there must be followed here.
    for (qsizetype c = 0; c < columns.size(); ++c)
        text(sheet, 0, lxw_col_t(c), columns[c], bold);
    worksheet_freeze_panes(sheet, 1, 0);
    worksheet_set_column(sheet, 1, 1, 40, nullptr);
    worksheet_set_column(sheet, 4, 7, 11, percent);
    worksheet_set_column(sheet, 8, 8, 20, nullptr);
    lxw_row_t row = 1;
    for (const TComplianceLine &line : report.Lines()) {
        const TProportion &p = line.Figure;
        text(sheet, row, 0, line.Key, nullptr);
        text(sheet, row, 1, line.Label, nullptr);
        worksheet_write_number(sheet, row, 2, double(p.Pass), nullptr);
        worksheet_write_number(sheet, row, 3, double(p.Total), nullptr);
        // Without observations there is no rate to show, so the three cells stay blank rather than
        // claim 0%.
        if (p.Observed()) {
            worksheet_write_number(sheet, row, 4, p.Rate, percent);
            worksheet_write_number(sheet, row, 5, p.Lower, percent);
            worksheet_write_number(sheet, row, 6, p.Upper, percent);
        }
        // the benchmark on the rates' scale, so that a formula can compare the two
        if (line.Benchmark)
            worksheet_write_number(sheet, row, 7, *line.Benchmark / 100, percent);
        text(sheet, row, 8, line.Status, nullptr);
        if (line.Audits)
            worksheet_write_number(sheet, row, 9, double(*line.Audits), nullptr);
        ++row;
    }

    lxw_worksheet *filters = workbook_add_worksheet(workbook.get(), "Filters");
    worksheet_set_column(filters, 0, 0, 14, bold);
    worksheet_set_column(filters, 1, 1, 30, nullptr);
    lxw_row_t line = 0;
    // A copy of the lines, so the time of making can be added after the period.
    auto lines = FilterLines(report);
    lines.emplace_back(QStringLiteral("made (UTC)"), made.toUTC().toString(Qt::ISODate));
    for (const auto &[name, value] : lines) {
        text(filters, line, 0, name, bold);
        text(filters, line, 1, value, nullptr);
        ++line;
    }

    // workbook_close writes the file and frees the workbook even when it fails, so release must
    // give up ownership first or the deleter would free it again. The sheet and format pointers
    // are dead from here on.
    const lxw_error closed = workbook_close(workbook.release());
    if (closed != LXW_NO_ERROR) {
        *error = QStringLiteral("cannot write the workbook: ") + QLatin1String(lxw_strerror(closed));
        return std::nullopt;
    }
    QByteArray bytes;
    QString reason;
    // decodeName undoes the encodeName that made the path for the library.
    if (!ReadWholeFile(QFile::decodeName(path), bytes, &reason)) {
        *error = "cannot read the workbook back: " + reason;
        return std::nullopt;
    }
    return bytes;
}

} // namespace kivo::server
