// The pieces of the router: the canonical request path, the status recorder
// of request counting, and the layers every routed request passes.
#ifndef KAVRO_SERVER_ROUTER_H_
#define KAVRO_SERVER_ROUTER_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/api.h"
#include "server/http_types.h"

namespace kavro::server {

// The canonical form of an encoded request path: repeated slashes collapse,
// "." segments go, ".." removes the segment before it, a trailing slash
// stays. Segments are judged by their decoded text ("%2e" is "."), but an
// encoded slash never separates segments: "a%2F.." is one segment.
std::string cleanPath(std::string_view encodedPath);

// The decoded segments of a canonical encoded path ("/a/b%2Fc" gives "a",
// "b/c"); "/" gives one empty segment, a trailing slash an empty last one.
std::vector<std::string> pathSegments(std::string_view encodedPath);

// Records the status a handler sends, for request counting. The recorded
// status is the last one passed to WriteHeader, 200 when none was.
class StatusRecorder : public ResponseWriter {
 public:
  explicit StatusRecorder(ResponseWriter& w) : w_(w) {}
  bhttp::fields& Header() override { return w_.Header(); }
  void WriteHeader(int status) override {
    status_ = status;
    w_.WriteHeader(status);
  }
  void Write(std::string_view data) override { w_.Write(data); }
  // The WebSocket upgrade takes the connection through the recorder.
  common::Status Upgrade(http::WebSocketFactory make,
                         const http::WebSocketLimits& limits) override {
    return w_.Upgrade(std::move(make), limits);
  }
  int status() const { return status_; }

 private:
  ResponseWriter& w_;
  int status_ = 200;
};

// The layers. Each takes the API (which outlives the returned handler) and
// the next handler.
Handler httpAllowlistMiddleware(const API& api, Handler next);
Handler metricsMiddleware(const API& api, Handler next);
Handler deviceAuthMiddleware(const API& api, Handler next);
Handler adminOnlyAuthMiddleware(const API& api, Handler next);

// The bearer token of the "Authorization" value: the value with a leading
// "Bearer " (exactly so) removed, or the value unchanged.
std::string_view bearerToken(std::string_view authorization);

}  // namespace kavro::server

#endif  // KAVRO_SERVER_ROUTER_H_
