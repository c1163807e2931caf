// The layers in front of the routes: the address allowlist, request
// counting, the device guard and the admin guard, and the guessing limit's
// refusal they share with pairing. Each takes what outlives the handler it
// returns, and the next handler.
#ifndef KAVRO_SERVER_GUARDS_H_
#define KAVRO_SERVER_GUARDS_H_

#include <string_view>
#include <utility>

#include "server/api.h"
#include "server/http_types.h"

namespace kavro::server {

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

Handler HttpAllowlistMiddleware(const AddressAllowlist& allow, Handler next);
// Counts the answer's status; `metrics` null: `next` itself.
Handler MetricsMiddleware(metrics::Collector* metrics, Handler next);
// A valid X-Device-Id and bearer device token, else 401.
Handler DeviceAuthMiddleware(const Deps& deps, const audit::Recorder& audit, Handler next);
// The admin token (bearer, or X-Admin-Token when there is no bearer one);
// 503 when none is configured, 429 past the guessing limit, else 401.
Handler AdminOnlyAuthMiddleware(const Deps& deps, const audit::Recorder& audit, Handler next);

// Answers 429 with Retry-After when the request's client is past the
// guessing limit; true when it did.
bool RefuseGuesser(const Deps& deps, ResponseWriter& w, const Request& r);

// The bearer token of the "Authorization" value: the value with a leading
// "Bearer " (exactly so) removed, or the value unchanged.
std::string_view BearerToken(std::string_view authorization);

}  // namespace kavro::server

#endif  // KAVRO_SERVER_GUARDS_H_
