// serve: the device protocol and the report API until SIGINT or SIGTERM.
#include "servercommand.h"
#include "common/stopsignals.h"

#include "platform/atomicfile.h"
#include "server/datafolder.h"
#include "server/serverapp.h"
#include "server/serverstore.h"

#include <QCoreApplication>
#include <QDir>
#include <QHostAddress>
#include <QFileInfo>
#include <iostream>

namespace kivo::servercli {

namespace {

// Installed, the pages lie in share/kivo-server/web beside bin/; in a build, in the
// source tree.
QString DefaultWebDir()
{
    // Resolved from the folder of the running program, not the working directory: a program in
    // /usr/bin looks in /usr/share/kivo-server/web.
    const QString installed = QDir(QCoreApplication::applicationDirPath()).filePath("../share/kivo-server/web");
    // The fallback is a path fixed when the program was built and is not checked for existence
    // here.
    return QFileInfo(installed).isDir() ? QDir::cleanPath(installed) : QStringLiteral(KIVO_SOURCE_WEB_DIR);
}

// Checks all options, then the store, then binds the port, and only then announces itself and
// serves. Everything that can be refused is refused before the port line appears, so a caller that
// has read that line knows the start succeeded.
int Serve(TContext &context)
{
    // before any thread starts, so that only the waiter takes the stop signals
    tools::BlockStopSignals();
    // Port and Bind are written below only when their options are given, so the defaults are those
    // TServeOptions brings along.
    server::TServeOptions options;
    if (context.Has("--port")) {
        bool ok = false;
        options.Port = context.Value("--port").toInt(&ok);
        // toInt gives 0 for text that is no number, and 0 is a valid choice meaning any free port.
        // Only ok tells "--port abc" from "--port 0".
        if (!ok || options.Port < 0 || options.Port > 65535)
            BadInput("--port must be 0..65535, not " + context.Value("--port"));
    }
    if (context.Has("--bind")) {
        options.Bind = context.Value("--bind");
        if (options.Bind.isEmpty())
            BadInput(QStringLiteral("--bind needs an address"));
    }
    options.CertFile = context.Value("--cert");
    options.KeyFile = context.Value("--key");
    // The two differ in emptiness exactly when one is given without the other. An option left out
    // reads as an empty value, so plain HTTP with neither passes.
    if (options.CertFile.isEmpty() != options.KeyFile.isEmpty())
        BadInput(QStringLiteral("--cert and --key go together"));
    // The contents are thrown away: this only proves that both files can be read, so that a wrong
    // path is reported with its name before anything starts. Whether they hold a valid certificate
    // and key is not tested here.
    for (const QString &file : {options.CertFile, options.KeyFile}) {
        QByteArray pem;
        QString reason;
        if (!file.isEmpty() && !ReadWholeFile(file, pem, &reason))
            BadInput(file + ": cannot be read: " + reason);
    }
    if (context.Has("--trust-proxy"))
        for (const QString &proxy : context.Value("--trust-proxy").split(',', Qt::SkipEmptyParts)) {
            const QHostAddress address(proxy.trimmed());
            if (address.isNull())
                BadInput("--trust-proxy takes the proxy's IP address, not " + proxy.trimmed());
            // as the server names peers: an IPv4 address without its IPv6 mapping
            bool v4 = false;
            const quint32 plain = address.toIPv4Address(&v4);
            options.TrustedProxies << (v4 ? QHostAddress(plain).toString() : address.toString());
        }
    options.Hosted = context.Has("--hosted");
    options.WebDir = context.Has("--web") ? context.Value("--web") : DefaultWebDir();
    // Only a folder named by the user is refused when missing; the default is taken as it is.
    if (context.Has("--web") && !QFileInfo(options.WebDir).isDir())
        BadInput("--web: no folder " + options.WebDir);

    // A store it cannot write opens all the same (SQLite falls back to reading) and
    // then fails every push: refuse to start instead.
    QString dataDir;
    QString databaseUrl;
    context.StoreLocation(dataDir, databaseUrl);
    // StoreLocation leaves dataDir empty when PostgreSQL is used, and then there is no folder to
    // test.
    if (!dataDir.isEmpty()) {
        const QString problem = server::UnwritableStoreProblem(dataDir);
        if (!problem.isEmpty())
            Failed(problem);
    }
    // The app works on a reference to this store. Declared first, the store is destroyed last and
    // outlives the app on every way out, exceptions included.
    const std::unique_ptr<server::TServerStore> store = context.OpenStore();
    server::TServerApp app(*store, options);
    QString error;
    // Binding is separate from listening so that the real port is known, and a port in use is
    // reported, before serving begins. With port 0 the system's choice comes back here.
    const int port = app.Bind(&error);
    if (port <= 0)
        Failed(error);
    // Standard output carries the number alone for a script to read, and endl flushes it at once
    // even into a pipe. All other messages go to standard error.
    std::cout << port << std::endl;
    PrintError(QStringLiteral("listening on %1://%2:%3 (%4, %5)")
                   .arg(app.Https() ? "https" : "http", options.Bind)
                   .arg(port)
                   .arg(options.Hosted ? "hosted mode, pushes without credentials" : "appliance mode",
                        store->Engine()));
    // Hands over how to serve, how to tell that serving has begun, and how to stop. The call
    // returns when serving has ended, and its result tells an orderly stop from a server that gave
    // up.
    const bool clean = tools::ServeUntilStopSignal([&] { return app.Listen(); }, [&] { return app.IsRunning(); },
                                                   [&] { app.Stop(); });
    if (!clean)
        Failed(QStringLiteral("the server stopped with an error"));
    PrintError(QStringLiteral("stopped"));
    return ExitOk;
}

} // namespace

void AddServeCommand(std::vector<TCommand> &table)
{
    // The defaults named in these texts are not set here; they have to agree with TServeOptions
    // and DefaultWebDir.
    table.push_back(
        {"serve", {}, "answer devices and report requests until SIGINT or SIGTERM",
         "Serves the device protocol (GET /login.htm, POST /audit.htm, GET /sync.htm, GET /kivostate.htm) and "
         "the web pages and their API (/api/...) on one port, until SIGINT or SIGTERM; requests in flight are "
         "finished first. The port in use is the first line of standard output. In appliance mode pushes and "
         "pulls need HTTP basic authentication of an auditor or admin; with --hosted pushes carry no "
         "credentials. Log lines go to standard error.",
         {{"--port", "N", "TCP port (default 8080); 0 picks a free one."},
          {"--bind", "ADDRESS", "Address to listen on (default 127.0.0.1, this machine only); 0.0.0.0 for "
                                "every interface."},
          {"--cert", "FILE", "Serve HTTPS with this PEM certificate (chain); needs --key."},
          {"--key", "FILE", "PEM private key of --cert."},
          {"--trust-proxy", "ADDRESS[,ADDRESS]",
           "Reverse proxies in front of the server, by IP address: their X-Forwarded-For names the client "
           "(for the logs and the sign-in throttle) and their X-Forwarded-Proto: https makes the session cookie "
           "Secure. From any other peer those headers are ignored."},
          {"--hosted", {}, "Hosted-server mode: pushes without credentials, tied to the [Sync] Email they "
                           "carry."},
          {"--web", "DIR", "Folder of the web pages (default: /usr/share/kivo-server/web when installed, the "
                           "source tree's web/ in a build)."}},
         Serve});
}

} // namespace kivo::servercli
