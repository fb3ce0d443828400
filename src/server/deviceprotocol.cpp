#include "deviceprotocol.h"
#include "serverauth.h"
#include "serverlog.h"
#include "serverstore.h"

#include "model/kivoobjectunit.h"
#include "model/kivoreferencedata.h"
#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/inifile.h"
#include "storage/kivosyncpayloadreader.h"
#include "sync/syncprotocol.h"

#include <httplib.h>

namespace kivo::server {

namespace {

constexpr const char *Html = "text/html";

void Answer(httplib::Response &response, const char *result)
{
    // the device compares the whole body: no line break after it
    response.set_content(result, Html);
}

void StoreFailure(httplib::Response &response, const QString &what, const QString &error)
{
    Log(what + ": " + error);
    response.status = 500;
    response.set_content("the server cannot reach its database", "text/plain");
}

QDateTime ServerTime() { return QtFromDateTime(Now()).toUTC(); }

QString Peer(const httplib::Request &request) { return QString::fromStdString(request.remote_addr); }

} // namespace

TParsedSyncPayload ParsePushedPayload(const QStringList &lines, TReferenceData reference)
{
    // The device's own [HCP Types] lines: its rows name types by their position in
    // that list, which may differ from the server's list of today.
    reference.HCPTypes = HCPTypeLines(TIniFile::FromBytes(ToCp1252(lines.join(QStringLiteral("\r\n")))));
    return ParseSyncPayload(lines, reference);
}

QHash<QString, QString> DeviceQuery(const std::string &target, const QStringList &knownKeys)
{
    QHash<QString, QString> fields;
    const size_t mark = target.find('?');
    if (mark == std::string::npos)
        return fields;
    const QByteArray query = QByteArray::fromStdString(target.substr(mark + 1));
    QString key;
    QByteArray value;
    const auto keep = [&] {
        if (!key.isEmpty())
            fields.insert(key, QString::fromUtf8(QByteArray::fromPercentEncoding(value)));
    };
    for (const QByteArray &field : query.split('&')) {
        const qsizetype equals = field.indexOf('=');
        const QString name = QString::fromUtf8(equals >= 0 ? field.left(equals) : field).toLower();
        if (equals >= 0 && knownKeys.contains(name, Qt::CaseInsensitive)) {
            keep();
            key = name;
            value = field.mid(equals + 1);
        } else if (!key.isEmpty()) {
            value += '&' + field;
        }
    }
    keep();
    return fields;
}

TDeviceProtocol::TDeviceProtocol(TServerStore &store, TAuthenticator &auth, TDeviceProtocolOptions options)
    : FStore(store), FAuth(auth), FOptions(options)
{
}

void TDeviceProtocol::Route(httplib::Server &server)
{
    server.Get("/login.htm", [](const httplib::Request &, httplib::Response &response) {
        response.set_content("<html><body>kivo-server</body></html>", Html);
    });
    // Read through a content reader: the library refuses form bodies over 8 KiB when
    // it parses them itself, and a full audit is larger. It also lets the limits of
    // size and time hold for chunked bodies, which the library does not limit.
    server.Post("/audit.htm", [this](const httplib::Request &request, httplib::Response &response,
                                     const httplib::ContentReader &reader) {
        std::string body;
        bool tooLarge = false;
        const auto deadline = std::chrono::steady_clock::now() + FOptions.BodyTime;
        const bool whole = reader([&](const char *data, size_t length) {
            if (body.size() + length > FOptions.MaxBody) {
                tooLarge = true;
                return false;
            }
            body.append(data, length);
            return std::chrono::steady_clock::now() < deadline;
        });
        if (tooLarge || response.status == 413) {
            Log(QStringLiteral("refused a push over %1 bytes from %2").arg(FOptions.MaxBody).arg(Peer(request)));
            response.status = 413;
            response.set_content("the audit is too large", "text/plain");
            return;
        }
        // cut off or too slow: never stored, never accepted
        if (!whole) {
            Log(QStringLiteral("dropped a push from %1 whose body did not arrive whole (%2 bytes read)")
                    .arg(Peer(request))
                    .arg(body.size()));
            response.status = response.status >= 400 ? response.status : 400;
            Answer(response, "result=0");
            return;
        }
        Push(request, QByteArray::fromStdString(body), response);
    });
    server.Get("/sync.htm", [this](const httplib::Request &request, httplib::Response &response) {
        Pull(request, response);
    });
    server.Get("/kivostate.htm", [this](const httplib::Request &request, httplib::Response &response) {
        State(request, response);
    });
}

void TDeviceProtocol::Handle(const httplib::Request &request, const QByteArray &body, httplib::Response &response)
{
    if (request.method == "POST" && request.path == "/audit.htm")
        Push(request, body, response);
    else if (request.method == "GET" && request.path == "/sync.htm")
        Pull(request, response);
    else if (request.method == "GET" && request.path == "/kivostate.htm")
        State(request, response);
    else
        response.status = 404;
}

std::optional<QString> TDeviceProtocol::Authorized(const httplib::Request &request, httplib::Response &response)
{
    const TAuthResult auth = FAuth.Basic(request, {TRole::Auditor, TRole::Admin});
    if (auth.Outcome == TAuthOutcome::Granted)
        return auth.User.Name;
    if (auth.Outcome == TAuthOutcome::Disabled) {
        Log(QStringLiteral("refused the disabled user %1 (%2)").arg(auth.User.Name, Peer(request)));
        Answer(response, "result=3");
        return std::nullopt;
    }
    AnswerAuthFailure(auth, response, auth.Outcome == TAuthOutcome::RoleRefused ? "this user may not sync" : "",
                      "text/plain");
    return std::nullopt;
}

bool TDeviceProtocol::Open(const QString &mac, const QString &address, httplib::Response &response)
{
    QString error;
    const std::optional<bool> maintenance = FStore.Maintenance(&error);
    if (!maintenance) {
        StoreFailure(response, QStringLiteral("cannot read the maintenance switch"), error);
        return false;
    }
    if (*maintenance) {
        Answer(response, "result=5");
        return false;
    }
    const std::optional<bool> blocked = FStore.IsDeviceBlocked(mac, address, &error);
    if (!blocked) {
        StoreFailure(response, QStringLiteral("cannot read the blocked devices"), error);
        return false;
    }
    if (*blocked) {
        Log(QStringLiteral("refused the blocked device %1 (%2)").arg(mac, address));
        Answer(response, "result=3");
        return false;
    }
    return true;
}

void TDeviceProtocol::Push(const httplib::Request &request, const QByteArray &body, httplib::Response &response)
{
    // hosted: no credentials; the payload's [Sync] Email names who pushed
    QString user;
    if (!FOptions.Hosted) {
        const std::optional<QString> name = Authorized(request, response);
        if (!name)
            return;
        user = *name;
    }
    const QString address = Peer(request);
    if (!Open(QString(), address, response))
        return;
    QString error;
    std::optional<TReferenceData> reference = FStore.Reference(&error);
    if (!reference) {
        StoreFailure(response, QStringLiteral("cannot read the reference data"), error);
        return;
    }
    const QStringList lines = DecodeFormBody(body);
    const TParsedSyncPayload parsed = ParsePushedPayload(lines, *reference);
    if (!parsed.Loaded) {
        Log(QStringLiteral("refused a push from %1 (%2 bytes): %3").arg(address).arg(body.size()).arg(parsed.Error));
        Answer(response, "result=0");
        return;
    }
    TStoreOutcome outcome = TStoreOutcome::Stored;
    const TPushContext context{user, address, ServerTime()};
    if (!FStore.StoreAudit(parsed, lines.join(QStringLiteral("\r\n")), context, &outcome, &error)) {
        StoreFailure(response, "cannot store the audit " + parsed.Audit->SessionName() + " from " + address, error);
        return;
    }
    Log(QStringLiteral("%1 the audit %2 from %3%4")
            .arg(outcome == TStoreOutcome::Replaced ? "replaced" : "stored", parsed.Audit->SessionName(), address,
                 user.isEmpty() ? QString() : " (" + user + ")"));
    Answer(response, "result=1");
}

void TDeviceProtocol::Pull(const httplib::Request &request, httplib::Response &response)
{
    const QHash<QString, QString> query =
        DeviceQuery(request.target, {QStringLiteral("type"), QStringLiteral("mac"), QStringLiteral("deviceip"),
                                     QStringLiteral("version")});
    if (!Authorized(request, response))
        return;
    const QString mac = query.value(QStringLiteral("mac"));
    const QString address = Peer(request);
    if (!Open(mac, address, response))
        return;
    QString error;
    if (!FStore.RecordPull(mac, query.value(QStringLiteral("deviceip")), query.value(QStringLiteral("version")),
                           address, ServerTime(), &error)) {
        StoreFailure(response, "cannot record the pull of " + mac, error);
        return;
    }
    const std::optional<QString> ini = FStore.ReferenceIni(&error);
    if (!ini) {
        StoreFailure(response, QStringLiteral("cannot read the reference data"), error);
        return;
    }
    // 200 with nothing would read as a broken answer; say what is missing instead
    if (ini->isEmpty()) {
        Log("no reference data for the pull of " + mac + " (kivo-server config import FILE.ini)");
        response.status = 404;
        response.set_content("no reference data", "text/plain");
        return;
    }
    // the device appends these bytes to its configuration file, which is Windows-1252
    response.set_content(ToCp1252(*ini).toStdString(), Html);
}

void TDeviceProtocol::State(const httplib::Request &request, httplib::Response &response)
{
    const QHash<QString, QString> query =
        DeviceQuery(request.target, {QStringLiteral("mac"), QStringLiteral("device"), QStringLiteral("ip"),
                                     QStringLiteral("audits"), QStringLiteral("lastauditorid"),
                                     QStringLiteral("lastpcaid"), QStringLiteral("version")});
    TStateReport report;
    report.Mac = query.value(QStringLiteral("mac"));
    report.ComputerName = query.value(QStringLiteral("device"));
    report.Ip = query.value(QStringLiteral("ip"));
    report.Version = query.value(QStringLiteral("version"));
    report.PendingAudits = query.value(QStringLiteral("audits")).toInt();
    report.LastAuditorId = query.value(QStringLiteral("lastauditorid")).toInt();
    report.LastPcaId = query.value(QStringLiteral("lastpcaid")).toInt();
    report.Address = Peer(request);
    report.Time = ServerTime();
    QString error;
    if (!FStore.RecordStateReport(report, &error)) {
        StoreFailure(response, "cannot record the state report of " + report.Mac, error);
        return;
    }
    const std::optional<QString> hash = FStore.ConfigHash(&error);
    if (!hash) {
        StoreFailure(response, QStringLiteral("cannot read the configuration hash"), error);
        return;
    }
    response.set_content((*hash + QStringLiteral("\r\n")).toStdString(), Html);
}

} // namespace kivo::server
