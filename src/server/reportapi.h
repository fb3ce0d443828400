#pragma once
// The report side of the JSON API under /api/ that the pages and scripts read, and
// the pieces every endpoint of the web side shares: query parsing, JSON answers and
// the answers to a refused caller. Readers are viewers and admins.
#include "reporting/proportion.h"
#include "serverstore.h"

#include <QByteArray>
#include <QJsonObject>
#include <QHash>
#include <QMap>
#include <QString>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace httplib {
struct Request;
struct Response;
} // namespace httplib

class QJsonDocument;

namespace kivo::server {

class THttpServer;

class TWebAuth;
struct TWebCheck;
struct TWebCaller;

// The query of an API request, each parameter once.
using TApiQuery = QHash<QString, QString>;

// The key=value entries of an INI section, in file order.
using TIniEntries = std::vector<std::pair<QString, QString>>;
// The sections of the reference data's INI text in their order, and one of them.
std::vector<std::pair<QString, TIniEntries>> IniSections(const QString &text);
TIniEntries IniSection(const QString &text, const QString &section);
QString IniValue(const TIniEntries &entries, const QString &key);
// The query of request: each parameter at most once; none (and *problem) otherwise.
std::optional<TApiQuery> ParseQuery(const httplib::Request &request, QString *problem);
// "-2026-01-01_2026-12-31" (or "-from-..", "-to-..", ""): the period an export covers, for
// its file name.
QString PeriodSuffix(const TAuditFilter &filter);
// Refuses (400) a parameter that is not among known.
bool OnlyKnownParameters(const TApiQuery &query, const QStringList &known, httplib::Response &response);
// The filters of the audit list and the reports (from, to, facility, pca, hcp,
// observer, method); others are the endpoint's own parameters. None (and a 400
// naming the problem) for a bad or unknown parameter.
std::optional<TAuditFilter> AuditFilter(const TApiQuery &query, const QStringList &others, httplib::Response &response);
// The same without an answer: none and *problem for a bad or unknown parameter.
std::optional<TAuditFilter> AuditFilterOf(const TApiQuery &query, const QStringList &others, QString *problem);

void AnswerJson(httplib::Response &response, const QJsonDocument &document, int status = 200);
// A JSON error answer: {"error": text}.
void AnswerJsonError(httplib::Response &response, int status, const QString &text);
// 401, 403, 429 or 500 for a caller the web side refused, as JSON.
void AnswerRefusal(const TWebCheck &check, httplib::Response &response);
// The database failed: logged with what, a 500 for the caller.
void AnswerStoreFailure(httplib::Response &response, const QString &what, const QString &error);

// The units of the reference data ([PCA]) that no row names, as not audited, within the
// filter's facility and unit; rows stay in unit order.
void AddUnitsNotAudited(std::vector<TComplianceRow> &rows, const QString &referenceIni, const TAuditFilter &filter);

// A rate with its evidence for the pages: pass, total (n), percentage, lower and upper
// (the 95 % interval, percent), enough (n reaches the minimum), benchmark and status.
QJsonObject ProportionJson(const TProportion &p, qint64 minimum, std::optional<double> benchmark);

using TApiHandler = std::function<void(const TWebCaller &, const TApiQuery &, const httplib::Request &,
                                       httplib::Response &)>;

class TReportApi {
public:
    TReportApi(TServerStore &store, TWebAuth &web);
    void Route(THttpServer &server);

    // Registers an endpoint: the caller is checked for one of roles (and for the CSRF
    // token and a JSON body when the method changes state) and the query parsed; only
    // then does handler run. bodyType: the content type a state-changing request must have.
    void Endpoint(THttpServer &server, const char *method, const char *pattern, std::initializer_list<TRole> roles,
                  TApiHandler handler, const char *bodyType = "application/json");

private:
    enum class TFormat { Json, Csv, Xlsx };
    // GET /api/compliance: the breakdown as JSON; its exports as CSV or XLSX.
    void Compliance(const TApiQuery &query, httplib::Response &response, TFormat format);
    // Each observer's audits, moments and units of a calendar year against the minimum.
    // An auditor gets only their own line.
    void AuditorActivity(const TWebCaller &caller, const TApiQuery &query, httplib::Response &response);
    // GET /api/indicators: gloves, bare below the elbows and hand hygiene times.
    void Indicators(const TApiQuery &query, httplib::Response &response);

    TServerStore &FStore;
    TWebAuth &FWeb;
};

} // namespace kivo::server
