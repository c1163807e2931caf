// The HTTP API as the fuzz targets drive it: the API assembled over a real
// device store, policy, audit log, metrics, pair limiter and hub in a
// scratch directory over the in-memory tmux, and checks every answer must
// pass.
#ifndef KAVRO_FUZZ_HTTP_WORLD_H_
#define KAVRO_FUZZ_HTTP_WORLD_H_

#include <memory>
#include <string>
#include <string_view>

#include "audit/logger.h"
#include "auth/pair_limiter.h"
#include "auth/store.h"
#include "http/recorder.h"
#include "metrics/metrics.h"
#include "policy/policy.h"
#include "server/api.h"
#include "tmux/memory.h"
#include "ws/conn.h"
#include "ws/hub.h"

namespace kavro::fuzz {

// Credentials that pass the guards of the world below.
inline constexpr std::string_view kDeviceID = "dev-1";
inline constexpr std::string_view kDeviceToken = "tok";
inline constexpr std::string_view kAdminToken = "admin-secret";

struct HttpWorld {
  std::unique_ptr<tmux::MemoryTmux> tmux;
  std::unique_ptr<auth::Store> store;
  std::unique_ptr<policy::Engine> policy;
  std::unique_ptr<audit::Logger> audit;
  std::unique_ptr<metrics::Collector> metrics;
  std::unique_ptr<auth::PairLimiter> limiter;
  std::unique_ptr<ws::Hub> hub;
  std::unique_ptr<server::Api> open;        // no address allowlist
  std::unique_ptr<server::Api> restricted;  // HTTP allowlist 10.0.0.0/8 and a bad entry
};

// Built at the first call, and again once pairings have grown the device
// registry.
HttpWorld& TheHttpWorld();

// Puts the world's tmux back to its two panes, main:0.0 and main:0.1, with
// no call recorded.
void ResetPanes(HttpWorld& world);

// A request as the server core would hand it over.
server::Request MakeRequest(std::string_view method, std::string_view target,
                            std::string_view remote = "127.0.0.1:40000");

// Checks what every answer must be: a known status; JSON answers parse, end
// with a line feed and, for failures, hold exactly the key "error"; the 404
// answer is the plain text one.
void CheckAnswer(const http::ResponseRecorder& w, std::string_view what);

}  // namespace kavro::fuzz

#endif  // KAVRO_FUZZ_HTTP_WORLD_H_
