/*
 * Runs an HTTP or HTTPS server on Boost.Beast and gives its handlers httplib's request and
 * response types. Accept admits a connection within the limits and starts a TSession, which reads
 * a head and a body, has a TWorkers thread run TState::Serve, writes the answer, then reads the
 * next head or closes. The sessions share TState: its counts and session list are under HeldLock,
 * but routes, hooks and limits are read without a lock and must be set before Listen. Bind comes
 * before Listen, which blocks until Stop has closed the listener and the last session is gone.
 */
#include "httpserver.h"

// Asio of Boost 1.74 uses std::exchange without including its header
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace kivo::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// A body that has not moved for this long when the server stops is given up.
constexpr std::chrono::milliseconds StalledAtStop(1000);
// Head lines over this are refused (a browser's cookies and headers fit many times).
constexpr std::uint32_t HeadLimit = 64 * 1024;

// The route handlers block (the store, password hashes): they run here, never on the
// threads that move bytes.
class TWorkers {
public:
    // Needs a count of at least 1: without a thread, posted jobs would stay in the queue and their
    // requests unanswered.
    explicit TWorkers(std::size_t count)
    {
        for (std::size_t i = 0; i < count; ++i)
            FThreads.emplace_back([this] { Run(); });
    }
    // FDone is set under the lock, so a thread about to wait cannot miss the wake-up. Jobs still
    // queued are run before the threads end, and the destructor waits for them.
    ~TWorkers()
    {
        {
            const std::lock_guard lock(FLock);
            FDone = true;
        }
        FWake.notify_all();
        for (std::thread &thread : FThreads)
            thread.join();
    }
    void Post(std::function<void()> job)
    {
        {
            const std::lock_guard lock(FLock);
            FJobs.push_back(std::move(job));
        }
        // Woken after the lock is released, so the thread does not start by waiting for it.
        FWake.notify_one();
    }

private:
    void Run()
    {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(FLock);
                FWake.wait(lock, [this] { return FDone || !FJobs.empty(); });
                // Tests the queue and not FDone: after a stop the threads go on until nothing is
                // left to do.
                if (FJobs.empty())
                    return;
                job = std::move(FJobs.front());
                FJobs.pop_front();
            }
            // Runs without the lock, so other threads can take jobs meanwhile. A job must not let
            // an exception out, since that would end the whole process.
            job();
        }
    }
    std::mutex FLock;
    std::condition_variable FWake;
    std::deque<std::function<void()>> FJobs;
    bool FDone = false;
    std::vector<std::thread> FThreads;
};

// An IPv4 client that reaches an IPv6 listener shows up as a mapped IPv6 address. It is turned
// back into plain IPv4 text, so the limit per address and the list of trusted proxies see one
// spelling for it.
std::string AddressText(const asio::ip::address &address)
{
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
    return address.to_string();
}

struct TRoute {
    std::string Method;
    std::regex Pattern;
    THttpServer::Handler Run;
};

// The part of a session that does not depend on its stream type, so plain and TLS sessions fit in
// one list.
class TSessionBase {
public:
    virtual ~TSessionBase() = default;
    // The server stops: called on the session's own executor.
    virtual void Stopping() = 0;
    // May be called from outside the session's executor; it posts Stopping there.
    virtual void PostStopping() = 0;
};

} // namespace

struct THttpServer::TState {
    explicit TState(THttpLimits limits) : Limits(limits) {}

    THttpLimits Limits;
    std::vector<TRoute> Routes;
    std::map<std::string, std::size_t> PathLimits;
    HeadHook Head;
    Handler Answer;
    FailureHook Failure;
    LogHook Log;

    asio::io_context Io;
    std::optional<asio::ssl::context> Tls;
    std::optional<tcp::acceptor> Acceptor;
    std::unique_ptr<TWorkers> Workers;
    // Serves two waits: the pause after a failed accept and, once stopping, the repeated
    // CheckStopping.
    std::optional<asio::steady_timer> StopTimer;
    std::atomic<bool> Running{false};
    // Not set back after a stop, so a stopped server cannot listen again; Listen then returns at
    // once.
    std::atomic<bool> StopAsked{false};
    // Covers StopAsked and Listening together. Either Listen sees that a stop was asked and does
    // not start, or Stop sees that it is listening and closes the listener; without the lock both
    // could miss each other.
    std::mutex StopLock;
    bool Listening = false;

