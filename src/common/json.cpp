/*
 * Escapes strings as JSON, writes JSON text through a writer that tracks nesting on a stack, and
 * reads JSON leniently with Boost.JSON. AppendJsonString is the single escaping routine:
 * JsonString, Key, String and the string case of Value all go through it. The writer keeps one
 * Level per open object or array, plus an after_key_ flag. BeforeValue, which every value-writing
 * method calls, uses these to place commas and line breaks. Callers must pair each Begin with the
 * matching End, because End pops the top Level. Parsing accepts invalid UTF-8 and limits nesting
 * to 64.
 */
#include "common/json.h"

#include <cmath>

#include <boost/json/parse.hpp>
#include <boost/json/stream_parser.hpp>
#include <fmt/format.h>

#include "common/text.h"
#include "common/utf8.h"

namespace kavro::common {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendU(std::string& out, unsigned cp) {
  out += "\\u";
  out += kHex[(cp >> 12) & 0xf];
  out += kHex[(cp >> 8) & 0xf];
  out += kHex[(cp >> 4) & 0xf];
  out += kHex[cp & 0xf];
}

// Bytes 0x80 and up end the fast run so that the UTF-8 check below sees them.
bool NeedsEscape(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' ||
         c >= 0x80;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // Copy runs of plain ASCII in one go: pane texts are mostly that.
    size_t run = i;
    while (run < s.size() && !NeedsEscape(static_cast<unsigned char>(s[run]))) ++run;
    out.append(s.data() + i, run - i);
    i = run;
    if (i >= s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (std::string_view e = ShortEscape(static_cast<char>(c)); !e.empty()) {
        out += e;
      } else {
        AppendU(out, c);
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    // DecodeRune gives the length of a valid sequence starting at i, or 0. On 0 only the one bad
    // byte is consumed, and the next byte is tried anew.
    size_t n = DecodeRune(s, i, cp);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      AppendU(out, cp);
      i += n;
    } else {
      out.append(s.data() + i, n);
      i += n;
    }
  }
  out.push_back('"');
}

std::string ReplaceInvalidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp = 0;
    size_t n = DecodeRune(s, i, cp);
    if (n == 0) {
      out += "\xef\xbf\xbd";
      ++i;
    } else {
      out.append(s.data() + i, n);
      i += n;
    }
  }
  return out;
}

std::string JsonString(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

void JsonWriter::Newline() {
  // Compact output gets no line breaks. Otherwise one indent is written per open level.
  if (indent_.empty()) return;
  out_.push_back('\n');
  for (size_t i = 0; i < stack_.size(); ++i) out_ += indent_;
}

void JsonWriter::BeforeValue() {
  // A value right after Key belongs to that key, so it gets no comma or line break, and the flag
  // is cleared. At top level (empty stack) nothing is added before a value.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& top = stack_.back();
  // The level's empty flag decides the comma: the first member gets none, and every later one gets
  // ','.
  if (!top.empty) out_.push_back(',');
  top.empty = false;
  Newline();
}

JsonWriter& JsonWriter::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  stack_.push_back({true});
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  // An empty container closes right after its opener, giving {} or [] with no line break.
  // Otherwise the level is popped before Newline, so the closer goes on its own line at the
  // parent's depth.
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty) Newline();
  out_.push_back('}');
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  stack_.push_back({false});
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty) Newline();
  out_.push_back(']');
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  BeforeValue();
  AppendJsonString(out_, key);
  // Key has already placed the comma through BeforeValue. Setting after_key_ keeps the value that
  // follows from adding another one.
  out_ += indent_.empty() ? ":" : ": ";
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view s) {
  BeforeValue();
  AppendJsonString(out_, s);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t v) {
  BeforeValue();
  fmt::format_to(std::back_inserter(out_), "{}", v);
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t v) {
  BeforeValue();
  fmt::format_to(std::back_inserter(out_), "{}", v);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  out_ += json;
  return *this;
}

JsonWriter& JsonWriter::Value(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return Null();
    case boost::json::kind::bool_: return Bool(v.get_bool());
    case boost::json::kind::int64: return Int(v.get_int64());
    case boost::json::kind::uint64: return Uint(v.get_uint64());
    // fmt's "{}" gives a double the shortest text that reads back as the same value.
    case boost::json::kind::double_:
      // The reader turns a number beyond the double range (1e999) into an
      // infinity, which JSON cannot express; it is written as null.
      if (!std::isfinite(v.get_double())) return Null();
      BeforeValue();
      fmt::format_to(std::back_inserter(out_), "{}", v.get_double());
      return *this;
    case boost::json::kind::string: return String(v.get_string());
    case boost::json::kind::array:
      BeginArray();
      for (const auto& e : v.get_array()) Value(e);
      return EndArray();
    case boost::json::kind::object:
      BeginObject();
      for (const auto& m : v.get_object()) {
        Key(m.key());
        Value(m.value());
      }
      return EndObject();
  }
  return *this;
}

namespace {

boost::json::parse_options LenientOptions() {
  boost::json::parse_options opt;
  opt.allow_invalid_utf8 = true;  // invalid bytes are replaced on output
  // Deeper input fails to parse, so values read here are at most 64 levels deep when Value
  // recurses over them.
  opt.max_depth = 64;
  return opt;
}

}  // namespace

Result<boost::json::value> ParseFirstJsonValue(std::string_view text) {
  boost::json::stream_parser p({}, LenientOptions());
  boost::system::error_code ec;
  // write_some stops after the first complete value, so trailing text is left unread; this is
  // where it differs from ParseJsonValue.
  size_t used = p.write_some(text.data(), text.size(), ec);
  (void)used;
  if (ec) return Error(ec.message(), ec);
  // A number has no closing delimiter, so "42" alone leaves the parser unfinished and finish()
  // completes it. For empty or truncated input such as {"a": finish reports the error.
  if (!p.done()) {
    // A lone number, or input that ended early.
    p.finish(ec);
    if (ec) return Error(ec.message(), ec);
  }
  return p.release();
}

Result<boost::json::value> ParseJsonValue(std::string_view text) {
  boost::system::error_code ec;
  // parse fails when anything but white space follows the value.
  boost::json::value v = boost::json::parse(text, ec, {}, LenientOptions());
  if (ec) return Error(ec.message(), ec);
  return v;
}

const boost::json::value* FindKeyFold(const boost::json::object& obj,
                                      std::string_view key) {
  const boost::json::value* found = nullptr;
  for (const auto& m : obj) {
    // The loop does not stop at a match, so with keys "ID" and "id" the later one in stored order
    // is returned.
    if (EqualFoldASCII(m.key(), key)) found = &m.value();
  }
  return found;
}

}  // namespace kavro::common
