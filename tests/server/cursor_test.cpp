// The audit cursor token and the optional time bounds.
#include <gtest/gtest.h>

#include "common/time.h"
#include "server/auditlist.h"

namespace kavro::server {
namespace {

// Unpadded base64url built by hand. Each full three-byte group gives four characters. A tail of
// one or two bytes gives two or three characters, which are the characters holding its 8 or 16
// significant bits.
std::string B64URL(const std::string& s) {
  // The cursor's own encoder is the reference for well-formed tokens; this
  // builds tokens for arbitrary JSON by hand.
  static const char* kAlpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  // Writing the test as "i + 2 < size" needs three remaining bytes without subtracting from the
  // unsigned size, so strings shorter than three bytes fall straight through to the tail.
  while (i + 2 < s.size()) {
    uint32_t v = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8) | uint8_t(s[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += kAlpha[(v >> k) & 63];
    i += 3;
  }
  if (s.size() - i == 1) {
    uint32_t v = uint8_t(s[i]) << 16;
    out += kAlpha[(v >> 18) & 63];
    out += kAlpha[(v >> 12) & 63];
  } else if (s.size() - i == 2) {
    uint32_t v = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8);
    out += kAlpha[(v >> 18) & 63];
    out += kAlpha[(v >> 12) & 63];
    out += kAlpha[(v >> 6) & 63];
  }
  return out;
}

// The growing run of '7' moves the JSON length through every remainder mod 3, so every tail length
// of the encoder is exercised. Every token must be free of padding and of the standard alphabet's
// '+' and '/', and must decode back to the same file and offset.
TEST(AuditCursorTest, EncodesCompactJsonAsUnpaddedBase64URL) {
  EXPECT_EQ(EncodeAuditCursor("audit.log", 1234), B64URL(R"({"file":"audit.log","before":1234})"));
  for (int len = 0; len < 8; ++len) {
    std::string file = "audit.log." + std::string(len, '7') + "?>";
    std::string tok = EncodeAuditCursor(file, 42);
    EXPECT_EQ(tok.find('='), std::string::npos);
    EXPECT_EQ(tok.find('+'), std::string::npos);
    EXPECT_EQ(tok.find('/'), std::string::npos);
    auto back = DecodeAuditCursor(tok);
    ASSERT_TRUE(back) << tok;
    EXPECT_EQ(back->file, file);
    EXPECT_EQ(back->before, 42);
  }
}

// Offsets from 0 up to INT64_MAX survive encoding and decoding, so the decoder reads "before" as a
// full signed 64-bit integer.
TEST(AuditCursorTest, RoundTripKeepsTheOffset) {
  for (int64_t off : {int64_t{0}, int64_t{1}, int64_t{65535}, INT64_MAX}) {
    auto c = DecodeAuditCursor(EncodeAuditCursor("audit.log.1740820502314159265", off));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->file, "audit.log.1740820502314159265");
    EXPECT_EQ(c->before, off);
  }
}

// An empty or whitespace-only token is not an error. It decodes to an empty file name and offset
// 0, which the listing treats as starting from the newest entry.
TEST(AuditCursorTest, BlankTokenIsNoCursor) {
  for (const char* t : {"", "   ", "\t\n"}) {
    auto c = DecodeAuditCursor(t);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->file, "");
    EXPECT_EQ(c->before, 0);
  }
}

// Tokens are trimmed before decoding, and the JSON inside is read leniently. Key names match
// case-insensitively and unknown keys are ignored. Missing or null fields default to an empty name
// and 0, and a bare null is an empty cursor.
TEST(AuditCursorTest, LenientJsonInside) {
  struct Case {
    std::string json;
    std::string file;
    int64_t before;
  };
  const Case cases[] = {
      {R"({"file":"a","before":5,"other":[1]})", "a", 5},
      {R"({"FILE":"a","Before":5})", "a", 5},
      {R"({"before":9})", "", 9},
      {R"({})", "", 0},
      {R"(null)", "", 0},
      {R"({"file":null,"before":null})", "", 0},
  };
  for (const Case& c : cases) {
    // The leading and trailing spaces sit around the base64 text itself, so trimming must happen
    // before base64 decoding.
    auto got = DecodeAuditCursor("  " + B64URL(c.json) + " ");
    ASSERT_TRUE(got) << c.json;
    EXPECT_EQ(got->file, c.file);
    EXPECT_EQ(got->before, c.before);
  }
}

