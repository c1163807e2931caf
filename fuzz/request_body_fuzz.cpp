// Request bodies of every endpoint that reads one (pairing, command, split,
// new window, close, rename), read leniently: unknown keys ignored, key
// names matched without regard to letter case (the last match wins), only
// the first JSON value read. Each answer is checked against a reference
// reading of the body: the right status, and the right values passed to
// tmux (the in-memory one, which records every call) or refused by the
// policy.
#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>

#include "fuzz_support.h"
#include "http_world.h"
#include "common/text.h"

namespace {

using kavro::fuzz::Printable;
using kavro::http::ResponseRecorder;

using TopMembers = kavro::fuzz::JsonTopMembers;

enum class Read { kOK, kEmpty, kInvalid };

struct Fields {
  std::string text;
  bool flag = false;
};


// The reference reading of `body` for one text field and one flag field.
Read Reference(std::string_view body, std::string_view text_key, std::string_view flag_key,
               Fields& out) {
  size_t i = 0;
  while (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\n' ||
                             body[i] == '\r')) {
    ++i;
  }
  if (i == body.size()) return Read::kEmpty;
  boost::json::parse_options opt;
  opt.allow_invalid_utf8 = true;
  opt.max_depth = 64;
  boost::json::basic_parser<TopMembers> p(opt);
  boost::json::error_code ec;
  p.write_some(true, body.data(), body.size(), ec);
  if (!ec && !p.done()) p.write_some(false, nullptr, 0, ec);
  if (ec || !p.done()) return Read::kInvalid;
  const TopMembers& h = p.handler();
  if (h.top != TopMembers::kObject) return h.top == TopMembers::kNull ? Read::kOK : Read::kInvalid;
  // Keys that repeat exactly collapse into the first one with the last
  // value (the JSON reader's object keeps one member per key): a known
  // difference to a reader that goes by the order of the text.
  std::vector<TopMembers::Member> members;
  for (const auto& m : h.members) {
    bool merged = false;
    for (auto& k : members) {
      if (k.key == m.key) {
        k.kind = m.kind, k.text = m.text, k.flag = m.flag;
        merged = true;
      }
    }
    if (!merged) members.push_back(m);
  }
  Fields f;
  for (const auto& m : members) {
    if (!text_key.empty() && kavro::common::EqualFoldASCII(m.key, text_key)) {
      if (m.kind == TopMembers::kNull) continue;
      if (m.kind != TopMembers::kString) return Read::kInvalid;
      f.text = m.text;
    }
    if (!flag_key.empty() && kavro::common::EqualFoldASCII(m.key, flag_key)) {
      if (m.kind == TopMembers::kNull) continue;
      if (m.kind != TopMembers::kBool) return Read::kInvalid;
      f.flag = m.flag;
    }
  }
  out = f;
  return Read::kOK;
}

// White space as the agent trims it (Unicode white space).
std::string_view Trim(std::string_view s) { return kavro::fuzz::TrimUnicodeSpace(s); }

std::string ErrorText(const ResponseRecorder& w) {
  auto v = boost::json::parse(w.body());
  return std::string(v.as_object().at("error").as_string());
}

std::optional<kavro::tmux::MemoryTmux::Call> OnlyCall(const kavro::tmux::MemoryTmux& tmux) {
  const auto calls = tmux.Calls();
  FUZZ_CHECK(calls.size() <= 1, "{} tmux calls for one request", calls.size());
  if (calls.empty()) return std::nullopt;
  return calls[0];
}

