// The router in-process: canonical paths, route and method matching, the
// address allowlist, request counting, and the device and admin guards.
#include "server/router.h"

#include <gtest/gtest.h>

#include "audit/logger.h"
#include "auth/store.h"
#include "metrics/metrics.h"
#include "server/api.h"
#include "server/api_fixture.h"
#include "server/guards.h"

namespace kavro::server {
namespace {

// The default remote address is not loopback, so the router ignores any X-Forwarded-For header on
// such a call.
struct Call {
  Call(std::string m, std::string t, Headers h = {}, std::string from = "192.0.2.10:5000",
       std::string b = "")
      : method(std::move(m)), target(std::move(t)), headers(std::move(h)),
        remote(std::move(from)), body(std::move(b)) {}
  std::string method;
  std::string target;
  Headers headers;
  std::string remote;
  std::string body;
};

class RouterTest : public ApiTest {
 protected:
  // The device created here is the only one in the store. Its id and token stand in for the
  // placeholders in header values.
  void SetUp() override {
    ApiTest::SetUp();
    auto creds = store_->CreateDevice();
    ASSERT_TRUE(creds);
    creds_ = *creds;
  }

  // Fills in "$ID" and "$TOKEN" with the paired device's credentials.
  std::string Expand(std::string s) const {
    // Every occurrence is replaced, and "$ID" is handled before "$TOKEN". "$TOKENx" therefore
    // becomes the real token with an "x" appended, which serves as a near-miss token.
    for (auto [from, to] : {std::pair<std::string, std::string>{"$ID", creds_.device_id},
                            {"$TOKEN", creds_.token}}) {
      for (size_t p; (p = s.find(from)) != std::string::npos;) s.replace(p, from.size(), to);
    }
    return s;
  }

  // Only header values are expanded; the target and body pass through unchanged.
  ResponseRecorder Do(const Handler& h, const Call& c) {
    Headers headers;
    for (const auto& [k, v] : c.headers) headers.emplace_back(k, Expand(v));
    return Serve(h, c.method, c.target, headers, c.body, c.remote);
  }

