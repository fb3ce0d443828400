/*
 * A small HTTP server that works on raw sockets so that it can send broken answers, which a proper
 * HTTP library would not do. Listen accepts connections and gives each a detached thread; Serve
 * reads one request, has the handler fill in a normal response, and then sends it whole, cut
 * short, late or replaced by garbage. Each connection carries one request and is then closed.
 * FMutex guards the set of open sockets, and FChanged wakes both delayed answers and the shutdown,
 * which waits until that set is empty.
 */
#include "faultserver.h"

#include <chrono>
#include <httplib.h>
#include <iostream>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace kivo::appliance {

namespace {

// Checked before each receive, so a head can run over it by up to one receive buffer.
constexpr size_t MaxHeadBytes = 64 * 1024;
constexpr size_t MaxBodyBytes = 64 * 1024 * 1024;
// A client that stops sending or reading does not hold a connection for ever.
constexpr int SocketTimeoutSeconds = 10;

// Not HTTP in any version: no status line, control bytes, a NUL, invalid UTF-8.
const char GarbageBytes[] = "\x16\x03\x01\x02\x00\xff\xfe garbage \x1b[2J\x00\x01 not an answer \x80\x81\r\n\r\n";
// Built with an explicit length because the bytes contain NULs, at which a plain C string would
// end; the - 1 leaves out the terminating one.
const std::string Garbage(GarbageBytes, sizeof GarbageBytes - 1);

void Log(const std::string &text)
{
    std::cerr << "kivo-appliance: " << text << std::endl;
}

// Only the phrase after the number; clients go by the number, so other statuses get a filler word.
std::string Reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

std::string Trimmed(const std::string &text)
{
    // Text of blanks only has no first character to keep and gives an empty string. Past that
    // check the search for the last one cannot fail.
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool SendAll(int socket, const char *data, size_t size)
{
    while (size > 0) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a peer that has
        // gone into an error return; otherwise SIGPIPE would end the whole process.
        const ssize_t n = send(socket, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

bool SendAll(int socket, const std::string &data)
{
    return SendAll(socket, data.data(), data.size());
}

// One receive appended to data, at most most bytes; false when the peer closed or failed.
bool ReceiveInto(int socket, std::string &data, size_t most = 16384)
{
    char buffer[16384];
    const ssize_t n = recv(socket, buffer, std::min(sizeof buffer, most), 0);
    if (n <= 0)
        return false;
    data.append(buffer, size_t(n));
    return true;
}

// Turns body, which starts with what came after the head, into the decoded chunks;
// false unless the last (empty) chunk and the end of the trailer arrive.
bool ReadChunkedBody(int socket, std::string &body)
{
    // raw keeps everything received and at marks what has been consumed. For
    // "5\r\nhello\r\n0\r\n\r\n" the size line moves at to 3, the chunk needs 3 + 5 + 2 = 10 bytes
    // and moves it to 10, the zero size line moves it to 13, and the empty trailer line ends the
    // body.
    std::string raw = std::move(body);
    body.clear();
    size_t at = 0;
    // more raw bytes until raw holds at least need bytes
    const auto fill = [&](size_t need) {
        while (raw.size() < need)
            if (raw.size() > MaxBodyBytes + MaxHeadBytes || !ReceiveInto(socket, raw))
                return false;
        return true;
    };
    // Takes the next line without its CR LF, receiving more for as long as the line end is
    // missing. fill(raw.size() + 1) means at least one more byte.
    const auto line = [&](std::string &text) {
        size_t end;
        while ((end = raw.find("\r\n", at)) == std::string::npos)
            if (raw.size() - at > MaxHeadBytes || !fill(raw.size() + 1))
                return false;
        text = raw.substr(at, end - at);
        at = end + 2;
        return true;
    };
    for (;;) {
        std::string sizeLine;
        if (!line(sizeLine))
            return false;
        size_t size = 0;
        try {
            size_t used = 0;
            // Sizes are hexadecimal, and parsing stops at the first other character, so an
            // extension as in "1a;name=x" is ignored and gives 26. A line without digits throws
            // and is refused.
            size = std::stoul(sizeLine, &used, 16);
            if (used == 0)
                return false;
        } catch (...) {
            return false;
        }
        if (size == 0)
            break;
        if (body.size() + size > MaxBodyBytes || !fill(at + size + 2) || raw.compare(at + size, 2, "\r\n") != 0)
            return false;
        body.append(raw, at, size);
        // The 2 is the CR LF that closes the chunk's data and is not part of the body.
        at += size + 2;
    }
    // trailer fields, up to the empty line
    std::string trailer;
    do {
        if (!line(trailer))
            return false;
    } while (!trailer.empty());
    return true;
}

// Reads one request: the head into request, the body (by Content-Length or in chunks) into body.
bool ReadRequest(int socket, httplib::Request &request, std::string &body)
{
    std::string data;
    size_t headEnd;
    // The end mark may be split between two receives, so the search runs over everything received
    // so far.
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos)
        if (data.size() > MaxHeadBytes || !ReceiveInto(socket, data))
            return false;
    std::istringstream head(data.substr(0, headEnd));
    std::string line;
    std::getline(head, line);
    // split at the blanks only: a target may hold other control bytes, which the state log escapes
    const size_t afterMethod = line.find(' ');
    // First and last blank: "GET /kivostate.htm?a b HTTP/1.1" gives the target "/kivostate.htm?a
    // b". With a single blank both positions are the same and the request is refused.
    const size_t beforeVersion = line.rfind(' ');
    if (afterMethod == std::string::npos || beforeVersion <= afterMethod)
        return false;
    request.method = line.substr(0, afterMethod);
    request.target = line.substr(afterMethod + 1, beforeVersion - afterMethod - 1);
    request.version = line.substr(beforeVersion + 1);
    if (!request.version.empty() && request.version.back() == '\r')
        request.version.pop_back();
    if (request.method.empty() || request.target.empty() || request.version.rfind("HTTP/", 0) != 0)
        return false;
    // Set before the headers and the body are read, because Serve looks at it to recognise a push
    // when one of those steps fails.
    request.path = request.target.substr(0, request.target.find('?'));
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            return false;
        request.headers.emplace(Trimmed(line.substr(0, colon)), Trimmed(line.substr(colon + 1)));
    }
    // Receives do not stop at the end of the head, so data may already hold the start of the body.
    body = data.substr(headEnd + 4);
    if (request.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos)
        return ReadChunkedBody(socket, body);
    size_t length = 0;
    if (request.has_header("Content-Length")) {
        try {
            length = std::stoul(request.get_header_value("Content-Length"));
        } catch (...) {
            return false;
        }
    }
    if (length > MaxBodyBytes)
        return false;
    // A client that sends this header holds its body back for the interim answer, and the reads
    // below would wait for it.
    if (length > 0 && request.get_header_value("Expect") == "100-continue" && !SendAll(socket, "HTTP/1.1 100 Continue\r\n\r\n"))
        return false;
    // Asks for no more than what is missing. A peer that closes early makes the request fail, so a
    // shortened push never reaches the handler.
    while (body.size() < length)
        if (!ReceiveInto(socket, body, length - body.size()))
            return false;
    // Drops bytes beyond the stated length that came in together with the head; without a
    // Content-Length the body becomes empty.
    body.resize(length);
    return true;
}

std::string Head(const httplib::Response &response)
{
    // cpp-httplib leaves the status at -1 until someone sets it; a handler that only set content
    // means 200.
    const int status = response.status < 0 ? 200 : response.status;
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
    for (const auto &[name, value] : response.headers)
        head += name + ": " + value + "\r\n";
    // States the length of the full body even when Serve sends less of it, which is how a client
    // can tell that the answer was cut off.
    head += "Content-Length: " + std::to_string(response.body.size()) + "\r\nConnection: close\r\n\r\n";
    return head;
}

} // namespace

// False for an unknown fault or a delay that is not a whole number from 0 up; Fault is then left
// as it was. "delay=250" gives fkDelay with 250 ms.
bool ParseFault(const QString &text, TApplianceOptions &options)
{
    if (text == QLatin1String("drop-after-headers")) {
        options.Fault = fkDropAfterHeaders;
    } else if (text == QLatin1String("drop-mid-body")) {
        options.Fault = fkDropMidBody;
    } else if (text == QLatin1String("garbage")) {
        options.Fault = fkGarbage;
    } else if (text.startsWith(QLatin1String("delay="))) {
        bool ok = false;
        options.FaultDelayMs = text.mid(6).toInt(&ok);
        if (!ok || options.FaultDelayMs < 0)
            return false;
        options.Fault = fkDelay;
    } else {
        return false;
    }
    return true;
}

TFaultServer::TFaultServer(const TApplianceOptions &options, THandler handler)
    : FOptions(options), FHandler(std::move(handler))
{
}

TFaultServer::~TFaultServer()
{
    if (FListenSocket >= 0)
        close(FListenSocket);
}

// Tries the addresses the host resolves to until one can be bound and listened on. Returns the
// port in use, or -1.
int TFaultServer::Bind(const std::string &host, int port)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo *found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
        return -1;
    for (addrinfo *a = found; a && FListenSocket < 0; a = a->ai_next) {
        const int s = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (s < 0)
            continue;
        const int yes = 1;
        // Lets a restarted server take the port again while old connections still linger in
        // TIME_WAIT.
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (bind(s, a->ai_addr, a->ai_addrlen) == 0 && listen(s, 64) == 0)
            FListenSocket = s;
        else
            close(s);
    }
    freeaddrinfo(found);
    if (FListenSocket < 0)
        return -1;
    // With port 0 the system has picked one, so the number is read back from the socket.
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    char service[NI_MAXSERV];
    if (getsockname(FListenSocket, reinterpret_cast<sockaddr *>(&bound), &size) != 0
        || getnameinfo(reinterpret_cast<sockaddr *>(&bound), size, nullptr, 0, service, sizeof service, NI_NUMERICSERV) != 0)
        return -1;
    return std::atoi(service);
}

