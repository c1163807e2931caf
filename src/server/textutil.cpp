/*
 * Parses signed decimals strictly, compares secrets in constant time through OpenSSL, and reads
 * request bodies by skipping leading JSON white space and then reading the first JSON value into
 * the caller's fields.
 */
#include "server/textutil.h"

#include <openssl/crypto.h>

#include <charconv>

#include <boost/json/value.hpp>

#include "common/json.h"
#include "common/json_record.h"

namespace kavro::server {
namespace {

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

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
  // A negative value may reach one past INT64_MAX: "-9223372036854775808" gives mag 2^63, which
  // cannot be negated as int64_t and so maps straight to INT64_MIN.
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
  // Two empty views may carry null data pointers, so their equality is settled without reading any
  // bytes.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

BodyRead ReadBody(std::string_view body, std::initializer_list<common::RecordField> fields) {
  size_t i = 0;
  while (i < body.size() && IsJsonSpace(body[i])) ++i;
  // An all-white-space body returns here and leaves the fields untouched.
  if (i == body.size()) return BodyRead::kEmpty;
  auto fail = [&] {
    for (const auto& f : fields) {
      if (auto* text = std::get_if<std::string*>(&f.target)) (*text)->clear();
      if (auto* flag = std::get_if<bool*>(&f.target)) **flag = false;
    }
    return BodyRead::kInvalid;
  };
  auto parsed = common::ParseFirstJsonValue(body);
  // On failure every text and flag field is reset, including any filled before the member that
  // failed.
  if (!parsed || !common::ReadRecord(*parsed, "body", fields)) return fail();
  return BodyRead::kOK;
}

}  // namespace kavro::server