  auth::Credentials creds_;
};

// Both expected bodies are exact and include their trailing newline.
constexpr const char* kNotFound = "404 page not found\n";
constexpr const char* kUnauthorized = "{\"error\":\"unauthorized\"}\n";

TEST_F(RouterTest, RoutesMethodsAndCanonicalPaths) {
  struct Case {
    Call call;
    int status;
    std::string body;      // exact, unless "*"
    std::string location;  // for 301
    bool counted;
  };
  const Headers device = {{"X-Device-Id", "$ID"}, {"Authorization", "Bearer $TOKEN"}};
  const Headers admin = {{"Authorization", "Bearer admintok"}};
  // Method names are matched case-sensitively, and HEAD is refused on /healthz. A trailing slash
  // makes a different path. Empty, "." and ".." segments, including percent-encoded dots and an
  // absolute-form target, are answered with a 301 to the cleaned path. The query string is copied
  // unchanged. Other escapes are decoded before matching, and a bad escape gives 400. Only
  // requests that reach a route with the right method are counted (200 and 401); 301, 400, 404 and
  // 405 are not.
  const Case cases[] = {
      {{"GET", "/healthz"}, 200, "{\"status\":\"ok\"}\n", "", true},
      {{"POST", "/healthz"}, 405, "", "", false},
      {{"HEAD", "/healthz"}, 405, "", "", false},
      {{"get", "/healthz"}, 405, "", "", false},
      {{"GET", "/healthz/"}, 404, kNotFound, "", false},
      {{"GET", "/healthz?x=1"}, 200, "*", "", true},
      {{"GET", "//healthz"}, 301, "", "/healthz", false},
      {{"GET", "//healthz?a=1&b=%20"}, 301, "", "/healthz?a=1&b=%20", false},
      {{"GET", "/healthz/."}, 301, "", "/healthz", false},
      // Nothing but empty segments: the root, with the query kept.
      {{"GET", "//?"}, 301, "", "/?", false},
      {{"GET", "///?a=%2F"}, 301, "", "/?a=%2F", false},
      {{"GET", "http://agent/x/../healthz/?q=1"}, 301, "", "/healthz/?q=1", false},
      {{"GET", "/api/v1/../../healthz"}, 301, "", "/healthz", false},
      {{"GET", "/%2e%2e/healthz"}, 301, "", "/healthz", false},
      {{"GET", "/api//v1/sessions/"}, 301, "", "/api/v1/sessions/", false},
      {{"GET", "/health%7A"}, 200, "*", "", true},
      // An encoded slash is never a separator.
      {{"GET", "/healthz%2F"}, 404, kNotFound, "", false},
      {{"GET", "/api%2Fv1/sessions"}, 404, kNotFound, "", false},
      {{"POST", "/api/v1/sessions/a%2Fb/command", device}, 404, kNotFound, "", false},
      {{"POST", "/api/v1/sessions/%2F/command", device}, 404, kNotFound, "", false},
      {{"GET", "/a%2F..%2Fhealthz"}, 404, kNotFound, "", false},
      {{"GET", "/%zz"}, 400, "*", "", false},
      {{"GET", "/nope"}, 404, kNotFound, "", false},
      {{"GET", "/"}, 404, kNotFound, "", false},
      // Other methods: 405 on /healthz, /metrics, /api/v1/audit and /ws,
      // the plain 404 elsewhere.
      {{"POST", "/metrics", admin}, 405, "", "", false},
      {{"OPTIONS", "/metrics", admin}, 405, "", "", false},
      {{"GET", "/api/v1/pair/start"}, 404, kNotFound, "", false},
      {{"POST", "/api/v1/sessions", device}, 404, kNotFound, "", false},
      {{"GET", "/api/v1/sessions/main:0.0/command", device}, 404, kNotFound, "", false},
      {{"GET", "/api/v1/panes/main:0.0/split", device}, 404, kNotFound, "", false},
      {{"DELETE", "/api/v1/devices", admin}, 404, kNotFound, "", false},
      {{"GET", "/api/v1/devices/x/revoke", admin}, 404, kNotFound, "", false},
      {{"POST", "/api/v1/audit", admin}, 405, "", "", false},
      {{"POST", "/ws"}, 405, "", "", false},
      // Guarded routes without credentials.
      {{"GET", "/api/v1/sessions"}, 401, kUnauthorized, "", true},
      {{"GET", "/api/v1/devices"}, 401, kUnauthorized, "", true},
      {{"GET", "/metrics"}, 401, kUnauthorized, "", true},
      // Admin credentials are no device credentials, and the reverse.
      {{"GET", "/api/v1/sessions", admin}, 401, kUnauthorized, "", true},
      {{"GET", "/api/v1/devices", device}, 401, kUnauthorized, "", true},
      {{"GET", "/api/v1/sessions", device}, 200, "{\"sessions\":[]}\n", "", true},
      {{"GET", "/api/v1/devices", admin}, 200, "*", "", true},
  };
  // One router serves every case, so shared state such as the request counter carries over from
  // case to case.
  Handler h = Router(Base());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call.method + " " + c.call.target);
    // The counter keeps growing across cases, so only the difference shows whether this single
    // call was counted.
    uint64_t before = metrics_->http_requests.load();
    ResponseRecorder w = Do(h, c.call);
    EXPECT_EQ(w.status(), c.status);
    if (c.body != "*") {
      EXPECT_EQ(w.body(), c.body);
    }
    if (c.status == 301) {
      EXPECT_EQ(w.headers()[bhttp::field::location], c.location);
    }
    if (c.status == 404) {
      EXPECT_EQ(w.headers()[bhttp::field::content_type], "text/plain; charset=utf-8");
    }
    if (c.status == 200 || c.status == 401) {
      EXPECT_EQ(w.headers()[bhttp::field::content_type], "application/json");
    }
    EXPECT_EQ(metrics_->http_requests.load() - before, c.counted ? 1u : 0u);
  }
}

