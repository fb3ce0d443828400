#pragma once
// The trend of compliance over the last audit periods (or months), for a filter and
// for each unit.
namespace kivo::server {

class THttpServer;
class TReportApi;
class TServerStore;

void RouteTrend(TReportApi &endpoints, TServerStore &store, THttpServer &server);

} // namespace kivo::server