    // connections held, per address, and the sessions for a stop
    std::mutex HeldLock;
    std::unordered_map<std::string, std::size_t> HeldBy;
    std::size_t Held = 0;
    // Weak pointers, so the list does not keep a finished session alive. The raw pointer is the
    // key because the session's destructor, where no shared pointer to it can be had any more,
    // must still find its entry.
    std::unordered_map<TSessionBase *, std::weak_ptr<TSessionBase>> Sessions;
    std::unordered_map<std::string, Clock::time_point> LastRefusalLogged;

    void Say(const std::string &text) const
    {
        if (Log)
            Log(text);
    }

    // Compares the decoded path exactly and not as a pattern, so a path with its own limit must be
    // given as requests spell it.
    std::size_t BodyLimitFor(const std::string &path) const
    {
        const auto own = PathLimits.find(path);
        return own == PathLimits.end() ? Limits.Body : own->second;
    }

    // The answer of a request that has arrived whole, on a worker thread.
    void Serve(httplib::Request &request, httplib::Response &response) const
    {
        // A HEAD request runs the GET route; Write later drops the body and keeps its length.
        const std::string method = request.method == "HEAD" ? "GET" : request.method;
        bool routed = false;
        // Routes are tried in the order they were added and the first match ends the search. The
        // pattern has to match the whole path, and its groups land in request.matches for the
        // handler.
        for (const TRoute &route : Routes) {
            if (route.Method != method || !std::regex_match(request.path, request.matches, route.Pattern))
                continue;
            routed = true;
            try {
                route.Run(request, response);
            } catch (...) {
                if (Failure) {
                    // Whatever the handler had filled in before it threw is dropped, so the
                    // failure's answer is not mixed with half of another.
                    response = httplib::Response();
                    Failure(request, response, std::current_exception());
                } else {
                    response.status = 500;
                }
            }
            break;
        }
        // Also the answer for a known path with a method it has no route for.
        if (!routed)
            response.status = 404;
        Finish(request, response);
    }

    // The status is settled before the hook runs, so the hook sees the one that is sent. It is
    // called on workers for routed requests and on the threads that move bytes for early answers
    // and refusals, so it must bear calls from several threads at once.
    void Finish(const httplib::Request &request, httplib::Response &response) const
    {
        if (response.status == -1)
            response.status = 200;
        if (Answer)
            Answer(request, response);
    }

    // Takes a new connection, or says why not.
    bool Admit(const std::string &address)
    {
        const std::lock_guard lock(HeldLock);
        std::size_t &mine = HeldBy[address];
        // Both limits must have room, and both counts go up together. With 2 per address, a third
        // connection from one address is refused even while the total has room. Each admission is
        // given back by the Release in the session's destructor.
        if (mine < Limits.PerAddress && Held < Limits.Total) {
            ++mine;
            ++Held;
            return true;
        }
        if (mine == 0)
            HeldBy.erase(address);
        const auto now = Clock::now();
        auto &last = LastRefusalLogged[address];
        // At most one line a minute for an address, so a flood of connections does not become a
        // flood of log lines.
        if (now - last > std::chrono::minutes(1)) {
            last = now;
            Say("refused connections from " + address + ": it holds " + std::to_string(mine) + " of at most "
                + std::to_string(Limits.PerAddress) + ", all hold " + std::to_string(Held) + " of at most "
                + std::to_string(Limits.Total));
        }
        return false;
    }

    void Release(const std::string &address, TSessionBase *session)
    {
        const std::lock_guard lock(HeldLock);
        Sessions.erase(session);
        const auto mine = HeldBy.find(address);
        // An entry goes when its count reaches zero, so the map does not keep addresses that have
        // no connection left.
        if (mine != HeldBy.end() && --mine->second == 0)
            HeldBy.erase(mine);
        --Held;
    }

    void Accept();
    void CheckStopping();
};

