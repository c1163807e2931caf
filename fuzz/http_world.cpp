/*
 * Builds one process-wide HttpWorld and the helpers the HTTP fuzz targets use with it.
 * BuildHttpWorld seeds a device registry and an audit log in the scratch directory, then wires the
 * store, policy, logger, metrics, pair limiter, in-memory tmux and hub into server::Deps and makes
 * two APIs from them. TheHttpWorld caches the world and rebuilds it once pairings grow the
 * registry; CheckAnswer holds the rules every response must meet.
 */
#include "http_world.h"

#include <boost/json.hpp>

#include "common/file.h"
#include "fuzz_support.h"

namespace kavro::fuzz {

namespace {

std::unique_ptr<HttpWorld> BuildHttpWorld() {
  auto world = std::make_unique<HttpWorld>();
  HttpWorld& w = *world;
  const std::string dir = ScratchDir() + "/http";
  if (!common::MkdirAll(dir, 0700)) Fail("mkdir " + dir);
  // The registry starts with two devices: the one whose stored hash matches kDeviceToken, and a
  // revoked one with an empty hash.
  WriteWholeFile(dir + "/devices.json",
                 "[{\"device_id\":\"" + std::string(kDeviceID) + "\",\"token_hash\":\"" +
                     auth::HashToken(kDeviceToken) +
                     "\",\"created_at\":\"2025-03-01T00:00:00Z\","
                     "\"last_seen_at\":\"2025-03-01T00:00:00Z\",\"revoked\":false},"
                     "{\"device_id\":\"old\",\"token_hash\":\"\",\"created_at\":"
                     "\"2024-01-01T00:00:00Z\",\"last_seen_at\":\"2024-01-01T00:00:00Z\","
                     "\"revoked\":true}]");
  auto s = auth::NewStore(dir);
  if (!s) Fail("store: " + s.error().message());
  w.store = std::move(*s);
  w.policy = policy::Default();
  // Small files, so that listings cross rotated files.
  auto a = audit::NewLogger(dir, 4096, 3);
  if (!a) Fail("audit: " + a.error().message());
  w.audit = std::move(*a);
  // Of these 120 entries, i % 3 == 0 gives 40 from ws, odd i gives 60 for dev-1, and i % 5 == 0
  // gives 24 auth actions.
  for (int i = 0; i < 120; ++i) {
    audit::Entry e;
    e.source = i % 3 ? "http" : "ws";
    e.device_id = i % 2 ? "dev-1" : "old";
    e.action = i % 5 ? "command" : "auth";
    e.command = "ls " + std::to_string(i);
    e.result = "sent";
    w.audit->Write(e);
  }
  w.metrics = metrics::NewCollector();
  // Every attempt falls out of a one-nanosecond window before the next, so
  // the route behind the limiter stays reachable and its memory small.
  w.limiter = auth::NewPairLimiter(std::chrono::nanoseconds(1), 1, 0, "");
  w.tmux = std::make_unique<tmux::MemoryTmux>();
  ResetPanes(w);
  w.hub = ws::NewHub(*w.tmux, 500, 50, w.metrics.get(), "snapshot");

  server::Deps deps;
  deps.tmux = w.tmux.get();
  deps.auth_store = w.store.get();
  deps.policy = w.policy.get();
  deps.audit_log = w.audit.get();
  deps.metrics = w.metrics.get();
  deps.pair_limiter = w.limiter.get();
  deps.pair_code = "1234";
  deps.admin_token = std::string(kAdminToken);
  // Holds the hub's raw pointer, which stays valid as long as the world owns the hub.
  deps.close_device_connections = [hub = w.hub.get()](std::string_view d) { hub->CloseDevice(d); };
  // Captures w by reference. w is the heap object that the returned unique_ptr owns, so moving the
  // pointer out leaves these closures valid while the world lives.
  auto live = [&w](ws::Security security) {
    return [&w, security](const audit::Recorder& audit, actions::PaneActions& actions) {
      return ws::HandleWS({*w.hub, *w.tmux, *w.store, actions, audit, w.metrics.get(), {}},
                          security);
    };
  };
  deps.live_channel = live({});
  // open is made before the allowlist and the restricted live channel are put into deps, so only
  // restricted gets them. The allowlist holds "not a range" next to a valid range.
  w.open = server::NewApi(deps);
  deps.http_allow.cidrs = {"10.0.0.0/8", "not a range"};
  deps.live_channel = live({{"https://ok.example"}, {{"127.0.0.0/8"}}});
  w.restricted = server::NewApi(deps);
  return world;
}

}  // namespace

void ResetPanes(HttpWorld& world) {
  world.tmux->Reset();
  world.tmux->AddPane({"main:0.0", "main", "zsh", "host"}, "$ ");
  world.tmux->AddPane({"main:0.1", "main", "zsh", "<b>&"}, "$ ");
}

HttpWorld& TheHttpWorld() {
  static std::unique_ptr<HttpWorld> w;
  // Every successful pairing adds a device and every save writes them all:
  // start afresh before the registry grows large enough to slow each run.
  if (w == nullptr || w->store->ListDevices().size() > 64) {
    // The old world is destroyed before the new one rewrites devices.json in the same directory
    // with its two seeded devices.
    w.reset();
    w = BuildHttpWorld();
  }
  return *w;
}

server::Request MakeRequest(std::string_view method, std::string_view target,
                            std::string_view remote) {
  server::Request r;
  r.msg.method_string(method);
  r.msg.target(target);
  r.msg.version(11);
  r.remote_addr = std::string(remote);
  return r;
}

void CheckAnswer(const http::ResponseRecorder& w, std::string_view what) {
  const int status = w.status();
  const std::string& body = w.body();
  static const int kStatuses[] = {200, 301, 400, 401, 403, 404, 405, 409, 429, 500, 503};
  bool known = false;
  for (int s : kStatuses) known = known || s == status;
  FUZZ_CHECK(known, "{}: status {}", what, status);
  auto ct = w.headers().find(boost::beast::http::field::content_type);
  std::string_view type;
  if (ct != w.headers().end()) type = ct->value();
  if (type == "application/json") {
    // The only line feed must be the last byte. "{}\n" passes, but "{}\n\n" and an empty body
    // fail.
    FUZZ_CHECK(!body.empty() && body.back() == '\n' && body.find('\n') == body.size() - 1,
               "{}: a JSON answer is not one line: '{}'", what, Printable(body));
    boost::json::error_code ec;
    boost::json::value v = boost::json::parse(body, ec);  // strict: valid UTF-8
    FUZZ_CHECK(!ec, "{}: answer is not JSON ({}): '{}'", what, ec.message(), Printable(body));
    FUZZ_CHECK(v.is_object(), "{}: answer is not an object", what);
    const boost::json::object& o = v.get_object();
    // A command or close the policy refuses answers 409 with its verdict;
    // every other failure with the error body.
    const bool verdict = status == 409 && o.size() == 2 && o.contains("accepted") &&
                         o.at("accepted") == false && o.contains("reason") &&
                         o.at("reason").is_string();
    if (status >= 400 && !verdict) {
      FUZZ_CHECK(o.size() == 1 && o.contains("error") && o.at("error").is_string(),
                 "{}: {} answer is not the error body: '{}'", what, status, Printable(body));
    }
    // This scans the whole body, not only its strings, so keys and values must both escape <, >
    // and &.
    for (char c : body) {
      FUZZ_CHECK(c != '<' && c != '>' && c != '&', "{}: raw markup in '{}'", what,
                 Printable(body));
    }
  }
  // A 404 with the JSON type is checked as a JSON failure above, not against this plain text.
  if (status == 404 && type != "application/json") {
    FUZZ_CHECK(body == "404 page not found\n", "{}: 404 body '{}'", what, Printable(body));
  }
  if (status == 405 || status == 301) {
    FUZZ_CHECK(body.empty(), "{}: {} with a body", what, status);
  }
}

}  // namespace kavro::fuzz