// These are rejected: any padding, characters outside base64url, a lone leftover character, text
// that is not JSON, a top level that is not an object, data after the object and a truncated
// object. A "before" that is negative, fractional, in exponent form, a string or beyond int64 is
// rejected, and so is a non-string file.
TEST(AuditCursorTest, BadTokensFail) {
  const std::string bad[] = {
      B64URL(R"({"file":"audit.log","before":1234})") + "=",
      B64URL(R"({"file":"audit.log","before":12})") + "==",
      "abc$",
      "ab+c",
      "ab/c",
      "a b",
      "A",  // one character cannot be a whole byte
      B64URL("not json"),
      B64URL(R"({"file":"a","before":-1})"),
      B64URL(R"({"file":"a","before":1.5})"),
      B64URL(R"({"file":"a","before":1e3})"),
      B64URL(R"({"file":"a","before":"5"})"),
      B64URL(R"({"file":"a","before":99999999999999999999})"),
      B64URL(R"({"file":5,"before":1})"),
      B64URL(R"({"file":"a","before":1} x)"),
      B64URL(R"([1,2])"),
      B64URL(R"({"file":"a")"),
  };
  for (const std::string& t : bad) EXPECT_FALSE(DecodeAuditCursor(t)) << t;
  // Among these failures, only the negative offset is checked for its own message. The handlers
  // pass the other messages through as "invalid cursor".
  auto neg = DecodeAuditCursor(B64URL(R"({"file":"a","before":-1})"));
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().message(), "negative cursor");
}

// Empty or all-space input is a valid absent bound, meaning parsing succeeds with no value. Any
// other input must be a complete RFC 3339 timestamp with seconds, an uppercase 'T', and either 'Z'
// or a numeric offset. It must have no surrounding whitespace and a real calendar month, or
// parsing fails.
TEST(ParseOptionalTimeTest, Table) {
  struct Case {
    const char* in;
    bool ok;
    bool present;
  };
  const Case cases[] = {
      {"", true, false},
      {"   ", true, false},
      {"2025-03-01T10:15:30Z", true, true},
      {"2025-03-01T10:15:30.123456789Z", true, true},
      {"2025-03-01T10:15:30+02:00", true, true},
      {"2025-03-01T10:15:30.5-07:30", true, true},
      {" 2025-03-01T10:15:30Z", false, false},
      {"2025-03-01T10:15:30Z ", false, false},
      {"2025-03-01", false, false},
      {"2025-03-01T10:15Z", false, false},
      {"2025-03-01 10:15:30Z", false, false},
      {"2025-03-01T10:15:30", false, false},
      {"2025-03-01t10:15:30z", false, false},
      {"2025-13-01T10:15:30Z", false, false},
      {"1740820502", false, false},
      {"yesterday", false, false},
  };
  for (const Case& c : cases) {
    auto got = ParseOptionalTime(c.in);
    EXPECT_EQ(bool(got), c.ok) << c.in;
    if (got) {
      EXPECT_EQ(got->has_value(), c.present) << c.in;
    }
  }
  // The same instant written with a +02:00 offset compares equal to its UTC form, so parsed bounds
  // are compared as instants, not as text.
  auto z = ParseOptionalTime("2025-03-01T10:15:30Z");
  auto off = ParseOptionalTime("2025-03-01T12:15:30+02:00");
  ASSERT_TRUE(z && off);
  EXPECT_EQ(**z, **off);
}

}  // namespace
}  // namespace kavro::server
