#pragma once
#include "support/loopbackserver.h"

#include <QByteArray>
#include <QString>

#include <atomic>

namespace kivo::test {

// Network faults in front of a server that never misbehaves on its own: each request
// is carried to the server on 127.0.0.1:port and carried out there; only the answers
// to requests of one path are spoiled on the way back, as kivo-appliance's --fault
// does. One request per connection.
class TFaultProxy {
public:
    // fault: "drop-after-headers", "drop-mid-body", "delay=MS" or "garbage".
    TFaultProxy(int serverPort, const QString &fault, const QString &path);
    QString Base() const { return FServer.Base(); }
    // How many answers it spoiled.
    int Spoiled() const { return FSpoiled; }
    // How many requests the server has carried out.
    int Forwarded() const { return FForwarded; }
    // Waits until that many requests were carried out; false when the time ran out
    // first. A delayed answer holds up the connections behind it.
    bool WaitForwarded(int count, int timeoutMs) const;

private:
    std::optional<QByteArray> Answer(const QByteArray &request);

    const int FServerPort;
    const QString FFault;
    const QByteArray FPath;
    std::atomic<int> FSpoiled{0};
    std::atomic<int> FForwarded{0};
    TRawServer FServer; // last: its thread stops before the rest goes
};

} // namespace kivo::test
