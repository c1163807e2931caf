// The router: the route table, its canonical-path redirect and 404/405
// answers, and the layers in front of the routes (address allowlist, request
// counting, device and admin guards); also the answer helpers every handler
// shares and the two small root handlers (health, metrics).
#include "server/router.h"

#include <memory>
#include <utility>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "audit/logger.h"
#include "audit/throttle.h"
#include "auth/guesslimit.h"
#include "auth/store.h"
#include "common/json.h"
#include "common/text.h"
#include "metrics/metrics.h"
#include "server/textutil.h"
#include "web/assets.h"

namespace kavro::server {
namespace urls = boost::urls;

namespace {

constexpr std::string_view kVar = "{id}";

struct Route {
  std::string method;
  std::vector<std::string> segments;  // literal segments, or "{id}"
  bool otherMethod405 = false;        // otherwise the plain 404
  Handler handler;
};

bool matchPath(const Route& route, const std::vector<std::string>& segs,
               std::map<std::string, std::string, std::less<>>* vars) {
  if (route.segments.size() != segs.size()) return false;
  for (size_t i = 0; i < segs.size(); ++i) {
    const std::string& t = route.segments[i];
    if (t == kVar) {
      // One segment: one or more characters, none of them a slash (an
      // encoded slash included).
      if (segs[i].empty() || segs[i].find('/') != std::string::npos) return false;
    } else if (t != segs[i]) {
      return false;
    }
  }
  if (vars != nullptr) {
    vars->clear();
    for (size_t i = 0; i < segs.size(); ++i) {
      if (route.segments[i] == kVar) (*vars)["id"] = segs[i];
    }
  }
  return true;
}

void notFound(ResponseWriter& w) {
  w.Header().set(bhttp::field::content_type, "text/plain; charset=utf-8");
  w.Header().set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  w.Write("404 page not found\n");
}

class Router {
 public:
  explicit Router(API api) : api_(std::move(api)) {}
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  void Build();
  void Serve(ResponseWriter& w, Request& r) const;

 private:
  void add(std::string method, std::string_view path, bool otherMethod405, Handler h);
  // The root layers around a route's guarded handler.
  Handler root(Handler h) const {
    return httpAllowlistMiddleware(api_, metricsMiddleware(api_, std::move(h)));
  }
  template <void (API::*M)(ResponseWriter&, Request&) const>
  Handler bind() const {
    const API* a = &api_;
    return [a](ResponseWriter& w, Request& r) { (a->*M)(w, r); };
  }

