#pragma once
#include "appliance.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>

namespace httplib {
struct Request;
struct Response;
} // namespace httplib

namespace kivo::appliance {

// What RunAppliance needs of a server: bind, serve until stopped, stop from another thread.
class TListener {
public:
    virtual ~TListener() = default;
    // The port in use, or -1.
    virtual int Bind(const std::string &host, int port) = 0;
    // Serves until Stop; false when it could not.
    virtual bool Listen() = 0;
    virtual void Stop() = 0;
    virtual bool IsRunning() const = 0;
};

// Answers one request whose body has been read.
using THandler = std::function<void(const httplib::Request &request, const std::string &body, httplib::Response &response)>;

// "drop-after-headers", "drop-mid-body", "delay=MS" or "garbage" into the options;
// false for anything else.
bool ParseFault(const QString &text, TApplianceOptions &options);

// Plain HTTP/1.1 on its own sockets, one request per connection, so that an answer can
// be cut off, held back or replaced by noise, which a regular server never does. The
// handler still carries out every request; only the answers to the fault's paths are
// spoiled.
class TFaultServer : public TListener {
public:
    TFaultServer(const TApplianceOptions &options, THandler handler);
    ~TFaultServer() override;

    int Bind(const std::string &host, int port) override;
    bool Listen() override;
    void Stop() override;
    bool IsRunning() const override { return FRunning; }

private:
    void Serve(int socket);
    bool Spoils(const std::string &path) const;
    // Waits up to milliseconds; false when a stop came first.
    bool Wait(int milliseconds);

    const TApplianceOptions &FOptions;
    THandler FHandler;
    int FListenSocket = -1;
    std::atomic<bool> FRunning{false};
    std::atomic<bool> FStopping{false};
    std::mutex FMutex;
    std::condition_variable FChanged;
    std::set<int> FOpen; // connections being served
};

} // namespace kivo::appliance
