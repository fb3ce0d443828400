// The server's socket as a rush of devices meets it.
#include "serverfixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace kivo::test;

class ServerAppTest : public ServerTest {};

// Whether a non-blocking connect to the port completes within the time: a connection
// the listen queue has no room for gets no answer to its SYN.
bool Connects(int port, int socketFd, std::chrono::milliseconds within)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(quint16(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    fcntl(socketFd, F_SETFL, fcntl(socketFd, F_GETFL) | O_NONBLOCK);
    if (::connect(socketFd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
        return true;
    pollfd waiting{socketFd, POLLOUT, 0};
    if (::poll(&waiting, 1, int(within.count())) != 1)
        return false;
    int failure = 0;
    socklen_t length = sizeof failure;
    getsockopt(socketFd, SOL_SOCKET, SO_ERROR, &failure, &length);
    return failure == 0;
}

// Fifty tablets connecting at once before a worker takes the first: every one is
// queued, none waits for its SYN to be sent again.
TEST_P(ServerAppTest, FiftyConnectionsAtOnceAreAllQueued)
{
    TServeOptions options;
    options.Port = 0;
    TServerApp app(*Store, options);
    QString error;
    const int port = app.Bind(&error); // bound and listening, not yet accepting
    ASSERT_GT(port, 0) << error.toStdString();
    std::vector<int> sockets;
    int connected = 0;
    for (int i = 0; i < 50; ++i) {
        sockets.push_back(::socket(AF_INET, SOCK_STREAM, 0));
        connected += Connects(port, sockets.back(), std::chrono::milliseconds(300)) ? 1 : 0;
    }
    for (int s : sockets)
        ::close(s);
    EXPECT_EQ(connected, 50);
}

INSTANTIATE_TEST_SUITE_P(Engines, ServerAppTest, testing::Values(TTestEngine::SQLite), EngineParamName);

} // namespace