TEST_F(RouterTest, PathVariableIsTheDecodedSegment) {
  // The decoded segment is passed on with its space, not the raw "%20" form.
  Handler h = Router(Base());
  // The pane does not exist; tmux's error names the target it was given.
  ResponseRecorder w = Do(h, {"POST", "/api/v1/panes/no%20such:9.9/close",
                              {{"X-Device-Id", "$ID"}, {"Authorization", "Bearer $TOKEN"}},
                              "192.0.2.10:5000", R"({"require_confirm":true})"});
  EXPECT_EQ(w.status(), 400);
  auto page = logger_->ReadEntriesBackward("audit.log", -1, 10);
  ASSERT_TRUE(page);
  // Exactly one entry shows the failed close was audited once, with the decoded pane id.
  ASSERT_EQ(page->entries.size(), 1u);
  EXPECT_EQ(page->entries[0].entry.pane_id, "no such:9.9");
  EXPECT_EQ(page->entries[0].entry.action, "close_pane");
  EXPECT_EQ(page->entries[0].entry.result, "error");
}

TEST_F(RouterTest, DeviceGuard) {
  struct Case {
    Headers headers;
    int status;
  };
  // Header names match in any case, but the "Bearer " prefix is stripped only in that exact case,
  // with one space. The id and token must both match exactly.
  const Case cases[] = {
      {{{"X-Device-Id", "$ID"}, {"Authorization", "Bearer $TOKEN"}}, 200},
      // Without the prefix the whole value is the token.
      {{{"X-Device-Id", "$ID"}, {"Authorization", "$TOKEN"}}, 200},
      {{{"x-device-id", "$ID"}, {"AUTHORIZATION", "Bearer $TOKEN"}}, 200},
      // A lower-case prefix is not stripped; two spaces leave one in the token.
      {{{"X-Device-Id", "$ID"}, {"Authorization", "bearer $TOKEN"}}, 401},
      {{{"X-Device-Id", "$ID"}, {"Authorization", "Bearer  $TOKEN"}}, 401},
      {{{"X-Device-Id", "$ID"}, {"Authorization", "Bearer "}}, 401},
      {{{"X-Device-Id", "$ID"}}, 401},
      {{{"Authorization", "Bearer $TOKEN"}}, 401},
      {{{"X-Device-Id", "$ID"}, {"Authorization", ""}}, 401},
      {{{"X-Device-Id", "$ID"}, {"Authorization", "Bearer $TOKENx"}}, 401},
      {{{"X-Device-Id", "someone-else"}, {"Authorization", "Bearer $TOKEN"}}, 401},
      // Of a repeated header the first value counts.
      {{{"X-Device-Id", "$ID"}, {"Authorization", "Bearer $TOKEN"}, {"Authorization", "x"}}, 200},
      {{{"X-Device-Id", "$ID"}, {"Authorization", "x"}, {"Authorization", "Bearer $TOKEN"}}, 401},
  };
  Handler h = Router(Base());
  // An index loop lets SCOPED_TRACE name the failing case by its position.
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    // A passing guard reaches the sessions list, which is empty here and answers 200.
    ResponseRecorder w = Do(h, {"GET", "/api/v1/sessions", cases[i].headers});
    EXPECT_EQ(w.status(), cases[i].status);
  }
}

