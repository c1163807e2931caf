// "pair_limiter.json" as the pair limiter finds it at start-up: whatever it
// holds, the limiter starts (with the file's history or none), and its next
// save is a compact, well-formed file, keys in byte order and each once,
// every time a canonical RFC 3339 text, holding exactly what a reference
// reading of the old file cut to the window says it should; reading that save back and saving
// again changes nothing but the requesting address's own list.
#include <fuzzer/FuzzedDataProvider.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>

#include "common/file.h"
#include "common/json.h"
#include "common/time.h"
#include "fuzz_support.h"
#include "auth/pair_limiter.h"

namespace {

namespace json = boost::json;
using kavro::common::Time;
using kavro::fuzz::Printable;

using Buckets = std::map<std::string, std::vector<std::string>>;  // as written

// Keys of every object at the second level ("buckets" members), in order,
// to see repeated keys that a parsed object would merge.
class BucketKeys : public kavro::fuzz::IgnoringJsonHandler {
 public:
  std::vector<std::string> keys;
  bool on_object_begin(error_code&) { return ++depth_, true; }
  bool on_object_end(std::size_t, error_code&) { return --depth_, true; }
  bool on_array_begin(error_code&) { return ++depth_, true; }
  bool on_array_end(std::size_t, error_code&) { return --depth_, true; }
  bool on_key_part(string_view s, std::size_t, error_code&) {
    if (depth_ == 2) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code&) {
    if (depth_ == 2) {
      key_.append(s.data(), s.size());
      keys.push_back(std::move(key_));
      key_.clear();
    }
    return true;
  }

 private:
  int depth_ = 0;
  std::string key_;
};

// The history a limiter must take over from `content`, as it will write it:
// nullopt when the file is unusable as a whole.
std::optional<Buckets> Reference(std::string_view content) {
  json::parse_options opt;
  opt.allow_invalid_utf8 = true;
  opt.max_depth = 64;
  json::error_code ec;
  json::value root = json::parse(content, ec, {}, opt);
  if (ec) return std::nullopt;
  Buckets out;
  if (root.is_null()) return out;
  if (!root.is_object()) return std::nullopt;
  const json::value* b = kavro::common::FindKeyFold(root.get_object(), "buckets");
  if (b == nullptr || b->is_null()) return out;
  if (!b->is_object()) return std::nullopt;
  for (const auto& m : b->get_object()) {
    std::vector<std::string> times;
    if (!m.value().is_null()) {
      if (!m.value().is_array()) return std::nullopt;
      for (const auto& t : m.value().get_array()) {
        if (!t.is_string()) return std::nullopt;
        if (auto parsed = kavro::common::ParseRFC3339(t.get_string())) {
          times.push_back(kavro::common::FormatRFC3339Nano(*parsed));
        }
      }
    }
    out[kavro::common::ReplaceInvalidUtf8(m.key())] = std::move(times);
  }
  return out;
}

// The saved file, checked for its form.
Buckets ReadSaved(const std::string& text) {
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else {
      FUZZ_CHECK(c != ' ' && c != '\n' && c != '\t' && c != '\r', "saved file is not compact: '{}'",
                 Printable(text));
      in_string = c == '"';
    }
  }
  json::error_code ec;
  json::value v = json::parse(text, ec);  // strict: valid UTF-8
  FUZZ_CHECK(!ec, "saved file is not JSON ({}): '{}'", ec.message(), Printable(text));
  FUZZ_CHECK(v.is_object() && v.get_object().size() == 1 && v.get_object().contains("buckets") &&
                 v.get_object().at("buckets").is_object(),
             "saved file is not {{\"buckets\":{{...}}}}: '{}'", Printable(text));
  FUZZ_CHECK(text.back() == '}', "saved file ends with a line feed or more");
  json::basic_parser<BucketKeys> p(json::parse_options{});
  p.write_some(false, text.data(), text.size(), ec);
  const std::vector<std::string>& keys = p.handler().keys;
  for (size_t i = 1; i < keys.size(); ++i) {
    FUZZ_CHECK(keys[i - 1] < keys[i], "keys not in ascending byte order, or repeated: '{}' then '{}'",
               Printable(keys[i - 1]), Printable(keys[i]));
  }
  Buckets out;
  for (const auto& m : v.get_object().at("buckets").get_object()) {
    FUZZ_CHECK(m.value().is_array() && !m.value().get_array().empty(),
               "address '{}' saved without times", Printable(m.key()));
    for (const auto& t : m.value().get_array()) {
      FUZZ_CHECK(t.is_string(), "a time that is not text");
      auto parsed = kavro::common::ParseRFC3339(t.get_string());
      FUZZ_CHECK(parsed && kavro::common::FormatRFC3339Nano(*parsed) == t.get_string(),
                 "saved time '{}' is not canonical", Printable(t.get_string()));
      out[std::string(m.key())].push_back(std::string(t.get_string()));
    }
  }
  return out;
}

