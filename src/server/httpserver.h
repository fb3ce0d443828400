#pragma once
// kivo-server's HTTP(S) layer. Event-driven: a connection waiting for bytes costs a
// little memory and no thread, so a crowd of slow or silent connections cannot starve
// the devices and browsers behind them. A request is handed to the route handlers,
// on a pool of worker threads, only once its head and body have arrived whole within
// their limits. The handlers see cpp-httplib's request and response types.
#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kivo::server {

struct THttpLimits {
    // A request head (or a connection's first bytes, or the next request on a kept-alive
    // connection) must arrive whole within this.
    std::chrono::seconds Head = std::chrono::seconds(10);
    // A body that sends nothing for this long is dropped; after that long it must also
    // have averaged BodyRate bytes a second, and it must be whole within BodyTime.
    std::chrono::seconds BodyIdle = std::chrono::seconds(30);
    std::size_t BodyRate = 2048;
    std::chrono::seconds BodyTime = std::chrono::seconds(120);
    std::chrono::seconds Write = std::chrono::seconds(30);
    // Bodies over this are refused while they are read, chunked or not, unless their
    // path has a limit of its own.
    std::size_t Body = 1024 * 1024;
    // Connections held at once from one address, and in all; more are refused at once.
    std::size_t PerAddress = 256;
    std::size_t Total = 4096;
    std::size_t Workers = 8;
    // Reverse proxies whose X-Forwarded-For and X-Forwarded-Proto are believed. From any
    // other peer those headers are dropped; the layer sets X-Forwarded-Proto itself for
    // its own HTTPS, so the handlers may take "https" there as the truth.
    std::vector<std::string> TrustedProxies;
};

class THttpServer {
public:
    using Handler = std::function<void(const httplib::Request &, httplib::Response &)>;
    // Runs when a request's head has arrived, before its body is read; true when it
    // answered the request itself.
    using HeadHook = std::function<bool(const httplib::Request &, httplib::Response &)>;
    using FailureHook = std::function<void(const httplib::Request &, httplib::Response &, std::exception_ptr)>;
    using LogHook = std::function<void(const std::string &)>;

    explicit THttpServer(THttpLimits limits);
    ~THttpServer();
    THttpServer(const THttpServer &) = delete;
    THttpServer &operator=(const THttpServer &) = delete;

    // Patterns match the whole percent-decoded path; HEAD is served by the GET routes.
    void Get(const std::string &pattern, Handler handler);
    void Post(const std::string &pattern, Handler handler);
    void Put(const std::string &pattern, Handler handler);
    void Delete(const std::string &pattern, Handler handler);
    // A body limit of its own for one exact path.
    void BodyLimit(const std::string &path, std::size_t bytes);
    void OnHead(HeadHook hook);
    // Every answer passes here last, also 404s and refusals of the layer itself.
    void OnAnswer(Handler hook);
    void OnFailure(FailureHook hook);
    void OnLog(LogHook hook);

    // certFile and keyFile both set: HTTPS. The port in use, or -1 with *error set.
    int Bind(const std::string &host, int port, const std::string &certFile, const std::string &keyFile,
             std::string *error);
    // Serves until Stop; a request in flight is answered first, a body still arriving
    // may finish, one stalled for a second is cut off. False when it could not serve.
    bool Listen();
    // From any thread, also before Listen (which then returns at once).
    void Stop();
    bool IsRunning() const;

    struct TState;

private:
    std::unique_ptr<TState> F;
};

} // namespace kivo::server