namespace {

// One connection. After Start its steps run on the strand of its socket, so the members need no
// lock; FRequest is lent to a worker while the phase is Handling. The operation or job in progress
// holds a shared pointer to the session, and when the last one is dropped the session is destroyed
// and gives its place back.
template <class Stream> class TSession : public TSessionBase, public std::enable_shared_from_this<TSession<Stream>> {
public:
    static constexpr bool Tls = !std::is_same_v<Stream, beast::tcp_stream>;

    template <class... Args>
    TSession(THttpServer::TState &server, std::string address, int port, Args &&...args)
        : FServer(server), FStream(std::forward<Args>(args)...), FAddress(std::move(address)), FPort(port)
    {
    }
    ~TSession() override { FServer.Release(FAddress, this); }

    void Start()
    {
        beast::error_code ec;
        const auto local = beast::get_lowest_layer(FStream).socket().local_endpoint(ec);
        if (!ec) {
            FLocalAddress = AddressText(local.address());
            FLocalPort = local.port();
        }
        if constexpr (Tls) {
            // The handshake counts as part of the head: a stop closes it at once, and it has the
            // head's time limit. ReadHead then starts that limit afresh.
            FPhase = TPhase::Head;
            beast::get_lowest_layer(FStream).expires_after(FServer.Limits.Head);
            FStream.async_handshake(asio::ssl::stream_base::server,
                                    [self = this->shared_from_this()](beast::error_code error) {
                                        if (!error)
                                            self->ReadHead();
                                        else
                                            self->Close();
                                    });
        } else {
            ReadHead();
        }
    }

    void PostStopping() override
    {
        asio::post(FStream.get_executor(), [self = this->shared_from_this()] { self->Stopping(); });
    }

    // Called again at each round of CheckStopping. Waiting for a request ends at once, and a body
    // whose last data came 400 ms ago is left for a later round. Handling and Writing are left
    // alone: the answer goes out, and Write closes the connection because StopAsked is set.
    void Stopping() override
    {
        if (FPhase == TPhase::Head) {
            Close();
        } else if (FPhase == TPhase::Body && Clock::now() - FLastData >= StalledAtStop) {
            FServer.Say("stopping: cut off the request from " + FAddress + " to " + FTarget + ", stalled mid-body");
            // Tells OnBody, whose read fails when the socket closes, that this has been logged
            // already.
            FCut = true;
            Close();
        }
    }

private:
    enum class TPhase { Head, Body, Handling, Writing, Closed };

    void ReadHead()
    {
        if (FServer.StopAsked) {
            Close();
            return;
        }
        FPhase = TPhase::Head;
        // A parser serves one message, so each request gets a new one. FBuffer is kept, since it
        // may already hold the start of the next request.
        FParser.emplace();
        FParser->header_limit(HeadLimit);
        // the body's limit is its route's, set once the head says where it goes
        FParser->body_limit(std::numeric_limits<std::uint64_t>::max());
        // The limit also covers the wait for the request to begin, so an idle kept connection is
        // closed after this time.
        beast::get_lowest_layer(FStream).expires_after(FServer.Limits.Head);
        http::async_read_header(FStream, FBuffer, *FParser,
                                [self = this->shared_from_this()](beast::error_code error, std::size_t) {
                                    self->OnHead(error);
                                });
    }

    void OnHead(beast::error_code error)
    {
        // The category separates errors of the HTTP parser from those of the socket and the timer,
        // and the parser's errors are the ones answered: 431 for a head over HeadLimit, 400 for
        // the others.
        if (error) {
            // a peer gone or silent gets no answer; a head that cannot be one gets a 400
            if (error != http::error::end_of_stream && error != http::error::partial_message
                && error.category() == beast::error_code(http::error::bad_method).category())
                Refuse(error == http::error::header_limit ? 431 : 400, "the request head is not one this server reads");
            else
                Close();
            return;
        }
        const auto &head = FParser->get();
        FRequest = httplib::Request();
        FRequest.method = std::string(head.method_string());
        FRequest.target = std::string(head.target());
        // The query is cut off before decoding, so an encoded "?" stays part of the path. The log
        // lines use FTarget and so do not show the query.
        FTarget = FRequest.target.substr(0, FRequest.target.find('?'));
        FRequest.path = httplib::detail::decode_url(FTarget, false);
        FRequest.version = head.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
        for (const auto &field : head)
            FRequest.headers.emplace(std::string(field.name_string()), std::string(field.value()));
        FRequest.remote_addr = FAddress;
        FRequest.remote_port = FPort;
        // Runs once the headers and the peer's address are in place and before the head hook, so
        // hook and handlers see the same client.
        Forwarded(FRequest);
        FRequest.local_addr = FLocalAddress;
        FRequest.local_port = FLocalPort;
        FKeepAlive = head.keep_alive();
        FHead = true;
        httplib::Response early;
        // True means the hook has answered. The body is not read then, so the connection cannot
        // carry another request and has to end.
        if (FServer.Head && FServer.Head(FRequest, early)) {
            FServer.Finish(FRequest, early);
            FKeepAlive = false;
            FLinger = true;
            Write(std::move(early));
            return;
        }
        const std::size_t limit = FServer.BodyLimitFor(FRequest.path);
        // A length announced over the limit is refused before any of the body is read. A chunked
        // body announces none; the parser's limit set below catches it while it arrives.
        if (const auto length = FParser->content_length(); length && *length > limit) {
            TooLarge(limit);
            return;
        }
        FParser->body_limit(limit);
        FPhase = TPhase::Body;
        FBodyStart = FLastData = Clock::now();
        FBodyRead = 0;
        // A request without a body is complete with its head, and another read would wait for data
        // that does not come.
        if (FParser->is_done()) {
            Dispatch();
            return;
        }
        // Such a client holds its body back until it is told to go on. By now the hook and the
        // length check have passed, so a refused request does not get to send it.
        if (beast::iequals(head[http::field::expect], "100-continue")) {
            // Static because the buffer has to outlive this function: the write finishes later.
            static const std::string Continue = "HTTP/1.1 100 Continue\r\n\r\n";
            beast::get_lowest_layer(FStream).expires_after(FServer.Limits.Write);
            asio::async_write(FStream, asio::buffer(Continue),
                              [self = this->shared_from_this()](beast::error_code error, std::size_t) {
                                  if (error)
                                      self->Close();
                                  else
                                      self->ReadBody();
                              });
            return;
        }
        ReadBody();
    }

    // What a trusted proxy says of the client, or nothing of what anyone else says.
    void Forwarded(httplib::Request &request) const
    {
        // With the proxies P and Q trusted, a connection from Q and the list "X, C, P", the walk
        // from the end passes P and stops at C, which becomes the client. X is not looked at. When
        // no such address is found, remote_addr stays the peer's.
        const auto &trusted = FServer.Limits.TrustedProxies;
        const auto isTrusted = [&](const std::string &address) {
            return std::find(trusted.begin(), trusted.end(), address) != trusted.end();
        };
        std::string proto;
        std::string client;
        if (isTrusted(FAddress)) {
            proto = request.get_header_value("X-Forwarded-Proto");
            // the client is the last address not of a trusted proxy (earlier ones the
            // client may have written itself)
            std::vector<std::string> hops;
            for (auto range = request.headers.equal_range("X-Forwarded-For"); range.first != range.second;
                 ++range.first) {
                std::string list = range.first->second;
                // The bound includes the list's size, so an empty last element counts as a hop
                // too. An empty hop is no address and ends the walk below.
                for (size_t start = 0; start <= list.size();) {
                    size_t comma = list.find(',', start);
                    if (comma == std::string::npos)
                        comma = list.size();
                    std::string hop = list.substr(start, comma - start);
                    // For a hop of blanks alone the search finds nothing, and the erase then
                    // empties it.
                    hop.erase(0, hop.find_first_not_of(" \t"));
                    hop.erase(hop.find_last_not_of(" \t") + 1);
                    hops.push_back(hop);
                    start = comma + 1;
                }
            }
            for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) {
                beast::error_code ec;
                const auto address = asio::ip::make_address(*hop, ec);
                if (ec)
                    break; // not an address: believe nothing further back
                if (!isTrusted(AddressText(address))) {
                    client = AddressText(address);
                    break;
                }
            }
        }
        // Removed whoever sent them, and the scheme is put back below when it can be believed. A
        // handler that finds X-Forwarded-Proto can therefore rely on its having been set here.
        request.headers.erase("X-Forwarded-For");
        request.headers.erase("X-Forwarded-Proto");
        if (Tls)
            proto = "https";
        if (!proto.empty())
            request.headers.emplace("X-Forwarded-Proto", proto == "https" ? "https" : "http");
        // FAddress is left as it is: the connection limits and this layer's log lines go by the
        // peer of the socket.
        if (!client.empty())
            request.remote_addr = client;
    }

