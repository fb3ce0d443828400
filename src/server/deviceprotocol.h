#pragma once
// The requests devices send, answered as the device reads them: the login probe, the
// audit push, the configuration pull and the state report.
#include "storage/kivosyncpayloadreader.h"
#include "serverstore.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace httplib {

struct Request;
struct Response;
} // namespace httplib

namespace kivo::server {

class TAuthenticator;
class THttpServer;

struct TDeviceProtocolOptions {
    // No credentials: the device sends none to the hosted server.
    bool Hosted = false;
    // State reports need no login: bound what anyone can add with them.
    TStateReportCaps StateCaps{20, 1000};
};

// The query of a device's request as fields, read leniently: the state report's
// query starts with "?&", and the device does not encode its values, so a field that
// is not one of knownKeys belongs to the value before it ("&" in a computer name).
// Values are percent-decoded when they were encoded. Keys compare without case.
// A pushed payload's lines parsed against the server's reference data, with the HCP
// types the payload itself carries.
TParsedSyncPayload ParsePushedPayload(const QStringList &lines, TReferenceData reference);

QHash<QString, QString> DeviceQuery(const std::string &target, const QStringList &knownKeys);

class TDeviceProtocol {
public:
    TDeviceProtocol(TServerStore &store, TAuthenticator &auth, TDeviceProtocolOptions options);
    void Route(THttpServer &server);
    // A push, pull or state report whose body has arrived whole, answered as the routes
    // answer it (the fuzz target drives the protocol so, without sockets); 404 else.
    void Handle(const httplib::Request &request, const QByteArray &body, httplib::Response &response);

private:
    void Push(const httplib::Request &request, const QByteArray &body, httplib::Response &response);
    void Pull(const httplib::Request &request, httplib::Response &response);
    void State(const httplib::Request &request, httplib::Response &response);
    // The user of the request; none when it may not push or pull, after answering
    // 401, 429, 500 or result=3 (disabled, or a viewer).
    std::optional<TUser> Authorized(const httplib::Request &request, httplib::Response &response);
    // result=5 in maintenance, result=3 for a blocked device, 500 when the store fails;
    // none when it answered.
    std::optional<TDeviceGate> Open(const QString &mac, const QString &address, httplib::Response &response);
    // The reference data of that revision: read and parsed once per import, not per push.
    std::shared_ptr<const TReferenceData> Reference(qint64 revision, QString *error);

    TServerStore &FStore;
    TAuthenticator &FAuth;
    TDeviceProtocolOptions FOptions;
    std::mutex FCapLogLock;
    std::map<QString, QDateTime> FCapLogged;
    std::mutex FReferenceLock;
    std::shared_ptr<const TReferenceData> FReference;
    qint64 FReferenceRevision = -1;
};

} // namespace kivo::server
