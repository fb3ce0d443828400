/*
 * Relays each request to the real server on loopback, reads the answer, and damages it only when
 * the request's path matches. The raw server's thread calls Answer for one connection at a time,
 * while a test reads the atomic counters from its own thread. Faults are applied after the
 * exchange with the server, so what the request changed there stays changed.
 */
#include "support/faultproxy.h"

#include <QByteArrayList>

#include <chrono>
#include <thread>

namespace kivo::test {

namespace {

// The request with "Connection: close" in place of any Connection line, so that the
// server's close ends its answer.
QByteArray ClosingRequest(const QByteArray &request)
{
    const qsizetype headEnd = request.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return request;
    QByteArrayList lines = request.left(headEnd).split('\n');
    lines.removeIf([](const QByteArray &line) { return line.toLower().startsWith("connection:"); });
    // Index 1 is just after the request line. Splitting at LF leaves the CR on the lines before
    // the last, so the inserted line brings its own.
    lines.insert(1, "Connection: close\r");
    return lines.join('\n') + request.mid(headEnd);
}

// Sends the request to the server and reads its answer until it closes.
QByteArray Forward(int port, const QByteArray &request)
{
    TRawClient client(port);
    if (!client.Connected())
        return QByteArray();
    client.Send(ClosingRequest(request));
    return client.Answer(60000);
}

QByteArray PathOf(const QByteArray &request)
{
    // "GET /a/b?x=1 HTTP/1.1" gives the target "/a/b?x=1" and then the path "/a/b".
    const QByteArray target = request.left(request.indexOf("\r\n")).split(' ').value(1);
    return target.left(target.indexOf('?') < 0 ? target.size() : target.indexOf('?'));
}

} // namespace

// FServer starts its thread while being constructed, so the fields that Answer reads must be
// initialized before it.
TFaultProxy::TFaultProxy(int serverPort, const QString &fault, const QString &path)
    : FServerPort(serverPort), FFault(fault), FPath(path.toUtf8()),
      FServer([this](const QByteArray &request) { return Answer(request); })
{
}

bool TFaultProxy::WaitForwarded(int count, int timeoutMs) const
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (FForwarded < count && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return FForwarded >= count;
}

std::optional<QByteArray> TFaultProxy::Answer(const QByteArray &request)
{
    const QByteArray answer = Forward(FServerPort, request);
    // Counted once Forward has returned, so a waiter can go on while a delay still holds the
    // answer back.
    ++FForwarded;
    if (PathOf(request) != FPath)
        return answer;
    ++FSpoiled;
    const qsizetype headEnd = answer.indexOf("\r\n\r\n");
    const QByteArray head = headEnd < 0 ? answer : answer.left(headEnd + 4);
    const QByteArray body = headEnd < 0 ? QByteArray() : answer.mid(headEnd + 4);
    if (FFault == QLatin1String("drop-after-headers"))
        return head;
    // The head is unchanged, so a Content-Length in it still announces the full body: of 101
    // bytes, 50 follow.
    if (FFault == QLatin1String("drop-mid-body"))
        return head + body.left(body.size() / 2);
    // The length is given because the literal contains zero bytes, where a plain C string would
    // end.
    if (FFault == QLatin1String("garbage"))
        return QByteArray("\x16\x03\x01\x02\x00\xff\xfe garbage \x1b[2J\x00\x01 not an answer \x80\x81\r\n\r\n", 43);
    if (FFault.startsWith(QLatin1String("delay=")))
        std::this_thread::sleep_for(std::chrono::milliseconds(FFault.mid(6).toInt()));
    return answer;
}

} // namespace kivo::test