    void ReadBody()
    {
        const auto now = Clock::now();
        // The next wait is the shorter of the idle limit and what remains of the total. With 30 s
        // idle and 120 s in all, a read begun 100 s after the head may take 20 s.
        auto wait = std::chrono::duration_cast<Clock::duration>(FServer.Limits.BodyIdle);
        const auto left = FBodyStart + FServer.Limits.BodyTime - now;
        if (left < wait)
            wait = left;
        if (FServer.StopAsked && wait > StalledAtStop)
            wait = StalledAtStop;
        beast::get_lowest_layer(FStream).expires_after(wait);
        http::async_read_some(FStream, FBuffer, *FParser,
                              [self = this->shared_from_this()](beast::error_code error, std::size_t read) {
                                  self->OnBody(error, read);
                              });
    }

    void OnBody(beast::error_code error, std::size_t read)
    {
        const auto now = Clock::now();
        FBodyRead += read;
        if (read > 0)
            FLastData = now;
        // Reached by a body without an announced length, once it has grown past the limit.
        if (error == http::error::body_limit) {
            TooLarge(FServer.BodyLimitFor(FRequest.path));
            return;
        }
        // Timeouts, broken connections and malformed chunks all end here, without an answer.
        if (error) {
            if (!FCut)
                FServer.Say("dropped the request from " + FAddress + " to " + FTarget + ": its body did not arrive whole ("
                            + std::to_string(FBodyRead) + " bytes read)");
            Close();
            return;
        }
        if (FParser->is_done()) {
            Dispatch();
            return;
        }
        const auto elapsed = now - FBodyStart;
        const auto idle = std::chrono::duration_cast<Clock::duration>(FServer.Limits.BodyIdle);
        // The first BodyIdle is free, then an average rate is asked for. With 10 s idle and 1000
        // bytes a second, a body 25 s old must have brought 15000 bytes. Without this, a sender
        // trickling single bytes would pass the idle limit each time and last until BodyTime.
        if (elapsed > idle) {
            const double seconds = std::chrono::duration<double>(elapsed - idle).count();
            if (static_cast<double>(FBodyRead) < seconds * static_cast<double>(FServer.Limits.BodyRate)) {
                FServer.Say("dropped the request from " + FAddress + " to " + FTarget + ": its body came too slowly ("
                            + std::to_string(FBodyRead) + " bytes in "
                            + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count())
                            + " s)");
                Close();
                return;
            }
        }
        ReadBody();
    }

    void TooLarge(std::size_t limit)
    {
        FServer.Say("refused a request over " + std::to_string(limit) + " bytes from " + FAddress + " to " + FTarget);
        Refuse(413, "the request is too large");
    }

    // An answer of the layer itself; the connection ends with it, since what is left
    // of the request cannot be told from the next one.
    void Refuse(int status, const char *text)
    {
        httplib::Response response;
        response.status = status;
        response.set_content(text, "text/plain");
        // Goes through Finish as routed answers do, so the answer hook sees refusals as well.
        FServer.Finish(FRequest, response);
        FKeepAlive = false;
        FLinger = true;
        Write(std::move(response));
    }

    void Dispatch()
    {
        FPhase = TPhase::Handling;
        // Moved out rather than copied, as bodies may be large. The parser is not read again;
        // ReadHead replaces it for the next request.
        FRequest.body = std::move(FParser->get().body());
        auto self = this->shared_from_this();
        // the answer is still to come: the serving must not end for want of work meanwhile
        FServer.Workers->Post([self, work = asio::make_work_guard(FStream.get_executor())] {
            httplib::Response response;
            self->FServer.Serve(self->FRequest, response);
            // The worker does not touch the stream: the answer is posted to the session's strand,
            // where FRequest is used again as well.
            asio::post(self->FStream.get_executor(),
                       [self, response = std::move(response)]() mutable { self->Write(std::move(response)); });
        });
    }

    void Write(httplib::Response answer)
    {
        FPhase = TPhase::Writing;
        // Shared with the completion handler, because the message must stay in place until the
        // write has finished.
        auto response = std::make_shared<http::response<http::string_body>>();
        response->version(11);
        response->result(static_cast<unsigned>(answer.status));
        bool close = !FKeepAlive || FServer.StopAsked;
        // Connection and Content-Length are this layer's to set, so a handler's own are not
        // copied; its "close" is honoured, but it cannot keep open what has to end. insert adds
        // without replacing, so repeated headers such as Set-Cookie all go out.
        for (const auto &[name, value] : answer.headers) {
            if (beast::iequals(name, "Connection")) {
                close = close || beast::iequals(value, "close");
                continue;
            }
            if (beast::iequals(name, "Content-Length"))
                continue;
            response->insert(name, value);
        }
        response->body() = std::move(answer.body);
        // Must come before the body is cleared for HEAD, so that Content-Length gives the size a
        // GET would have had.
        response->prepare_payload();
        if (FRequest.method == "HEAD")
            response->body().clear();
        response->keep_alive(!close);
        beast::get_lowest_layer(FStream).expires_after(FServer.Limits.Write);
        http::async_write(FStream, *response,
                          [self = this->shared_from_this(), response, close](beast::error_code error, std::size_t) {
                              if (error)
                                  self->Close();
                              else if (!close)
                                  self->ReadHead();
                              else if (self->FLinger)
                                  self->Linger();
                              else
                                  self->Close();
                          });
    }

    // After refusing a request whose body is still coming: stop sending, then read and
    // drop what comes for a while, so the sender gets to read the refusal instead of
    // a reset; a sender that goes on for too long is cut off all the same.
    void Linger()
    {
        beast::error_code ignored;
        beast::get_lowest_layer(FStream).socket().shutdown(tcp::socket::shutdown_send, ignored);
        // Two bounds, whichever is reached first: 2 seconds in all and 8 MiB.
        FLingerUntil = Clock::now() + std::chrono::seconds(2);
        FLingerLeft = 8 * 1024 * 1024;
        DropSome();
    }

    void DropSome()
    {
        auto &stream = beast::get_lowest_layer(FStream);
        // Measured to the fixed end and not anew for each read, so a sender cannot stretch the 2
        // seconds by sending on. The bytes are taken from the socket below any TLS, as their
        // content does not matter.
        const auto left = FLingerUntil - Clock::now();
        if (left <= Clock::duration::zero()) {
            Close();
            return;
        }
        stream.expires_after(left);
        FScratch.resize(64 * 1024);
        stream.async_read_some(asio::buffer(FScratch),
                               [self = this->shared_from_this()](beast::error_code error, std::size_t read) {
                                   // Compared before the subtraction, which on an unsigned count
                                   // would otherwise wrap round.
                                   if (error || read >= self->FLingerLeft) {
                                       self->Close();
                                       return;
                                   }
                                   self->FLingerLeft -= read;
                                   self->DropSome();
                               });
    }

    // May be reached twice, by a stop and by the operation it breaks off, so the second call does
    // nothing. Closing the socket makes a pending operation finish with an error; its handler then
    // lets go of the session.
    void Close()
    {
        if (FClosed)
            return;
        FClosed = true;
        FPhase = TPhase::Closed;
        auto &socket = beast::get_lowest_layer(FStream).socket();
        beast::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }

    THttpServer::TState &FServer;
    Stream FStream;
    std::string FAddress;
    int FPort = 0;
    std::string FLocalAddress;
    int FLocalPort = 0;
    beast::flat_buffer FBuffer;
    std::optional<http::request_parser<http::string_body>> FParser;
    httplib::Request FRequest;
    std::string FTarget;
    bool FKeepAlive = false;
    bool FHead = false;
    bool FCut = false;
    bool FLinger = false;
    bool FClosed = false;
    Clock::time_point FLingerUntil;
    std::size_t FLingerLeft = 0;
    std::vector<char> FScratch;
    TPhase FPhase = TPhase::Head;
    Clock::time_point FBodyStart;
    Clock::time_point FLastData;
    std::size_t FBodyRead = 0;
};

} // namespace

