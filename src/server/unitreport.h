#pragma once
// The report that goes back to the ward: one unit's figures for one audit period on one
// A4 page, as a single self-contained HTML document (inline style, charts as inline SVG,
// no script), so that the web page, its print and kivo-server report unit's HTML and PDF
// are the same document. Every figure comes from the report functions the other pages use.
#include <QDateTime>
#include <QString>
#include <optional>

namespace httplib {
struct Request;
struct Response;
} // namespace httplib

namespace kivo::server {

class TServerStore;

// Why there is no report: the period is none of the installation's (BadPeriod), the unit
// is not known (UnknownUnit), or the store failed (Text is its error).
struct TUnitReportFailure {
    enum TKind { BadPeriod, UnknownUnit, StoreFailed };
    TKind Kind = StoreFailed;
    QString Text;
};

// The report of unit (its PCA id) for period: the name of one of the installation's audit
// periods, a calendar month "2026-11", or empty for the period (or, where none are
// defined, the month) that holds today. made: when it was made (shown in local time).
std::optional<QString> UnitReportHtml(TServerStore &store, qint64 unit, const QString &period, const QDateTime &made,
                                      TUnitReportFailure *failure);

// GET /report/unit/{id}?period=P for a caller already allowed: the page, or a plain-text
// 400, 404 or 500.
void AnswerUnitReport(TServerStore &store, qint64 unit, const httplib::Request &request, httplib::Response &response);

} // namespace kivo::server
