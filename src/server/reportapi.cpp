#include "reportapi.h"
#include "compliancereport.h"
#include "httpserver.h"
#include "serverlog.h"
#include "websession.h"
#include "xlsxexport.h"

#include "foundation/kivosettings.h"
#include "reporting/proportion.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <httplib.h>

namespace kivo::server {

namespace {

constexpr const char *Json = "application/json; charset=utf-8";

} // namespace

// An API query: each parameter at most once, split at its first "=" (the library
// keeps only what follows the last one), values percent-decoded ("+" is a blank).
std::optional<TApiQuery> ParseQuery(const httplib::Request &request, QString *problem)
{
    TApiQuery query;
    const size_t mark = request.target.find('?');
    if (mark == std::string::npos)
        return query;
    const auto decode = [](QByteArray text) {
        return QString::fromUtf8(QByteArray::fromPercentEncoding(text.replace('+', ' ')));
    };
    for (const QByteArray &field : QByteArray::fromStdString(request.target.substr(mark + 1)).split('&')) {
        if (field.isEmpty())
            continue;
        const qsizetype equals = field.indexOf('=');
        const QString key = decode(equals >= 0 ? field.left(equals) : field);
        if (query.contains(key)) {
            *problem = key + " is given more than once";
            return std::nullopt;
        }
        query.insert(key, equals >= 0 ? decode(field.mid(equals + 1)) : QString());
    }
    return query;
}

namespace {

bool ParseAuditFilter(const TApiQuery &query, TAuditFilter &filter, QString *problem);

// "unknown parameter X (known: ...)", or empty when every parameter is known.
QString UnknownParameter(const TApiQuery &query, const QStringList &known)
{
    for (auto it = query.begin(); it != query.end(); ++it)
        if (!known.contains(it.key()))
            return "unknown parameter " + it.key() + " (known: " + known.join(", ") + ")";
    return QString();
}

// "YYYY-MM-DD", a real day; empty gives an open (invalid) date.
bool ParseDay(const TApiQuery &query, const QString &name, QDate &day, QString *problem)
{
    const QString text = query.value(name);
    if (text.isEmpty())
        return true;
    static const QRegularExpression form(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}$"));
    day = QDate::fromString(text, Qt::ISODate);
    if (!form.match(text).hasMatch() || !day.isValid()) {
        *problem = name + " must be a day as YYYY-MM-DD, not " + text;
        return false;
    }
    return true;
}

bool ParseId(const TApiQuery &query, const QString &name, QString &id, QString *problem)
{
    id = query.value(name);
    static const QRegularExpression number(QStringLiteral("^-?\\d{1,10}$"));
    if (!id.isEmpty() && !number.match(id).hasMatch()) {
        *problem = name + " must be a whole number (an id), not " + id;
        return false;
    }
    return true;
}

} // namespace

std::vector<std::pair<QString, TIniEntries>> IniSections(const QString &text)
{
    std::vector<std::pair<QString, TIniEntries>> sections;
    static const QRegularExpression lineBreak(QStringLiteral("\r\n|\r|\n"));
    for (const QString &raw : text.split(lineBreak)) {
        const QString line = raw.trimmed();
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']')))
            sections.emplace_back(line.mid(1, line.size() - 2), TIniEntries());
        else if (!sections.empty() && line.contains(QLatin1Char('=')))
            sections.back().second.emplace_back(line.section(QLatin1Char('='), 0, 0), line.section(QLatin1Char('='), 1));
    }
    return sections;
}

TIniEntries IniSection(const QString &text, const QString &section)
{
    for (const auto &[name, entries] : IniSections(text))
        if (name.compare(section, Qt::CaseInsensitive) == 0)
            return entries;
    return {};
}

QString IniValue(const TIniEntries &entries, const QString &key)
{
    for (const auto &[name, value] : entries)
        if (name == key)
            return value;
    return {};
}

std::optional<TAuditFilter> AuditFilter(const TApiQuery &query, const QStringList &others, httplib::Response &response)
{
    QString problem;
    const std::optional<TAuditFilter> filter = AuditFilterOf(query, others, &problem);
    if (!filter)
        AnswerJsonError(response, 400, problem);
    return filter;
}

std::optional<TAuditFilter> AuditFilterOf(const TApiQuery &query, const QStringList &others, QString *problem)
{
    TAuditFilter filter;
    *problem = UnknownParameter(query, QStringList{"from", "to", "facility", "pca", "hcp", "observer", "method"} + others);
    if (!problem->isEmpty() || !ParseAuditFilter(query, filter, problem))
        return std::nullopt;
    return filter;
}