void THttpServer::TState::Accept()
{
    // Gives each connection a strand of its own, so the two threads that run Io do not run
    // handlers of one session at the same time.
    Acceptor->async_accept(asio::make_strand(Io), [this](beast::error_code error, tcp::socket socket) {
        // The listener was closed by Stop. Not accepting again lets Io run out of work.
        if (error == asio::error::operation_aborted || !Acceptor->is_open())
            return;
        if (!error) {
            beast::error_code ec;
            const auto peer = socket.remote_endpoint(ec);
            if (!ec) {
                const std::string address = AddressText(peer.address());
                if (!Admit(address)) {
                    static const std::string Busy = "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 10\r\n"
                                                    "Connection: close\r\nContent-Length: 0\r\n\r\n";
                    // The refusal must not hold up accepting, so it is one attempt that does not
                    // wait; if it cannot be sent at once, the connection is closed without it.
                    socket.non_blocking(true, ec);
                    socket.write_some(asio::buffer(Busy), ec);
                    socket.close(ec);
                } else {
                    std::shared_ptr<TSessionBase> session;
                    if (Tls) {
                        auto tls = std::make_shared<TSession<beast::ssl_stream<beast::tcp_stream>>>(
                            *this, address, peer.port(), std::move(socket), *Tls);
                        session = tls;
                        tls->Start();
                    } else {
                        auto plain = std::make_shared<TSession<beast::tcp_stream>>(*this, address, peer.port(),
                                                                                   std::move(socket));
                        session = plain;
                        plain->Start();
                    }
                    // session was declared before this lock and is therefore released after it.
                    // Were it the last owner, its destructor would call Release, which takes the
                    // same lock.
                    const std::lock_guard lock(HeldLock);
                    Sessions.emplace(session.get(), session);
                }
            }
        }
        // a failed accept (out of descriptors) must not end the serving
        if (error) {
            // Without the pause a failure that lasts would be retried in a tight loop.
            StopTimer->expires_after(std::chrono::milliseconds(100));
            StopTimer->async_wait([this](beast::error_code) {
                if (!StopAsked)
                    Accept();
            });
            return;
        }
        Accept();
    });
}

