// The HTTP API: the record of its dependencies, the router that start-up
// installs as the server's only handler, the JSON answer helpers and the
// handlers of every route (health, metrics, pairing, panes, devices, audit).
#ifndef KAVRO_SERVER_API_H_
#define KAVRO_SERVER_API_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audit/logger.h"
#include "auth/store.h"
#include "common/error.h"
#include "server/http_types.h"

namespace kavro::audit {
class FailureThrottle;
}
namespace kavro::tmux {
class Tmux;
}
namespace kavro::metrics {
class Collector;
}
namespace kavro::policy {
class Engine;
}
namespace kavro::auth {
class GuessLimiter;
class PairLimiter;
}
namespace kavro::web {
struct Asset;
}

namespace kavro::server {

// What the API depends on, filled once at start-up. The router keeps its own
// copy; nothing in it changes while serving, so it needs no lock. Audit,
// AuthAudit, Guesses, PairLimit, Metrics, CloseDeviceSessions and WebSocket
// may be absent: their work is then skipped (without AuthAudit every failed
// authentication is written; without WebSocket /ws answers 503).
struct API {
  tmux::Tmux* Tmux = nullptr;  // required
  std::string PairCode;    // exactly as configured
  std::string AdminToken;  // exactly as configured (not trimmed)
  auth::Store* AuthStore = nullptr;
  const policy::Engine* Policy = nullptr;
  audit::Logger* Audit = nullptr;
  auth::PairLimiter* PairLimit = nullptr;
  metrics::Collector* Metrics = nullptr;
  audit::FailureThrottle* AuthAudit = nullptr;
  auth::GuessLimiter* Guesses = nullptr;
  // Ends the live sessions of a device (on its revocation).
  std::function<void(std::string_view deviceID)> CloseDeviceSessions;
  // The handler mounted at /ws.
  Handler WebSocket;
  AddressAllowlist HTTPAllow;
  // Serve the browser client's files under "/"; off, "/" is unknown.
  bool WebUI = false;

  // Counts the event in the audit counters, then appends the entry. The
  // answer of the caller never depends on it.
  void writeAudit(audit::Entry e) const;
  // Writes the entry of a failed authentication of the request's client
  // through AuthAudit: maybe a summary first, maybe nothing at all.
  void writeFailureAudit(const Request& r, audit::Entry e) const;
  // Answers 429 with Retry-After when the request's client is past the
  // guessing limit; true when it did.
  bool refuseGuesser(ResponseWriter& w, const Request& r) const;

  void handleHealth(ResponseWriter& w, Request& r) const;
  void handleMetrics(ResponseWriter& w, Request& r) const;
  void handlePairStart(ResponseWriter& w, Request& r) const;
  void handleListSessions(ResponseWriter& w, Request& r) const;
  void handleCommand(ResponseWriter& w, Request& r) const;
  void handleSplitPane(ResponseWriter& w, Request& r) const;
  void handleNewWindow(ResponseWriter& w, Request& r) const;
  void handleClosePane(ResponseWriter& w, Request& r) const;
  void handleRenameWindow(ResponseWriter& w, Request& r) const;
  void handleListDevices(ResponseWriter& w, Request& r) const;
  void handleRevokeDevice(ResponseWriter& w, Request& r) const;
  void handleRevokeSelf(ResponseWriter& w, Request& r) const;
  void handleListAudit(ResponseWriter& w, Request& r) const;
};

// The router over the route table, with the address allowlist, request
// counting and the device and admin guards in front of the routes.
Handler NewRouter(API api);

// Whether the router answers `r` without waiting or doing I/O (the health
// check), so that the server may run it on the I/O thread that read it.
bool NeverBlocks(const Request& r);

// Answers `status` with the encoded JSON value `json` and a line feed
// (Content-Type "application/json").
void writeJSON(ResponseWriter& w, int status, std::string_view json);
// Answers `status` with the error body {"error": message}.
void writeErr(ResponseWriter& w, int status, std::string_view message);
// Answers with one of the browser client's files, or 304 when the request's
// If-None-Match names its entity tag; either way with the page's security
// headers (the Content-Security-Policy names the request's Host).
void writeAsset(ResponseWriter& w, const Request& r, const web::Asset& asset);
// Sets the Retry-After header of a 429 answer (whole seconds).
void writeRetryAfter(ResponseWriter& w, std::chrono::seconds after);

// The command identifier: UTC time as 20250301T101530.000123400.
std::string commandID(common::Time t);

// Device listing helpers.
struct DevicePageMeta {
  int64_t page = 1;
  int64_t per_page = 50;
  int64_t total_items = 0;
  int64_t total_pages = 1;
};
// Sorts in place by "device_id", "created_at" or "last_seen_at", "asc" or
// "desc"; "invalid sort" or "invalid order" otherwise (the key is judged
// first).
common::Status sortDevices(std::vector<auth::Device>& devices, std::string_view sort,
                           std::string_view order);
// The devices of page `page` (from 1) of `perPage` (at least 1). A page past
// the end, however large, is empty.
std::vector<auth::Device> paginateDevices(const std::vector<auth::Device>& devices,
                                          int64_t page, int64_t perPage,
                                          DevicePageMeta* meta);

// The audit cursor: {"file":...,"before":...} compact, then unpadded
// base64url.
std::string encodeAuditCursor(std::string_view file, int64_t before);
struct AuditCursor {
  std::string file;
  int64_t before = 0;
};
// A blank token gives the empty cursor; anything but the encoding above, or
// a negative offset, is an error.
common::Result<AuditCursor> decodeAuditCursor(std::string_view raw);
// None for a blank value; otherwise the value, exactly as received, as an
// RFC 3339 date-time with seconds.
common::Result<std::optional<common::Time>> parseOptionalTime(std::string_view raw);

}  // namespace kavro::server

#endif  // KAVRO_SERVER_API_H_