namespace {

bool ParseAuditFilter(const TApiQuery &query, TAuditFilter &filter, QString *problem)
{
    // a device sends no facility id: the facility is known by its name
    filter.Facility = query.value(QStringLiteral("facility"));
    if (!ParseDay(query, QStringLiteral("from"), filter.From, problem)
        || !ParseDay(query, QStringLiteral("to"), filter.To, problem)
        || !ParseId(query, QStringLiteral("pca"), filter.Pca, problem)
        || !ParseId(query, QStringLiteral("hcp"), filter.Hcp, problem)
        || !ParseId(query, QStringLiteral("observer"), filter.Observer, problem)
        || !ParseId(query, QStringLiteral("method"), filter.Method, problem))
        return false;
    if (filter.From.isValid() && filter.To.isValid() && filter.From > filter.To) {
        *problem = QStringLiteral("from is after to");
        return false;
    }
    return true;
}

} // namespace

QString PeriodSuffix(const TAuditFilter &filter)
{
    const QString from = filter.From.toString(Qt::ISODate), to = filter.To.toString(Qt::ISODate);
    if (!from.isEmpty() && !to.isEmpty())
        return QLatin1Char('-') + from + QLatin1Char('_') + to;
    if (!from.isEmpty())
        return QStringLiteral("-from-") + from;
    if (!to.isEmpty())
        return QStringLiteral("-to-") + to;
    return QString();
}

bool OnlyKnownParameters(const TApiQuery &query, const QStringList &known, httplib::Response &response)
{
    const QString problem = UnknownParameter(query, known);
    if (!problem.isEmpty())
        AnswerJsonError(response, 400, problem);
    return problem.isEmpty();
}

void AnswerJson(httplib::Response &response, const QJsonDocument &document, int status)
{
    response.status = status;
    response.set_content(document.toJson(QJsonDocument::Compact).toStdString(), Json);
}

void AnswerJsonError(httplib::Response &response, int status, const QString &text)
{
    AnswerJson(response, QJsonDocument(QJsonObject{{QStringLiteral("error"), text}}), status);
}

void AnswerRefusal(const TWebCheck &check, httplib::Response &response)
{
    static const QHash<TWebRefusal, int> statuses = {{TWebRefusal::NotSignedIn, 401}, {TWebRefusal::Forbidden, 403},
                                                     {TWebRefusal::Csrf, 403},        {TWebRefusal::Throttled, 429},
                                                     {TWebRefusal::StoreFailed, 500}};
    AnswerJsonError(response, statuses.value(check.Refusal, 403), check.Text);
    if (check.Refusal == TWebRefusal::Throttled)
        response.set_header("Retry-After", std::to_string(check.Auth.RetryAfter.count()));
    // a script that sent wrong credentials learns the scheme; a browser's fetch gets
    // no challenge, so it shows no password dialog of its own
    if (check.Auth.Outcome == TAuthOutcome::WrongCredentials)
        response.set_header("WWW-Authenticate", "Basic realm=\"kivo-server\", charset=\"UTF-8\"");
}

void AnswerStoreFailure(httplib::Response &response, const QString &what, const QString &error)
{
    Log(what + ": " + error);
    AnswerJsonError(response, 500, StoreProblem(error));
}

TReportApi::TReportApi(TServerStore &store, TWebAuth &web) : FStore(store), FWeb(web) {}

void TReportApi::Route(THttpServer &server)
{
    const auto readers = {TRole::Viewer, TRole::Admin};
    Endpoint(server, "GET", "/api/compliance", readers,
             [this](const TWebCaller &, const TApiQuery &query, const httplib::Request &, httplib::Response &response) {
                 Compliance(query, response, TFormat::Json);
             });
    Endpoint(server, "GET", "/api/export/compliance.csv", readers,
             [this](const TWebCaller &, const TApiQuery &query, const httplib::Request &, httplib::Response &response) {
                 Compliance(query, response, TFormat::Csv);
             });
    Endpoint(server, "GET", "/api/export/compliance.xlsx", readers,
             [this](const TWebCaller &, const TApiQuery &query, const httplib::Request &, httplib::Response &response) {
                 Compliance(query, response, TFormat::Xlsx);
             });
    Endpoint(server, "GET", "/api/auditors", {TRole::Viewer, TRole::Admin, TRole::Auditor},
             [this](const TWebCaller &caller, const TApiQuery &query, const httplib::Request &,
                    httplib::Response &response) { AuditorActivity(caller, query, response); });
    Endpoint(server, "GET", "/api/indicators", readers,
             [this](const TWebCaller &, const TApiQuery &query, const httplib::Request &, httplib::Response &response) {
                 Indicators(query, response);
             });
}

