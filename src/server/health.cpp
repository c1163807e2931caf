#include "server/health.h"

#include "metrics/metrics.h"
#include "server/reply.h"

namespace kavro::server {

void HandleHealth(ResponseWriter& w, Request&) { WriteJson(w, 200, R"({"status":"ok"})"); }

void HandleMetrics(metrics::Collector* metrics, ResponseWriter& w, Request&) {
  if (metrics == nullptr) {
    w.WriteHeader(204);
    return;
  }
  w.Header().set(bhttp::field::content_type, "text/plain; version=0.0.4");
  w.Write(metrics->RenderPrometheus());
}

}  // namespace kavro::server
