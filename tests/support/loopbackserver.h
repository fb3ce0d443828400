#pragma once
// Real servers on 127.0.0.1 for tests: a cpp-httplib server running on its own thread,
// and a raw TCP server that records the exact request bytes and answers with exactly
// the bytes a test gives (or stalls, or hangs up), for what a well-behaved server
// library cannot do.
#include <QByteArray>
#include <QString>

#include <functional>
#include <httplib.h>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace kivo::test {

// Owns a cpp-httplib server (plain or TLS) bound to a free loopback port; the routes
// are set on Server() before Start().
class TLoopbackServer {
public:
    TLoopbackServer() : FServer(std::make_unique<httplib::Server>()) {}
    TLoopbackServer(const QString &certFile, const QString &keyFile)
        : FServer(std::make_unique<httplib::SSLServer>(certFile.toLocal8Bit().constData(), keyFile.toLocal8Bit().constData())),
          FScheme("https")
    {
    }
    ~TLoopbackServer() { Stop(); }
    TLoopbackServer(const TLoopbackServer &) = delete;
    TLoopbackServer &operator=(const TLoopbackServer &) = delete;

    httplib::Server &Server() { return *FServer; }
    void Start();
    void Stop();
    int Port() const { return FPort; }
    // "http://127.0.0.1:port" (or https), no trailing "/".
    QString Base() const { return QStringLiteral("%1://127.0.0.1:%2").arg(FScheme).arg(FPort); }

private:
    std::unique_ptr<httplib::Server> FServer;
    QString FScheme = QStringLiteral("http");
    std::thread FThread;
    int FPort = 0;
};

// Accepts connections one after another. For each, reads one HTTP request (headers and
// a Content-Length body), records its bytes, then sends what Answer returns and closes.
// Answer returning nothing keeps the connection open without a word until the server
// is destroyed (a stalled server).
class TRawServer {
public:
    using TAnswer = std::function<std::optional<QByteArray>(const QByteArray &request)>;
    explicit TRawServer(TAnswer answer);
    ~TRawServer();
    TRawServer(const TRawServer &) = delete;
    TRawServer &operator=(const TRawServer &) = delete;

    int Port() const { return FPort; }
    QString Base() const { return QStringLiteral("http://127.0.0.1:%1").arg(FPort); }
    std::vector<QByteArray> Requests() const;

    // A fixed answer for every request.
    static TAnswer Always(const QByteArray &bytes)
    {
        return [bytes](const QByteArray &) { return std::optional<QByteArray>(bytes); };
    }
    static TAnswer Stall()
    {
        return [](const QByteArray &) { return std::optional<QByteArray>(); };
    }

private:
    void Run();

    TAnswer FAnswer;
    int FListen = -1;
    int FWake[2] = {-1, -1};
    int FPort = 0;
    std::thread FThread;
    mutable std::mutex FMutex;
    std::vector<QByteArray> FRequests;
};

// A client on a plain socket, for what a regular client never sends (a body cut off,
// chunks that never end, bytes the query should not hold) and for carrying a request
// on byte for byte.
class TRawClient {
public:
    explicit TRawClient(int port);
    ~TRawClient();
    TRawClient(const TRawClient &) = delete;
    TRawClient &operator=(const TRawClient &) = delete;
    bool Connected() const { return FConnected; }
    void Send(const QByteArray &bytes);
    // The client has sent all it will.
    void EndSending();
    // All that comes until the server closes, or timeoutMs.
    QByteArray Answer(int timeoutMs = 15000);

private:
    int FSocket = -1;
    bool FConnected = false;
};

// A loopback port nothing listens on (bound once, then released).
int UnusedLoopbackPort();

// The value of the named header line of a recorded request (name without regard to
// case); empty when the request has no such line.
QByteArray HeaderOf(const QByteArray &request, const QByteArray &name);

} // namespace kivo::test
