#include "reportapi.h"
#include "serverauth.h"
#include "serverlog.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <httplib.h>

namespace kivo::server {

namespace {

constexpr const char *Json = "application/json; charset=utf-8";

void AnswerJson(httplib::Response &response, const QJsonDocument &document)
{
    response.set_content(document.toJson(QJsonDocument::Compact).toStdString(), Json);
}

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

void AnswerJsonError(httplib::Response &response, int status, const QString &text)
{
    response.status = status;
    AnswerJson(response, QJsonDocument(QJsonObject{{QStringLiteral("error"), text}}));
}

TReportApi::TReportApi(TServerStore &store, TAuthenticator &auth) : FStore(store), FAuth(auth) {}

void TReportApi::Route(httplib::Server &server)
{
    Get(server, "/api/compliance", [this](const TApiQuery &query, httplib::Response &response) {
        Compliance(query, response);
    });
}

void TReportApi::Get(httplib::Server &server, const char *path,
                     std::function<void(const TApiQuery &, httplib::Response &)> handler)
{
    server.Get(path, [this, handler = std::move(handler)](const httplib::Request &request, httplib::Response &response) {
        if (!Reader(request, response))
            return;
        QString problem;
        const std::optional<TApiQuery> query = ParseQuery(request, &problem);
        if (!query) {
            AnswerJsonError(response, 400, problem);
            return;
        }
        handler(*query, response);
    });
}

std::optional<TUser> TReportApi::Reader(const httplib::Request &request, httplib::Response &response)
{
    const TAuthResult auth = FAuth.Basic(request, {TRole::Viewer, TRole::Admin});
    if (auth.Outcome == TAuthOutcome::Granted)
        return auth.User;
    static const QHash<TAuthOutcome, QString> texts = {
        {TAuthOutcome::NoCredentials, QStringLiteral("sign in as a viewer or admin")},
        {TAuthOutcome::WrongCredentials, QStringLiteral("wrong user name or password")},
        {TAuthOutcome::Throttled, QStringLiteral("too many failed sign-ins from this address; try again later")},
        {TAuthOutcome::Disabled, QStringLiteral("this user is disabled")},
        {TAuthOutcome::RoleRefused, QStringLiteral("reports are for viewers and admins")},
        {TAuthOutcome::StoreFailed, QStringLiteral("the server cannot reach its database")},
    };
    const QByteArray body =
        QJsonDocument(QJsonObject{{QStringLiteral("error"), texts.value(auth.Outcome)}}).toJson(QJsonDocument::Compact);
    AnswerAuthFailure(auth, response, body.toStdString(), Json);
    return std::nullopt;
}

void TReportApi::Compliance(const TApiQuery &query, httplib::Response &response)
{
    static const QStringList known = {"group", "from", "to", "facility", "pca", "hcp", "observer"};
    for (auto it = query.begin(); it != query.end(); ++it)
        if (!known.contains(it.key())) {
            AnswerJsonError(response, 400, "unknown parameter " + it.key() + " (known: " + known.join(", ") + ")");
            return;
        }
    const std::optional<TGroup> group = GroupFromName(query.value(QStringLiteral("group")));
    if (!group) {
        AnswerJsonError(response, 400,
                        query.contains(QStringLiteral("group"))
                            ? "unknown group " + query.value(QStringLiteral("group")) +
                                  " (facility, pca, hcp, moment, observer, week or month)"
                            : QStringLiteral("group is missing (facility, pca, hcp, moment, observer, week or month)"));
        return;
    }
    TAuditFilter filter;
    // a device sends no facility id: the facility is known by its name
    filter.Facility = query.value(QStringLiteral("facility"));
    QString problem;
    if (!ParseDay(query, QStringLiteral("from"), filter.From, &problem)
        || !ParseDay(query, QStringLiteral("to"), filter.To, &problem)
        || !ParseId(query, QStringLiteral("pca"), filter.Pca, &problem)
        || !ParseId(query, QStringLiteral("hcp"), filter.Hcp, &problem)
        || !ParseId(query, QStringLiteral("observer"), filter.Observer, &problem)) {
        AnswerJsonError(response, 400, problem);
        return;
    }
    if (filter.From.isValid() && filter.To.isValid() && filter.From > filter.To) {
        AnswerJsonError(response, 400, QStringLiteral("from is after to"));
        return;
    }
    QString error;
    const auto rows = FStore.Compliance(*group, filter, &error);
    if (!rows) {
        Log("cannot compute the compliance report: " + error);
        AnswerJsonError(response, 500, QStringLiteral("the server cannot reach its database"));
        return;
    }
    QJsonArray array;
    for (const TComplianceRow &row : *rows)
        array.append(QJsonObject{
            {QStringLiteral("key"), row.Key},
            {QStringLiteral("label"), row.Label},
            {QStringLiteral("pass"), row.Pass},
            {QStringLiteral("total"), row.Total},
            // a sum of counts, so the figure is the device's rule over all of them
            {QStringLiteral("percentage"), row.Total > 0 ? QJsonValue(100.0 * double(row.Pass) / double(row.Total))
                                                         : QJsonValue(QJsonValue::Null)},
        });
    AnswerJson(response, QJsonDocument(array));
}

} // namespace kivo::server
