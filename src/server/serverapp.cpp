#include "serverapp.h"
#include "deviceprotocol.h"
#include "httpserver.h"
#include "reportapi.h"
#include "serverauth.h"
#include "serverlog.h"
#include "webapi.h"

#include <QFile>
#include <exception>
#include <thread>
#include <algorithm>
#include <sys/resource.h>

namespace kivo::server {

TServerApp::TServerApp(TServerStore &store, TServeOptions options) : FStore(store), FOptions(std::move(options)) {}

TServerApp::~TServerApp() = default;

int TServerApp::Bind(QString *error)
{
    if (!InitSodium()) {
        *error = QStringLiteral("libsodium cannot be initialised");
        return -1;
    }
    THttpLimits limits;
    limits.BodyIdle = FOptions.ReadTimeout;
    limits.Write = FOptions.WriteTimeout;
    limits.BodyTime = FOptions.BodyTime;
    limits.Head = FOptions.HeadTime;
    limits.PerAddress = FOptions.ConnectionsPerAddress;
    for (const QString &proxy : FOptions.TrustedProxies)
        limits.TrustedProxies.push_back(proxy.toStdString());
    // every connection is a descriptor: stay inside what the process may open
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        if (files.rlim_cur < files.rlim_max) {
            files.rlim_cur = std::min<rlim_t>(files.rlim_max, 65536);
            setrlimit(RLIMIT_NOFILE, &files);
            getrlimit(RLIMIT_NOFILE, &files);
        }
        if (files.rlim_cur != RLIM_INFINITY)
            limits.Total = std::min<std::size_t>(limits.Total, files.rlim_cur > 128 ? files.rlim_cur - 96 : 32);
    }
    FServer = std::make_unique<THttpServer>(limits);
    FServer->OnLog([](const std::string &text) { Log(QString::fromStdString(text)); });
    // a device pushes whole audits; the reference data comes as one INI; JSON is small
    FServer->BodyLimit("/audit.htm", FOptions.MaxBody);
    FServer->BodyLimit("/api/reference.ini", 4 * 1024 * 1024);
    FAuth = std::make_unique<TAuthenticator>(FStore, FOptions.Throttle);
    TDeviceProtocolOptions protocol;
    protocol.Hosted = FOptions.Hosted;
    FDevices = std::make_unique<TDeviceProtocol>(FStore, *FAuth, protocol);
    FDevices->Route(*FServer);
    FWeb = std::make_unique<TWebAuth>(FStore, *FAuth, FOptions.Sessions, Https());
    FApi = std::make_unique<TReportApi>(FStore, *FWeb);
    FApi->Route(*FServer);
    FPages = std::make_unique<TWebApi>(FStore, *FWeb, *FApi, FOptions.WebDir);
    FPages->Route(*FServer);

    // counted once the head is in, before any body is read
    FServer->OnHead([this](const httplib::Request &, httplib::Response &) {
        ++FRequestsBegun;
        return false;
    });
    // Every answer: scripts and styles of this server only (the pages have no inline
    // script or style), no framing by another site, no address leaking to one.
    FServer->OnAnswer([](const httplib::Request &, httplib::Response &response) {
        if (!response.has_header("Content-Security-Policy"))
            response.set_header("Content-Security-Policy",
                                "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
                                "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; "
                                "frame-ancestors 'none'");
        response.set_header("X-Frame-Options", "DENY");
        response.set_header("Referrer-Policy", "same-origin");
    });
    // one bad request never takes the server down: its answer is a 500, the rest go on
    FServer->OnFailure([](const httplib::Request &request, httplib::Response &response, std::exception_ptr failure) {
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

    std::string problem;
    const int port = FServer->Bind(FOptions.Bind.toStdString(), FOptions.Port,
                                   QFile::encodeName(FOptions.CertFile).toStdString(),
                                   QFile::encodeName(FOptions.KeyFile).toStdString(), &problem);
    if (port <= 0) {
        *error = QString::fromStdString(problem);
        return -1;
    }
    return port;
}

bool TServerApp::Listen() { return FServer && FServer->Listen(); }

void TServerApp::Stop()
{
    if (FServer)
        FServer->Stop();
}

bool TServerApp::IsRunning() const { return FServer && FServer->IsRunning(); }

} // namespace kivo::server