void TReportApi::Endpoint(THttpServer &server, const char *method, const char *pattern,
                          std::initializer_list<TRole> roles, TApiHandler handler, const char *bodyType)
{
    const bool changes = std::string(method) != "GET";
    const std::vector<TRole> allowed(roles);
    const std::string type = bodyType;
    auto run = [this, changes, allowed, type, handler = std::move(handler)](const httplib::Request &request,
                                                                           httplib::Response &response) {
        response.set_header("Cache-Control", "no-store");
        const TWebCheck check = FWeb.Check(request, allowed, changes);
        if (!check.Caller) {
            AnswerRefusal(check, response);
            return;
        }
        // a cross-site form can send neither JSON nor the token; basic credentials a
        // browser remembers so cannot be used by another site's form
        if (changes) {
            const std::string sent = request.get_header_value("Content-Type");
            if (QByteArray::fromStdString(sent).split(';').first().trimmed().toLower() != QByteArray::fromStdString(type)) {
                AnswerJsonError(response, 415, QStringLiteral("the body must be %1").arg(QString::fromStdString(type)));
                return;
            }
        }
        QString problem;
        const std::optional<TApiQuery> query = ParseQuery(request, &problem);
        if (!query) {
            AnswerJsonError(response, 400, problem);
            return;
        }
        handler(*check.Caller, *query, request, response);
    };
    const std::string m = method;
    if (m == "GET")
        server.Get(pattern, run);
    else if (m == "POST")
        server.Post(pattern, run);
    else if (m == "PUT")
        server.Put(pattern, run);
    else
        server.Delete(pattern, run);
}

void TReportApi::Compliance(const TApiQuery &query, httplib::Response &response, TFormat format)
{
    TReportFailure failure;
    const std::optional<TComplianceReport> report = MakeComplianceReport(FStore, query, &failure);
    if (!report) {
        if (failure.BadInput)
            AnswerJsonError(response, 400, failure.Text);
        else
            AnswerStoreFailure(response, QStringLiteral("cannot compute the compliance report"), failure.Text);
        return;
    }
    if (format == TFormat::Json) {
        AnswerJson(response, ComplianceJson(*report));
        return;
    }
    QByteArray bytes;
    const char *type = "text/csv; charset=utf-8";
    QString name = report->FileName(QStringLiteral(".csv"));
    if (format == TFormat::Csv) {
        bytes = ComplianceCsv(*report);
    } else {
        QString error;
        const std::optional<QByteArray> xlsx = ComplianceXlsx(*report, QDateTime::currentDateTimeUtc(), &error);
        if (!xlsx) {
            Log("cannot write the compliance workbook: " + error);
            AnswerJsonError(response, 500, QStringLiteral("the server cannot write the workbook"));
            return;
        }
        bytes = *xlsx;
        type = XlsxContentType;
        name = report->FileName(QStringLiteral(".xlsx"));
    }
    response.set_header("Content-Disposition", "attachment; filename=\"" + name.toStdString() + "\"");
    response.set_content(bytes.toStdString(), type);
}

void TReportApi::AuditorActivity(const TWebCaller &caller, const TApiQuery &query, httplib::Response &response)
{
    if (!OnlyKnownParameters(query, {"year"}, response))
        return;
    int year = QDate::currentDate().year();
    if (query.contains(QStringLiteral("year"))) {
        bool number = false;
        year = query.value(QStringLiteral("year")).toInt(&number);
        if (!number || year < 1900 || year > 9999) {
            AnswerJsonError(response, 400, "year must be a year such as 2026, not " + query.value(QStringLiteral("year")));
            return;
        }
    }
    QString error;
    const auto settings = FStore.ReportSettings(&error);
    const auto activity = settings ? FStore.AuditorActivity(QDate(year, 1, 1), QDate(year, 12, 31), &error) : std::nullopt;
    if (!activity) {
        AnswerStoreFailure(response, QStringLiteral("cannot read the auditors' activity"), error);
        return;
    }
    // an auditor sees only the observer the reference data names as them
    const bool own = caller.User.Role == TRole::Auditor;
    QJsonArray auditors;
    for (const TAuditorActivity &a : *activity)
        if (!own || a.Name.compare(caller.User.Name, Qt::CaseInsensitive) == 0)
            auditors.append(QJsonObject{{QStringLiteral("observerId"), a.ObserverId},
                                    {QStringLiteral("name"), a.Name},
                                    {QStringLiteral("audits"), a.Audits},
                                    {QStringLiteral("moments"), a.Moments},
                                    {QStringLiteral("units"), a.Units},
                                    {QStringLiteral("under"), a.Moments < settings->AuditorMinimumMoments}});
    AnswerJson(response, QJsonDocument(QJsonObject{{QStringLiteral("year"), year},
                                                   {QStringLiteral("own"), own},
                                                   {QStringLiteral("minimum"), settings->AuditorMinimumMoments},
                                                   {QStringLiteral("auditors"), auditors}}));
}

