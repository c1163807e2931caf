/*
 * Tests the HTTP header helpers with tables of cases. IsPlainHost accepts a host name or a
 * bracketed IPv6 address, with an optional numeric port. It refuses empty names or ports, extra
 * colons, zone suffixes, spaces, quotes, semicolons, non-ASCII bytes, CR LF and NUL.
 * ContentSecurityPolicy adds WebSocket sources only for such hosts. NoneMatchHits matches an
 * If-None-Match header against one entity tag.
 */
#include "web/headers.h"

#include <string>

#include <gtest/gtest.h>

namespace kavro::web {
namespace {

TEST(HeadersTest, PlainHosts) {
  const struct {
    std::string_view host;
    bool plain;
  } cases[] = {
      {"127.0.0.1:8787", true},
      {"localhost", true},
      {"phone-desk.lan:443", true},
      {"[::1]:8787", true},
      {"[fe80::1]", true},
      {"[::ffff:192.0.2.1]:1", true},
      {"", false},
      {":8787", false},
      {"host:", false},
      {"host:123456", false},
      {"host:80x", false},
      {"host:80:81", false},
      {"[]:80", false},
      {"[::1", false},
      {"[::1]x", false},
      {"[::1%eth0]", false},
      {"host name", false},
      {"host;script-src *", false},
      {"host'", false},
      {"user@host", false},
      {"host/path", false},
      {"h\xc3\xa9te", false},
      {"host\r\nX-A: b", false},
      {std::string_view("ho\0st", 5), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPlainHost(c.host), c.plain) << c.host;
  // A 255-byte name with the highest port passes; one more byte fails, so the name limit is 255
  // bytes.
  EXPECT_TRUE(IsPlainHost(std::string(255, 'a') + ":65535"));
  EXPECT_FALSE(IsPlainHost(std::string(256, 'a') + ":65535"));
}

TEST(HeadersTest, ThePolicyNamesTheWebSocketFormsOfAPlainHostOnly) {
  EXPECT_EQ(ContentSecurityPolicy("192.0.2.7:8787"),
            "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
            "manifest-src 'self'; connect-src 'self' ws://192.0.2.7:8787 "
            "wss://192.0.2.7:8787; frame-ancestors 'none'; base-uri 'none'");
  const std::string without =
      "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
      "manifest-src 'self'; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'";
  EXPECT_EQ(ContentSecurityPolicy(""), without);
  // A host that is not plain, such as one that would inject a directive through its semicolon,
  // gives the same policy as an empty host.
  EXPECT_EQ(ContentSecurityPolicy("evil; script-src *"), without);
}

TEST(HeadersTest, IfNoneMatch) {
  const std::string_view tag = "\"abc\"";
  const struct {
    std::string_view header;
    bool hits;
  } cases[] = {
      {"\"abc\"", true},
      {"W/\"abc\"", true},
      {"*", true},
      {" * ", true},
      {"\"x\", \"abc\"", true},
      {"\"x\",W/\"abc\" , \"y\"", true},
      {"", false},
      {"abc", false},
      {"\"abcd\"", false},
      {"\"ABC\"", false},
      {"\"x\", *", false},
      {",,", false},
  };
  // Cases above: W/ matches under weak comparison, quotes and case must match exactly, list
  // entries may carry spaces, and * counts only when it stands alone.
  for (const auto& c : cases) EXPECT_EQ(NoneMatchHits(c.header, tag), c.hits) << c.header;
}

}  // namespace
}  // namespace kavro::web
