/*
 * Turns the requests of devices into store calls and the short answers they expect. Route
 * registers the handlers on the server; Handle reaches the same Push, Pull and State without one.
 * Pull, and Push when not hosted, first ask Authorized for the user, then both ask Open about
 * maintenance and blocks; either one has already answered when it returns nothing, so its caller
 * just returns. State asks neither and is bounded by caps instead. Handlers run side by side on
 * worker threads, so the cached reference data and the times of logged refusals are each kept
 * under a lock of their own.
 */
#include "deviceprotocol.h"
#include "serverauth.h"
#include "serverlog.h"
#include "httpserver.h"
#include "serverstore.h"

#include "foundation/kivosettings.h"
#include "model/kivoobjectunit.h"
#include "model/kivoreferencedata.h"
#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/inifile.h"
#include "storage/kivosyncpayloadreader.h"
#include "sync/syncprotocol.h"

#include <algorithm>
#include <cctype>
#include <httplib.h>

namespace kivo::server {

namespace {

constexpr const char *Html = "text/html";

// The status stays unset here, which the HTTP layer sends as 200. To HTTP a refusal such as
// result=3 is thus a success, and the body alone tells the device otherwise.
void Answer(httplib::Response &response, const char *result)
{
    // the device compares the whole body: no line break after it
    response.set_content(result, Html);
}

// Completes the response, so a caller must return right after it. The log gets the error as the
// store gave it, together with what was being done; the client gets the text StoreProblem makes of
// it.
void StoreFailure(httplib::Response &response, const QString &what, const QString &error)
{
    Log(what + ": " + error);
    response.status = 500;
    response.set_content(StoreProblem(error).toStdString(), "text/plain");
}

// In UTC whatever the server's time zone, so a change of zone or of summer time does not shift the
// times handed to the store.
QDateTime ServerTime() { return QtFromDateTime(Now()).toUTC(); }

// Behind a trusted proxy this is the client the proxy named, since the HTTP layer has replaced
// remote_addr by then; otherwise it is the peer of the connection.
QString Peer(const httplib::Request &request) { return QString::fromStdString(request.remote_addr); }

// The device's own [HCP Types] lines: its rows name types by their position in that
// list, which may differ from the server's list of today. Only that section is read
// as an INI file; the whole payload as one cost as much as reading the audit.
QStringList PayloadHCPTypes(const QStringList &lines)
{
    QStringList section;
    bool inside = false;
    for (const QString &line : lines) {
        const QString trimmed = line.trimmed();
        // Each line that starts with "[" switches the gathering on or off, so a section that comes
        // twice is gathered from both places. The header line is kept too, so the INI reader gets
        // a complete section.
        if (trimmed.startsWith(QLatin1Char('[')))
            inside = SameIniName(IniHeaderName(ToCp1252(trimmed)), cfg::HCPTypes);
        if (inside)
            section << line;
    }
    return HCPTypeLines(TIniFile::FromBytes(ToCp1252(section.join(QStringLiteral("\r\n")))));
}

} // namespace

TParsedSyncPayload ParsePushedPayload(const QStringList &lines, TReferenceData reference)
{
    // Replaced even when the payload has no such section, as the server's positions could name
    // other types. The reference is taken by value, so the cached copy that other pushes share is
    // not changed.
    reference.HCPTypes = PayloadHCPTypes(lines);
    return ParseSyncPayload(lines, reference);
}

// With the keys mac, device and ip, the target "/x?&mac=A1&device=R&D&ip=7" splits into "",
// "mac=A1", "device=R", "D" and "ip=7". The empty field comes before any key and is dropped, "D"
// is no key and goes back to device as "R&D", so the result is mac "A1", device "R&D" and ip "7".
// A target without "?" gives no fields.
QHash<QString, QString> DeviceQuery(const std::string &target, const QStringList &knownKeys)
{
    QHash<QString, QString> fields;
    const size_t mark = target.find('?');
    if (mark == std::string::npos)
        return fields;
    const QByteArray query = QByteArray::fromStdString(target.substr(mark + 1));
    QString key;
    QByteArray value;
    // Files the value gathered so far, when the next known key begins and once more after the loop
    // for the last one. Decoding waits until here, after the split, so an encoded "%26" ends up as
    // "&" inside the value without dividing it. A key that comes twice keeps its later value, and
    // a "+" stays a plus.
    const auto keep = [&] {
        if (!key.isEmpty())
            fields.insert(key, QString::fromUtf8(QByteArray::fromPercentEncoding(value)));
    };
    for (const QByteArray &field : query.split('&')) {
        const qsizetype equals = field.indexOf('=');
        // Lowered because the callers look fields up by lower-case names: "MAC=A1" is then found
        // as mac.
        const QString name = QString::fromUtf8(equals >= 0 ? field.left(equals) : field).toLower();
        // A known name without "=" does not start a field; it is taken as part of the value before
        // it.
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

// Keeps references to the store and the authenticator, so both must outlive this object.
TDeviceProtocol::TDeviceProtocol(TServerStore &store, TAuthenticator &auth, TDeviceProtocolOptions options)
    : FStore(store), FAuth(auth), FOptions(options)
{
}

// The handlers capture this object, so it must live for as long as the server may still serve
// requests.
void TDeviceProtocol::Route(THttpServer &server)
{
    // Answered without credentials, gate or store, so the probe gives the same page during
    // maintenance or while the store fails.
    server.Get("/login.htm", [](const httplib::Request &, httplib::Response &response) {
        response.set_content("<html><body>kivo-server</body></html>", Html);
    });
    // The HTTP layer has read the body whole, within the push limit of size and time.
    server.Post("/audit.htm", [this](const httplib::Request &request, httplib::Response &response) {
        Push(request, QByteArray::fromStdString(request.body), response);
    });
    server.Get("/sync.htm", [this](const httplib::Request &request, httplib::Response &response) {
        Pull(request, response);
    });
    server.Get("/kivostate.htm", [this](const httplib::Request &request, httplib::Response &response) {
        State(request, response);
    });
}

// Compares method and path exactly. The login probe is not covered, and a HEAD request, which the
// routes treat as GET, gets 404 here. The body is the one passed in; request.body is not looked
// at.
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

std::optional<TUser> TDeviceProtocol::Authorized(const httplib::Request &request, httplib::Response &response)
{
    // Asking for these two roles is what makes a viewer come back as RoleRefused below, apart from
    // a failed login.
    const TAuthResult auth = FAuth.Basic(request, {TRole::Auditor, TRole::Admin});
    if (auth.Outcome == TAuthOutcome::Granted)
        return auth.User;
    // The right password of an account that may not sync: the device's own refusal
    // ("not permitted to sync") says so in words, where a 403 shows only a status line;
    // the audits stay on the device either way.
    if (auth.Outcome == TAuthOutcome::Disabled || auth.Outcome == TAuthOutcome::RoleRefused) {
        Log(QStringLiteral("refused the %1 %2 (%3): %4")
                .arg(auth.Outcome == TAuthOutcome::Disabled ? QStringLiteral("disabled user") : RoleName(auth.User.Role),
                     auth.User.Name, Peer(request),
                     auth.Outcome == TAuthOutcome::Disabled ? QStringLiteral("an admin disabled the account")
                                                            : QStringLiteral("only auditors and admins sync")));
        Answer(response, "result=3");
        return std::nullopt;
    }
    // The device sends its credentials unasked and knows a refusal by the 401 alone; a
    // challenge would only teach browsers to send them along with forged requests.
    AnswerAuthFailure(auth, response, "", "text/plain", false);
    return std::nullopt;
}

// Maintenance is looked at before the block, so a blocked device is told result=5 while
// maintenance lasts and result=3 afterwards. The gate also carries the revision of the reference
// data, which Push uses to decide whether its cached copy still holds.
std::optional<TDeviceGate> TDeviceProtocol::Open(const QString &mac, const QString &address,
                                                 httplib::Response &response)
{
    QString error;
    const std::optional<TDeviceGate> gate = FStore.DeviceGate(mac, &error);
    if (!gate) {
        StoreFailure(response, QStringLiteral("cannot read the maintenance switch and the blocked devices"), error);
        return std::nullopt;
    }
    if (gate->Maintenance) {
        Answer(response, "result=5");
        return std::nullopt;
    }
    if (gate->Blocked) {
        Log(QStringLiteral("refused the blocked device %1 (%2)").arg(mac, address));
        Answer(response, "result=3");
        return std::nullopt;
    }
    return gate;
}

std::shared_ptr<const TReferenceData> TDeviceProtocol::Reference(qint64 revision, QString *error)
{
    {
        // Held just for the comparison and the copy of the pointer. The store is read without it,
        // so pushes that find the data cached do not wait for one that is reading. Two pushes that
        // miss together both read, and the one that finishes last fills the cache.
        const std::lock_guard lock(FReferenceLock);
        if (FReference && FReferenceRevision == revision)
            return FReference;
    }
    // An import between the gate and this read leaves newer data under the older
    // revision; the next request sees the new revision and reads it again.
    std::optional<TReferenceData> read = FStore.Reference(error);
    // The cache stays as it was after a failed read, so the next push tries again.
    if (!read)
        return nullptr;
    auto reference = std::make_shared<const TReferenceData>(std::move(*read));
    const std::lock_guard lock(FReferenceLock);
    // Data and revision change under one lock, so a reader cannot pair one with the other's older
    // value. A push still parsing with the previous data keeps it alive through its own pointer.
    FReference = reference;
    FReferenceRevision = revision;
    return reference;
}

// The checks go from cheap to costly: headers, credentials, gate, reference data, parse, sender,
// device. A push refused early is therefore not decoded at all, and nothing is stored before the
// one call of StoreAudit near the end.
void TDeviceProtocol::Push(const httplib::Request &request, const QByteArray &body, httplib::Response &response)
{
    // A device posts a form and nothing else, and never from a web page: a push another
    // site's page makes a browser send (perhaps with credentials it cached) is refused.
    const std::string type = request.get_header_value("Content-Type");
    const std::string form = "application/x-www-form-urlencoded";
    // The constant is in lower case, so lowering the received characters makes the comparison
    // ignore case. The character after it must end the type: "Application/X-WWW-Form-Urlencoded;
    // charset=utf-8" passes, while the same name with a letter added fails. The size test comes
    // first because std::equal would otherwise read past a shorter type.
    const bool isForm = type.size() >= form.size()
                        && std::equal(form.begin(), form.end(), type.begin(),
                                      [](char a, char b) { return a == std::tolower(uchar(b)); })
                        && (type.size() == form.size() || type[form.size()] == ';' || type[form.size()] == ' ');
    // An Origin header is enough whatever it holds, even this server's own address.
    if (request.has_header("Origin") || request.get_header_value("Sec-Fetch-Site") == "cross-site"
        || request.get_header_value("Sec-Fetch-Mode") == "navigate") {
        Log(QStringLiteral("refused a push from %1 sent by a web page").arg(Peer(request)));
        response.status = 403;
        response.set_content("pushes come from devices, not web pages", "text/plain");
        return;
    }
    if (!isForm) {
        // The type is the sender's own text, so 80 characters of it at most go into the log.
        Log(QStringLiteral("refused a push from %1 that is not a form (%2)")
                .arg(Peer(request), QString::fromStdString(type).left(80)));
        response.status = 415;
        response.set_content("a push is an application/x-www-form-urlencoded form", "text/plain");
        return;
    }
    // hosted: no credentials; the payload's [Sync] Email names who pushed
    QString user;
    // When hosted, user stays empty and admin false all the way into the push context.
    bool admin = false;
    if (!FOptions.Hosted) {
        const std::optional<TUser> pusher = Authorized(request, response);
        if (!pusher)
            return;
        user = pusher->Name;
        admin = pusher->Role == TRole::Admin;
    }
    const QString address = Peer(request);
    // The MAC is not known at this point, so the gate is asked with an empty one. Whether the
    // pushing device is blocked is settled by PushDevice further down.
    const std::optional<TDeviceGate> gate = Open(QString(), address, response);
    if (!gate)
        return;
    QString error;
    const std::shared_ptr<const TReferenceData> cached = Reference(gate->ReferenceRevision, &error);
    if (!cached) {
        StoreFailure(response, QStringLiteral("cannot read the reference data"), error);
        return;
    }
    const QStringList lines = DecodeFormBody(body);
    const TParsedSyncPayload parsed = ParsePushedPayload(lines, *cached);
    // The lines below use parsed.Audit without a test of their own, so a payload that did not load
    // has to end here.
    if (!parsed.Loaded) {
        Log(QStringLiteral("refused a push from %1 (%2 bytes): %3").arg(address).arg(body.size()).arg(parsed.Error));
        Answer(response, "result=0");
        return;
    }
    // hosted: the address the payload names is all there is to go by, so only senders an
    // admin allowed are taken
    if (FOptions.Hosted) {
        // Has to wait for the parse, since the sender's address is inside the payload. A server
        // with logins skips this, as Authorized has done the refusing there.
        const std::optional<QStringList> senders = FStore.HostedSenders(&error);
        if (!senders) {
            StoreFailure(response, QStringLiteral("cannot read the allowed senders"), error);
            return;
        }
        if (!HostedSenderAllowed(*senders, parsed.Email)) {
            Log(QStringLiteral("refused the audit %1 from %2: the sender \"%3\" is not allowed (kivo-server hosted "
                               "allow)")
                    .arg(parsed.Audit->SessionName(), address, parsed.Email));
            Answer(response, "result=3");
            return;
        }
    }
    // One time is taken for the whole push, so the search for the device and the stored audit
    // agree on when it arrived.
    TPushContext context{user, address, ServerTime()};
    context.Admin = admin;
    const std::optional<TPushDevice> device = FStore.PushDevice(user, address, context.Received, &error);
    if (!device) {
        StoreFailure(response, QStringLiteral("cannot read which device pushes"), error);
        return;
    }
    if (device->Blocked) {
        Log(QStringLiteral("refused the audit %1 from %2%3 as a blocked device's: %4")
                .arg(parsed.Audit->SessionName(), address, user.isEmpty() ? QString() : " (" + user + ")",
                     device->Evidence));
        Answer(response, "result=3");
        return;
    }
    context.Device = *device;
    TStoreOutcome outcome = TStoreOutcome::Stored;
    // The return value and the outcome say different things: false is a store that failed and
    // gives a 500, while true may still mean the audit was not taken. Outdated and Refused, with
    // their reason in error, must both be ruled out before the push is reported as stored.
    if (!FStore.StoreAudit(parsed, lines.join(QStringLiteral("\r\n")), context, &outcome, &error)) {
        StoreFailure(response, "cannot store the audit " + parsed.Audit->SessionName() + " from " + address, error);
        return;
    }
    const QString who = user.isEmpty() ? QString() : " (" + user + ")";
    if (outcome == TStoreOutcome::Outdated) {
        Log(QStringLiteral("refused the audit %1 from %2%3 until this server is restarted: %4")
                .arg(parsed.Audit->SessionName(), address, who, error));
        // A status rather than a result, because the cause lies with the server and not with the
        // audit.
        response.status = 503;
        response.set_content("the server was upgraded; it takes audits again once restarted", "text/plain");
        return;
    }
    if (outcome == TStoreOutcome::Refused) {
        Log(QStringLiteral("refused the audit %1 from %2%3: %4").arg(parsed.Audit->SessionName(), address, who, error));
        Answer(response, "result=0");
        return;
    }
    // The stored figures are the rows' own; a header that claims others is only noted.
    const TComplianceObj rows = parsed.Audit->GetCompliance(-1);
    // A header claiming 8 of 10 over rows that give 7 of 10 is logged, and the answer is still
    // result=1: the audit has been stored by now.
    if (rows.Total.Pass != parsed.Pass || rows.Total.Total != parsed.Total)
        Log(QStringLiteral("the audit %1 from %2%3 claims %4 of %5 passed; its rows give %6 of %7, which are stored")
                .arg(parsed.Audit->SessionName(), address, who)
                .arg(parsed.Pass)
                .arg(parsed.Total)
                .arg(rows.Total.Pass)
                .arg(rows.Total.Total));
    const char *done = outcome == TStoreOutcome::Replaced    ? "replaced"
                       : outcome == TStoreOutcome::Ambiguous ? "stored beside another it cannot be told from"
                                                              : "stored";
    Log(QStringLiteral("%1 the audit %2 from %3%4").arg(QLatin1String(done), parsed.Audit->SessionName(), address, who));
    Answer(response, "result=1");
}

void TDeviceProtocol::Pull(const httplib::Request &request, httplib::Response &response)
{
    // The type is listed although its value is not used. Left out, "mac=A1&type=x" would give the
    // MAC "A1&type=x", since unknown fields join the value before them.
    const QHash<QString, QString> query =
        DeviceQuery(request.target, {QStringLiteral("type"), QStringLiteral("mac"), QStringLiteral("deviceip"),
                                     QStringLiteral("version")});
    const std::optional<TUser> puller = Authorized(request, response);
    if (!puller)
        return;
    const QString mac = query.value(QStringLiteral("mac"));
    const QString address = Peer(request);
    if (!Open(mac, address, response))
        return;
    QString error;
    // Recorded before the configuration is read, so a pull that then finds no reference data is on
    // record too. When the recording fails the device gets a 500 and no configuration.
    if (!FStore.RecordPull(mac, query.value(QStringLiteral("deviceip")), query.value(QStringLiteral("version")),
                           address, ServerTime(), &error, puller->Name)) {
        StoreFailure(response, "cannot record the pull of " + mac, error);
        return;
    }
    const std::optional<QString> ini = FStore.ReferenceIni(&error);
    // No value means the store failed; an empty text means it was read and holds nothing, which is
    // answered separately below.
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
    // toInt gives 0 for a missing field and for text that is no number, so neither can be told
    // from a reported 0.
    report.PendingAudits = query.value(QStringLiteral("audits")).toInt();
    report.LastAuditorId = query.value(QStringLiteral("lastauditorid")).toInt();
    report.LastPcaId = query.value(QStringLiteral("lastpcaid")).toInt();
    report.Address = Peer(request);
    report.Time = ServerTime();
    QString error;
    TStateReportOutcome outcome;
    if (!FStore.RecordStateReport(report, &error, FOptions.StateCaps, &outcome)) {
        StoreFailure(response, "cannot record the state report of " + report.Mac, error);
        return;
    }
    if (outcome.NewDeviceRefused) {
        // said once an hour per address: the cap is hit by a flood
        bool say = false;
        {
            // State runs on several workers at once, and the reference into the map is used under
            // the lock. A new address gets an invalid time, which counts as not yet logged. After
            // a line at 10:00:00 a refusal at 10:59:59 is silent, and one at 11:00:00, 3600
            // seconds on, is logged again.
            const std::lock_guard lock(FCapLogLock);
            QDateTime &last = FCapLogged[report.Address];
            say = !last.isValid() || last.secsTo(report.Time) >= 3600;
            if (say)
                last = report.Time;
        }
        if (say)
            Log(QStringLiteral("refused state reports of new devices from %1: %2 new devices from it in the last "
                               "hour, at most %3 (first refused: %4)")
                    .arg(report.Address)
                    .arg(outcome.NewDevicesThisHour)
                    .arg(FOptions.StateCaps.NewDevicesPerAddressHour)
                    .arg(report.Mac));
        response.status = 429;
        response.set_header("Retry-After", "3600");
        response.set_content("too many new devices from this address", "text/plain");
        return;
    }
    if (outcome.RowsFolded > 0)
        Log(QStringLiteral("kept the latest %1 state reports of %2; folded %3 older ones into its count")
                .arg(FOptions.StateCaps.RowsPerDevice)
                .arg(report.Mac)
                .arg(outcome.RowsFolded));
    // Read after the report is recorded, so a device refused by the cap does not get this far.
    const std::optional<QString> hash = FStore.ConfigHash(&error);
    if (!hash) {
        StoreFailure(response, QStringLiteral("cannot read the configuration hash"), error);
        return;
    }
    // This answer ends with a line break, unlike the results sent by Answer, which must have none.
    response.set_content((*hash + QStringLiteral("\r\n")).toStdString(), Html);
}

} // namespace kivo::server
