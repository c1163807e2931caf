// The browser client's files through the router: each with its media type,
// entity tag and the page's security headers; revalidation; the setting that
// turns them off.
#include <gtest/gtest.h>

#include "server/api.h"
#include "server/api_fixture.h"
#include "web/assets.h"

namespace kavro::server {
namespace {

// The fixture builds router dependencies from the ApiTest base with the browser client turned on
// or off.
class WebUITest : public ApiTest {
 protected:
  Deps WithWebUI(bool on) {
    Deps deps = Base();
    deps.web_ui = on;
    return deps;
  }
  // Every request comes from the same remote peer with an empty body; the method defaults to GET.
  static ResponseRecorder Get(const Handler& h, std::string_view target, Headers headers = {},
                              std::string_view method = "GET") {
    return Serve(h, method, target, headers, "", "192.0.2.10:5000");
  }
};

// The policy expected when Host is the fixture's host and port. Only connect-src depends on the
// request: it adds ws and wss origins built from the Host value.
constexpr const char* kCSP =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "manifest-src 'self'; connect-src 'self' ws://192.0.2.7:8787 wss://192.0.2.7:8787; "
    "frame-ancestors 'none'; base-uri 'none'";

// Every served file carries these headers, 304 answers included: the policy, no sniffing, no
// referrer, revalidation on each use, and the asset's own entity tag.
void ExpectPageHeaders(const ResponseRecorder& w, const web::Asset& a) {
  EXPECT_EQ(w.headers()["Content-Security-Policy"], kCSP);
  EXPECT_EQ(w.headers()["X-Content-Type-Options"], "nosniff");
  EXPECT_EQ(w.headers()["Referrer-Policy"], "no-referrer");
  EXPECT_EQ(w.headers()[bhttp::field::cache_control], "no-cache");
  EXPECT_EQ(w.headers()[bhttp::field::etag], a.etag);
}

TEST_F(WebUITest, EveryFileWithItsTypeTagAndSecurityHeaders) {
  Handler h = Router(WithWebUI(true));
  const Headers host = {{"Host", "192.0.2.7:8787"}};
  // The root path serves the /index.html asset; the body and the tag are checked against it.
  const web::Asset* page = web::Find("/index.html");
  ASSERT_NE(page, nullptr);
  ResponseRecorder root = Get(h, "/", host);
  EXPECT_EQ(root.status(), 200);
  EXPECT_EQ(root.body(), page->body);
  EXPECT_EQ(root.headers()[bhttp::field::content_type], "text/html; charset=utf-8");
  ExpectPageHeaders(root, *page);

  ASSERT_FALSE(web::Assets().empty());
  for (const web::Asset& a : web::Assets()) {
    SCOPED_TRACE(a.path);
    // Each asset request must raise the request counter by exactly one.
    const uint64_t before = metrics_->http_requests.load();
    ResponseRecorder w = Get(h, a.path, host);
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.body(), a.body);
    EXPECT_EQ(w.headers()[bhttp::field::content_type], a.content_type);
    ExpectPageHeaders(w, a);
    EXPECT_EQ(metrics_->http_requests.load() - before, 1u);
  }
}

// The asset's tag, its weak form, a list that contains it, or the wildcard each give 304 with an
// empty body. Another tag, a slice of the tag without its quotes, or an empty header each give the
// full page. The security headers are the same either way.
TEST_F(WebUITest, AMatchingEntityTagAnswers304WithoutABody) {
  Handler h = Router(WithWebUI(true));
  const web::Asset& page = *web::Find("/");
  const std::string other = web::StrongETag("something else");
  const struct {
    std::string if_none_match;
    int status;
  } cases[] = {
      {page.etag, 304},
      {"W/" + page.etag, 304},
      {other + ", " + page.etag, 304},
      {"*", 304},
      {other, 200},
      {page.etag.substr(1, 64), 200},  // unquoted
      {"", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.if_none_match);
    ResponseRecorder w = Get(h, "/", {{"Host", "192.0.2.7:8787"}, {"If-None-Match", c.if_none_match}});
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), c.status == 304 ? "" : page.body);
    ExpectPageHeaders(w, page);
  }
}

// Host goes into connect-src only when it is a plain host with an optional port, bracketed IPv6
// included. A value with a semicolon or a space, or a missing Host, leaves only 'self', so header
// text can never add a directive.
TEST_F(WebUITest, TheWebSocketSourcesNameOnlyAPlainHost) {
  Handler h = Router(WithWebUI(true));
  const struct {
    Headers headers;
    std::string connect;
  } cases[] = {
      {{{"Host", "[::1]:8787"}}, "connect-src 'self' ws://[::1]:8787 wss://[::1]:8787;"},
      {{{"Host", "phone.lan"}}, "connect-src 'self' ws://phone.lan wss://phone.lan;"},
      {{{"Host", "evil; script-src *"}}, "connect-src 'self';"},
      {{{"Host", "a b"}}, "connect-src 'self';"},
      {{}, "connect-src 'self';"},
  };
  for (const auto& c : cases) {
    ResponseRecorder w = Get(h, "/", c.headers);
    const std::string csp(w.headers()["Content-Security-Policy"]);
    EXPECT_NE(csp.find(c.connect), std::string::npos) << csp;
    EXPECT_EQ(csp.find("script-src *"), std::string::npos) << csp;
  }
}

// With the setting on, POST and HEAD get 405, and matching is exact and case-sensitive, so a
// trailing slash misses. A doubled slash is redirected and a query string is ignored. With the
// setting off, these paths get the plain 404 without page headers, while the health check still
// answers.
TEST_F(WebUITest, MethodsUnknownFilesAndTheSetting) {
  const struct {
    bool on;
    std::string method;
    std::string target;
    int status;
  } cases[] = {
      {true, "GET", "/", 200},
      {true, "GET", "/index.html", 200},
      {true, "GET", "/?code=1", 200},
      {true, "POST", "/", 405},
      {true, "HEAD", "/", 405},
      {true, "GET", "/nothing.js", 404},
      {true, "GET", "/index.html/", 404},
      {true, "GET", "/INDEX.HTML", 404},
      {true, "GET", "//", 301},
      {true, "GET", "/healthz", 200},
      // Off: the root and the files are unknown paths, as without them.
      {false, "GET", "/", 404},
      {false, "GET", "/index.html", 404},
      {false, "POST", "/", 404},
      {false, "GET", "/healthz", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.on ? "on " : "off ") + c.method + " " + c.target);
    Handler h = Router(WithWebUI(c.on));
    ResponseRecorder w = Get(h, c.target, {}, c.method);
    EXPECT_EQ(w.status(), c.status);
    if (c.status == 404) {
      EXPECT_EQ(w.body(), "404 page not found\n");
      EXPECT_EQ(w.headers()["Content-Security-Policy"], "");
    }
  }
  // A further file path outside the table is also unknown with the setting off.
  ResponseRecorder off = Get(Router(WithWebUI(false)), "/main.js");
  EXPECT_EQ(off.status(), 404);
}

// The allowlist applies before the page handler: a peer outside the configured range gets 403, and
// one inside it gets the page.
TEST_F(WebUITest, TheAddressAllowlistGuardsThePage) {
  Deps deps = WithWebUI(true);
  deps.http_allow.cidrs = {"10.0.0.0/8"};
  Handler h = Router(deps);
  EXPECT_EQ(Serve(h, "GET", "/", {}, "", "192.0.2.10:5000").status(), 403);
  EXPECT_EQ(Serve(h, "GET", "/", {}, "", "10.1.2.3:5000").status(), 200);
}

}  // namespace
}  // namespace kavro::server
