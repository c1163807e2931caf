// A response writer that keeps the answer in memory, for callers that run a
// handler in-process (tests, benchmarks, fuzz targets): the status, the
// headers and the body, with the same rules as the server's own writer.
#ifndef KAVRO_HTTP_RECORDER_H_
#define KAVRO_HTTP_RECORDER_H_

#include <optional>
#include <string>
#include <string_view>

#include "http/handler.h"

namespace kavro::http {

class ResponseRecorder final : public ResponseWriter {
 public:
  // A recorder refuses upgrades, as a server writer does on a connection
  // that cannot carry a WebSocket connection.
  ResponseRecorder() = default;
  // With `accept_upgrades`, the first Upgrade succeeds and its bounds are
  // kept (nothing is served).
  explicit ResponseRecorder(bool accept_upgrades) : accept_upgrades_(accept_upgrades) {}

  bhttp::fields& Header() override { return header_; }
  void WriteHeader(int status) override;
  void Write(std::string_view data) override;
  common::Status Upgrade(WebSocketFactory make, const WebSocketLimits& limits) override;

  // The first status written, 200 when none was.
  int status() const { return status_; }
  const std::string& body() const { return body_; }
  const bhttp::fields& headers() const { return header_; }
  // Calls of Upgrade, refused ones included.
  int upgrade_calls() const { return upgrade_calls_; }
  // The bounds of the accepted upgrade, if one was.
  const std::optional<WebSocketLimits>& upgrade() const { return upgrade_; }

 private:
  bool accept_upgrades_ = false;
  bhttp::fields header_;
  int status_ = 200;
  bool status_set_ = false;
  std::string body_;
  int upgrade_calls_ = 0;
  std::optional<WebSocketLimits> upgrade_;
};

}  // namespace kavro::http

#endif  // KAVRO_HTTP_RECORDER_H_