void THttpServer::TState::CheckStopping()
{
    // Declared outside the locked block, so the pointers are dropped after the lock is released:
    // the last one runs a destructor that calls Release, which needs HeldLock.
    std::vector<std::shared_ptr<TSessionBase>> live;
    {
        const std::lock_guard lock(HeldLock);
        for (const auto &[raw, weak] : Sessions)
            if (auto session = weak.lock())
                live.push_back(std::move(session));
    }
    if (live.empty())
        return; // the last one gone: Io runs out of work and Listen returns
    for (const auto &session : live)
        session->PostStopping();
    // Asked again every 100 ms, since a body still moving now may stall later and answers take
    // their time.
    StopTimer->expires_after(std::chrono::milliseconds(100));
    StopTimer->async_wait([this](beast::error_code) { CheckStopping(); });
}

THttpServer::THttpServer(THttpLimits limits) : F(std::make_unique<TState>(limits)) {}

// Stop does not wait for Listen to return, so a thread inside Listen must have come back before
// the object is destroyed.
THttpServer::~THttpServer() { Stop(); }

// The pattern is a regular expression, compiled here; a malformed one throws at this call and not
// at a request.
void THttpServer::Get(const std::string &pattern, Handler handler)
{
    F->Routes.push_back({"GET", std::regex(pattern), std::move(handler)});
}
void THttpServer::Post(const std::string &pattern, Handler handler)
{
    F->Routes.push_back({"POST", std::regex(pattern), std::move(handler)});
}
void THttpServer::Put(const std::string &pattern, Handler handler)
{
    F->Routes.push_back({"PUT", std::regex(pattern), std::move(handler)});
}
void THttpServer::Delete(const std::string &pattern, Handler handler)
{
    F->Routes.push_back({"DELETE", std::regex(pattern), std::move(handler)});
}
void THttpServer::BodyLimit(const std::string &path, std::size_t bytes) { F->PathLimits[path] = bytes; }
void THttpServer::OnHead(HeadHook hook) { F->Head = std::move(hook); }
void THttpServer::OnAnswer(Handler hook) { F->Answer = std::move(hook); }
void THttpServer::OnFailure(FailureHook hook) { F->Failure = std::move(hook); }
void THttpServer::OnLog(LogHook hook) { F->Log = std::move(hook); }

