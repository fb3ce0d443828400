#pragma once
// The trend of compliance over the last audit periods (or months), for a filter and
// for each unit.
#include "serverstore.h"

#include <QJsonObject>
#include <optional>

namespace kivo::server {

class THttpServer;
class TReportApi;

// The trend's answer: the count periods up to filter.To (today when open), each with its
// figure and the change from the one before; byUnit: a line for each unit, those that
// fell beyond chance first.
std::optional<QJsonObject> TrendReport(TServerStore &store, const TAuditFilter &filter, int count, bool byUnit,
                                       QString *error);

void RouteTrend(TReportApi &endpoints, TServerStore &store, THttpServer &server);

} // namespace kivo::server
