#pragma once
// kivo-server's HTTP(S) side as one object: the device protocol and the web side on
// one HTTP server over a store, with the limits that keep one bad request
// from hurting the others. The caller decides when it stops (signals, tests).
#include "passwords.h"
#include "websession.h"

#include <QString>
#include <QStringList>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>

namespace kivo::server {

class TServerStore;
class TAuthenticator;
class TDeviceProtocol;
class TReportApi;
class TWebApi;
class THttpServer;

struct TServeOptions {
    QString Bind = QStringLiteral("127.0.0.1");
    int Port = 8080; // 0: a free one
    QString CertFile; // both set: HTTPS
    QString KeyFile;
    bool Hosted = false;
    std::size_t MaxBody = 16 * 1024 * 1024;
    // A request head must arrive whole within HeadTime; a body that sends nothing for
    // ReadTimeout, or is not whole within BodyTime, is dropped; so is an answer its
    // reader takes no bytes of for WriteTimeout.
    std::chrono::seconds HeadTime = std::chrono::seconds(10);
    std::chrono::seconds ReadTimeout = std::chrono::seconds(30);
    std::chrono::seconds BodyTime = std::chrono::seconds(120);
    std::chrono::seconds WriteTimeout = std::chrono::seconds(30);
    // Connections one address may hold at once (a ward's tablets behind one NAT need
    // one or two each).
    std::size_t ConnectionsPerAddress = 256;
    TThrottleLimits Throttle;
    TSessionLimits Sessions;
    QString WebDir; // the pages' folder; empty: no pages
    // Reverse proxies (their addresses) whose X-Forwarded-For and -Proto are believed.
    QStringList TrustedProxies;
};

class TServerApp {
public:
    TServerApp(TServerStore &store, TServeOptions options);
    ~TServerApp();
    TServerApp(const TServerApp &) = delete;
    TServerApp &operator=(const TServerApp &) = delete;

    // Builds the server and binds it; the port in use, or -1 with *error set.
    int Bind(QString *error);
    // Serves until Stop; requests in flight are finished first. False when it could not.
    bool Listen();
    // From any thread, also before Listen runs (it then returns at once).
    void Stop();
    bool IsRunning() const;
    bool Https() const { return !FOptions.CertFile.isEmpty(); }
    // Requests whose headers were read and whose handling began.
    long RequestsBegun() const { return FRequestsBegun; }

private:
    TServerStore &FStore;
    TServeOptions FOptions;
    std::unique_ptr<TAuthenticator> FAuth;
    std::unique_ptr<TDeviceProtocol> FDevices;
    std::unique_ptr<TWebAuth> FWeb;
    std::unique_ptr<TReportApi> FApi;
    std::unique_ptr<TWebApi> FPages;
    std::unique_ptr<THttpServer> FServer;
    std::atomic<long> FRequestsBegun{0};
};

} // namespace kivo::server