bool TFaultServer::Listen()
{
    if (FListenSocket < 0)
        return false;
    // ServeUntilStopSignal polls this through IsRunning before it calls Stop.
    FRunning = true;
    while (!FStopping) {
        pollfd waiting{FListenSocket, POLLIN, 0};
        // Waits at most 100 ms at a time so that FStopping is looked at even when no client
        // connects.
        if (poll(&waiting, 1, 100) <= 0)
            continue;
        const int socket = accept4(FListenSocket, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0)
            continue;
        // The limit applies to each receive or send, not to the whole request; running out of time
        // looks like a failed call and ends the connection.
        const timeval limit{SocketTimeoutSeconds, 0};
        setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        {
            std::lock_guard lock(FMutex);
            // Entered before the thread starts, so a stop right after this cannot miss the
            // connection.
            FOpen.insert(socket);
        }
        std::thread([this, socket] { Serve(socket); }).detach();
    }
    // Connections still being served end now: their reads return and delays are cut short.
    std::unique_lock lock(FMutex);
    for (int socket : FOpen)
        shutdown(socket, SHUT_RDWR);
    // The threads are detached and use this object, so Listen must not return, and the object must
    // not go away, until the last one has removed its socket.
    FChanged.wait(lock, [this] { return FOpen.empty(); });
    FRunning = false;
    return true;
}

