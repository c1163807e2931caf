// Lenient reading of a JSON object into the fields of a record, as clients
// send them in request bodies and WebSocket messages: keys are matched to
// fields without regard to ASCII letter case, a later key overrides an
// earlier one, unknown keys are ignored whatever they hold, and null leaves a
// field (or the whole record) as it is.
#ifndef KAVRO_COMMON_JSON_RECORD_H_
#define KAVRO_COMMON_JSON_RECORD_H_

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

#include <boost/json/value.hpp>

#include "common/error.h"

namespace kavro::common {

// One field of a record and where its value goes. A text takes a JSON
// string, a flag a boolean, an int64_t an integer literal that fits (1.0 and
// 1e3 are no integers), a uint64_t a non-negative one; a raw field takes any
// value, null included, and points at it for later reading.
struct RecordField {
  std::string_view key;
  std::variant<std::string*, bool*, int64_t*, uint64_t*, const boost::json::value**> target;
};

// Reads `v` into `fields`. A value that is neither an object nor null, or a
// member of the wrong type, fails with the text clients see, e.g.
// "cannot unmarshal number into incoming.type of type string" (`record`
// names the record). On failure the fields may hold part of the value.
Status ReadRecord(const boost::json::value& v, std::string_view record,
                  std::initializer_list<RecordField> fields);

}  // namespace kavro::common

#endif  // KAVRO_COMMON_JSON_RECORD_H_