// Returns the port in use, which for port 0 is the one the system picked, or -1 with the reason in
// error, which must not be null.
int THttpServer::Bind(const std::string &host, int port, const std::string &certFile, const std::string &keyFile,
                      std::string *error)
{
    // One of the two names is enough to ask for TLS, so giving just one fails at loading instead
    // of serving plain HTTP.
    if (!certFile.empty() || !keyFile.empty()) {
        try {
            F->Tls.emplace(asio::ssl::context::tls_server);
            F->Tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2
                                | asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1
                                | asio::ssl::context::no_tlsv1_1);
            F->Tls->use_certificate_chain_file(certFile);
            F->Tls->use_private_key_file(keyFile, asio::ssl::context::pem);
        } catch (const std::exception &e) {
            // Accept picks the session type by whether Tls is set, so a half-loaded context must
            // not stay behind.
            F->Tls.reset();
            *error = "cannot load the certificate " + certFile + " with the key " + keyFile + ": " + e.what();
            return -1;
        }
    }
    try {
        beast::error_code ec;
        // The host is first read as an address; a name is looked up and its first result used.
        asio::ip::address address = asio::ip::make_address(host, ec);
        if (ec) {
            tcp::resolver resolver(F->Io);
            const auto found = resolver.resolve(host, "");
            if (found.empty())
                throw std::runtime_error("no such host");
            address = found.begin()->endpoint().address();
        }
        F->Acceptor.emplace(F->Io);
        const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
        F->Acceptor->open(endpoint.protocol());
        // Lets a restarted server bind while connections of the one before still linger in the
        // system.
        F->Acceptor->set_option(asio::socket_base::reuse_address(true));
        F->Acceptor->bind(endpoint);
        // a wide queue: at a shift change's rush of tablets a short one drops SYNs
        F->Acceptor->listen(asio::socket_base::max_listen_connections);
        return F->Acceptor->local_endpoint().port();
    } catch (const std::exception &e) {
        F->Acceptor.reset();
        *error = "cannot listen on " + host + " port " + std::to_string(port) + ": " + e.what();
        return -1;
    }
}