void TFaultServer::Stop()
{
    {
        std::lock_guard lock(FMutex);
        // Set under the mutex: otherwise a Wait that had just checked the flag could go to sleep
        // after the notification and sit out its full delay.
        FStopping = true;
    }
    FChanged.notify_all();
}

bool TFaultServer::Spoils(const std::string &path) const
{
    return FOptions.FaultPaths.isEmpty() || FOptions.FaultPaths.contains(QString::fromStdString(path));
}

// True when the full time has passed, false when a stop cut it short.
bool TFaultServer::Wait(int milliseconds)
{
    std::unique_lock lock(FMutex);
    return !FChanged.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return FStopping.load(); });
}

// Runs on its own thread for one connection and owns the socket, which it closes at the end
// whatever the outcome.
void TFaultServer::Serve(int socket)
{
    httplib::Request request;
    std::string body;
    httplib::Response response;
    if (ReadRequest(socket, request, body)) {
        FHandler(request, body, response);
    } else {
        // a push that did not arrive whole is refused the way the device understands
        const bool push = request.path == "/audit.htm";
        // An empty path marks a request that was not read whole; its refusal is sent as it is,
        // even when the fault covers the path.
        request.path.clear();
        response.status = 400;
        response.set_content(push ? "result=0" : "Bad Request", push ? "text/html" : "text/plain");
    }
    const std::string head = Head(response);
    if (request.path.empty() || !Spoils(request.path)) {
        SendAll(socket, head + response.body);
    } else {
        switch (FOptions.Fault) {
        case fkDropAfterHeaders:
            Log("fault: " + request.path + " answered with its headers only");
            SendAll(socket, head);
            break;
        case fkDropMidBody:
            Log("fault: " + request.path + " answered with half of its body");
            // For "result=1" the client is promised 8 bytes and gets "resu".
            SendAll(socket, head + response.body.substr(0, response.body.size() / 2));
            break;
        case fkDelay:
            Log("fault: " + request.path + " answered " + std::to_string(FOptions.FaultDelayMs) + " ms late");
            // When the server stops during the delay, the connection closes without an answer.
            if (Wait(FOptions.FaultDelayMs))
                SendAll(socket, head + response.body);
            break;
        case fkGarbage:
            Log("fault: " + request.path + " answered with garbage");
            SendAll(socket, Garbage);
            break;
        case fkNone:
            SendAll(socket, head + response.body);
            break;
        }
    }
    shutdown(socket, SHUT_WR);
    std::lock_guard lock(FMutex);
    // Closed and erased under one lock: the system may reuse the number at once, and a new
    // connection's entry could otherwise be erased in place of this one.
    close(socket);
    FOpen.erase(socket);
    // Still under the lock, so Listen cannot see the empty set and let the object be destroyed
    // before this call is done.
    FChanged.notify_all();
}

} // namespace kivo::appliance
