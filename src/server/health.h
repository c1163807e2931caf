// The two root endpoints beside the API: the health check and the metrics
// scrape (behind the admin guard).
#ifndef KAVRO_SERVER_HEALTH_H_
#define KAVRO_SERVER_HEALTH_H_

#include "server/http_types.h"

namespace kavro::metrics {
class Collector;
}

namespace kavro::server {

// GET /healthz: {"status":"ok"}, without waiting or doing I/O.
void HandleHealth(ResponseWriter& w, Request& r);
// GET /metrics: the Prometheus text; 204 without a collector.
void HandleMetrics(metrics::Collector* metrics, ResponseWriter& w, Request& r);

}  // namespace kavro::server

#endif  // KAVRO_SERVER_HEALTH_H_