TEST_F(RouterTest, AdminGuard) {
  struct Case {
    std::string configured;
    Headers headers;
    int status;
  };
  // The token is compared exactly: case, length and any prefix all matter. X-Admin-Token is used
  // as a fallback.
  const Case cases[] = {
      {"admintok", {{"Authorization", "Bearer admintok"}}, 200},
      {"admintok", {{"Authorization", "admintok"}}, 200},
      {"admintok", {{"X-Admin-Token", "admintok"}}, 200},
      // X-Admin-Token is asked only when Authorization gives nothing.
      {"admintok", {{"Authorization", ""}, {"X-Admin-Token", "admintok"}}, 200},
      // Header values lose their surrounding white space, so "Bearer "
      // arrives as "Bearer", a (wrong) token of its own.
      {"admintok", {{"Authorization", "Bearer "}, {"X-Admin-Token", "admintok"}}, 401},
      {"admintok", {{"Authorization", "Bearer wrong"}, {"X-Admin-Token", "admintok"}}, 401},
      {"admintok", {{"Authorization", "bearer admintok"}}, 401},
      {"admintok", {{"Authorization", "Bearer admintoK"}}, 401},
      {"admintok", {{"Authorization", "Bearer admintok2"}}, 401},
      {"admintok", {{"Authorization", "Bearer admin"}}, 401},
      {"admintok", {}, 401},
      // The configured token is used untrimmed.
      {" admintok", {{"Authorization", "Bearer  admintok"}}, 200},
      {" admintok", {{"Authorization", "Bearer admintok"}}, 401},
      // Blank after trimming: not configured, whatever the request carries.
      {"", {{"Authorization", "Bearer "}}, 503},
      {"  \t", {{"Authorization", "Bearer   \t"}}, 503},
      {"\xc2\xa0", {{"X-Admin-Token", "\xc2\xa0"}}, 503},
  };
  // The admin token is part of Deps, so each case builds its own router.
  for (const Case& c : cases) {
    Deps deps = Base();
    deps.admin_token = c.configured;
    Handler h = Router(deps);
    // The same guard covers all three admin routes, so each must give the same status.
    for (const char* target : {"/metrics", "/api/v1/devices", "/api/v1/audit"}) {
      SCOPED_TRACE("[" + c.configured + "] " + target);
      // Each 401 and 503 refusal adds exactly one error; a 200 adds none.
      uint64_t errors = metrics_->http_errors.load();
      ResponseRecorder w = Do(h, {"GET", target, c.headers});
      EXPECT_EQ(w.status(), c.status);
      if (c.status == 503) {
        EXPECT_EQ(w.body(), "{\"error\":\"admin token not configured\"}\n");
      }
      // A guard refusal is counted as an error.
      EXPECT_EQ(metrics_->http_errors.load() - errors, c.status >= 400 ? 1u : 0u);
    }
    // Revoking an unknown device yields 404 only after the guard passes. Otherwise the guard's own
    // status comes first, so it runs before the device lookup.
    ResponseRecorder rev = Do(h, {"POST", "/api/v1/devices/nobody/revoke", c.headers});
    EXPECT_EQ(rev.status(), c.status == 200 ? 404 : c.status);
  }
}

TEST_F(RouterTest, AddressAllowlist) {
  struct Case {
    std::vector<std::string> cidrs;
    std::string remote;
    std::string xff;
    int status;
  };
  const Case cases[] = {
      {{}, "192.0.2.1:1", "", 200},
      {{"10.0.0.0/8"}, "10.1.2.3:1", "", 200},
      {{"10.0.0.0/8"}, "192.0.2.1:1", "", 403},
      {{" 10.0.0.0/8 "}, "10.1.2.3:1", "", 200},
      {{"bogus", "10.0.0.0/8"}, "10.1.2.3:1", "", 200},
      {{"fd00::/8"}, "[fd00::1]:1", "", 200},
      {{"fd00::/8"}, "10.1.2.3:1", "", 403},
      {{"10.0.0.0/8"}, "[::ffff:10.1.2.3]:1", "", 200},
      // A header from a non-loopback peer is ignored.
      {{"10.0.0.0/8"}, "192.0.2.1:1", "10.0.0.1", 403},
      {{"192.0.2.0/24"}, "192.0.2.1:1", "203.0.113.9", 200},
      // From a loopback peer the entry its proxy appended (the last) counts;
      // what the client wrote before it does not.
      {{"10.0.0.0/8"}, "127.0.0.1:1", "203.0.113.9, 10.0.0.1", 200},
      {{"10.0.0.0/8"}, "127.0.0.1:1", "10.0.0.1, 203.0.113.9", 403},
      {{"203.0.113.0/24"}, "[::1]:1", "203.0.113.9", 200},
      // A last entry that is no address: judged as the loopback peer.
      {{"127.0.0.0/8"}, "127.0.0.1:1", "not-an-ip", 200},
      {{"10.0.0.0/8"}, "127.0.0.1:1", "10.0.0.1, not-an-ip", 403},
      // No address at all.
      {{"0.0.0.0/0"}, "garbage", "", 403},
      {{"0.0.0.0/0"}, "192.0.2.1:1", "", 200},
      // Nothing parses: every routed request is refused.
      {{"bogus", "10.0.0.0/33"}, "10.1.2.3:1", "", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remote + " xff=" + c.xff);
    Deps deps = Base();
    deps.http_allow.cidrs = c.cidrs;
    Handler h = Router(deps);
    Headers hs;
    // An empty xff means no header at all, rather than an empty header.
    if (!c.xff.empty()) hs.push_back({"X-Forwarded-For", c.xff});
    uint64_t before = metrics_->http_requests.load();
    ResponseRecorder w = Do(h, {"GET", "/healthz", hs, c.remote});
    EXPECT_EQ(w.status(), c.status);
    if (c.status == 403) {
      EXPECT_EQ(w.body(), "{\"error\":\"forbidden\"}\n");
    }
    // A refusal of the allowlist is not counted.
    EXPECT_EQ(metrics_->http_requests.load() - before, c.status == 403 ? 0u : 1u);
  }
}