  const API api_;
  std::vector<Route> routes_;
};

void Router::add(std::string method, std::string_view path, bool otherMethod405, Handler h) {
  routes_.push_back(Route{std::move(method), pathSegments(path), otherMethod405, std::move(h)});
}

void Router::Build() {
  // Root routes.
  add("GET", "/healthz", true, root(bind<&API::handleHealth>()));
  add("GET", "/metrics", true, root(adminOnlyAuthMiddleware(api_, bind<&API::handleMetrics>())));
  add("POST", "/api/v1/pair/start", false, root(bind<&API::handlePairStart>()));
  // The device group under /api/v1.
  auto device = [&](Handler h) { return root(deviceAuthMiddleware(api_, std::move(h))); };
  add("GET", "/api/v1/sessions", false, device(bind<&API::handleListSessions>()));
  add("POST", "/api/v1/sessions/{id}/command", false, device(bind<&API::handleCommand>()));
  add("POST", "/api/v1/panes/{id}/split", false, device(bind<&API::handleSplitPane>()));
  add("POST", "/api/v1/panes/{id}/new_window", false, device(bind<&API::handleNewWindow>()));
  add("POST", "/api/v1/panes/{id}/close", false, device(bind<&API::handleClosePane>()));
  add("POST", "/api/v1/panes/{id}/rename_window", false,
      device(bind<&API::handleRenameWindow>()));
  add("POST", "/api/v1/devices/self/revoke", false, device(bind<&API::handleRevokeSelf>()));
  // The admin group under the same prefix.
  auto admin = [&](Handler h) { return root(adminOnlyAuthMiddleware(api_, std::move(h))); };
  add("GET", "/api/v1/devices", false, admin(bind<&API::handleListDevices>()));
  add("POST", "/api/v1/devices/{id}/revoke", false, admin(bind<&API::handleRevokeDevice>()));
  add("GET", "/api/v1/audit", true, admin(bind<&API::handleListAudit>()));
  // Last the WebSocket endpoint start-up mounts, which does its own
  // admission.
  Handler wsHandler = api_.WebSocket;
  if (!wsHandler) {
    wsHandler = [](ResponseWriter& w, Request&) {
      writeErr(w, 503, "websocket not available");
    };
  }
  add("GET", "/ws", true, root(std::move(wsHandler)));
  // The browser client: the page at "/" and each of its files by name.
  if (api_.WebUI) {
    auto file = [&](const web::Asset& asset) {
      return root([&asset](ResponseWriter& w, Request& r) { writeAsset(w, r, asset); });
    };
    if (const web::Asset* page = web::Find("/")) add("GET", "/", true, file(*page));
    for (const web::Asset& asset : web::Assets()) add("GET", asset.path, true, file(asset));
  }
}

void Router::Serve(ResponseWriter& w, Request& r) const {
  std::string_view target = r.msg.target();
  auto parsed = urls::parse_origin_form(target);
  if (!parsed) parsed = urls::parse_absolute_uri(target);
  if (!parsed) {
    w.Header().set(bhttp::field::content_type, "text/plain; charset=utf-8");
    w.WriteHeader(400);
    w.Write("400 Bad Request");
    return;
  }
  const std::string_view path = parsed->encoded_path();
  const std::string canonical = cleanPath(path);
  if (canonical != path) {
    // The clean path and the query as sent; built by hand because Boost.URL
    // keeps a "/." guard in front of a path that used to start with "//".
    std::string location = canonical;
    if (parsed->has_query()) {
      location += '?';
      location += parsed->encoded_query();
    }
    w.Header().set(bhttp::field::location, location);
    w.WriteHeader(301);
    return;
  }

  const std::vector<std::string> segs = pathSegments(path);
  const std::string_view method = r.msg.method_string();
  bool pathMatched405 = false;
  for (const Route& route : routes_) {
    if (!matchPath(route, segs, nullptr)) continue;
    if (route.method != method) {
      pathMatched405 = pathMatched405 || route.otherMethod405;
      continue;
    }
    matchPath(route, segs, &r.vars);
    route.handler(w, r);
    return;
  }
  if (pathMatched405) {
    w.WriteHeader(405);
    return;
  }
  notFound(w);
}

// A failed credential check: counted against the client's guesses, audited
// (thinned out per address) and answered 401.
void refuseCredentials(const API& a, ResponseWriter& w, const Request& r, const char* action,
                       std::string_view device) {
  if (a.Guesses != nullptr) a.Guesses->Failure(ClientAddressText(r));
  audit::Entry e;
  e.Source = "http";
  e.DeviceID = std::string(device);
  e.Action = action;
  e.Result = "failed";
  a.writeFailureAudit(r, std::move(e));
  writeErr(w, 401, "unauthorized");
}

}  // namespace

Handler httpAllowlistMiddleware(const API& api, Handler next) {
  if (api.HTTPAllow.CIDRs.empty()) return next;
  const AddressAllowlist* allow = &api.HTTPAllow;
  return [allow, next = std::move(next)](ResponseWriter& w, Request& r) {
    if (!allow->Allows(r)) {
      writeErr(w, 403, "forbidden");
      return;
    }
    next(w, r);
  };
}

Handler metricsMiddleware(const API& api, Handler next) {
  if (api.Metrics == nullptr) return next;
  metrics::Collector* m = api.Metrics;
  return [m, next = std::move(next)](ResponseWriter& w, Request& r) {
    StatusRecorder rec(w);
    next(rec, r);
    m->IncHTTP(rec.status());
  };
}

// A wrong device token is counted and audited but never refused in advance:
// tokens are 256-bit random values nobody guesses, and a refusal by address
// would let a stranger lock real devices out.
Handler deviceAuthMiddleware(const API& api, Handler next) {
  const API* a = &api;
  return [a, next = std::move(next)](ResponseWriter& w, Request& r) {
    std::string_view id = r.Header("X-Device-Id");
    std::string_view token = bearerToken(r.Header("Authorization"));
    if (id.empty() || token.empty() || a->AuthStore == nullptr) {
      writeErr(w, 401, "unauthorized");
      return;
    }
    if (!a->AuthStore->Validate(id, token)) {
      if (a->Metrics != nullptr) a->Metrics->IncDeviceAuthFailures();
      refuseCredentials(*a, w, r, "auth", id);
      return;
    }
    next(w, r);
  };
}

Handler adminOnlyAuthMiddleware(const API& api, Handler next) {
  const API* a = &api;
  return [a, next = std::move(next)](ResponseWriter& w, Request& r) {
    if (common::TrimSpace(a->AdminToken).empty()) {
      writeErr(w, 503, "admin token not configured");
      return;
    }
    // Before the token is looked at, so that past the limit a guess gets no
    // answer, right or wrong.
    if (a->refuseGuesser(w, r)) return;
    std::string_view token = bearerToken(r.Header("Authorization"));
    // X-Admin-Token is asked only when Authorization gave nothing, so a
    // wrong bearer token is never rescued by it.
    if (token.empty()) token = r.Header("X-Admin-Token");
    if (token.empty()) {
      writeErr(w, 401, "unauthorized");
      return;
    }
    if (!SecretEqual(token, a->AdminToken)) {
      if (a->Metrics != nullptr) a->Metrics->IncAdminAuthFailures();
      refuseCredentials(*a, w, r, "admin_auth", "");
      return;
    }
    next(w, r);
  };
}

void writeJSON(ResponseWriter& w, int status, std::string_view json) {
  w.Header().set(bhttp::field::content_type, "application/json");
  w.WriteHeader(status);
  w.Write(json);
  w.Write("\n");
}

void writeErr(ResponseWriter& w, int status, std::string_view message) {
  std::string body;
  common::JsonWriter(body).BeginObject().Key("error").String(message).EndObject();
  writeJSON(w, status, body);
}

void API::writeAudit(audit::Entry e) const {
  if (Metrics != nullptr) Metrics->IncAuditEvent(e.Source, e.Action, e.Result);
  if (Audit != nullptr) Audit->Write(std::move(e));
}

void API::writeFailureAudit(const Request& r, audit::Entry e) const {
  if (AuthAudit == nullptr) {
    writeAudit(std::move(e));
    return;
  }
  std::vector<audit::Entry> out = AuthAudit->Failure(ClientAddressText(r), std::move(e));
  if (out.empty() && Metrics != nullptr) Metrics->IncAuditSuppressed();
  for (audit::Entry& x : out) writeAudit(std::move(x));
}

void writeRetryAfter(ResponseWriter& w, std::chrono::seconds after) {
  w.Header().set(bhttp::field::retry_after, std::to_string(after.count()));
}

bool API::refuseGuesser(ResponseWriter& w, const Request& r) const {
  if (Guesses == nullptr) return false;
  auto after = Guesses->Refused(ClientAddressText(r));
  if (!after) return false;
  if (Metrics != nullptr) Metrics->IncAuthRateLimited();
  writeRetryAfter(w, *after);
  writeErr(w, 429, "too many attempts");
  return true;
}

bool NeverBlocks(const Request& r) {
  return r.msg.method() == bhttp::verb::get && r.msg.target() == "/healthz";
}

void API::handleHealth(ResponseWriter& w, Request&) const {
  writeJSON(w, 200, R"({"status":"ok"})");
}

void API::handleMetrics(ResponseWriter& w, Request&) const {
  if (Metrics == nullptr) {
    w.WriteHeader(204);
    return;
  }
  w.Header().set(bhttp::field::content_type, "text/plain; version=0.0.4");
  w.Write(Metrics->RenderPrometheus());
}

Handler NewRouter(API api) {
  auto router = std::make_shared<Router>(std::move(api));
  router->Build();
  return [router](ResponseWriter& w, Request& r) { router->Serve(w, r); };
}

}  // namespace kavro::server
