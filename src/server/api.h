// The HTTP API's public face: the record of what it is built over, and the
// one function that assembles it (the audit recorder and the pane-action
// path over those subsystems, the live channel on top of them, and the
// router that start-up installs as the server's only handler). The agent,
// the tests, the fuzz targets and the benchmarks all build it this way.
#ifndef KAVRO_SERVER_API_H_
#define KAVRO_SERVER_API_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "actions/actions.h"
#include "audit/logger.h"
#include "audit/recorder.h"
#include "server/http_types.h"

namespace kavro::audit {
class FailureThrottle;
}
namespace kavro::auth {
class GuessLimiter;
class PairLimiter;
class Store;
}
namespace kavro::metrics {
class Collector;
}
namespace kavro::policy {
class Engine;
}
namespace kavro::tmux {
class Tmux;
}

namespace kavro::server {

// Builds the handler of /ws over the API's audit recorder and pane-action
// path, so that both transports share them.
using LiveChannel = std::function<Handler(const audit::Recorder&, actions::PaneActions&)>;

// What the API is built over. The subsystems are the caller's and outlive
// the API; nothing here changes while serving. The pointers marked required
// must be set; any other may be null, and its work is then skipped (without
// `failure_audit` every failed authentication is audited; without
// `live_channel` /ws answers 503).
struct Deps {
  tmux::Tmux* tmux = nullptr;              // required
  auth::Store* auth_store = nullptr;       // required
  const policy::Engine* policy = nullptr;  // required
  audit::Logger* audit_log = nullptr;
  audit::FailureThrottle* failure_audit = nullptr;
  metrics::Collector* metrics = nullptr;
  auth::GuessLimiter* guesses = nullptr;
  auth::PairLimiter* pair_limiter = nullptr;
  std::string pair_code;        // exactly as configured: pairs drive devices
  std::string watch_pair_code;  // exactly as configured: pairs watch devices
  std::string admin_token;  // exactly as configured (not trimmed)
  // Ends the live sessions of a device (on its revocation).
  std::function<void(std::string_view device_id)> close_device_connections;
  // Tells the live sessions of a device its new role.
  std::function<void(std::string_view device_id, std::string_view role)> device_role_changed;
  LiveChannel live_channel;
  AddressAllowlist http_allow;
  // Serve the browser client's files under "/"; off, "/" is unknown.
  bool web_ui = false;
};

// The API assembled over a Deps. It owns the recorder and the action path
// its handlers and the live channel use, so it must outlive the server that
// runs its handler.
class Api {
 public:
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  // The router over every route, with the address allowlist, request
  // counting and the device and admin guards in front of them.
  const Handler& handler() const { return handler_; }

 private:
  friend std::unique_ptr<Api> NewApi(Deps deps);
  explicit Api(Deps deps);

  // Constant after construction; the handlers point into them.
  const Deps deps_;
  const audit::Recorder audit_;
  actions::PaneActions actions_;
  const Handler handler_;
};

std::unique_ptr<Api> NewApi(Deps deps);

// Whether the router answers `r` without waiting or doing I/O (the health
// check), so that the server may run it on the I/O thread that read it.
bool NeverBlocks(const Request& r);

}  // namespace kavro::server

#endif  // KAVRO_SERVER_API_H_
