// The JSON writer that every answer, event, audit line and state file goes
// through: whatever it is given, its output parses as strict JSON (valid
// UTF-8), holds no raw line feed, '<', '>', '&', U+2028 or U+2029 inside
// strings, and parses back to the input with invalid UTF-8 replaced by
// U+FFFD. Also the lenient reader of request bodies, whose values the writer
// must be able to write back.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "common/json.h"
#include "fuzz_support.h"

namespace {

namespace json = boost::json;
using kavro::fuzz::Printable;
using kavro::fuzz::ReplaceInvalidUtf8;

json::value StrictParse(std::string_view text, std::string_view what) {
  json::parse_options opt;  // invalid UTF-8 refused
  opt.max_depth = 256;
  json::error_code ec;
  json::value v = json::parse(text, ec, {}, opt);
  FUZZ_CHECK(!ec, "{} output does not parse ({}): '{}'", what, ec.message(), Printable(text));
  return v;
}

// No raw line feed, markup characters, or line/paragraph separators inside
// the strings of the output.
void CheckNoRawSpecials(std::string_view out, bool indented) {
  bool in_string = false;
  for (size_t i = 0; i < out.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(out[i]);
    if (in_string) {
      FUZZ_CHECK(c >= 0x20, "raw control byte {:#x} in a string: '{}'", c, Printable(out));
      FUZZ_CHECK(c != '<' && c != '>' && c != '&', "raw markup in '{}'", Printable(out));
      if (c == 0xe2 && i + 2 < out.size() && static_cast<unsigned char>(out[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(out[i + 2]) & 0xfe) == 0xa8) {
        kavro::fuzz::Fail(fmt::format("raw U+2028/U+2029 in '{}'", Printable(out)));
      }
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else {
      if (c == '"') in_string = true;
      if (c == '\n') FUZZ_CHECK(indented, "line feed in compact output '{}'", Printable(out));
    }
  }
}

// The value the writer's output must parse to: strings (and keys) with
// invalid UTF-8 replaced; for duplicate keys after replacement the last wins.
json::value Expected(const json::value& v) {
  switch (v.kind()) {
    case json::kind::string:
      return json::string(ReplaceInvalidUtf8(v.get_string()));
    case json::kind::array: {
      json::array a;
      for (const auto& e : v.get_array()) a.push_back(Expected(e));
      return a;
    }
    case json::kind::object: {
      json::object o;
      for (const auto& m : v.get_object()) {
        o.insert_or_assign(ReplaceInvalidUtf8(m.key()), Expected(m.value()));
      }
      return o;
    }
    case json::kind::double_:
      // Beyond the double range (1e999): written as null.
      if (!std::isfinite(v.get_double())) return nullptr;
      return v;
    default:
      return v;
  }
}

bool SameNumber(const json::value& a, const json::value& b) {
  auto as_double = [](const json::value& v) { return v.to_number<double>(); };
  if (a.is_double() || b.is_double()) {
    double x = as_double(a), y = as_double(b);
    if (std::isnan(x) || std::isinf(x)) return false;
    // The reader of this Boost version may be a unit off in the last place.
    return x == y || std::fabs(x - y) <= 1e-12 * std::fmax(std::fabs(x), std::fabs(y));
  }
  return a == b;
}

bool SameValue(const json::value& got, const json::value& want) {
  if (got.is_number() && want.is_number()) return SameNumber(got, want);
  if (got.kind() != want.kind()) return false;
  switch (got.kind()) {
    case json::kind::array: {
      const auto &ga = got.get_array(), &wa = want.get_array();
      if (ga.size() != wa.size()) return false;
      for (size_t i = 0; i < ga.size(); ++i) {
        if (!SameValue(ga[i], wa[i])) return false;
      }
      return true;
    }
    case json::kind::object: {
      const auto &go = got.get_object(), &wo = want.get_object();
      if (go.size() != wo.size()) return false;
      for (const auto& m : wo) {
        auto it = go.find(m.key());
        if (it == go.end() || !SameValue(it->value(), m.value())) return false;
      }
      return true;
    }
    default:
      return got == want;
  }
}

void CheckString(std::string_view s) {
  std::string out = kavro::common::JsonString(s);
  CheckNoRawSpecials(out, false);
  json::value v = StrictParse(out, "JsonString");
  FUZZ_CHECK(v.is_string(), "not a string");
  std::string want = ReplaceInvalidUtf8(s);
  FUZZ_CHECK(std::string_view(v.get_string()) == want,
             "'{}' came back as '{}', want '{}'", Printable(s), Printable(v.get_string()),
             Printable(want));
}

// Drives the streaming writer with a random program and builds the value it
// should produce beside it.
void CheckWriterProgram(FuzzedDataProvider& in) {
  const bool indented = in.ConsumeBool();
  std::string out;
  kavro::common::JsonWriter w(out, indented ? "  " : "");
  // The model: a stack of open containers; keys pending for objects.
  struct Open {
    json::value v;
    std::string key;
  };
  std::vector<Open> stack;
  json::value root;
  bool done = false;
  auto put = [&](json::value v) {
    if (stack.empty()) {
      root = std::move(v);
      done = true;
    } else if (stack.back().v.is_array()) {
      stack.back().v.get_array().push_back(std::move(v));
    } else {
      stack.back().v.get_object().insert_or_assign(stack.back().key, std::move(v));
    }
  };
  int steps = 0;
  while (!done && steps++ < 200) {
    // Inside an object every value needs a key first.
    std::string key;
    bool in_object = !stack.empty() && stack.back().v.is_object();
    bool close = !stack.empty() && (in.remaining_bytes() == 0 || in.ConsumeIntegralInRange(0, 7) == 0);
    if (close) {
      json::value v = std::move(stack.back().v);
      stack.pop_back();
      if (v.is_array()) {
        w.EndArray();
      } else {
        w.EndObject();
      }
      put(std::move(v));
      continue;
    }
    if (in_object) {
      key = in.ConsumeRandomLengthString(20);
      w.Key(key);
      stack.back().key = ReplaceInvalidUtf8(key);
    }
    int kind = in.remaining_bytes() == 0 ? 0 : in.ConsumeIntegralInRange(0, 7);
    if (stack.size() > 40 && kind >= 6) kind = 0;
    switch (kind) {
      case 0: {
        std::string s = in.ConsumeRandomLengthString(64);
        w.String(s);
        put(json::string(ReplaceInvalidUtf8(s)));
        break;
      }
      case 1: {
        int64_t v = in.ConsumeIntegral<int64_t>();
        w.Int(v);
        put(v);
        break;
      }
      case 2: {
        uint64_t v = in.ConsumeIntegral<uint64_t>();
        w.Uint(v);
        put(v);
        break;
      }
      case 3: {
        bool v = in.ConsumeBool();
        w.Bool(v);
        put(v);
        break;
      }
      case 4:
        w.Null();
        put(nullptr);
        break;
      case 5: {
        std::string s = in.ConsumeRandomLengthString(32);
        w.Raw(kavro::common::JsonString(s));
        put(json::string(ReplaceInvalidUtf8(s)));
        break;
      }
      case 6:
        w.BeginArray();
        stack.push_back({json::array(), {}});
        break;
      case 7:
        w.BeginObject();
        stack.push_back({json::object(), {}});
        break;
    }
  }
  while (!stack.empty()) {
    json::value v = std::move(stack.back().v);
    stack.pop_back();
    if (v.is_array()) {
      w.EndArray();
    } else {
      w.EndObject();
    }
    put(std::move(v));
  }
  CheckNoRawSpecials(out, indented);
  json::value got = StrictParse(out, "JsonWriter");
  FUZZ_CHECK(SameValue(got, root), "writer output '{}' parses to {}, want {}", Printable(out),
             Printable(json::serialize(got)), Printable(json::serialize(root)));
}

// A request body read leniently, then written back through the writer.
void CheckLenientRoundTrip(std::string_view body) {
  auto first = kavro::common::ParseFirstJsonValue(body);
  auto whole = kavro::common::ParseJsonValue(body);
  if (whole) {
    FUZZ_CHECK(first.has_value(), "a whole JSON text '{}' has no first value", Printable(body));
  }
  if (!first) return;
  for (const char* indent : {"", "  "}) {
    std::string out;
    kavro::common::JsonWriter w(out, indent);
    w.Value(*first);
    CheckNoRawSpecials(out, *indent != '\0');
    json::value got = StrictParse(out, "JsonWriter::Value");
    FUZZ_CHECK(SameValue(got, Expected(*first)), "'{}' written as '{}'", Printable(body),
               Printable(out));
  }
  if (first->is_object()) {
    // Case-folded lookups find a member whose key matches.
    for (const auto& m : first->get_object()) {
      const json::value* found = kavro::common::FindKeyFold(first->get_object(), m.key());
      FUZZ_CHECK(found != nullptr, "FindKeyFold misses '{}'", Printable(m.key()));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      CheckString(rest);
      break;
    case 1: {
      FuzzedDataProvider in(data + 1, size - 1);
      CheckWriterProgram(in);
      break;
    }
    case 2:
      CheckLenientRoundTrip(rest);
      break;
  }
  return 0;
}