void TReportApi::Indicators(const TApiQuery &query, httplib::Response &response)
{
    const std::optional<TAuditFilter> filter = AuditFilter(query, {}, response);
    if (!filter)
        return;
    QString error;
    const std::optional<TIndicators> found = FStore.Indicators(*filter, &error);
    if (!found) {
        AnswerStoreFailure(response, QStringLiteral("cannot compute the indicators"), error);
        return;
    }
    // figures of the whole selection, judged against no benchmark or minimum
    const auto figure = [](const std::pair<qint64, qint64> &counts) {
        return ProportionJson(Proportion(counts.first, counts.second), 0, std::nullopt);
    };
    QJsonObject gloves = figure(found->Gloves);
    QJsonArray moments;
    for (int m = 0; m < 5; ++m) {
        QJsonObject moment = figure(found->GlovesByMoment[m]);
        moment.insert(QStringLiteral("moment"), m + 1);
        moment.insert(QStringLiteral("label"), found->MomentNames[m]);
        moments.append(moment);
    }
    gloves.insert(QStringLiteral("moments"), moments);
    const auto timed = [&](const TIndicators::TTimed &t, double minimum) {
        return QJsonObject{
            {QStringLiteral("median"), t.MedianSeconds ? QJsonValue(*t.MedianSeconds) : QJsonValue(QJsonValue::Null)},
            {QStringLiteral("timed"), t.Timed},
            {QStringLiteral("atLeast%1").arg(minimum), figure({t.LongEnough, t.Timed})}};
    };
    AnswerJson(response,
               QJsonDocument(QJsonObject{{QStringLiteral("gloves"), gloves},
                                         {QStringLiteral("bareBelowElbows"), figure(found->BareBelowElbows)},
                                         {QStringLiteral("rub"), timed(found->Rub, TIndicators::RubMinimumSeconds)},
                                         {QStringLiteral("wash"), timed(found->Wash, TIndicators::WashMinimumSeconds)}}));
}

void AddUnitsNotAudited(std::vector<TComplianceRow> &rows, const QString &referenceIni, const TAuditFilter &filter)
{
    QSet<QString> audited;
    for (const TComplianceRow &row : rows)
        audited.insert(row.Key);
    for (const auto &[key, value] : IniSection(referenceIni, cfg::PCA)) {
        const QString facility = value.section(QLatin1Char('|'), 0, 0);
        bool number = false;
        key.toLongLong(&number);
        if (!number || audited.contains(key) || (!filter.Pca.isEmpty() && filter.Pca != key)
            || (!filter.Facility.isEmpty() && filter.Facility != facility))
            continue;
        TComplianceRow row;
        row.Key = key;
        row.Label = facility + QStringLiteral(" - ") + value.section(QLatin1Char('|'), 1);
        row.Audited = false;
        rows.push_back(row);
    }
    std::stable_sort(rows.begin(), rows.end(), [](const TComplianceRow &a, const TComplianceRow &b) {
        return a.Key.toLongLong() < b.Key.toLongLong();
    });
}

QJsonObject ProportionJson(const TProportion &p, qint64 minimum, std::optional<double> benchmark)
{
    const auto share = [&](double value) { return p.Observed() ? QJsonValue(100 * value) : QJsonValue(QJsonValue::Null); };
    return QJsonObject{
        {QStringLiteral("pass"), p.Pass},
        {QStringLiteral("total"), p.Total},
        {QStringLiteral("percentage"), share(p.Rate)},
        {QStringLiteral("lower"), share(p.Lower)},
        {QStringLiteral("upper"), share(p.Upper)},
        {QStringLiteral("enough"), p.Total >= minimum},
        {QStringLiteral("benchmark"), benchmark ? QJsonValue(*benchmark) : QJsonValue(QJsonValue::Null)},
        {QStringLiteral("status"), BenchmarkStatusName(CompareWithBenchmark(p, benchmark, minimum))},
    };
}

} // namespace kivo::server
