// The audit cursor token and the RFC 3339 time parameters of the audit
// listing. A token that decodes encodes to one that decodes to the same
// cursor, and that token is a fixed point; what the encoder makes decodes
// back; a blank token is no cursor; tokens outside the unpadded base64url
// alphabet and negative offsets are refused; a time parameter is either
// blank (no bound) or exactly an RFC 3339 text.
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/time.h"
#include "fuzz_support.h"
#include "server/auditlist.h"

namespace {

using kavro::fuzz::Printable;

// Blank and trimmed as the server reads parameters: Unicode white space.
bool Blank(std::string_view s) { return kavro::fuzz::TrimUnicodeSpace(s).empty(); }

void CheckToken(std::string_view raw) {
  auto c = kavro::server::DecodeAuditCursor(raw);
  if (Blank(raw)) {
    FUZZ_CHECK(c && c->file.empty() && c->before == 0, "a blank token is not the empty cursor");
    return;
  }
  std::string_view t = kavro::fuzz::TrimUnicodeSpace(raw);
  bool alphabet = true;
  for (char ch : t) {
    alphabet = alphabet && ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
                            (ch >= '0' && ch <= '9') || ch == '-' || ch == '_');
  }
  if (!alphabet) {
    FUZZ_CHECK(!c, "token '{}' outside the alphabet decodes", Printable(raw));
    return;
  }
  if (!c) return;
  FUZZ_CHECK(c->before >= 0, "token '{}' decodes to the negative offset {}", Printable(raw),
             c->before);
  const std::string token = kavro::server::EncodeAuditCursor(c->file, c->before);
  FUZZ_CHECK(!token.empty(), "no token for a decoded cursor");
  auto back = kavro::server::DecodeAuditCursor(token);
  FUZZ_CHECK(back.has_value(), "re-encoded token '{}' does not decode", token);
  FUZZ_CHECK(back->file == kavro::common::ReplaceInvalidUtf8(c->file) && back->before == c->before,
             "'{}' decodes to ('{}', {}), its re-encoding to ('{}', {})", Printable(raw),
             Printable(c->file), c->before, Printable(back->file), back->before);
  // Invalid bytes in a decoded file name are written as the escape \ufffd
  // and read back as the character itself, which is written raw: from that
  // second encoding on, and from the first for valid text, tokens are fixed.
  const std::string canon = kavro::server::EncodeAuditCursor(back->file, back->before);
  if (back->file == c->file) {
    FUZZ_CHECK(canon == token, "re-encoding '{}' is not a fixed point", token);
  }
  auto again = kavro::server::DecodeAuditCursor(canon);
  FUZZ_CHECK(again && again->file == back->file && again->before == back->before &&
                 kavro::server::EncodeAuditCursor(again->file, again->before) == canon,
             "token '{}' is not a fixed point", canon);
}

void CheckEncoder(std::string_view file, int64_t before) {
  const std::string token = kavro::server::EncodeAuditCursor(file, before);
  FUZZ_CHECK(!token.empty(), "no token");
  for (char ch : token) {
    FUZZ_CHECK((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                   ch == '-' || ch == '_',
               "token '{}' holds '{}'", token, ch);
  }
  auto c = kavro::server::DecodeAuditCursor(token);
  if (before < 0) {
    FUZZ_CHECK(!c, "a negative offset decodes");
    return;
  }
  FUZZ_CHECK(c && c->file == kavro::common::ReplaceInvalidUtf8(file) && c->before == before,
             "('{}', {}) does not come back from '{}'", Printable(file), before, token);
}

void CheckTime(std::string_view raw) {
  auto t = kavro::server::ParseOptionalTime(raw);
  if (Blank(raw)) {
    FUZZ_CHECK(t && !t->has_value(), "a blank time is a bound");
    return;
  }
  auto want = kavro::common::ParseRFC3339(raw);
  FUZZ_CHECK(t.has_value() == want.has_value(), "time '{}': {} vs {}", Printable(raw),
             t.has_value(), want.has_value());
  if (t) FUZZ_CHECK(t->has_value() && **t == *want, "time '{}' parsed differently", Printable(raw));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  CheckToken(all);
  CheckTime(all);
  if (size >= 8) {
    int64_t before = 0;
    for (int i = 0; i < 8; ++i) before = (before << 8) | data[i];
    CheckEncoder(all.substr(8), before);
    CheckEncoder(all.substr(8), before & 0xffff);
  }
  return 0;
}
