#pragma once
// A scripted appliance on loopback for sync tests: /audit.htm answers from a list, one
// answer per push (the last repeats), and /sync.htm answers a fixed configuration.
#include "support/loopbackserver.h"

#include <QByteArray>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace kivo::test {

// Records the bodies of the pushes.
struct TScriptedAppliance {
    explicit TScriptedAppliance(std::vector<std::string> answers,
                                std::string configuration = "[PCA]\r\n300=Hospital D|1 North\r\n")
        : Answers(std::move(answers))
    {
        Server.Server().Post("/audit.htm", [this](const httplib::Request &req, httplib::Response &res) {
            std::lock_guard lock(Mutex);
            Bodies.push_back(QByteArray::fromStdString(req.body));
            res.set_content(Answers.at(std::min(Bodies.size(), Answers.size()) - 1), "text/html");
        });
        Server.Server().Get("/sync.htm", [this, configuration](const httplib::Request &, httplib::Response &res) {
            res.status = PullStatus;
            res.set_content(PullStatus == 200 ? configuration : "no reference data", "text/html");
        });
        // The state report: answers StateHash, or 404 while that is empty.
        Server.Server().Get("/kivostate.htm", [this](const httplib::Request &, httplib::Response &res) {
            std::lock_guard lock(Mutex);
            ++StateReports;
            if (StateHash.empty())
                res.status = 404;
            else
                res.set_content(StateHash + "\r\n", "text/html");
        });
    }
    int PullStatus = 200;
    std::string StateHash;
    int StateReports = 0;
    TLoopbackServer Server;
    std::vector<std::string> Answers;
    std::mutex Mutex;
    std::vector<QByteArray> Bodies;
};

} // namespace kivo::test
