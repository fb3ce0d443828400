// report unit: a unit's one-page report for a period, the document /report/unit/{id}
// serves, as HTML or printed to PDF by headless Chromium.
#include "servercommand.h"
#include "common/texttable.h"

#include "server/serverstore.h"
#include "server/unitreport.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>

namespace kivo::servercli {

namespace {

// A page of a few hundred kilobytes prints in a few seconds; a browser that hangs must
// not hold the command (or a cron job running it) for ever.
constexpr int PrintMilliseconds = 90000;

// The HTML printed by headless Chromium to PDF bytes, in a folder of its own that only
// this user can read; run without a shell, so no name is ever interpreted.
QByteArray PrintToPdf(const QString &html)
{
    // Looked up on PATH before anything is written, so a machine without the browser fails with
    // the hint and leaves no temporary files.
    const QString chromium = QStandardPaths::findExecutable(QStringLiteral("chromium"));
    if (chromium.isEmpty())
        Failed(QStringLiteral("PDF needs chromium (apt-get install chromium); -o FILE.html writes the page"));
    // Qt replaces the XXXXXX with a unique suffix and deletes the folder when this object goes out
    // of scope. It is declared before the browser and the files, so it is destroyed after them,
    // once nothing uses its contents.
    QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/kivo-unit-report-XXXXXX"));
    if (!folder.isValid())
        Failed("cannot make a temporary folder for the PDF: " + folder.errorString());
    const QString page = folder.filePath(QStringLiteral("unit.html"));
    const QString pdf = folder.filePath(QStringLiteral("unit.pdf"));
    QFile file(page);
    // Writes are buffered, so a full disk may show only at the flush; without that check the
    // browser could be handed a truncated page.
    if (!file.open(QIODevice::WriteOnly) || file.write(html.toUtf8()) < 0 || !file.flush())
        Failed(page + ": " + file.errorString());
    file.close();
    QProcess browser;
    // Puts error output into the same stream as standard output, so the readAll below also picks
    // up what the browser complains about.
    browser.setProcessChannelMode(QProcess::MergedChannels);
    // its profile and caches stay in the private folder and go with it
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), folder.path());
    browser.setProcessEnvironment(environment);
    // Each list element reaches the browser as one argument, so a temporary path with a space
    // stays whole. The profile folder of its own also keeps this run from joining a browser the
    // user already has open. The page goes in as a file URL, which escapes characters that a bare
    // path would not.
    browser.start(chromium, {QStringLiteral("--headless=new"), QStringLiteral("--no-sandbox"), QStringLiteral("--disable-gpu"),
                             QStringLiteral("--disable-dev-shm-usage"), QStringLiteral("--no-first-run"),
                             QStringLiteral("--user-data-dir=") + folder.filePath(QStringLiteral("profile")),
                             QStringLiteral("--no-pdf-header-footer"), QStringLiteral("--print-to-pdf=") + pdf,
                             QUrl::fromLocalFile(page).toString()});
    // Starting has its own limit of 10 s, so a program that cannot be executed is reported as such
    // and not as a slow print.
    if (!browser.waitForStarted(10000))
        Failed(chromium + " does not start: " + browser.errorString());
    if (!browser.waitForFinished(PrintMilliseconds)) {
        browser.kill();
        // Collects the killed process before the folder under it is deleted. With all three limits
        // used up the function takes about 10 + 90 + 5 = 105 s.
        browser.waitForFinished(5000);
        Failed(QStringLiteral("chromium did not print the page within %1 s").arg(PrintMilliseconds / 1000));
    }
    QFile printed(pdf);
    // A clean exit is not enough: the PDF must also be there to open. The open comes last in the
    // condition, so it is tried only after a normal exit with status 0.
    if (browser.exitStatus() != QProcess::NormalExit || browser.exitCode() != 0 || !printed.open(QIODevice::ReadOnly)) {
        // Only the last line of the output is quoted, to keep the error to one line. Splitting an
        // empty string still gives one element, so last() is valid when the browser said nothing.
        const QString said = QString::fromLocal8Bit(browser.readAll()).trimmed().split(QLatin1Char('\n')).last();
        Failed(QStringLiteral("chromium could not print the page (exit %1): %2").arg(browser.exitCode()).arg(said));
    }
    return printed.readAll();
}

