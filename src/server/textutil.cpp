#include "server/textutil.h"

#include <openssl/crypto.h>

#include <charconv>

#include <boost/json/value.hpp>

#include "common/json.h"

namespace kavro::server {
namespace {

// Length of the white-space character that starts at s[i], or 0.
size_t SpaceAt(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const size_t left = s.size() - i;
  unsigned char c = b(0);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xc2 && left >= 2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
  if (left < 3) return 0;
  if (c == 0xe1 && b(1) == 0x9a && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xe2 && b(1) == 0x80) {
    unsigned char t = b(2);  // U+2000..U+200A, U+2028, U+2029, U+202F
    if ((t >= 0x80 && t <= 0x8a) || t == 0xa8 || t == 0xa9 || t == 0xaf) return 3;
    return 0;
  }
  if (c == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) return 3;  // U+205F
  if (c == 0xe3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the white-space character that ends just before s[end], or 0.
size_t SpaceBefore(std::string_view s, size_t end) {
  for (size_t n = 1; n <= 3 && n <= end; ++n) {
    if (SpaceAt(s.substr(0, end), end - n) == n) return n;
  }
  return 0;
}

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view TrimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t n = SpaceAt(s, b);
    if (n == 0) break;
    b += n;
  }
  size_t e = s.size();
  while (e > b) {
    size_t n = SpaceBefore(s, e);
    if (n == 0) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

std::optional<int64_t> ParseDecimal(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t mag = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  if (neg) {
    if (mag > kMax + 1) return std::nullopt;
    return mag == kMax + 1 ? INT64_MIN : -static_cast<int64_t>(mag);
  }
  if (mag > kMax) return std::nullopt;
  return static_cast<int64_t>(mag);
}

bool SecretEqual(std::string_view a, std::string_view b) {
  // The length is no secret worth hiding; the bytes are.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

BodyRead ReadBody(std::string_view body, std::initializer_list<BodyField> fields) {
  size_t i = 0;
  while (i < body.size() && IsJsonSpace(body[i])) ++i;
  if (i == body.size()) return BodyRead::kEmpty;
  auto clear = [&] {
    for (const auto& f : fields) {
      if (f.text) f.text->clear();
      if (f.flag) *f.flag = false;
    }
  };
  auto parsed = common::ParseFirstJsonValue(body);
  if (!parsed) {
    clear();
    return BodyRead::kInvalid;
  }
  const boost::json::value& v = *parsed;
  if (v.is_null()) return BodyRead::kOK;
  if (!v.is_object()) {
    clear();
    return BodyRead::kInvalid;
  }
  // Every member is assigned in order, so the last matching key wins; a
  // member of the wrong type fails the whole read.
  for (const auto& m : v.get_object()) {
    for (const auto& f : fields) {
      if (!EqualFoldASCII(m.key(), f.key)) continue;
      const boost::json::value& mv = m.value();
      if (mv.is_null()) continue;
      if (f.text) {
        if (!mv.is_string()) {
          clear();
          return BodyRead::kInvalid;
        }
        f.text->assign(mv.get_string().data(), mv.get_string().size());
      } else if (f.flag) {
        if (!mv.is_bool()) {
          clear();
          return BodyRead::kInvalid;
        }
        *f.flag = mv.get_bool();
      }
    }
  }
  return BodyRead::kOK;
}

}  // namespace kavro::server
