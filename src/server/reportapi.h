#pragma once
// The JSON API under /api/ that report pages and scripts read. Readers are viewers
// and admins; an auditor may push but not read reports.
#include "serverstore.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <functional>
#include <optional>

namespace httplib {
class Server;
struct Request;
struct Response;
} // namespace httplib

namespace kivo::server {

class TAuthenticator;

// The query of an API request, each parameter once.
using TApiQuery = QHash<QString, QString>;

class TReportApi {
public:
    TReportApi(TServerStore &store, TAuthenticator &auth);
    void Route(httplib::Server &server);

private:
    // GET /api/compliance: the breakdown of the query's group as a JSON array, or a 400
    // JSON error naming the bad parameter.
    void Compliance(const TApiQuery &query, httplib::Response &response);
    // Registers a GET endpoint for readers: the caller is authenticated first and the
    // query parsed; only then does handler run.
    void Get(httplib::Server &server, const char *path,
             std::function<void(const TApiQuery &, httplib::Response &)> handler);
    // The reader of the request; none when it answered 401, 403, 429 or 500.
    std::optional<TUser> Reader(const httplib::Request &request, httplib::Response &response);

    TServerStore &FStore;
    TAuthenticator &FAuth;
};

// A JSON error answer: {"error": text}.
void AnswerJsonError(httplib::Response &response, int status, const QString &text);

} // namespace kivo::server