// Checks all arguments first, then has the server code build the HTML, and converts it only if a
// PDF is wanted. Bad arguments therefore end the command before the store is opened.
int UnitReport(TContext &context)
{
    bool number = false;
    const qint64 unit = context.Operands[0].toLongLong(&number);
    // The pattern is stricter than the conversion: "+5" converts to 5 but is refused here. At most
    // 18 digits always fit in a qint64, whose largest value has 19.
    if (!number || unit < 0 || !QRegularExpression(QStringLiteral("^\\d{1,18}$")).match(context.Operands[0]).hasMatch())
        BadInput("the unit must be its id (a whole number), not " + tools::Printable(context.Operands[0]));
    if (context.Values(QStringLiteral("--period")).size() > 1)
        BadInput(QStringLiteral("--period is given more than once"));
    const QString output = context.Value(QStringLiteral("-o"));
    // The ending alone picks the format, in any case: "Ward.PDF" is printed, "ward.pdf.html" is
    // written as a page. Without -o this is false, so a PDF never goes to standard output.
    const bool pdf = output.endsWith(QLatin1String(".pdf"), Qt::CaseInsensitive);
    if (context.Has(QStringLiteral("-o")) && !pdf && !output.endsWith(QLatin1String(".html"), Qt::CaseInsensitive)
        && !output.endsWith(QLatin1String(".htm"), Qt::CaseInsensitive))
        BadInput("-o " + tools::Printable(output) + ": the file must end in .html or .pdf");

    const auto store = context.OpenStore();
    server::TUnitReportFailure failure;
    const std::optional<QString> html = server::UnitReportHtml(*store, unit, context.Value(QStringLiteral("--period")),
                                                               QDateTime::currentDateTimeUtc(), &failure);
    // A failing store is a failure of the command; any other reason for having no page is put down
    // to the arguments, which gives a different exit status.
    if (!html && failure.Kind == server::TUnitReportFailure::StoreFailed)
        Failed("cannot make the unit report: " + failure.Text);
    if (!html)
        BadInput(tools::Printable(failure.Text));
    // The PDF is complete in memory before WriteOutput is called, so a failed print leaves an
    // existing FILE as it was.
    WriteOutput(context, pdf ? PrintToPdf(*html) : html->toUtf8());
    return ExitOk;
}

} // namespace

void AddUnitReportCommand(std::vector<TCommand> &table)
{
    // The option names must stay the same as the strings UnitReport asks for. ID is a required
    // operand, which is why UnitReport reads Operands[0] without checking the count.
    table.push_back(
        {"report unit", {"ID"}, "a unit's one-page report for a period, as HTML or PDF",
         "Writes the report that goes back to the ward, the page /report/unit/ID serves: the unit's compliance in "
         "the period with its 95 % interval and n against its benchmark (below, above, not distinguishable, or too "
         "few observations under config report's minimum), compliance by moment and by HCP type, the trend over the "
         "last 8 periods with each change marked beyond or within chance, gloves and bare below the elbows, and the "
         "auditors who observed. -o FILE.html writes the page, -o FILE.pdf prints it to one A4 page with headless "
         "chromium (which must be installed); without -o the HTML goes to standard output. An unknown unit or "
         "period exits with status 2.",
         {{"--period", "P", "An audit period's name (an admin defines them on the web side), or a month as YYYY-MM. "
                            "Default: the period "
                            "that holds today, or else this month."},
          {"-o", "FILE", "Write to FILE (replaced whole): FILE.html the page, FILE.pdf the page printed."}},
         UnitReport});
}

} // namespace kivo::servercli