std::string Describe(const Buckets& b) {
  std::string out;
  for (const auto& [k, v] : b) {
    out += "'" + Printable(k, 40) + "':[";
    for (const auto& t : v) out += t + " ";
    out += "] ";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string kPath = kavro::fuzz::ScratchDir() + "/limiter/pair_limiter.json";
  static bool made = kavro::common::MkdirAll(kavro::fuzz::ScratchDir() + "/limiter", 0700).has_value();
  if (!made) kavro::fuzz::Fail("mkdir");

  FuzzedDataProvider in(data, size);
  // The clock and the requesting address.
  const int64_t now_sec = in.ConsumeIntegralInRange<int64_t>(0, 4102444800);  // up to 2100
  const int32_t now_nsec = in.ConsumeIntegralInRange<int32_t>(0, 999999999);
  const int64_t window_sec = in.ConsumeIntegralInRange<int64_t>(1, 1000000000);
  // Any text: the limiter keys by whatever address the route passes.
  const std::string address =
      in.ConsumeBool() ? in.ConsumeRandomLengthString(24) : std::string("127.0.0.1");
  const std::string content = in.ConsumeRemainingBytesAsString();
  const Time now{now_sec, now_nsec};
  auto clock = [now] { return now; };

  kavro::fuzz::WriteWholeFile(kPath, content);
  auto limiter = kavro::auth::NewPairLimiter(std::chrono::seconds(window_sec), 1000000, 0, kPath,
                                             clock);
  const std::string key = kavro::common::ReplaceInvalidUtf8(address);
  FUZZ_CHECK(limiter->Allow(address), "a limiter of a million attempts refused");

  // What the save must hold: the file's history (or none) cut to the
  // window, plus this attempt.
  Buckets want = Reference(content).value_or(Buckets{});
  const Time cutoff = now.AddNanos(-window_sec * 1000000000);
  for (auto& [k, times] : want) {
    std::vector<std::string> kept;
    for (const auto& t : times) {
      if (*kavro::common::ParseRFC3339(t) > cutoff) kept.push_back(t);
    }
    times = std::move(kept);
  }
  want[key].push_back(kavro::common::FormatRFC3339Nano(now));
  for (auto it = want.begin(); it != want.end();) {
    it = it->second.empty() ? want.erase(it) : std::next(it);
  }
  const std::string saved = kavro::fuzz::ReadWholeFile(kPath);
  Buckets got = ReadSaved(saved);
  FUZZ_CHECK(got == want, "file '{}' saved as {}, want {}", Printable(content),
             Describe(got), Describe(want));

  // Loaded again and saved again: only the address's own list changes.
  auto again = kavro::auth::NewPairLimiter(std::chrono::seconds(window_sec), 1000000, 0, kPath,
                                           clock);
  FUZZ_CHECK(again->Allow(address), "refused on the second round");
  Buckets got2 = ReadSaved(kavro::fuzz::ReadWholeFile(kPath));
  got.erase(key);
  got2.erase(key);
  FUZZ_CHECK(got == got2, "saving what was saved changed it: {} became {}", Describe(got),
             Describe(got2));
  return 0;
}
