// The router: the route table, its canonical-path redirect and 404/405
// answers; and the assembly of the API around it.
#include "server/router.h"

#include <map>
#include <memory>
#include <utility>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "server/auditlist.h"
#include "server/devices.h"
#include "server/guards.h"
#include "server/health.h"
#include "server/pair.h"
#include "server/panes.h"
#include "server/reply.h"
#include "web/assets.h"

namespace kavro::server {
namespace urls = boost::urls;

namespace {

constexpr std::string_view kVar = "{id}";

struct Route {
  std::string method;
  std::vector<std::string> segments;  // literal segments, or "{id}"
  bool other_method_405 = false;        // otherwise the plain 404
  Handler handler;
};

bool MatchPath(const Route& route, const std::vector<std::string>& segs,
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

void NotFound(ResponseWriter& w) {
  w.Header().set(bhttp::field::content_type, "text/plain; charset=utf-8");
  w.Header().set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  w.Write("404 page not found\n");
}

class Router {
 public:
  Router(const Deps& deps, const audit::Recorder& audit, actions::PaneActions& actions)
      : deps_(deps), audit_(audit), actions_(actions) {}
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  void Build();
  void Serve(ResponseWriter& w, Request& r) const;

 private:
  void Add(std::string method, std::string_view path, bool other_method_405, Handler h);
  // The root layers around a route's guarded handler.
  Handler Root(Handler h) const {
    return HttpAllowlistMiddleware(deps_.http_allow,
                                   MetricsMiddleware(deps_.metrics, std::move(h)));
  }

  const Deps& deps_;
  const audit::Recorder& audit_;
  actions::PaneActions& actions_;
  std::vector<Route> routes_;
};

void Router::Add(std::string method, std::string_view path, bool other_method_405, Handler h) {
  routes_.push_back(Route{std::move(method), PathSegments(path), other_method_405, std::move(h)});
}

// The handlers point into the router, which lives as long as its routes.
void Router::Build() {
  // Root routes.
  Add("GET", "/healthz", true, Root(HandleHealth));
  Add("GET", "/metrics", true,
      Root(AdminOnlyAuthMiddleware(deps_, audit_, [this](ResponseWriter& w, Request& r) {
        HandleMetrics(deps_.metrics, w, r);
      })));
  Add("POST", "/api/v1/pair/start", false, Root([this](ResponseWriter& w, Request& r) {
        HandlePairStart(deps_, audit_, w, r);
      }));
  // The device group under /api/v1; the pane actions go to the action path.
  auto device = [&](Handler h) { return Root(DeviceAuthMiddleware(deps_, audit_, std::move(h))); };
  using PaneHandler = void (*)(actions::PaneActions&, ResponseWriter&, Request&);
  // A device that may only watch is refused before its request is read.
  auto pane = [&](const char* action, PaneHandler h) {
    return device([this, action, h](ResponseWriter& w, Request& r) {
      if (auto st = actions_.Admit(PaneActor(r), action, r.Var("id")); !st) {
        WriteErr(w, 403, st.error().message());
        return;
      }
      h(actions_, w, r);
    });
  };
  Add("GET", "/api/v1/sessions", false,
      device([this](ResponseWriter& w, Request& r) { HandleListPanes(*deps_.tmux, w, r); }));
  Add("POST", "/api/v1/sessions/{id}/command", false, pane("command", HandleCommand));
  Add("POST", "/api/v1/panes/{id}/split", false, pane("split_pane", HandleSplitPane));
  Add("POST", "/api/v1/panes/{id}/new_window", false, pane("new_window", HandleNewWindow));
  Add("POST", "/api/v1/panes/{id}/close", false, pane("close_pane", HandleClosePane));
  Add("POST", "/api/v1/panes/{id}/rename_window", false, pane("rename_window", HandleRenameWindow));
  Add("POST", "/api/v1/devices/self/revoke", false,
      device([this](ResponseWriter& w, Request& r) { HandleRevokeSelf(deps_, audit_, w, r); }));
  // The admin group under the same prefix.
  auto admin = [&](Handler h) {
    return Root(AdminOnlyAuthMiddleware(deps_, audit_, std::move(h)));
  };
  Add("GET", "/api/v1/devices", false,
      admin([this](ResponseWriter& w, Request& r) { HandleListDevices(*deps_.auth_store, w, r); }));
  Add("POST", "/api/v1/devices/{id}/revoke", false,
      admin([this](ResponseWriter& w, Request& r) { HandleRevokeDevice(deps_, audit_, w, r); }));
  Add("POST", "/api/v1/devices/{id}/role", false,
      admin([this](ResponseWriter& w, Request& r) { HandleSetRole(deps_, audit_, w, r); }));
  Add("GET", "/api/v1/audit", true, admin([this](ResponseWriter& w, Request& r) {
        HandleListAudit(deps_.audit_log, deps_.metrics, w, r);
      }));
  // Last the live channel, which does its own admission, over the same
  // recorder and action path.
  Handler live;
  if (deps_.live_channel) live = deps_.live_channel(audit_, actions_);
  if (!live) {
    live = [](ResponseWriter& w, Request&) { WriteErr(w, 503, "websocket not available"); };
  }
  Add("GET", "/ws", true, Root(std::move(live)));
  // The browser client: the page at "/" and each of its files by name.
  if (deps_.web_ui) {
    auto file = [&](const web::Asset& asset) {
      return Root([&asset](ResponseWriter& w, Request& r) { WriteAsset(w, r, asset); });
    };
    if (const web::Asset* page = web::Find("/")) Add("GET", "/", true, file(*page));
    for (const web::Asset& asset : web::Assets()) Add("GET", asset.path, true, file(asset));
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
  const std::string canonical = CleanPath(path);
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

  const std::vector<std::string> segs = PathSegments(path);
  const std::string_view method = r.msg.method_string();
  bool path_matched_405 = false;
  for (const Route& route : routes_) {
    if (!MatchPath(route, segs, nullptr)) continue;
    if (route.method != method) {
      path_matched_405 = path_matched_405 || route.other_method_405;
      continue;
    }
    MatchPath(route, segs, &r.vars);
    route.handler(w, r);
    return;
  }
  if (path_matched_405) {
    w.WriteHeader(405);
    return;
  }
  NotFound(w);
}

}  // namespace

bool NeverBlocks(const Request& r) {
  return r.msg.method() == bhttp::verb::get && r.msg.target() == "/healthz";
}

Handler NewRouter(const Deps& deps, const audit::Recorder& audit, actions::PaneActions& actions) {
  auto router = std::make_shared<Router>(deps, audit, actions);
  router->Build();
  return [router](ResponseWriter& w, Request& r) { router->Serve(w, r); };
}

Api::Api(Deps deps)
    : deps_(std::move(deps)),
      audit_(deps_.audit_log, deps_.failure_audit, deps_.metrics),
      actions_(*deps_.tmux, *deps_.policy, audit_, deps_.metrics, *deps_.auth_store),
      handler_(NewRouter(deps_, audit_, actions_)) {}

std::unique_ptr<Api> NewApi(Deps deps) { return std::unique_ptr<Api>(new Api(std::move(deps))); }

}  // namespace kavro::server
