// Small text helpers of the HTTP API: white-space trimming as the settings
// and query values need it, strict decimal integers, constant-time secret
// comparison, and the lenient reading of request bodies.
#ifndef KAVRO_SERVER_TEXTUTIL_H_
#define KAVRO_SERVER_TEXTUTIL_H_

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::server {

// `s` without leading and trailing white space: ASCII space, tab, line feed,
// vertical tab, form feed, carriage return and the Unicode white-space
// characters (U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000).
std::string_view TrimSpace(std::string_view s);

// Whether `a` and `b` are equal without regard to ASCII letter case.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// A decimal integer with an optional sign and nothing else (no spaces, no
// fraction, no base prefix); none when it does not fit 64 bits.
std::optional<int64_t> ParseDecimal(std::string_view s);

// Whether two secrets are equal in length and every byte; the bytes are
// compared in time independent of where they differ.
bool SecretEqual(std::string_view a, std::string_view b);

// One field of a request body: a text or a flag, matched to its key without
// regard to ASCII letter case.
struct BodyField {
  std::string_view key;
  std::string* text = nullptr;
  bool* flag = nullptr;
};

enum class BodyRead {
  kOK,
  // Nothing but white space before the end of the body.
  kEmpty,
  // Malformed or truncated JSON, a first value that is neither an object nor
  // null, or a member of the wrong type. The fields are left empty.
  kInvalid,
};

// Reads the first JSON value of `body` into `fields`. Unknown keys are
// ignored; of several keys that match one field, the last one wins; null
// leaves a field as it is. Whatever follows the first value is not read.
BodyRead ReadBody(std::string_view body, std::initializer_list<BodyField> fields);

}  // namespace kavro::server

#endif  // KAVRO_SERVER_TEXTUTIL_H_
