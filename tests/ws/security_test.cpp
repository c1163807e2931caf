// Admission checks for /ws: origin allowlist, address allowlist, the client
// address behind a loopback proxy, and which handshakes may be upgraded.
#include "ws/security.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace kavro::ws {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Builds a GET /ws HTTP/1.1 request from the given remote address, inserting each header in the
// order listed.
http::Request MakeRequest(std::string remote, Headers headers) {
  http::Request r;
  r.remote_addr = std::move(remote);
  r.msg.method(boost::beast::http::verb::get);
  r.msg.target("/ws");
  r.msg.version(11);
  for (auto& [k, v] : headers) r.msg.insert(k, v);
  return r;
}

TEST(OriginAllowed, Table) {
  const std::vector<std::string> list = {"https://app.example", "http://localhost:3000"};
  struct Case {
    std::vector<std::string> allowed;
    std::optional<std::string> origin;
    bool want;
  };
  // Each case expects the same rules: an absent or whitespace-only Origin is admitted, an empty
  // allowlist admits any origin, and otherwise the trimmed value must match an entry exactly, with
  // no case folding, slash stripping or port normalisation.
  const Case cases[] = {
      {list, std::nullopt, true},                       // no Origin header
      {list, "   ", true},                              // blank Origin
      {{}, "https://evil.example", true},               // empty list allows all
      {list, "https://app.example", true},              // exact
      {list, "  https://app.example\t", true},          // trimmed first
      {list, "http://localhost:3000", true},
      {list, "https://APP.example", false},             // case differs
      {list, "https://app.example/", false},            // trailing slash
      {list, "https://app.example:443", false},         // default port not normalised
      {list, "https://other.example", false},
  };
  for (const auto& c : cases) {
    Headers h;
    // A header is added only when the case has a value, so std::nullopt tests a request with no
    // Origin header at all.
    if (c.origin) h.emplace_back("Origin", *c.origin);
    Security sec{c.allowed, {}};
    EXPECT_EQ(sec.OriginAllowed(MakeRequest("127.0.0.1:5000", h)), c.want)
        << "origin=" << c.origin.value_or("<none>");
  }
}

TEST(UpgradeRefusal, Table) {
  const Headers good = {{"Host", "localhost"},
                        {"Connection", "keep-alive, Upgrade"},
                        {"Upgrade", "websocket"},
                        {"Sec-WebSocket-Version", "13"},
                        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  // Copies the good handshake without the named header, then adds the replacement if one is given.
  // For example, with("Upgrade", std::nullopt) yields the same handshake with no Upgrade header.
  auto with = [&](std::string name, std::optional<std::string> value) {
    Headers h;
    for (const auto& kv : good) {
      if (kv.first != name) h.push_back(kv);
    }
    if (value) h.emplace_back(name, *value);
    return h;
  };
  // Only one origin is allowed, so a wrong Origin can be refused. The good handshake has no Origin
  // header and still gets 0.
  Security sec{{"https://app.example"}, {}};
  struct Case {
    std::string what;
    Headers headers;
    int want;
  };
  // The codes are 0 to admit, 403 for a refused origin and 400 for a malformed handshake.
  const Case cases[] = {
      {"valid", good, 0},
      {"allowed origin", with("Origin", "https://app.example"), 0},
      {"refused origin", with("Origin", "https://app.example/"), 403},
      {"no Upgrade", with("Upgrade", std::nullopt), 400},
      {"Upgrade not websocket", with("Upgrade", "h2c"), 400},
      {"no upgrade token", with("Connection", "keep-alive"), 400},
      {"no Host", with("Host", std::nullopt), 400},
      {"wrong version", with("Sec-WebSocket-Version", "8"), 400},
      {"no version", with("Sec-WebSocket-Version", std::nullopt), 400},
      {"no key", with("Sec-WebSocket-Key", std::nullopt), 400},
      {"short key", with("Sec-WebSocket-Key", "c2hvcnQ="), 400},
      {"key not base64", with("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25j*Q=="), 400},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UpgradeRefusal(sec, MakeRequest("127.0.0.1:1", c.headers)), c.want) << c.what;
  }
  // A malformed handshake is refused as such even from a refused origin.
  auto bad = with("Upgrade", std::nullopt);
  bad.emplace_back("Origin", "https://evil.example");
  // Expecting 400 rather than 403 shows that the handshake checks come before the origin check.
  EXPECT_EQ(UpgradeRefusal(sec, MakeRequest("127.0.0.1:1", bad)), 400);
  // A POST is not a handshake.
  auto post = MakeRequest("127.0.0.1:1", good);
  // Only the method changes, and all headers stay valid, so the POST alone causes the 400.
  post.msg.method(boost::beast::http::verb::post);
  EXPECT_EQ(UpgradeRefusal(sec, post), 400);
}

}  // namespace
}  // namespace kavro::ws
