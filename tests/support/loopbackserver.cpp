/*
 * Gives tests loopback servers and a raw client. TLoopbackServer runs its HTTP server on a thread
 * of its own. TRawServer handles connections one after another on its thread: it reads a request,
 * records it under the mutex, asks the callback for the bytes to send and closes. The destructor
 * ends that thread through a pipe that the poll waits watch beside their socket.
 */
#include "support/loopbackserver.h"

#include <QList>

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace kivo::test {

void TLoopbackServer::Start()
{
    // Binding before the thread starts makes the port known here, and the caller gets control only
    // once the server is running.
    FPort = FServer->bind_to_any_port("127.0.0.1");
    if (FPort <= 0)
        throw std::runtime_error("loopback server: no port");
    FThread = std::thread([this] { FServer->listen_after_bind(); });
    while (!FServer->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void TLoopbackServer::Stop()
{
    // Makes Stop harmless without a Start or when called twice.
    if (FThread.joinable()) {
        FServer->stop();
        FThread.join();
    }
}

namespace {

int BindLoopback(int &port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port is left at 0, so the kernel picks a free one, which getsockname then reads back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0
        || getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
        throw std::runtime_error("raw server: bind");
    port = ntohs(addr.sin_port);
    return fd;
}

// Waits until fd is readable or wake fires; false on wake.
bool WaitReadable(int fd, int wake)
{
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    // A failed poll, such as one interrupted by a signal, is simply repeated.
    while (poll(fds, 2, -1) < 0) {
    }
    // The wake byte is never read from the pipe, so once written it makes every later wait return
    // false too: first ReadRequest gives up, then the loop in Run ends. A hang-up on fd counts as
    // readable and shows in the recv that follows.
    return !(fds[1].revents & POLLIN);
}

// Reads one request: headers, then as many body bytes as Content-Length says.
QByteArray ReadRequest(int fd, int wake)
{
    QByteArray data;
    char buffer[65536];
    qsizetype needed = -1;
    while (needed < 0 || data.size() < needed) {
        if (!WaitReadable(fd, wake))
            break;
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        data.append(buffer, n);
        const qsizetype headerEnd = data.indexOf("\r\n\r\n");
        if (needed < 0 && headerEnd >= 0) {
            qsizetype length = 0;
            for (const QByteArray &line : data.left(headerEnd).split('\n'))
                if (line.toLower().startsWith("content-length:"))
                    length = line.mid(15).trimmed().toLongLong();
            // With the blank line at offset 40 and Content-Length 5, needed is 49. Until the
            // headers are complete it stays -1; without a Content-Length the request ends at the
            // blank line. A closed connection or a wake returns whatever has arrived.
            needed = headerEnd + 4 + length;
        }
    }
    return data;
}

} // namespace

TRawServer::TRawServer(TAnswer answer) : FAnswer(std::move(answer))
{
    FListen = BindLoopback(FPort);
    if (listen(FListen, 16) != 0 || pipe(FWake) != 0)
        throw std::runtime_error("raw server: listen");
    // Started last, because Run uses the listening socket and the pipe at once.
    FThread = std::thread([this] { Run(); });
}

TRawServer::~TRawServer()
{
    const char c = 1;
    (void)!write(FWake[1], &c, 1);
    // The thread must have ended before the descriptors it polls are closed.
    FThread.join();
    close(FListen);
    close(FWake[0]);
    close(FWake[1]);
}

std::vector<QByteArray> TRawServer::Requests() const
{
    std::lock_guard lock(FMutex);
    return FRequests;
}

void TRawServer::Run()
{
    std::vector<int> stalled;
    while (WaitReadable(FListen, FWake[0])) {
        const int fd = accept(FListen, nullptr, nullptr);
        if (fd < 0)
            continue;
        const QByteArray request = ReadRequest(fd, FWake[0]);
        {
            // Recorded before the answer is made, so a client that has its answer will find the
            // request in Requests().
            std::lock_guard lock(FMutex);
            FRequests.push_back(request);
        }
        const std::optional<QByteArray> answer = FAnswer(request);
        if (!answer) {
            // Kept open so the client sees neither bytes nor a close until the server is
            // destroyed. An empty answer, in contrast, closes at once.
            stalled.push_back(fd);
            continue;
        }
        qsizetype sent = 0;
        while (sent < answer->size()) {
            // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a vanished
            // client into an error instead of a SIGPIPE that would end the test program.
            const ssize_t n = send(fd, answer->constData() + sent, size_t(answer->size() - sent), MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += n;
        }
        close(fd);
    }
    for (int fd : stalled)
        close(fd);
}

// A failed connection does not throw; Connected() reports it.
TRawClient::TRawClient(int port)
{
    FSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(quint16(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FConnected = FSocket >= 0 && ::connect(FSocket, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
}

TRawClient::~TRawClient()
{
    if (FSocket >= 0)
        ::close(FSocket);
}

void TRawClient::Send(const QByteArray &bytes)
{
    for (qsizetype sent = 0; sent < bytes.size();) {
        const ssize_t n = ::send(FSocket, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += n;
    }
}

// Closes only the sending direction: the server reads end of input, while its answer can still be
// received.
void TRawClient::EndSending()
{
    ::shutdown(FSocket, SHUT_WR);
}

QByteArray TRawClient::Answer(int timeoutMs)
{
    QByteArray answer;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{FSocket, POLLIN, 0};
        // Waiting in slices of 100 ms lets the loop check the overall limit. Running out of time
        // returns the bytes so far, just as a close does.
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char buffer[65536];
        const ssize_t n = ::recv(FSocket, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        answer.append(buffer, n);
    }
    return answer;
}

// Binding finds a free port and closing releases it again, without ever listening on it.
int UnusedLoopbackPort()
{
    int port = 0;
    close(BindLoopback(port));
    return port;
}

QByteArray HeaderOf(const QByteArray &request, const QByteArray &name)
{
    // Names match in any case and the first match wins: for "Host", the line "host: a" gives "a".
    // A missing header and an empty one both give an empty result.
    for (const QByteArray &line : request.left(request.indexOf("\r\n\r\n")).split('\n'))
        if (line.toLower().startsWith(name.toLower() + ":"))
            return line.mid(name.size() + 1).trimmed();
    return QByteArray();
}

} // namespace kivo::test
