// MetricsPage: the answer to "/metrics" (a query after the path is ignored), served on the
// service port and on the status port while the Boolean item `metrics` is on. When it is off
// the path is an ordinary page path (the service port's 404, the status port's redirect).
//
// Configuration read at every request: metrics (Boolean); a missing or mistyped item raises
// the Config's error to the caller.
#pragma once

#include "base/String.h"
#include "web/HTTPResponse.h"

class Config;
class StatusTables;

namespace MetricsPage {

// The media type of the Prometheus text exposition format.
inline constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

// True when uri names the page and config has it on.
bool isRequested(const String& uri, const Config& config);
// A 200 with the status object's metrics text; raises what the builder raises.
HTTPResponse response(StatusTables& status);

}  // namespace MetricsPage
