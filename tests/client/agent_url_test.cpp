// The agent's address as users write it, and the request targets built from
// it.
#include "client/agent_url.h"

#include <gtest/gtest.h>

namespace kavro::client {
namespace {

// Checks how the agent's address is parsed and how request targets are built from it.
// ParseAgentUrl returns a result that is either a parsed URL or an error with a message. The
// parsed URL exposes tls, host, port and base_path. ToString, WebSocketUrl and HostHeader turn
// those fields back into text. The segment encoders and Target are checked separately, with Target
// joining a parsed URL's base path to a relative path and query parameters.
TEST(AgentUrlTest, ParsesTheFormsUsersWrite) {
  // Each case lists the input text, every field expected after parsing, and the normalized form
  // that ToString should print.
  struct Case {
    const char* text;
    bool tls;
    const char* host;
    int port;
    const char* base;
    const char* shown;
  };
  // The cases show these rules: a trailing slash is dropped, and a missing port becomes 443 or 80
  // and is then always printed. IPv6 brackets are stripped from host but restored by ToString. ws
  // and wss map to http and https, and a "/ws" path on the wss input leaves an empty base. Scheme
  // case is ignored while host case is kept.
  const Case cases[] = {
      {"http://127.0.0.1:8787", false, "127.0.0.1", 8787, "", "http://127.0.0.1:8787"},
      {"http://127.0.0.1:8787/", false, "127.0.0.1", 8787, "", "http://127.0.0.1:8787"},
      {"https://mac.example", true, "mac.example", 443, "", "https://mac.example:443"},
      {"http://localhost", false, "localhost", 80, "", "http://localhost:80"},
      {"https://[::1]:9000/kavro/", true, "::1", 9000, "/kavro", "https://[::1]:9000/kavro"},
      {"wss://h:1/ws", true, "h", 1, "", "https://h:1"},
      {"ws://h:2", false, "h", 2, "", "http://h:2"},
      {"HTTP://Host:3", false, "Host", 3, "", "http://Host:3"},
  };
  for (const Case& c : cases) {
    auto u = ParseAgentUrl(c.text);
    // ASSERT ends the test at the first failure, so the u-> reads below never touch an error
    // result; the message names the offending input.
    ASSERT_TRUE(u) << c.text << ": " << u.error().message();
    EXPECT_EQ(u->tls, c.tls) << c.text;
    EXPECT_EQ(u->host, c.host) << c.text;
    EXPECT_EQ(u->port, c.port) << c.text;
    EXPECT_EQ(u->base_path, c.base) << c.text;
    EXPECT_EQ(u->ToString(), c.shown) << c.text;
  }
}

// Each input has no scheme or host, uses another scheme, carries credentials, a query or a
// fragment, or has a port that is zero, too large or not a bare number.
TEST(AgentUrlTest, RefusesWhatCannotReachTheAgent) {
  for (const char* text : {"", "127.0.0.1:8787", "ftp://h:1", "http://", "http://u:p@h:1",
                           "http://h:1/?x=1", "http://h:1/#f", "http://h:0", "http://h:99999",
                           "http://h: 1"}) {
    auto u = ParseAgentUrl(text);
    EXPECT_FALSE(u) << text;
    // error() is read only when parsing really failed; a wrong success has already been reported
    // by EXPECT_FALSE.
    if (!u) {
      EXPECT_NE(u.error().message().find("invalid agent URL"), std::string::npos);
    }
  }
}

// The WebSocket URL picks wss or ws from tls, keeps the base path and appends "/ws"; the Host
// header puts the brackets back around an IPv6 host.
TEST(AgentUrlTest, WebSocketAddressAndHostHeader) {
  auto u = ParseAgentUrl("https://[::1]:9000/k");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->WebSocketUrl(), "wss://[::1]:9000/k/ws");
  EXPECT_EQ(u->HostHeader(), "[::1]:9000");
  // HostIsAddress is true for both IPv6 and IPv4 literals and false for a name.
  EXPECT_TRUE(u->HostIsAddress());
  auto plain = ParseAgentUrl("http://mac.local:8787");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->WebSocketUrl(), "ws://mac.local:8787/ws");
  EXPECT_FALSE(plain->HostIsAddress());
  // Dereferenced without an ASSERT, so this relies on the input parsing.
  EXPECT_TRUE(ParseAgentUrl("http://10.0.0.1:1")->HostIsAddress());
}

// Percent-encoding keeps a space, '/', '?', '#' or '%' from splitting or ending the path segment,
// while ':' and '.' pass through. For example, "a/b:0.0" becomes "a%2Fb:0.0". Non-ASCII bytes are
// encoded one at a time in uppercase hex.
TEST(AgentUrlTest, IdentifiersStayOneSegment) {
  struct Case {
    const char* id;
    const char* encoded;
  };
  const Case cases[] = {
      {"main:0.1", "main:0.1"},
      {"my session:2.0", "my%20session:2.0"},
      {"a/b:0.0", "a%2Fb:0.0"},
      {"x?y#z%:1.1", "x%3Fy%23z%25:1.1"},
      {"caf\xc3\xa9:0.0", "caf%C3%A9:0.0"},
  };
  for (const Case& c : cases) EXPECT_EQ(EncodeSegment(c.id), c.encoded) << c.id;
  EXPECT_EQ(PanePath("a/b:0.0", "split"), "api/v1/panes/a%2Fb:0.0/split");
  EXPECT_EQ(CommandPath("main:0.1"), "api/v1/sessions/main:0.1/command");
  // The "../" inside the device id becomes "%2F..%2F" within one segment, so the id cannot step
  // out of the devices path.
  EXPECT_EQ(RevokePath("9f1c/../x"), "api/v1/devices/9f1c%2F..%2Fx/revoke");
}

// Target prefixes "/" and the base path. Parameters with empty values, such as cursor here, are
// dropped, and the rest keep their given order. Values are encoded, so "a b&c=d" becomes
// "a%20b%26c%3Dd", and ':' and '+' are encoded too.
TEST(AgentUrlTest, TargetsCarryTheBasePathAndOnlyGivenParameters) {
  auto u = ParseAgentUrl("http://h:1/base");
  ASSERT_TRUE(u);
  EXPECT_EQ(Target(*u, "api/v1/sessions"), "/base/api/v1/sessions");
  EXPECT_EQ(Target(*u, "api/v1/audit",
                   {{"limit", "5"}, {"cursor", ""}, {"since", "2025-03-01T10:00:00+02:00"},
                    {"action", "a b&c=d"}}),
            "/base/api/v1/audit?limit=5&since=2025-03-01T10%3A00%3A00%2B02%3A00"
            "&action=a%20b%26c%3Dd");
  auto root = ParseAgentUrl("http://h:1");
  // With no base path the target is just "/" followed by the relative path.
  EXPECT_EQ(Target(*root, "metrics"), "/metrics");
}

}  // namespace
}  // namespace kavro::client
