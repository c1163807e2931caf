// Small text helpers of the HTTP API: strict decimal integers, constant-time
// secret comparison, and the lenient reading of request bodies.
#ifndef KAVRO_SERVER_TEXTUTIL_H_
#define KAVRO_SERVER_TEXTUTIL_H_

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_record.h"

namespace kavro::server {

// A decimal integer with an optional sign and nothing else (no spaces, no
// fraction, no base prefix); none when it does not fit 64 bits.
std::optional<int64_t> ParseDecimal(std::string_view s);

// Whether two secrets are equal in length and every byte; the bytes are
// compared in time independent of where they differ.
bool SecretEqual(std::string_view a, std::string_view b);

enum class BodyRead {
  kOK,
  // Nothing but white space before the end of the body.
  kEmpty,
  // Malformed or truncated JSON, a first value that is neither an object nor
  // null, or a member of the wrong type. The fields are left empty (texts
  // cleared, flags false).
  kInvalid,
};

// Reads the first JSON value of `body` into `fields` (texts and flags), by
// the lenient rules of common::ReadRecord. Whatever follows the first value
// is not read.
BodyRead ReadBody(std::string_view body, std::initializer_list<common::RecordField> fields);

}  // namespace kavro::server

#endif  // KAVRO_SERVER_TEXTUTIL_H_
