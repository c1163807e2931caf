// The canonical request path, its segments and the bearer token.
#include <gtest/gtest.h>

#include "server/guards.h"
#include "server/router.h"

namespace kavro::server {
namespace {

// Each input goes through CleanPath. Empty input becomes "/". Repeated slashes collapse and "."
// segments drop. A ".." segment removes the segment before it and never climbs above the root. A
// trailing slash that was written is kept, but a trailing "." or ".." leaves none. Only exact "."
// and ".." count, so "..." and "..x" stay as they are.
TEST(CleanPathTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", "/"},
      {"/", "/"},
      {"//", "/"},
      {"/healthz", "/healthz"},
      {"//healthz", "/healthz"},
      {"/healthz/", "/healthz/"},
      {"/healthz//", "/healthz/"},
      {"/./healthz", "/healthz"},
      {"/healthz/.", "/healthz"},
      {"/healthz/./", "/healthz/"},
      {"/api/v1/../healthz", "/api/healthz"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/..", "/"},
      {"/../..//x", "/x"},
      {"/a/../", "/"},
      {"/api//v1///sessions", "/api/v1/sessions"},
      {"/...", "/..."},
      {"/.hidden/..x", "/.hidden/..x"},
      // Encoded dots count as dots ...
      {"/%2e%2e/healthz", "/healthz"},
      {"/a/%2E/b", "/a/b"},
      // ... but an encoded slash never separates segments.
      {"/a%2F..%2Fhealthz", "/a%2F..%2Fhealthz"},
      {"/a/%2F/b", "/a/%2F/b"},
      {"/a/..%2F", "/a/..%2F"},
      // Encoding of kept segments is left as it was.
      {"/x/%41/../%42", "/x/%42"},
  };
  // The streamed input names the failing case, because several cases share the same expected
  // output.
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << "in: " << c.in;
}

// PathSegments splits on literal slashes first and only then percent-decodes each piece. So "%2F"
// ends up inside one segment, and "+" stays a plus rather than becoming a space. A trailing slash
// yields an empty last segment, and "/" alone yields one empty segment.
TEST(PathSegmentsTest, DecodesEachSegmentApart) {
  using V = std::vector<std::string>;
  EXPECT_EQ(PathSegments("/"), V{""});
  EXPECT_EQ(PathSegments("/healthz"), V{"healthz"});
  EXPECT_EQ(PathSegments("/healthz/"), (V{"healthz", ""}));
  EXPECT_EQ(PathSegments("/api/v1/sessions/main%3A0.1/command"),
            (V{"api", "v1", "sessions", "main:0.1", "command"}));
  EXPECT_EQ(PathSegments("/a%2Fb/c"), (V{"a/b", "c"}));
  EXPECT_EQ(PathSegments("/%73essions"), V{"sessions"});
  EXPECT_EQ(PathSegments("/a+b"), V{"a+b"});
}

// BearerToken removes exactly one case-sensitive "Bearer " prefix, trailing space included. Any
// other input comes back unchanged, even "Bearer" without the space. A second space stays at the
// start of the token.
TEST(BearerTokenTest, OnlyTheExactPrefixIsRemoved) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"Bearer abc", "abc"},   {"abc", "abc"},           {"bearer abc", "bearer abc"},
      {"BEARER abc", "BEARER abc"}, {"Bearer  abc", " abc"}, {"Bearer ", ""},
      {"Bearer", "Bearer"},    {"", ""},                 {"Bearer Bearer x", "Bearer x"},
  };
  for (const Case& c : cases) EXPECT_EQ(BearerToken(c.in), c.want) << "in: " << c.in;
}

}  // namespace
}  // namespace kavro::server
