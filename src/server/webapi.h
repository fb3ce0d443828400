#pragma once
// The web side beyond the report figures: sign-in and sessions, the audit, device,
// reference data, user and admin-log endpoints of /api/, the CSV of observations, the
// audit's summary page, and the pages and static files of the web folder.
#include "serverstore.h"

#include <QString>

namespace httplib {
struct Request;
struct Response;
} // namespace httplib

namespace kivo::server {

class THttpServer;
class TReportApi;
class TWebAuth;
struct TWebCaller;

class TWebApi {
public:
    // webDir: the folder of the pages (index.html ...), their assets/ and vendor/.
    TWebApi(TServerStore &store, TWebAuth &web, TReportApi &endpoints, QString webDir);
    void Route(THttpServer &server);

private:
    void Sessions(THttpServer &server);
    void Audits(THttpServer &server);
    void Devices(THttpServer &server);
    void ReferenceData(THttpServer &server);
    void Users(THttpServer &server);
    void Periods(THttpServer &server);
    void Pages(THttpServer &server);

    // A file of the web folder; false (and nothing answered) when there is none inside it.
    bool SendFile(const QString &relative, httplib::Response &response) const;
    // GET /audits/{id}/summary: the device's page of the stored audit.
    void Summary(qint64 auditId, httplib::Response &response);

    TServerStore &FStore;
    TWebAuth &FWeb;
    TReportApi &FEndpoints;
    QString FWebDir; // canonical; empty when the folder is missing
};

} // namespace kivo::server