// What the split asks tmux for: "v" for "v" or "vertical" in any case.
std::string SplitFlag(std::string_view direction) {
  std::string d(Trim(direction));
  for (char& c : d) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return d == "v" || d == "vertical" ? "v" : "h";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kavro::fuzz::HttpWorld& world = kavro::fuzz::TheHttpWorld();
  if (size < 1) return 0;
  const int endpoint = data[0] % 6;
  const char* panes[] = {"main:0.0", "fail:1.2", "main", "a.b:2.3"};
  const std::string pane = panes[(data[0] / 6) % 4];
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

  static const char* kPaths[] = {"/api/v1/pair/start", "/api/v1/sessions/{}/command",
                                 "/api/v1/panes/{}/split", "/api/v1/panes/{}/new_window",
                                 "/api/v1/panes/{}/close", "/api/v1/panes/{}/rename_window"};
  kavro::server::Request r = kavro::fuzz::MakeRequest(
      "POST", fmt::format(fmt::runtime(kPaths[endpoint]), pane), "127.0.0.1:5000");
  r.msg.set("X-Device-Id", kavro::fuzz::kDeviceID);
  r.msg.set("Authorization", "Bearer " + std::string(kavro::fuzz::kDeviceToken));
  r.msg.body() = std::string(body);

  kavro::fuzz::ResetPanes(world);
  ResponseRecorder w;
  world.open->handler()(w, r);
  const std::string what = fmt::format("endpoint {} body '{}'", endpoint, Printable(body));
  kavro::fuzz::CheckAnswer(w, what);

  Fields f;
  const auto call = OnlyCall(*world.tmux);
  switch (endpoint) {
    case 0: {  // pairing: a code that differs from "1234" is refused
      Read rd = Reference(body, "pair_code", "", f);
      if (rd == Read::kInvalid) {
        FUZZ_CHECK(w.status() == 400 && ErrorText(w) == "invalid json", "{}: {}", what, w.status());
      } else if (f.text != "1234") {
        FUZZ_CHECK(w.status() == 401 && ErrorText(w) == "invalid pair code", "{}: {}", what,
                   w.status());
      } else {
        FUZZ_CHECK(w.status() == 200, "{}: the right code answered {}", what, w.status());
      }
      break;
    }
    case 1: {  // command
      Read rd = Reference(body, "command", "require_confirm", f);
      if (rd != Read::kOK) {
        FUZZ_CHECK(w.status() == 400 && ErrorText(w) == "invalid json", "{}: {}", what, w.status());
        FUZZ_CHECK(!call, "{}: tmux called for a bad body", what);
        break;
      }
      auto d = world.policy->Evaluate(f.text, f.flag);
      if (!d.allowed) {
        FUZZ_CHECK(w.status() == 409 && !call, "{}: refused by {}, answered {}", what,
                   d.rule, w.status());
        auto v = boost::json::parse(w.body());
        FUZZ_CHECK(v.as_object().at("reason").as_string() == d.rule, "{}: reason", what);
      } else if (Trim(f.text).empty()) {
        FUZZ_CHECK(w.status() == 400 && ErrorText(w) == "empty command", "{}", what);
      } else {
        const std::vector<std::string> typed = {pane, f.text, "enter"};
        FUZZ_CHECK(call && call->op == "TypeText" && call->args == typed,
                   "{}: tmux was not asked to send command '{}'", what, Printable(f.text));
        // Only main:0.0 is a pane of the world.
        FUZZ_CHECK(w.status() == (pane == "main:0.0" ? 200 : 400), "{}: {}", what, w.status());
        if (w.status() == 200) {
          auto v = boost::json::parse(w.body());
          FUZZ_CHECK(v.as_object().at("command_id").as_string().size() == 25, "command id");
        }
      }
      break;
    }
    case 2: {  // split: a body that cannot be read leaves the direction empty
      if (Reference(body, "direction", "", f) != Read::kOK) f = {};
      FUZZ_CHECK(call && call->op == "Split" && call->args[1] == SplitFlag(f.text),
                 "{}: split with direction '{}'", what, Printable(f.text));
      break;
    }
    case 3: {  // new window
      if (Reference(body, "name", "", f) != Read::kOK) f = {};
      if (call) {
        const std::string name = Trim(f.text).empty() ? "" : f.text;
        FUZZ_CHECK(call->op == "NewWindow" && call->args[1] == name,
                   "{}: new window named '{}'", what, Printable(f.text));
      } else {
        FUZZ_CHECK(w.status() == 400, "{}: no window made, answered {}", what, w.status());
      }
      break;
    }
    case 4: {  // close: only when confirmed
      if (Reference(body, "", "require_confirm", f) != Read::kOK) f = {};
      if (!f.flag) {
        FUZZ_CHECK(w.status() == 409 && !call, "{}: unconfirmed close answered {}",
                   what, w.status());
      } else {
        FUZZ_CHECK(call && call->op == "Kill", "{}: confirmed close did not kill", what);
      }
      break;
    }
    case 5: {  // rename
      Read rd = Reference(body, "name", "", f);
      if (rd != Read::kOK) {
        FUZZ_CHECK(w.status() == 400 && ErrorText(w) == "invalid json" && !call,
                   "{}: {}", what, w.status());
      } else if (Trim(f.text).empty()) {
        FUZZ_CHECK(w.status() == 400 && ErrorText(w) == "empty window name", "{}", what);
      } else if (call) {
        FUZZ_CHECK(call->op == "RenameWindow" && call->args[1] == Trim(f.text),
                   "{}: renamed to '{}'", what, Printable(call->args[1]));
      }
      break;
    }
  }
  return 0;
}