bool THttpServer::Listen()
{
    if (!F->Acceptor)
        return false;
    {
        const std::lock_guard lock(F->StopLock);
        if (F->StopAsked)
            return true;
        F->Listening = true;
    }
    // Made before the first accept, since sessions post their requests to them.
    F->Workers = std::make_unique<TWorkers>(F->Limits.Workers);
    F->StopTimer.emplace(F->Io);
    // Queued before Io runs, which would otherwise return at once for want of work.
    F->Accept();
    F->Running = true;
    // two threads move bytes (one may be busy with a TLS handshake); the work is theirs
    std::thread other([this] { F->Io.run(); });
    F->Io.run();
    other.join();
    F->Running = false;
    // Io ends after the last session and its answer, so no request is left in the queue when the
    // threads are joined.
    F->Workers.reset();
    const std::lock_guard lock(F->StopLock);
    F->Listening = false;
    return true;
}

void THttpServer::Stop()
{
    std::unique_lock lock(F->StopLock);
    // A repeated call returns at once and does not wait for the first to finish closing.
    if (F->StopAsked)
        return;
    F->StopAsked = true;
    if (!F->Listening)
        return;
    // Closed before Stop returns, so no connection is taken after it.
    auto closed = std::make_shared<std::promise<void>>();
    // Posted because the listener and the timer are used by the threads running Io. Cancelling the
    // timer ends a pause after a failed accept, whose handler then sees StopAsked and does not
    // accept again.
    asio::post(F->Io, [this, closed] {
        beast::error_code ignored;
        F->Acceptor->close(ignored);
        F->StopTimer->cancel();
        F->CheckStopping();
        closed->set_value();
    });
    lock.unlock();
    // On a thread that runs Io the wait is skipped, as the posted close may need that very thread.
    if (!F->Io.get_executor().running_in_this_thread())
        closed->get_future().wait();
}

// False as soon as a stop is asked, even while Listen is still letting the last requests finish.
bool THttpServer::IsRunning() const { return F->Running && !F->StopAsked; }

} // namespace kivo::server
