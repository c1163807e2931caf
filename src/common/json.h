// JSON output with the system's escaping rules, and the lenient reading that
// request bodies and client messages share.
//
// Every JSON answer, WebSocket event, audit line and state file is written
// through this writer: inside strings <, > and & become \u003c \u003e \u0026,
// U+2028 and U+2029 are escaped, and bytes that are not valid UTF-8 become
// U+FFFD, so a written line never holds a raw line feed or markup.
#ifndef KAVRO_COMMON_JSON_H_
#define KAVRO_COMMON_JSON_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "common/error.h"

namespace kavro::common {

// Appends `s` as a quoted JSON string.
void AppendJsonString(std::string& out, std::string_view s);
// `s` as a quoted JSON string.
std::string JsonString(std::string_view s);

// `s` with every byte that does not begin a valid UTF-8 sequence replaced by
// U+FFFD, which is what the writer makes of it. Readers of the state files
// apply it, so that a text in memory is the one its next save writes.
std::string ReplaceInvalidUtf8(std::string_view s);

// A streaming writer that places commas (and, when indenting, line breaks)
// itself. Keys are written in the order the caller gives them.
class JsonWriter {
 public:
  // indent: empty for compact output; "  " for two-space indentation.
  explicit JsonWriter(std::string& out, std::string_view indent = {})
      : out_(out), indent_(indent) {}

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);
  JsonWriter& String(std::string_view s);
  JsonWriter& Int(int64_t v);
  JsonWriter& Uint(uint64_t v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // Writes an already-encoded JSON value as it is.
  JsonWriter& Raw(std::string_view json);
  // Writes a parsed value; object members keep their stored order.
  JsonWriter& Value(const boost::json::value& v);

 private:
  void BeforeValue();
  void Newline();

  struct Level {
    bool is_object;
    bool empty = true;
  };
  std::string& out_;
  std::string indent_;
  std::vector<Level> stack_;
  bool after_key_ = false;
};

// The first JSON value of `text`; whatever follows it is not read. Fails on
// empty input, malformed or truncated JSON.
Result<boost::json::value> ParseFirstJsonValue(std::string_view text);
// The whole of `text` as one JSON value (white space around it allowed).
Result<boost::json::value> ParseJsonValue(std::string_view text);

// The member of `obj` whose key equals `key` without regard to ASCII letter
// case; when several match, the last one wins. nullptr when none does.
const boost::json::value* FindKeyFold(const boost::json::object& obj,
                                      std::string_view key);

}  // namespace kavro::common

#endif  // KAVRO_COMMON_JSON_H_
