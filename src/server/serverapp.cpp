#include "serverapp.h"
#include "deviceprotocol.h"
#include "reportapi.h"
#include "serverauth.h"
#include "serverlog.h"
#include "webapi.h"

#include <QFile>
#include <exception>
#include <thread>
#include <httplib.h>
#include <sys/socket.h>

namespace kivo::server {

namespace {
// A push body that has not moved for this long when the server stops is given up.
constexpr std::chrono::milliseconds StalledBody(1000);
} // namespace

TServerApp::TServerApp(TServerStore &store, TServeOptions options) : FStore(store), FOptions(std::move(options)) {}

TServerApp::~TServerApp() = default;

int TServerApp::Bind(QString *error)
{
    if (!InitSodium()) {
        *error = QStringLiteral("libsodium cannot be initialised");
        return -1;
    }
    if (Https()) {
        auto tls = std::make_unique<httplib::SSLServer>(QFile::encodeName(FOptions.CertFile).constData(),
                                                        QFile::encodeName(FOptions.KeyFile).constData());
        if (!tls->is_valid()) {
            *error = "cannot load the certificate " + FOptions.CertFile + " with the key " + FOptions.KeyFile;
            return -1;
        }
        FServer = std::move(tls);
    } else {
        FServer = std::make_unique<httplib::Server>();
    }
    FAuth = std::make_unique<TAuthenticator>(FStore, FOptions.Throttle);
    TDeviceProtocolOptions protocol;
    protocol.Hosted = FOptions.Hosted;
    protocol.MaxBody = FOptions.MaxBody;
    FDevices = std::make_unique<TDeviceProtocol>(FStore, *FAuth, protocol);
    FDevices->Route(*FServer);
    FWeb = std::make_unique<TWebAuth>(FStore, *FAuth, FOptions.Sessions, Https());
    FApi = std::make_unique<TReportApi>(FStore, *FWeb);
    FApi->Route(*FServer);
    FPages = std::make_unique<TWebApi>(FStore, *FWeb, *FApi, FOptions.WebDir);
    FPages->Route(*FServer);

    FServer->set_payload_max_length(FOptions.MaxBody);
    FServer->set_read_timeout(FOptions.ReadTimeout);
    FServer->set_write_timeout(FOptions.WriteTimeout);
    // a stop waits for idle keep-alive connections; keep that wait short
    FServer->set_keep_alive_timeout(2);
    // counted once the headers are in, before any handler reads a body
    FServer->set_pre_routing_handler([this](const httplib::Request &, httplib::Response &) {
        ++FRequestsBegun;
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // Every answer: scripts and styles of this server only (the pages have no inline
    // script or style), no framing by another site, no address leaking to one.
    FServer->set_post_routing_handler([](const httplib::Request &, httplib::Response &response) {
        if (!response.has_header("Content-Security-Policy"))
            response.set_header("Content-Security-Policy",
                                "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
                                "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; "
                                "frame-ancestors 'none'");
        response.set_header("X-Frame-Options", "DENY");
        response.set_header("Referrer-Policy", "same-origin");
    });
    // one bad request never takes the server down: its answer is a 500, the rest go on
    FServer->set_exception_handler([](const httplib::Request &request, httplib::Response &response,
                                      std::exception_ptr failure) {
        QString what = QStringLiteral("unknown error");
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception &e) {
            what = QString::fromUtf8(e.what());
        } catch (...) {
        }
        Log(QStringLiteral("%1 %2 from %3 failed: %4")
                .arg(QString::fromStdString(request.method), QString::fromStdString(request.path),
                     QString::fromStdString(request.remote_addr), what));
        response.status = 500;
        response.set_content("internal error", "text/plain");
    });

    int listening = -1;
    FServer->set_socket_options([&listening](socket_t sock) {
        httplib::default_socket_options(sock);
        listening = sock;
    });
    const std::string host = FOptions.Bind.toStdString();
    const int port = FOptions.Port == 0 ? FServer->bind_to_any_port(host)
                                        : (FServer->bind_to_port(host, FOptions.Port) ? FOptions.Port : -1);
    FServer->set_socket_options(httplib::default_socket_options);
    if (port <= 0) {
        *error = QStringLiteral("cannot listen on %1 port %2").arg(FOptions.Bind).arg(FOptions.Port);
        return -1;
    }
    // The library listens with a queue of 5 connections: at a shift change's rush of
    // tablets the rest had their SYN dropped and waited a second or more, or their
    // request was dropped unanswered. Listening again widens the queue.
    if (listening >= 0)
        ::listen(listening, SOMAXCONN);
    return port;
}

bool TServerApp::Listen()
{
    if (!FServer)
        return false;
    FListening = true;
    if (FStopping) {
        FListening = false;
        return true;
    }
    // After a stop the library waits for the requests in flight; one whose sender
    // stalled mid-body would hold it for the whole read limit.
    std::thread watcher([this] {
        while (FListening) {
            if (FStopping)
                FDevices->CutStalledBodies(StalledBody);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    const bool clean = FServer->listen_after_bind();
    FListening = false;
    watcher.join();
    return clean;
}

void TServerApp::Stop()
{
    // The library ignores a stop that comes before it runs; wait for it to run, or
    // let Listen see the stop and not start at all.
    FStopping = true;
    while (FListening && !FServer->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (FServer)
        FServer->stop();
}

bool TServerApp::IsRunning() const { return FServer && FServer->is_running(); }

} // namespace kivo::server
