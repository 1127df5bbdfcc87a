/*
 * Recognises a request for the metrics path and builds its answer; the path is tested first, so
 * other requests never read the item.
 */
#include "web/MetricsPage.h"

#include "config/Config.h"
#include "web/StatusTables.h"

namespace MetricsPage {

bool isRequested(const String& uri, const Config& config) {
    return (uri.equals("/metrics") || uri.startsWith("/metrics?")) &&
           config.getActiveBoolean("metrics");
}

HTTPResponse response(StatusTables& status) {
    HTTPResponse response;
    response.setContent(status.metrics(), kContentType);
    return response;
}

}  // namespace MetricsPage
