/*
 * Registers the HTTP routes behind the server's web interface: a JSON API for sessions, audits,
 * devices, reference data, users, settings and periods, plus the HTML pages and their static
 * files. Route calls one registration method per area. Handlers given to FEndpoints.Endpoint
 * receive a caller and a parsed query, while sign-in and the pages are registered on the server
 * directly and ask FWeb themselves. A typical handler checks the query or body first, then calls
 * FStore, then writes the answer; a helper that refuses input has already written the error, so
 * the handler just returns. Store reads give an empty optional plus an error text on failure. The
 * handlers capture this object, so it and the store, auth and endpoint objects it refers to must
 * outlive the server's use of them.
 */
#include "webapi.h"
#include "deviceprotocol.h"
#include "httpserver.h"
#include "passwords.h"
#include "reportapi.h"
#include "serverlog.h"
#include "trendapi.h"
#include "unitreport.h"
#include "websession.h"

#include "foundation/kivosettings.h"
#include "model/kivoobjectunit.h"
#include "platform/clock.h"
#include "reporting/csvwriter.h"
#include "reporting/kivoauditsummaryunit.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>
#include <httplib.h>

namespace kivo::server {

namespace {

// With auto these are std::initializer_list objects; being at namespace scope, their backing
// arrays last as long as the program, so the handlers may use them at any time. An auditor is in
// neither Readers nor Admins.
const auto Readers = {TRole::Viewer, TRole::Admin};
const auto Admins = {TRole::Admin};
// whoever may sign in: auditors too, for their own activity
const auto SignedIn = {TRole::Viewer, TRole::Admin, TRole::Auditor};

// The conversion to UTC comes before formatting, because the Z is literal text and would otherwise
// be put on a local time: 14:30 at +02:00 becomes 12:30:00Z. An invalid time gives an empty
// string, which callers wrap in OrNull where the client should see null.
QString Utc(const QDateTime &time)
{
    return time.isValid() ? time.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss'Z'")) : QString();
}

// The dates are written as yyyy-MM-dd, the form PeriodFromBody reads back, so a client can edit an
// object it got here and send it again. Both ends are dates without a time.
QJsonObject PeriodJson(const TReportPeriod &period)
{
    return QJsonObject{{"id", period.Id},
                       {"name", period.Name},
                       {"from", period.First.toString(Qt::ISODate)},
                       {"to", period.Last.toString(Qt::ISODate)}};
}

// A null and an empty QString both become JSON null, so a client needs one test for "nothing
// there".
QJsonValue OrNull(const QString &text) { return text.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(text); }

// Keeps a real zero apart from a missing figure: 0.0 is sent as 0, an empty optional as null.
QJsonValue Figure(std::optional<double> value) { return value ? QJsonValue(*value) : QJsonValue(QJsonValue::Null); }

// The JSON object of a request's body; none (and a 400) when it is no object.
std::optional<QJsonObject> JsonBody(const httplib::Request &request, httplib::Response &response)
{
    QJsonParseError failure;
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(request.body), &failure);
    // Valid JSON that is no object, such as [1,2], is refused as well. Handlers can then read keys
    // freely: a missing key gives an undefined value, whose toString() is empty, so each handler
    // still has to check the types it depends on.
    if (failure.error != QJsonParseError::NoError || !document.isObject()) {
        AnswerJsonError(response, 400, QStringLiteral("the body must be a JSON object"));
        return std::nullopt;
    }
    return document.object();
}

// A whole number of the query between low and high, or fallback when missing.
bool QueryNumber(const TApiQuery &query, const QString &name, qint64 fallback, qint64 low, qint64 high,
                 qint64 *value, httplib::Response &response)
{
    *value = fallback;
    // The fallback is taken as it is, without the range check below. A parameter that is present
    // but empty does not count as missing: its conversion fails and it is refused.
    if (!query.contains(name))
        return true;
    bool ok = false;
    *value = query.value(name).toLongLong(&ok);
    // Text that is no number and a number too large for 64 bits both leave ok false. With the
    // bounds 1 and 500, limit=501 is refused and the message names that range. On refusal *value
    // may already hold the rejected number, so callers must return without using it.
    if (!ok || *value < low || *value > high) {
        AnswerJsonError(response, 400, QStringLiteral("%1 must be a whole number from %2 to %3").arg(name).arg(low).arg(high));
        return false;
    }
    return true;
}

// Segment index of the path as the client sent it, percent-decoded exactly once: the
// library's path is decoded already (decoding its parts again made "ward%2541" the user
// "wardA"), and it turns an encoded "/" into a separator. Empty when the path has not
// count segments (the first is the empty one before the leading "/").
std::optional<QString> Segment(const httplib::Request &request, qsizetype index, qsizetype count)
{
    // The query goes first, since a "/" in it would add segments, and the split comes before the
    // decoding, so that an encoded slash stays inside its part. "/api/users/a%2Fb?x=1" splits into
    // "", "api", "users" and "a%2Fb": count 4, and index 3 decodes to "a/b".
    const std::string raw = request.target.substr(0, request.target.find('?'));
    const QList<QByteArray> parts = QByteArray::fromStdString(raw).split('/');
    // The exact count refuses paths that the looser (.+) route patterns let through:
    // "/api/users/a/b" matches the user route but has five segments where four are wanted. It also
    // keeps the index below within the list.
    if (parts.size() != count || index >= count)
        return std::nullopt;
    return QUrl::fromPercentEncoding(parts[index]);
}

// The answer to a path whose segments are not those of its route.
void NoSuchPath(httplib::Response &response) { AnswerJsonError(response, 404, QStringLiteral("no such path")); }

// Used for the rows of the audit list and as the start of the single-audit answer, which inserts
// more keys into it. created is written without a zone, whereas received is converted to UTC and
// carries a Z.
QJsonObject AuditJson(const TStoredAudit &a)
{
    // an audit's own figure is shown with its interval, never judged against a minimum
    const QJsonObject interval = ProportionJson(Proportion(a.Pass, a.Total), 0, std::nullopt);
    // lower and upper are copied out of the proportion object by key, so a renamed key in
    // ProportionJson would silently lose them here: an undefined value is not stored in a
    // QJsonObject.
    return QJsonObject{
        {"id", a.Id},
        {"session", a.Session},
        {"facility", a.Facility},
        {"pca", a.Pca},
        {"pcaId", a.PcaId},
        {"observer", a.Observer},
        {"observerId", a.ObserverId},
        {"created", a.Created.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"))},
        {"pass", a.Pass},
        {"total", a.Total},
        {"percentage", Figure(a.Percentage)},
        {"lower", interval["lower"]},
        {"upper", interval["upper"]},
        {"received", Utc(a.Received)},
        {"pushedBy", a.PushedBy},
    };
}

QJsonObject ObservationJson(const TStoredObservation &o)
{
    // The states keep the order of the stored list, so a client has to read them by position.
    QJsonArray moments;
    for (int state : o.MomentStates)
        moments.append(state);
    return QJsonObject{
        {"page", o.Page},       {"item", o.Item},           {"group", o.Group},       {"hcpId", o.HcpId},
        {"hcp", o.Hcp},         {"letter", o.Letter},       {"befPat", o.BefPat},    {"befAsp", o.BefAsp},
        {"aftBfl", o.AftBfl},   {"aftPat", o.AftPat},       {"aftTps", o.AftTps},    {"rub", o.Rub},
        {"wash", o.Wash},       {"missed", o.Missed},       {"gloves", o.Gloves},    {"nails", o.Nails},
        {"bracelets", o.Bracelets}, {"rings", o.Rings},     {"state", o.State},      {"momentStates", moments},
        {"handHygieneSeconds", Figure(o.HandHygieneSeconds)}, {"note", o.Note},
    };
}

// The position in this array is the id that /api/filters sends with the name. Reordering the names
// would change what an id means to clients, and adding one also needs a higher loop bound in that
// handler.
const char *const MethodNames[] = {"Four moments", "Five moments", "Two moments"};

// "facility - area" of a [PCA] value "facility|area".
QString PcaLabel(const QString &value) { return QString(value).replace(QLatin1Char('|'), QStringLiteral(" - ")); }

// Goes by the last suffix, in lower case: "app.min.JS" counts as js and "app.js.map" as map.
// SendFile also sends nosniff, so browsers hold to the type given here; a script whose suffix is
// not in the table would be served as octet-stream and not run. A new kind of web file therefore
// needs an entry.
QString ContentType(const QString &file)
{
    static const QHash<QString, QString> types = {
        {"html", "text/html; charset=utf-8"}, {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"}, {"css", "text/css; charset=utf-8"},
        {"json", "application/json; charset=utf-8"}, {"map", "application/json; charset=utf-8"},
        {"svg", "image/svg+xml"}, {"png", "image/png"}, {"ico", "image/x-icon"}, {"woff2", "font/woff2"},
        {"txt", "text/plain; charset=utf-8"}};
    return types.value(QFileInfo(file).suffix().toLower(), QStringLiteral("application/octet-stream"));
}

} // namespace

// canonicalFilePath resolves links and gives an empty string when the folder does not exist.
// SendFile compares resolved paths against this prefix, so it has to be resolved too. That happens
// once, here: a folder created later is not noticed by this object. The JSON routes work without
// it.
TWebApi::TWebApi(TServerStore &store, TWebAuth &web, TReportApi &endpoints, QString webDir)
    : FStore(store), FWeb(web), FEndpoints(endpoints), FWebDir(QFileInfo(webDir).canonicalFilePath())
{
    if (FWebDir.isEmpty())
        Log("no web folder at " + webDir + ": the pages are not served");
}

// Only registers handlers and does no work of its own. The trend routes are added by a free
// function that shares the same endpoint helper and store.
void TWebApi::Route(THttpServer &server)
{
    Sessions(server);
    Audits(server);
    Devices(server);
    ReferenceData(server);
    Users(server);
    Periods(server);
    RouteTrend(FEndpoints, FStore, server);
    Pages(server);
}

// Sign-in is registered on the server directly because there is no caller to check yet. The other
// two routes go through Endpoint and need someone signed in, in whichever role.
void TWebApi::Sessions(THttpServer &server)
{
    server.Post("/api/session", [this](const httplib::Request &request, httplib::Response &response) {
        // Set before the first return so that refusals carry it too. The successful answer holds a
        // session cookie and a csrf value, neither of which may be kept by a cache.
        response.set_header("Cache-Control", "no-store");
        // Parameters and letter case are ignored, so "Application/JSON; charset=utf-8" is
        // accepted. An HTML form cannot send this type, and a script of another origin needs a
        // CORS preflight for it, so sign-in stays with pages that may talk to this server.
        if (QByteArray::fromStdString(request.get_header_value("Content-Type")).split(';').first().trimmed().toLower()
            != "application/json") {
            AnswerJsonError(response, 415, QStringLiteral("the body must be application/json"));
            return;
        }
        const std::optional<QJsonObject> body = JsonBody(request, response);
        if (!body)
            return;
        QByteArray id;
        // A missing or non-text name or password arrives here as an empty string and is left to
        // SignIn to refuse. On success SignIn also fills id.
        const TWebCheck check = FWeb.SignIn(request, body->value("name").toString(),
                                            body->value("password").toString().toUtf8(), &id);
        if (!check.Caller) {
            AnswerRefusal(check, response);
            // the sign-in form answers a wrong password itself: a challenge here would
            // make the browser ask again in a password dialog of its own (or, headless,
            // hold the request open)
            response.headers.erase("WWW-Authenticate");
            return;
        }
        // The session id leaves the server in the cookie alone. The JSON body gives the page the
        // csrf value instead, along with the name and role.
        response.set_header("Set-Cookie", FWeb.SetCookie(request, id));
        AnswerJson(response, QJsonDocument(QJsonObject{{"name", check.Caller->User.Name},
                                                       {"role", RoleName(check.Caller->User.Role)},
                                                       {"csrf", check.Caller->Csrf}}));
    });
    FEndpoints.Endpoint(server, "DELETE", "/api/session", SignedIn,
                        [this](const TWebCaller &caller, const TApiQuery &, const httplib::Request &request,
                               httplib::Response &response) {
                            QString error;
                            // When the store cannot end the session the cookie is not cleared: the
                            // browser keeps its session and can try again, instead of looking
                            // signed out while the session lives on.
                            if (!FWeb.SignOut(caller, &error)) {
                                AnswerStoreFailure(response, QStringLiteral("cannot end a session"), error);
                                return;
                            }
                            response.set_header("Set-Cookie", FWeb.ClearCookie(request));
                            response.status = 204;
                        });
    FEndpoints.Endpoint(server, "GET", "/api/me", SignedIn,
                        [](const TWebCaller &caller, const TApiQuery &, const httplib::Request &,
                           httplib::Response &response) {
                            // csrf is null for a caller that has none, where the sign-in answer
                            // sends the text as it is. A page that reloads gets back here what
                            // sign-in told it.
                            AnswerJson(response, QJsonDocument(QJsonObject{{"name", caller.User.Name},
                                                                           {"role", RoleName(caller.User.Role)},
                                                                           {"csrf", OrNull(caller.Csrf)}}));
                        });
}

void TWebApi::Audits(THttpServer &server)
{
    FEndpoints.Endpoint(
        server, "GET", "/api/audits", Readers,
        [this](const TWebCaller &, const TApiQuery &query, const httplib::Request &, httplib::Response &response) {
            // offset and limit are named as extra parameters beside those of the filter;
            // QueryNumber reads them below. The CSV export passes an empty list, as it has no
            // paging.
            const std::optional<TAuditFilter> filter = AuditFilter(query, {"offset", "limit"}, response);
            if (!filter)
                return;
            qint64 offset = 0, limit = 0;
            // The || stops at the first refusal, so at most one error answer is written. Without
            // parameters the client gets the first 50 audits; with limit=50 the third page is
            // offset=100.
            if (!QueryNumber(query, "offset", 0, 0, std::numeric_limits<qint32>::max(), &offset, response)
                || !QueryNumber(query, "limit", 50, 1, 500, &limit, response))
                return;
            QString error;
            // total counts what matches the filter, not just the page, so a client can work out
            // the number of pages. The list is read only if the count succeeded, which leaves the
            // first failure's text in error and makes one test of audits enough.
            const auto total = FStore.CountAudits(*filter, &error);
            const auto audits = total ? FStore.ListAudits(*filter, offset, limit, &error) : std::nullopt;
            if (!audits) {
                AnswerStoreFailure(response, QStringLiteral("cannot list the audits"), error);
                return;
            }
            QJsonArray list;
            for (const TStoredAudit &a : *audits)
                list.append(AuditJson(a));
            AnswerJson(response, QJsonDocument(QJsonObject{{"total", *total}, {"audits", list}}));
        });
    FEndpoints.Endpoint(
        server, "GET", R"(/api/audits/(\d{1,18}))", Readers,
        [this](const TWebCaller &, const TApiQuery &, const httplib::Request &request, httplib::Response &response) {
            // The route allows at most 18 digits, and the largest such number, 999999999999999999,
            // fits into 64 bits. std::stoll would throw on a longer one, so the pattern's limit
            // must stay.
            const qint64 id = std::stoll(request.matches[1]);
            QString error;
            const auto audit = FStore.FindAudit(id, &error);
            if (!audit) {
                // FindAudit gives no value both for an unknown id and for a failed read. The error
                // text tells them apart: empty means there is no such audit, anything else is a
                // store failure.
                if (error.isEmpty())
                    AnswerJsonError(response, 404, QStringLiteral("no audit %1").arg(id));
                else
                    AnswerStoreFailure(response, QStringLiteral("cannot read an audit"), error);
                return;
            }
            // Each read runs only if the one before it succeeded, so payloads has a value only
            // when all four do. That is why the code below may dereference observations, pads and
            // log after testing payloads alone.
            const auto observations = FStore.AuditObservations(id, &error);
            const auto pads = observations ? FStore.AuditScratchpads(id, &error) : std::nullopt;
            const auto log = pads ? FStore.AuditTransactions(id, &error) : std::nullopt;
            const auto payloads = log ? FStore.AuditPayloads(id, &error) : std::nullopt;
            if (!payloads) {
                AnswerStoreFailure(response, QStringLiteral("cannot read an audit"), error);
                return;
            }
            // Extends the object of the audit list with fields shown for a single audit, so both
            // answers use the same names for what they share.
            QJsonObject head = AuditJson(*audit);
            head.insert("comment", audit->Comment);
            head.insert("momentMethod", audit->MomentMethod);
            head.insert("email", audit->Email);
            head.insert("foreignObserver", audit->ForeignObserver);
            head.insert("methodAssumed", audit->MethodAssumed);
            head.insert("ambiguous", audit->Ambiguous);
            QJsonArray rows, scratchpads, transactions;
            for (const TStoredObservation &o : *observations)
                rows.append(ObservationJson(o));
            for (const TStoredScratchpad &p : *pads)
                scratchpads.append(QJsonObject{{"page", p.Page}, {"item", p.Item}, {"text", p.Text}});
            // The time is turned into wall-clock text without a zone, like created in the head and
            // unlike received, which is UTC.
            for (const TStoredTransaction &t : *log)
                transactions.append(QJsonObject{
                    {"time", WallClockFromDateTime(t.Time).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"))},
                    {"page", t.Page},
                    {"item", t.Item},
                    {"action", t.Action},
                    {"value", t.Setting}});
            // Of the payloads only their number is sent. Their text stays on the server, where
            // Summary reads the last one.
            AnswerJson(response, QJsonDocument(QJsonObject{{"audit", head},
                                                           {"observations", rows},
                                                           {"scratchpads", scratchpads},
                                                           {"transactions", transactions},
                                                           {"payloads", int(payloads->size())}}));
        });
    FEndpoints.Endpoint(
        server, "GET", "/api/export/observations.csv", Readers,
        [this](const TWebCaller &, const TApiQuery &query, const httplib::Request &, httplib::Response &response) {
            // An export has no offset or limit: it holds each observation the filter matches, and
            // the whole text is built in memory before it is sent.
            const std::optional<TAuditFilter> filter = AuditFilter(query, {}, response);
            if (!filter)
                return;
            QString error;
            const auto rows = FStore.FilteredObservations(*filter, &error);
            if (!rows) {
                AnswerStoreFailure(response, QStringLiteral("cannot export the observations"), error);
                return;
            }
            QByteArray csv;
            // These 28 names and the 28 values appended for each row below are matched by position
            // alone. A column has to be added, moved or removed in both lists together.
            AppendCsvLine(csv, {"audit", "session", "facility", "pca_id", "pca", "observer_id", "observer", "created",
                                "page", "item", "hcp_id", "hcp", "letter", "bef_pat", "bef_asp", "aft_bfl", "aft_pat",
                                "aft_tps", "rub", "wash", "missed", "gloves", "nails", "bracelets", "rings", "result",
                                "hh_seconds", "note"});
            // as the device's own CSV says it; a stored row without a moment has no result
            const auto result = [](int state) {
                // State 2 is a pass and 1 a fail; any other state leaves the cell empty, so it
                // cannot be counted as either.
                return state == 2 ? QStringLiteral("pass") : state == 1 ? QStringLiteral("fail") : QString();
            };
            const auto flag = [](bool b) { return b ? QStringLiteral("1") : QStringLiteral("0"); };
            for (const TAuditObservation &row : *rows) {
                const TStoredAudit &a = row.Audit;
                const TStoredObservation &o = row.Observation;
                // One line per observation, with its audit's fields repeated on each. Texts pass
                // through CsvText, while numbers and flags are built here and do not need it. The
                // seconds get three decimals, 12.5 becoming 12.500, and a missing time is an empty
                // cell instead of a zero.
                AppendCsvLine(csv, {QString::number(a.Id), CsvText(a.Session), CsvText(a.Facility),
                                    QString::number(a.PcaId), CsvText(a.Pca), QString::number(a.ObserverId),
                                    CsvText(a.Observer), a.Created.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")),
                                    QString::number(o.Page), QString::number(o.Item), QString::number(o.HcpId),
                                    CsvText(o.Hcp), CsvText(o.Letter), flag(o.BefPat), flag(o.BefAsp),
                                    flag(o.AftBfl), flag(o.AftPat), flag(o.AftTps), flag(o.Rub), flag(o.Wash),
                                    flag(o.Missed), flag(o.Gloves), flag(o.Nails), flag(o.Bracelets), flag(o.Rings),
                                    result(o.State),
                                    o.HandHygieneSeconds ? QString::number(*o.HandHygieneSeconds, 'f', 3) : QString(),
                                    CsvText(o.Note)});
            }
            // PeriodSuffix puts the filter's period into the file name, so exports of different
            // periods can be told apart once saved.
            response.set_header("Content-Disposition",
                                "attachment; filename=\"observations" + PeriodSuffix(*filter).toStdString() + ".csv\"");
            response.set_content(csv.toStdString(), "text/csv; charset=utf-8");
        });
    FEndpoints.Endpoint(
        server, "GET", "/api/filters", Readers,
        [this](const TWebCaller &, const TApiQuery &, const httplib::Request &, httplib::Response &response) {
            QString error;
            // Stored values, reference data and periods are read one after the other, each only if
            // the last succeeded. A value in periods therefore means that values and ini are there
            // as well.
            const auto values = FStore.AuditValues(&error);
            const auto ini = values ? FStore.ReferenceIni(&error) : std::nullopt;
            const auto periods = ini ? FStore.ReportPeriods(&error) : std::nullopt;
            if (!periods) {
                AnswerStoreFailure(response, QStringLiteral("cannot list the filter values"), error);
                return;
            }
            // the reference data of today first, then what stored audits carry beside it
            QStringList facilities;
            // The map sorts the units by number and holds each id once, while facilities is a
            // plain list that keeps the order of first appearance and so needs the contains()
            // tests.
            std::map<int, std::pair<QString, QString>> pcas;
            // The part before the first bar is the facility and the rest the name: "North|Ward 3"
            // gives "North" and "Ward 3". Further bars stay in the name, and a value without a bar
            // gives an empty name.
            for (const auto &[key, value] : IniSection(*ini, cfg::PCA)) {
                const QString facility = value.section(QLatin1Char('|'), 0, 0);
                pcas[key.toInt()] = {facility, value.section(QLatin1Char('|'), 1)};
                if (!facilities.contains(facility))
                    facilities << facility;
            }
            for (const QString &facility : values->Facilities)
                if (!facilities.contains(facility))
                    facilities << facility;
            // try_emplace leaves an id that is already there alone, so today's name wins over the
            // one stored with old audits. Units since removed from the reference data are still
            // offered, which keeps their audits within reach of the filter.
            for (const TAuditValues::TPca &p : values->Pcas)
                pcas.try_emplace(p.Id, p.Facility, p.Name);
            // The same merge for a plain list of ids and names. With 4 = Nurse in the reference
            // data, and 4 = RN and 9 = Porter seen in audits, the result is 4 Nurse and 9 Porter,
            // in order of id.
            const auto named = [](const TIniEntries &entries, const std::vector<std::pair<int, QString>> &seen) {
                std::map<int, QString> names;
                for (const auto &[key, value] : entries)
                    names[key.toInt()] = value;
                for (const auto &[id, name] : seen)
                    names.try_emplace(id, name);
                QJsonArray list;
                for (const auto &[id, name] : names)
                    list.append(QJsonObject{{"id", id}, {"name", name}});
                return list;
            };
            QJsonArray pcaList, methods, periodList;
            for (const TReportPeriod &period : *periods)
                periodList.append(PeriodJson(period));
            for (const auto &[id, names] : pcas)
                pcaList.append(QJsonObject{{"id", id}, {"facility", names.first}, {"name", names.second}});
            // The bound is the number of entries in MethodNames, and the index becomes the id.
            for (int m = 0; m < 3; ++m)
                methods.append(QJsonObject{{"id", m}, {"name", MethodNames[m]}});
            AnswerJson(response, QJsonDocument(QJsonObject{
                                     {"facilities", QJsonArray::fromStringList(facilities)},
                                     {"pcas", pcaList},
                                     {"hcpTypes", named(IniSection(*ini, cfg::HCPTypes), values->HcpTypes)},
                                     {"observers", named(IniSection(*ini, cfg::Auditors), values->Observers)},
                                     {"methods", methods},
                                     {"periods", periodList}}));
        });
}

void TWebApi::Devices(THttpServer &server)
{
    FEndpoints.Endpoint(
        server, "GET", "/api/devices", Readers,
        [this](const TWebCaller &, const TApiQuery &query, const httplib::Request &, httplib::Response &response) {
            // The handler judges silence itself, so the client can choose the limit: seven days by
            // default, and 0 to 3650 accepted.
            qint64 silentDays = 7;
            if (!OnlyKnownParameters(query, {"silentDays"}, response)
                || !QueryNumber(query, "silentDays", 7, 0, 3650, &silentDays, response))
                return;
            QString error;
            const auto devices = FStore.ListDevices(&error);
            const auto ini = devices ? FStore.ReferenceIni(&error) : std::nullopt;
            if (!ini) {
                AnswerStoreFailure(response, QStringLiteral("cannot list the devices"), error);
                return;
            }
            // Names are looked up in the current reference data, so a renamed auditor or unit
            // appears here under its new name, even for contacts that came before the change.
            const TIniEntries auditors = IniSection(*ini, cfg::Auditors);
            const TIniEntries pcas = IniSection(*ini, cfg::PCA);
            // Read once for the whole list, so that the devices are measured against the same
            // moment.
            const QDateTime now = ServerClock();
            QJsonArray list;
            for (const TDevice &d : *devices) {
                // Ends up as the latest of report, pull and push. Invalid times are skipped, since
                // they stand for a contact that has not happened; last stays invalid only if there
                // was none of the three.
                QDateTime last = d.LastReport;
                for (const QDateTime &time : {d.LastPull, d.LastPush})
                    if (time.isValid() && (!last.isValid() || time > last))
                        last = time;
                // An id of 0 is not looked up, and the name is then sent as null. The id itself
                // still goes out as 0.
                const QString auditor = d.LastAuditorId ? IniValue(auditors, QString::number(d.LastAuditorId)) : QString();
                const QString pca = d.LastPcaId ? PcaLabel(IniValue(pcas, QString::number(d.LastPcaId))) : QString();
                // A device is silent when it has had no contact at all, or when the last one is
                // more than the limit ago. With 7 days that is 604800 seconds: exactly that many
                // is not yet silent, one more is. The three times are also sent separately, so a
                // page can show which contact was the last.
                list.append(QJsonObject{
                    {"mac", d.Mac},
                    {"computerName", d.ComputerName},
                    {"ip", d.Ip},
                    {"version", d.Version},
                    {"pendingAudits", d.PendingAudits},
                    {"lastAuditorId", d.LastAuditorId},
                    {"lastAuditor", OrNull(auditor)},
                    {"lastPcaId", d.LastPcaId},
                    {"lastPca", OrNull(pca)},
                    {"lastReport", OrNull(Utc(d.LastReport))},
                    {"lastPull", OrNull(Utc(d.LastPull))},
                    {"lastPush", OrNull(Utc(d.LastPush))},
                    {"blocked", d.Blocked},
                    {"silent", !last.isValid() || last.secsTo(now) > silentDays * 86400},
                });
            }
            AnswerJson(response, QJsonDocument(list));
        });
    FEndpoints.Endpoint(
        server, "PUT", R"(/api/devices/(.+)/blocked)", Admins,
        [this](const TWebCaller &caller, const TApiQuery &, const httplib::Request &request, httplib::Response &response) {
            const std::optional<QJsonObject> body = JsonBody(request, response);
            if (!body)
                return;
            // toBool() would turn a missing field or the text "true" into false and so lift a
            // block nobody asked to lift. Only a real JSON boolean gets past this.
            if (!body->value("blocked").isBool()) {
                AnswerJsonError(response, 400, QStringLiteral("blocked must be true or false"));
                return;
            }
            // The path splits into "", "api", "devices", the address and "blocked", so the address
            // is index 3 of 5. The block-preview route has the same shape.
            const std::optional<QString> mac = Segment(request, 3, 5);
            if (!mac) {
                NoSuchPath(response);
                return;
            }
            QString error;
            // The signed-in user's name goes along with the change, so the store knows who made
            // it. The other changes in these handlers pass it in the same way.
            if (!FStore.SetDeviceBlocked(*mac, body->value("blocked").toBool(), caller.User.Name, &error)) {
                AnswerStoreFailure(response, QStringLiteral("cannot block a device"), error);
                return;
            }
            response.status = 204;
        });
    // What a block would refuse, in words, for the admin to read before confirming it.
    FEndpoints.Endpoint(
        server, "GET", R"(/api/devices/(.+)/block-preview)", Admins,
        [this](const TWebCaller &, const TApiQuery &, const httplib::Request &request, httplib::Response &response) {
            const std::optional<QString> mac = Segment(request, 3, 5);
            if (!mac) {
                NoSuchPath(response);
                return;
            }
            QString error;
            const std::optional<TBlockPreview> preview = FStore.BlockPreview(*mac, &error);
            if (!preview) {
                AnswerStoreFailure(response, QStringLiteral("cannot read the device"), error);
                return;
            }
            // A list of finished sentences for the page to show as they are. They describe in
            // words what the blocking rules do elsewhere, so a change to those rules, such as the
            // 15 minutes named below, has to be made in this text too.
            QJsonArray refuses;
            refuses.append(QStringLiteral("Its pulls of the reference data and its state reports (they name %1).")
                               .arg(*mac));
            refuses.append(
                QStringLiteral("Pushes that come from it: as the user of its pull, from the same address, within 15 "
                               "minutes of it, or, where no device pulled, from the address of its state report "
                               "(%1 kept in the last 30 days).")
                    .arg(preview->PushesAttributed));
            // The last entry depends on whether a user is known for the device: with one, it
            // explains what happens to that user's doubtful pushes; without one, it says that no
            // user is affected.
            if (!preview->User.isEmpty()) {
                // A single arg() call replaces both %1 markers with the same name.
                QString shared = QStringLiteral("Pushes of %1 whose device cannot be told apart (several of %1's "
                                                "devices pulled from one address, or none did shortly before)")
                                     .arg(preview->User);
                // Passing both values in one arg() call fills the markers in one pass, so a user
                // name that itself contains "%2" is left as it is. The addition is made only when
                // the user has other devices to name.
                if (!preview->OtherDevicesOfUser.isEmpty())
                    shared += QStringLiteral("; %1's other devices (%2) still sync when they can be told apart")
                                  .arg(preview->User, preview->OtherDevicesOfUser.join(QLatin1String(", ")));
                // The full stop is added last, so it closes the sentence with or without the part
                // about other devices.
                refuses.append(shared + QLatin1Char('.'));
            } else {
                refuses.append(QStringLiteral("It has not pulled as any user yet, so no user's pushes are refused "
                                              "for it where the evidence does not point at it."));
            }
            AnswerJson(response, QJsonDocument(QJsonObject{{"mac", *mac},
                                                           {"user", OrNull(preview->User)},
                                                           {"address", OrNull(preview->Address)},
                                                           {"refuses", refuses}}));
        });
}

void TWebApi::ReferenceData(THttpServer &server)
{
    FEndpoints.Endpoint(
        server, "GET", "/api/reference", Admins,
        [this](const TWebCaller &, const TApiQuery &, const httplib::Request &, httplib::Response &response) {
            QString error;
            const auto ini = FStore.ReferenceIni(&error);
            const auto hash = ini ? FStore.ConfigHash(&error) : std::nullopt;
            if (!hash) {
                AnswerStoreFailure(response, QStringLiteral("cannot read the reference data"), error);
                return;
            }
            QJsonArray sections;
            // Sections and entries are sent as arrays because a QJsonObject sorts its keys; this
            // way the client sees them in the order IniSections gives. The names are put back into
            // their square brackets.
            for (const auto &[name, entries] : IniSections(*ini)) {
                QJsonArray list;
                for (const auto &[key, value] : entries)
                    list.append(QJsonObject{{"key", key}, {"value", value}});
                sections.append(QJsonObject{{"name", "[" + name + "]"}, {"entries", list}});
            }
            AnswerJson(response, QJsonDocument(QJsonObject{{"hash", *hash}, {"sections", sections}}));
        });
    // Turns the outcome of an edit into an HTTP status, shared by the change, add and remove
    // routes. The store's own text goes to the client for the first three refusals, while Failed
    // takes the store-failure path. The handlers capture it by value, because this local is gone
    // once ReferenceData returns, long before a request arrives.
    const auto answerEdit = [](TEditOutcome outcome, const QString &error, httplib::Response &response) {
        switch (outcome) {
        case TEditOutcome::Done: response.status = 204; break;
        case TEditOutcome::NotFound: AnswerJsonError(response, 404, error); break;
        case TEditOutcome::Conflict: AnswerJsonError(response, 409, error); break;
        case TEditOutcome::Invalid: AnswerJsonError(response, 400, error); break;
        case TEditOutcome::Failed: AnswerStoreFailure(response, QStringLiteral("cannot change the reference data"), error); break;
        }
    };
    // The pattern only picks the route. The names themselves come from Segment, so a key with an
    // encoded slash, "a%2Fb", reaches the store as "a/b" and still counts as one segment.
    FEndpoints.Endpoint(
        server, "PUT", R"(/api/reference/([^/]+)/(.+))", Admins,
        [this, answerEdit](const TWebCaller &caller, const TApiQuery &, const httplib::Request &request,
                           httplib::Response &response) {
            const std::optional<QJsonObject> body = JsonBody(request, response);
            if (!body)
                return;
            // A missing value would otherwise read as an empty text and overwrite the entry. An
            // empty string that was really sent passes this test, and the store decides about it.
            if (!body->value("value").isString()) {
                AnswerJsonError(response, 400, QStringLiteral("value must be a text"));
                return;
            }
            const std::optional<QString> section = Segment(request, 3, 5), key = Segment(request, 4, 5);
            if (!section || !key) {
                NoSuchPath(response);
                return;
            }
            QString error;
            const TEditOutcome outcome =
                FStore.SetReferenceEntry(*section, *key, body->value("value").toString(), caller.User.Name, &error);
            answerEdit(outcome, error, response);
        });
    FEndpoints.Endpoint(
        server, "POST", R"(/api/reference/([^/]+))", Admins,
        [this, answerEdit](const TWebCaller &caller, const TApiQuery &, const httplib::Request &request,
                           httplib::Response &response) {
            const std::optional<QJsonObject> body = JsonBody(request, response);
            if (!body)
                return;
            if (!body->value("value").isString()) {
                AnswerJsonError(response, 400, QStringLiteral("value must be a text"));
                return;
            }
            const std::optional<QString> section = Segment(request, 3, 4);
            if (!section) {
                NoSuchPath(response);
                return;
            }
            QString error;
            // Starts as Failed, so if no key comes back and the store has set no other outcome,
            // the client is told of a failure and not of a success.
            TEditOutcome outcome = TEditOutcome::Failed;
            const auto key =
                FStore.AddReferenceEntry(*section, body->value("value").toString(), caller.User.Name, &error, &outcome);
            if (!key) {
                answerEdit(outcome, error, response);
                return;
            }
            // The client sends only the value. The store picks the key, so the answer has to
            // return it for later changes or removal.
            AnswerJson(response, QJsonDocument(QJsonObject{{"key", *key}}), 201);
        });
    FEndpoints.Endpoint(
        server, "DELETE", R"(/api/reference/([^/]+)/(.+))", Admins,
        [this, answerEdit](const TWebCaller &caller, const TApiQuery &, const httplib::Request &request,
                           httplib::Response &response) {
            const std::optional<QString> section = Segment(request, 3, 5), key = Segment(request, 4, 5);
            if (!section || !key) {
                NoSuchPath(response);
                return;
            }
            QString error;
            // answerEdit takes error by reference and runs after its arguments are evaluated, so
            // it sees the text the removal has just written. Taking it by value could copy the
            // text before the removal ran.
            answerEdit(FStore.RemoveReferenceEntry(*section, *key, caller.User.Name, &error), error, response);
        });
    FEndpoints.Endpoint(
        server, "GET", "/api/reference.ini", Admins,
        [this](const TWebCaller &, const TApiQuery &, const httplib::Request &, httplib::Response &response) {
            QString error;
            const auto ini = FStore.ReferenceIni(&error);
            if (!ini) {
                AnswerStoreFailure(response, QStringLiteral("cannot read the reference data"), error);
                return;
            }
            response.set_header("Content-Disposition", "attachment; filename=\"reference.ini\"");
            response.set_content(ini->toUtf8().toStdString(), "text/plain; charset=utf-8");
        });
    // Unlike the JSON routes, this one takes the INI text itself as its body, which is why
    // text/plain is named as the last argument of Endpoint.
    FEndpoints.Endpoint(
        server, "PUT", "/api/reference.ini", Admins,
        [this](const TWebCaller &caller, const TApiQuery &, const httplib::Request &request, httplib::Response &response) {
            QString error;
            // The status below hangs on the wording of the store's message: one that begins with
            // "line " or "no " is blamed on the text and gives 400, anything else gives 500.
            // Rewording those messages in the store changes what clients receive.
            if (!FStore.ImportReference(QString::fromUtf8(QByteArray::fromStdString(request.body)), caller.User.Name,
                                        &error)) {
                // the text is checked before the database is touched: a refusal names its line
                AnswerJsonError(response, error.startsWith(QLatin1String("line ")) || error.startsWith(QLatin1String("no "))
                                              ? 400
                                              : 500,
                                error);
                return;
            }
            response.status = 204;
        },
        "text/plain");
}

void TWebApi::Users(THttpServer &server)
{
    FEndpoints.Endpoint(
        server, "GET", "/api/users", Admins,
        [this](const TWebCaller &, const TApiQuery &, const httplib::Request &, httplib::Response &response) {
            QString error;
            const auto users = FStore.ListUsers(&error);
            if (!users) {
                AnswerStoreFailure(response, QStringLiteral("cannot list the users"), error);
                return;
            }
            QJsonArray list;
            // The password hash that a stored user also has is left out of the answer.
            for (const TUser &u : *users)
                list.append(QJsonObject{{"name", u.Name}, {"role", RoleName(u.Role)}, {"disabled", u.Disabled},
                                        {"created", Utc(u.Created)}});
            AnswerJson(response, QJsonDocument(list));
        });
    FEndpoints.Endpoint(
        server, "POST", "/api/users", Admins,
        [this](const TWebCaller &caller, const TApiQuery &, const httplib::Request &request, httplib::Response &response) {
            const std::optional<QJsonObject> body = JsonBody(request, response);
            if (!body)
                return;
            // Missing fields and fields of the wrong type become empty strings here, so the test
            // below refuses them together with values that were sent empty.
            const QString name = body->value("name").toString();
            const std::optional<TRole> role = RoleFromName(body->value("role").toString());
            const QByteArray password = body->value("password").toString().toUtf8();
            if (name.isEmpty() || !role || password.isEmpty()) {
                AnswerJsonError(response, 400,
                                QStringLiteral("a user needs a name, a role (auditor, viewer or admin) and a password"));
                return;
            }
            // the command line's rules: one account, whichever way it was made
            for (const QString &problem : {UserNameProblem(name), PasswordProblem(password)})
                if (!problem.isEmpty()) {
                    AnswerJsonError(response, 400, problem);
                    return;
                }
            QString error;
            // Asked first so that a taken name gives 409 with a clear text. No value with an empty
            // error means the name is free.
            const auto existing = FStore.FindUser(name, &error);
            if (existing) {
                AnswerJsonError(response, 409, QStringLiteral("user \"%1\" exists already").arg(name));
                return;
            }
            // error still holds the result of the lookup: if that failed, the || skips AddUser and
            // the lookup's failure is reported. Otherwise the user is added as enabled, and only
            // the hash of the password is handed to the store.
            if (!error.isEmpty()
                || !FStore.AddUser({name, *role, HashPassword(password), false, ServerClock()}, caller.User.Name, &error)) {
                AnswerStoreFailure(response, QStringLiteral("cannot add a user"), error);
                return;
            }
            response.status = 201;
        });
    FEndpoints.Endpoint(
        server, "PUT", R"(/api/users/(.+))", Admins,
        [this](const TWebCaller &caller, const TApiQuery &, const httplib::Request &request, httplib::Response &response) {
            const std::optional<QJsonObject> body = JsonBody(request, response);
            if (!body)
                return;
            const std::optional<QString> segment = Segment(request, 3, 4);
            if (!segment) {
                NoSuchPath(response);
                return;
            }
            const QString name = *segment;
            // An undefined value means the field was not sent and stays unchanged. That differs
            // from JSON null, which is defined: "disabled": null is refused below and not taken as
            // "leave it".
            const QJsonValue role = body->value("role"), disabled = body->value("disabled"),
                             password = body->value("password");
            // Refuses a field that was sent with an unusable value, and also a body with none of
            // the three. {"disabled":true} alone is accepted, {} is not, and a single bad field
            // refuses the whole request.
            if ((!role.isUndefined() && !RoleFromName(role.toString())) || (!disabled.isUndefined() && !disabled.isBool())
                || (!password.isUndefined() && password.toString().isEmpty())
                || (role.isUndefined() && disabled.isUndefined() && password.isUndefined())) {
                AnswerJsonError(response, 400,
                                QStringLiteral("give any of role (auditor, viewer or admin), disabled (true or false) "
                                               "and password (not empty)"));
                return;
            }
            QString error;
            // Separates an unknown user, a 404, from a failed read before the password work is
            // done.
            if (!FStore.FindUser(name, &error)) {
                if (error.isEmpty())
                    AnswerJsonError(response, 404, QStringLiteral("no user \"%1\"").arg(name));
                else
                    AnswerStoreFailure(response, QStringLiteral("cannot read a user"), error);
                return;
            }
            const QString actor = caller.User.Name;
            // The wanted changes are gathered first and handed over in one UpdateUser call. A
            // password refused further down therefore returns before the role or the disabled flag
            // has been touched.
            TServerStore::TUserChange change;
            if (!role.isUndefined())
                change.Role = RoleFromName(role.toString());
            if (!disabled.isUndefined())
                change.Disabled = disabled.toBool();
            // The same password rules as for a new user, checked on the text before it is hashed,
            // since nothing can be told from the hash.
            if (!password.isUndefined()) {
                const QString problem = PasswordProblem(password.toString().toUtf8());
                if (!problem.isEmpty()) {
                    AnswerJsonError(response, 400, problem);
                    return;
                }
                change.PasswordHash = HashPassword(password.toString().toUtf8());
            }
            // Only Conflict is singled out. An outcome left at Done beside a false result still
            // ends as a store failure, so the initial value cannot turn a failure into a success.
            TEditOutcome outcome = TEditOutcome::Done;
            if (!FStore.UpdateUser(name, change, actor, &error, &outcome)) {
                if (outcome == TEditOutcome::Conflict)
                    AnswerJsonError(response, 409, error);
                else
                    AnswerStoreFailure(response, QStringLiteral("cannot change a user"), error);
                return;
            }
            response.status = 204;
        });
    FEndpoints.Endpoint(
        server, "GET", "/api/adminlog", Admins,
        [this](const TWebCaller &, const TApiQuery &query, const httplib::Request &, httplib::Response &response) {
            // Paging works as for the audits: 50 entries by default, 500 at most, and total counts
            // the whole log. There is no filter here, so the parameter names are checked directly.
            qint64 offset = 0, limit = 0;
            if (!OnlyKnownParameters(query, {"offset", "limit"}, response)
                || !QueryNumber(query, "offset", 0, 0, std::numeric_limits<qint32>::max(), &offset, response)
                || !QueryNumber(query, "limit", 50, 1, 500, &limit, response))
                return;
            QString error;
            const auto total = FStore.CountAdminLog(&error);
            const auto entries = total ? FStore.AdminLog(offset, limit, &error) : std::nullopt;
            if (!entries) {
                AnswerStoreFailure(response, QStringLiteral("cannot read the admin log"), error);
                return;
            }
            QJsonArray list;
            for (const TAdminLogEntry &e : *entries)
                list.append(QJsonObject{{"time", Utc(e.Time)}, {"actor", e.Actor}, {"action", e.Action},
                                        {"detail", e.Detail}});
            AnswerJson(response, QJsonDocument(QJsonObject{{"total", *total}, {"entries", list}}));
        });
    FEndpoints.Endpoint(
        server, "GET", "/api/maintenance", Admins,
        [this](const TWebCaller &, const TApiQuery &, const httplib::Request &, httplib::Response &response) {
            QString error;
            const auto on = FStore.Maintenance(&error);
            // on is an optional, so this tests whether the switch could be read, not whether it is
            // set. The value of the switch is *on.
            if (!on) {
                AnswerStoreFailure(response, QStringLiteral("cannot read the maintenance switch"), error);
                return;
            }
            AnswerJson(response, QJsonDocument(QJsonObject{{"on", *on}}));
        });
    FEndpoints.Endpoint(
        server, "PUT", "/api/maintenance", Admins,
        [this](const TWebCaller &caller, const TApiQuery &, const httplib::Request &request, httplib::Response &response) {
            const std::optional<QJsonObject> body = JsonBody(request, response);
            if (!body)
                return;
            // As with blocking a device, a missing or non-boolean field must not be read as false,
            // which would end maintenance by mistake.
            if (!body->value("on").isBool()) {
                AnswerJsonError(response, 400, QStringLiteral("on must be true or false"));
                return;
            }
            QString error;
            if (!FStore.SetMaintenance(body->value("on").toBool(), caller.User.Name, &error)) {
                AnswerStoreFailure(response, QStringLiteral("cannot set the maintenance switch"), error);
                return;
            }
            response.status = 204;
        });
    FEndpoints.Endpoint(
        server, "GET", "/api/settings/report", Admins,
        [this](const TWebCaller &, const TApiQuery &, const httplib::Request &, httplib::Response &response) {
            QString error;
            const auto settings = FStore.ReportSettings(&error);
            if (!settings) {
                AnswerStoreFailure(response, QStringLiteral("cannot read the report settings"), error);
                return;
            }
            AnswerJson(response, QJsonDocument(QJsonObject{{"minimumOpportunities", settings->MinimumOpportunities},
                                                           {"auditorMinimumMoments", settings->AuditorMinimumMoments}}));
        });
    FEndpoints.Endpoint(
        server, "PUT", "/api/settings/report", Admins,
        [this](const TWebCaller &caller, const TApiQuery &, const httplib::Request &request, httplib::Response &response) {
            const std::optional<QJsonObject> body = JsonBody(request, response);
            if (!body)
                return;
            TReportSettings settings;
            // Goes through both settings by name and member pointer, so they share one check and
            // one message. Both must be sent each time: a missing one is not a number and is
            // refused.
            for (const auto &[name, member] : {std::pair{"minimumOpportunities", &TReportSettings::MinimumOpportunities},
                                               std::pair{"auditorMinimumMoments", &TReportSettings::AuditorMinimumMoments}}) {
                const QJsonValue value = body->value(QLatin1String(name));
                // JSON has a single number type, so wholeness is tested by a round trip: 12.5
                // becomes 12 and no longer equals itself, while 30 and 30.0 both pass.
                if (!value.isDouble() || value.toDouble() != double(qint64(value.toDouble()))) {
                    AnswerJsonError(response, 400, QStringLiteral("%1 must be a whole number").arg(QLatin1String(name)));
                    return;
                }
                settings.*member = qint64(value.toDouble());
            }
            // Runs once both numbers are in place and before the store is called, so a refusal
            // leaves the stored settings as they were.
            if (const QString problem = ReportSettingsProblem(settings); !problem.isEmpty()) {
                AnswerJsonError(response, 400, problem);
                return;
            }
            QString error;
            if (!FStore.SetReportSettings(settings, caller.User.Name, &error)) {
                AnswerStoreFailure(response, QStringLiteral("cannot set the report settings"), error);
                return;
            }
            response.status = 204;
        });
}

namespace {

// The period a request's body describes: name, from and to (yyyy-MM-dd).
std::optional<TReportPeriod> PeriodFromBody(const QJsonObject &body, httplib::Response &response)
{
    TReportPeriod period;
    // An id in the body is ignored. A new period keeps the default id, and a change takes it from
    // the path, so the two cannot disagree.
    period.Name = body.value("name").toString();
    // Text that is no ISO date gives an invalid QDate and no error of its own. It is judged with
    // the name and the order of the dates by ReportPeriodProblem, whose text the client gets with
    // a hint on the format.
    period.First = QDate::fromString(body.value("from").toString(), Qt::ISODate);
    period.Last = QDate::fromString(body.value("to").toString(), Qt::ISODate);
    if (const QString problem = ReportPeriodProblem(period); !problem.isEmpty()) {
        AnswerJsonError(response, 400, problem + QStringLiteral(" (give name, from and to as yyyy-mm-dd)"));
        return std::nullopt;
    }
    return period;
}

// Done writes nothing, because success looks different for each caller: 201 with the period for a
// new one, 200 with it for a change, and 204 for a removal. Callers deal with that case before
// they come here.
void AnswerPeriodEdit(TEditOutcome outcome, const QString &error, httplib::Response &response)
{
    switch (outcome) {
    case TEditOutcome::Done: break;
    case TEditOutcome::Invalid: AnswerJsonError(response, 400, error); break;
    case TEditOutcome::Conflict: AnswerJsonError(response, 409, error); break;
    case TEditOutcome::NotFound: AnswerJsonError(response, 404, error); break;
    case TEditOutcome::Failed: AnswerStoreFailure(response, QStringLiteral("cannot change the periods"), error); break;
    }
}

} // namespace

void TWebApi::Periods(THttpServer &server)
{
    FEndpoints.Endpoint(
        server, "GET", "/api/periods", Readers,
        [this](const TWebCaller &, const TApiQuery &, const httplib::Request &, httplib::Response &response) {
            QString error;
            const auto periods = FStore.ReportPeriods(&error);
            if (!periods) {
                AnswerStoreFailure(response, QStringLiteral("cannot list the periods"), error);
                return;
            }
            QJsonArray list;
            for (const TReportPeriod &period : *periods)
                list.append(PeriodJson(period));
            AnswerJson(response, QJsonDocument(list));
        });
    FEndpoints.Endpoint(
        server, "POST", "/api/periods", Admins,
        [this](const TWebCaller &caller, const TApiQuery &, const httplib::Request &request, httplib::Response &response) {
            const std::optional<QJsonObject> body = JsonBody(request, response);
            // Without a body JsonBody has already answered, and PeriodFromBody must not write a
            // second refusal over it. An empty period therefore always means that the answer is
            // complete.
            std::optional<TReportPeriod> period = body ? PeriodFromBody(*body, response) : std::nullopt;
            if (!period)
                return;
            QString error;
            const TEditOutcome outcome = FStore.SaveReportPeriod(*period, caller.User.Name, &error);
            if (outcome == TEditOutcome::Done)
                AnswerJson(response, QJsonDocument(PeriodJson(*period)), 201);
            else
                AnswerPeriodEdit(outcome, error, response);
        });
    FEndpoints.Endpoint(
        server, "PUT", R"(/api/periods/(\d+))", Admins,
        [this](const TWebCaller &caller, const TApiQuery &, const httplib::Request &request, httplib::Response &response) {
            const std::optional<QJsonObject> body = JsonBody(request, response);
            std::optional<TReportPeriod> period = body ? PeriodFromBody(*body, response) : std::nullopt;
            if (!period)
                return;
            // This pattern sets no limit on the digits. toLongLong gives 0 for a number past 64
            // bits, where std::stoll would throw, so 99999999999999999999 ends in the 404 below.
            period->Id = QString::fromStdString(request.matches[1]).toLongLong();
            if (period->Id <= 0) { // 0 would add one; past the range there is none
                AnswerJsonError(response, 404, QStringLiteral("there is no such period"));
                return;
            }
            QString error;
            const TEditOutcome outcome = FStore.SaveReportPeriod(*period, caller.User.Name, &error);
            if (outcome == TEditOutcome::Done)
                AnswerJson(response, QJsonDocument(PeriodJson(*period)));
            else
                AnswerPeriodEdit(outcome, error, response);
        });
    FEndpoints.Endpoint(
        server, "DELETE", R"(/api/periods/(\d+))", Admins,
        [this](const TWebCaller &caller, const TApiQuery &, const httplib::Request &request, httplib::Response &response) {
            QString error;
            // No range test here: an id too large for 64 bits reaches the store as 0, and its
            // outcome decides the answer.
            const TEditOutcome outcome = FStore.RemoveReportPeriod(
                QString::fromStdString(request.matches[1]).toLongLong(), caller.User.Name, &error);
            if (outcome == TEditOutcome::Done)
                response.status = 204;
            else
                AnswerPeriodEdit(outcome, error, response);
        });
}

void TWebApi::Pages(THttpServer &server)
{
    // A page for roles: an unknown browser goes to the sign-in page, a refused one gets 403.
    const auto page = [this](const char *file, std::vector<TRole> roles) {
        // Returns a handler with its own copy of the roles. file is kept as a bare pointer, so
        // page may only be given string literals or other text that lives as long as the server.
        return [this, file, roles](const httplib::Request &request, httplib::Response &response) {
            response.set_header("Cache-Control", "no-store");
            const TWebCheck check = FWeb.Check(request, roles, false);
            if (!check.Caller) {
                if (check.Refusal == TWebRefusal::NotSignedIn) {
                    // The wanted path goes along fully encoded, so its slashes cannot be mixed up
                    // with the address of the sign-in page: /audits/12 becomes
                    // /signin?next=%2Faudits%2F12.
                    response.status = 302;
                    response.set_header("Location",
                                        "/signin?next=" + QUrl::toPercentEncoding(QString::fromStdString(request.path)).toStdString());
                } else {
                    // Someone who is signed in but lacks the role gets 403 and no redirect, as
                    // signing in again as the same user would not help. Throttling has its own
                    // status, so a client can tell "later" from "no".
                    response.status = check.Refusal == TWebRefusal::Throttled ? 429 : 403;
                    response.set_content(check.Text.toStdString() + "\n", "text/plain; charset=utf-8");
                }
                return;
            }
            // "summary" and "unit-report" are no files but markers for pages built from the store
            // after the same role check. The std::string makes this compare the text and not two
            // pointers. Both routes capture up to 18 digits, which std::stoll can take; a route
            // with one of these markers but no such group would break here.
            if (std::string(file) == "summary") {
                Summary(std::stoll(request.matches[1]), response);
                return;
            }
            if (std::string(file) == "unit-report") {
                AnswerUnitReport(FStore, std::stoll(request.matches[1]), request, response);
                return;
            }
            // SendFile has set nothing on the response when it returns false, so the status and
            // text can still be chosen here.
            if (!SendFile(QString::fromLatin1(file), response)) {
                response.status = 404;
                response.set_content("the page is missing from the web folder\n", "text/plain; charset=utf-8");
            }
        };
    };
    const std::vector<TRole> readers = Readers, admins = Admins;
    server.Get("/", page("index.html", readers));
    server.Get("/audits", page("audits.html", readers));
    server.Get(R"(/audits/(\d{1,18}))", page("audit.html", readers));
    server.Get(R"(/audits/(\d{1,18})/summary)", page("summary", readers));
    server.Get(R"(/report/unit/(\d{1,18}))", page("unit-report", readers));
    server.Get("/devices", page("devices.html", readers));
    server.Get("/reference", page("reference.html", admins));
    server.Get("/users", page("users.html", admins));
    // The one page here that auditors may open as well.
    server.Get("/activity", page("activity.html", SignedIn));
    // Served without a check: unknown browsers are redirected here, so requiring a session would
    // send them round in a circle.
    server.Get("/signin", [this](const httplib::Request &, httplib::Response &response) {
        if (!SendFile(QStringLiteral("signin.html"), response))
            response.status = 404;
    });
    // No role check is made for these two folders. Whatever lies in them goes to anyone who asks,
    // so nothing meant for certain roles may be put there.
    for (const char *folder : {"assets", "vendor"})
        server.Get(std::string("/") + folder + "/(.+)", [this, folder](const httplib::Request &request,
                                                                      httplib::Response &response) {
            // The captured part is already decoded and may hold ".." or further folders. The
            // folder name is put in front so that SendFile can hold the resolved path to it.
            if (!SendFile(QString::fromLatin1(folder) + QLatin1Char('/') + QString::fromStdString(request.matches[1]),
                          response)) {
                response.status = 404;
                response.set_content("not found\n", "text/plain; charset=utf-8");
            }
        });
}

// Returns false before it touches the response, leaving the error answer to the caller. relative
// is either a page name in the web folder itself or a path that begins with the folder it has to
// stay in.
bool TWebApi::SendFile(const QString &relative, httplib::Response &response) const
{
    // no file has a NUL or another control character in its name: such a path never
    // reaches the file system (whose library would log it without the server's prefix)
    if (FWebDir.isEmpty()
        || std::any_of(relative.begin(), relative.end(), [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; }))
        return false;
    // the real path, links and ".." resolved, must stay inside the folder asked for
    // (assets/ or vendor/), so no page is reached past its role check
    const qsizetype slash = relative.indexOf(QLatin1Char('/'));
    // The closing slash belongs to the prefix: without it a folder "assets-old" would pass for
    // "assets". For "assets/app.js" the prefix is the web folder plus "/assets/", for "index.html"
    // just the web folder plus "/". "assets/../users.html" resolves to a page outside "/assets/"
    // and is refused.
    const QString inside = FWebDir + QLatin1Char('/') + (slash > 0 ? relative.left(slash + 1) : QString());
    const QString real = QFileInfo(FWebDir + QLatin1Char('/') + relative).canonicalFilePath();
    // The resolved path is empty when the file does not exist, and isFile() keeps folders out.
    // From here on the resolved path is used, so the file that was checked is the one opened.
    if (real.isEmpty() || !real.startsWith(inside) || !QFileInfo(real).isFile())
        return false;
    QFile file(real);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QString type = ContentType(real);
    response.set_header("X-Content-Type-Options", "nosniff");
    // the chart library changes only with the package; pages and their scripts with each release
    response.set_header("Cache-Control", relative.startsWith(QLatin1String("vendor/")) ? "public, max-age=86400"
                                                                                       : "no-cache");
    response.set_content(file.readAll().toStdString(), type.toStdString());
    return true;
}

// Rebuilds the device's summary page from the payload as it was pushed, not from the stored
// observation rows. The role check was made by the page handler that calls this.
void TWebApi::Summary(qint64 auditId, httplib::Response &response)
{
    QString error;
    const auto audit = FStore.FindAudit(auditId, &error);
    const auto payloads = audit ? FStore.AuditPayloads(auditId, &error) : std::nullopt;
    const auto reference = payloads ? FStore.Reference(&error) : std::nullopt;
    if (!reference) {
        // An empty error means that FindAudit found nothing, which is a 404; the later reads are
        // then skipped. A real failure is logged with its full text, while the client gets what
        // StoreProblem makes of it.
        response.status = error.isEmpty() ? 404 : 500;
        if (!error.isEmpty())
            Log("cannot read an audit's summary: " + error);
        response.set_content(error.isEmpty() ? "no such audit\n" : (StoreProblem(error) + "\n").toStdString(),
                             "text/plain; charset=utf-8");
        return;
    }
    // the latest push is the audit as it stands, read as it was read when it came
    const TParsedSyncPayload parsed =
        ParsePushedPayload(payloads->isEmpty() ? QStringList() : payloads->last().split(QStringLiteral("\r\n")), *reference);
    // parsed.Audit is dereferenced below, so nothing may go on without this test. The parser's
    // reason goes to the log, with the audit's number, and the client gets a general text.
    if (!parsed.Loaded) {
        Log(QStringLiteral("the stored payload of audit %1 does not read: %2").arg(auditId).arg(parsed.Error));
        response.status = 500;
        response.set_content("the stored audit cannot be read\n", "text/plain; charset=utf-8");
        return;
    }
    // A copy, so that its HCP types can be replaced: those sent with the payload are preferred,
    // else those the parsed audit holds. The rest of the reference data is the server's current
    // one, while the observer's name comes from the stored audit.
    TReferenceData data = *reference;
    data.HCPTypes = parsed.HCPTypes.isEmpty() ? parsed.Audit->ReferenceData().HCPTypes : parsed.HCPTypes;
    const QStringList lines = AuditSummaryLines(*parsed.Audit, data, audit->Observer);
    response.set_header("X-Content-Type-Options", "nosniff");
    // the device's own page styles its cells inline and runs no script
    response.set_header("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; img-src 'self' "
                                                   "data:; frame-ancestors 'none'");
    response.set_content((lines.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n")).toUtf8().toStdString(),
                         "text/html; charset=utf-8");
}

} // namespace kivo::server