// Routing comes before the address check. Unknown paths, wrong methods and non-canonical paths are
// answered as usual even under a list that refuses every address. Only the routed GET /healthz is
// refused.
TEST_F(RouterTest, AllowlistLeavesUnknownPathsTo404) {
  Deps deps = Base();
  deps.http_allow.cidrs = {"bogus"};
  Handler h = Router(deps);
  EXPECT_EQ(Do(h, {"GET", "/nope"}).status(), 404);
  EXPECT_EQ(Do(h, {"POST", "/healthz"}).status(), 405);
  EXPECT_EQ(Do(h, {"GET", "//healthz"}).status(), 301);
  EXPECT_EQ(Do(h, {"GET", "/healthz"}).status(), 403);
}

TEST_F(RouterTest, MetricsEndpoint) {
  Handler h = Router(Base());
  const Headers admin = {{"X-Admin-Token", "admintok"}};
  // This call adds one request. The 401 that follows adds one request and one error, which gives
  // the 2 and 1 expected below.
  Do(h, {"GET", "/healthz"});
  Do(h, {"GET", "/api/v1/sessions"});  // 401
  ResponseRecorder w = Do(h, {"GET", "/metrics", admin});
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.headers()[bhttp::field::content_type], "text/plain; version=0.0.4");
  // The scrape is not in its own numbers, but in the next scrape's.
  EXPECT_NE(w.body().find("kavro_http_requests_total 2\nkavro_http_errors_total 1\n"),
            std::string::npos)
      << w.body();
  // Now the first scrape has been counted: 2 + 1 = 3.
  w = Do(h, {"GET", "/metrics", admin});
  EXPECT_NE(w.body().find("kavro_http_requests_total 3\n"), std::string::npos) << w.body();

  // Without metrics the endpoint still passes the guard and then answers 204, with no body and no
  // Content-Type.
  Deps none = Base();
  none.metrics = nullptr;
  ResponseRecorder empty = Do(Router(none), {"GET", "/metrics", admin});
  EXPECT_EQ(empty.status(), 204);
  EXPECT_EQ(empty.body(), "");
  EXPECT_EQ(empty.headers()[bhttp::field::content_type], "");
}

// StatusRecorder keeps the last status it was given and starts at 200. The wrapped writer keeps
// its first status, which Write("x") already fixed at 200 before any WriteHeader call.
TEST(StatusRecorderTest, RecordsTheLastStatusAndPassesUpgradeOn) {
  ResponseRecorder w;
  StatusRecorder rec(w);
  EXPECT_EQ(rec.status(), 200);
  rec.Write("x");  // no explicit status: 200
  EXPECT_EQ(rec.status(), 200);
  rec.WriteHeader(404);
  rec.WriteHeader(503);
  EXPECT_EQ(rec.status(), 503);
  EXPECT_EQ(w.status(), 200);  // the writer keeps its first status

  http::WebSocketLimits limits;
  limits.auth_deadline = std::chrono::seconds(7);
  // Upgrade is forwarded to the wrapped writer, as upgrade_calls shows. That writer refuses by
  // default, and the refusal comes back unchanged.
  auto refused = rec.Upgrade(nullptr, limits);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "websocket not supported");
  EXPECT_EQ(w.upgrade_calls(), 1);

  ResponseRecorder upgradable(/*accept_upgrades=*/true);
  StatusRecorder passing(upgradable);
  EXPECT_TRUE(passing.Upgrade(nullptr, limits));
  EXPECT_EQ(upgradable.upgrade_calls(), 1);
  ASSERT_TRUE(upgradable.upgrade());
  // The limits reach the wrapped writer intact, carrying the 7-second auth deadline set above.
  EXPECT_EQ(upgradable.upgrade()->auth_deadline, std::chrono::seconds(7));
}

}  // namespace
}  // namespace kavro::server
