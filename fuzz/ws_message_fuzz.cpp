// WebSocket client messages through a whole connection (each message handled in
// turn, then its end, over a recording connection and the in-memory tmux).
// Every event the connection sends is one JSON object with a single trailing
// line feed and a known type; "status" events carry a reason and the state
// "blocked"; nothing reaches tmux before a successful "auth", and a typed
// line is entered only when the policy allows it whole; after the connection no trace of
// it remains in the hub or the connection gauge.
#include <cctype>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "actions/actions.h"
#include "audit/logger.h"
#include "audit/recorder.h"
#include "auth/store.h"
#include "common/file.h"
#include "common/time.h"
#include "fuzz_support.h"
#include "metrics/metrics.h"
#include "policy/policy.h"
#include "tmux/memory.h"
#include "ws/conn.h"
#include "ws/hub.h"

namespace {

namespace json = boost::json;
using kavro::fuzz::Printable;

// One frame sent, and how many tmux calls had been made before it.
struct Sent {
  std::string frame;
  size_t tmux_calls_before = 0;
};

// The connection: keeps every frame queued, replies and pushes alike.
class RecordingConn final : public kavro::http::WebSocket {
 public:
  RecordingConn(std::vector<Sent>* sent, const kavro::tmux::MemoryTmux& tmux)
      : sent_(sent), tmux_(tmux) {}
  void Reply(kavro::http::Message m) override { Keep(*m); }
  void Replay(std::string, uint64_t, std::vector<kavro::http::Message> frames) override {
    for (const auto& f : frames) Keep(*f);
  }
  void Push(kavro::http::Message m) override { Keep(*m); }
  void Authenticated() override {}
  void Refuse(std::string) override {}
  void Close() override {}

 private:
  // With its place among the tmux calls, so that their order can be checked.
  void Keep(const std::string& data) { sent_->push_back({data, tmux_.Calls().size()}); }
  std::vector<Sent>* sent_;
  const kavro::tmux::MemoryTmux& tmux_;
};

struct World {
  std::unique_ptr<kavro::tmux::MemoryTmux> tmux;
  std::unique_ptr<kavro::auth::Store> store;
  std::unique_ptr<kavro::policy::Engine> policy;
  std::unique_ptr<kavro::audit::Logger> audit;
  std::unique_ptr<kavro::metrics::Collector> metrics;
  std::unique_ptr<kavro::audit::Recorder> recorder;
  std::unique_ptr<kavro::actions::PaneActions> actions;
};

// A hub of its own for each input, so that replay buffers do not grow from
// run to run; with something to replay.
std::unique_ptr<kavro::ws::Hub> FreshHub(kavro::tmux::Tmux& tmux,
                                         kavro::metrics::Collector* metrics) {
  auto hub = kavro::ws::NewHub(tmux, 500, 50, metrics, "delta");
  hub->PushIfChanged("main:0.0", "$ ls\n");
  hub->PushIfChanged("main:0.0", "$ ls\nREADME <b>&\n");
  hub->PushIfChanged("main:0.1", std::string("bad \xff bytes", 11));
  return hub;
}

World& TheWorld() {
  static World w = [] {
    World w;
    w.tmux = std::make_unique<kavro::tmux::MemoryTmux>();
    const std::string dir = kavro::fuzz::ScratchDir() + "/ws";
    if (!kavro::common::MkdirAll(dir, 0700)) kavro::fuzz::Fail("mkdir");
    // One device whose token is "tok".
    kavro::fuzz::WriteWholeFile(
        dir + "/devices.json",
        "[{\"device_id\":\"dev-1\",\"token_hash\":\"" + kavro::auth::HashToken("tok") +
            "\",\"created_at\":\"2025-03-01T00:00:00Z\",\"last_seen_at\":\"2025-03-01T00:00:00Z\","
            "\"revoked\":false}]");
    auto s = kavro::auth::NewStore(dir);
    if (!s) kavro::fuzz::Fail("store: " + s.error().message());
    w.store = std::move(*s);
    w.policy = kavro::policy::Default();
    auto a = kavro::audit::NewLogger(dir, 1 << 16, 2);
    if (!a) kavro::fuzz::Fail("audit");
    w.audit = std::move(*a);
    w.metrics = kavro::metrics::NewCollector();
    w.recorder =
        std::make_unique<kavro::audit::Recorder>(w.audit.get(), nullptr, w.metrics.get());
    w.actions = std::make_unique<kavro::actions::PaneActions>(*w.tmux, *w.policy, *w.recorder,
                                                              w.metrics.get(), *w.store);
    return w;
  }();
  return w;
}

// The messages of one input, separated by "\n#--\n".
std::vector<std::string> Messages(std::string_view all) {
  static constexpr std::string_view kSep = "\n#--\n";
  std::vector<std::string> out;
  while (out.size() < 48) {
    size_t at = all.find(kSep);
    out.emplace_back(all.substr(0, at));
    if (at == std::string_view::npos) break;
    all.remove_prefix(at + kSep.size());
  }
  return out;
}

// The codes a status may carry.
const std::set<std::string_view> kStatusCodes = {
    "not_authenticated", "too_many_subscriptions", "session_id_too_long", "tmux_error",
    "policy_denied",     "confirm_required",       "watch_only",          "line_too_long"};

const std::set<std::string_view> kEventTypes = {"auth_ok", "session_list", "auth_error", "pong",
                                                "command_blocked", "status", "output"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = TheWorld();
  std::vector<std::string> messages =
      Messages(std::string_view(reinterpret_cast<const char*>(data), size));

  kavro::tmux::MemoryTmux& tmux = *w.tmux;
  tmux.Reset();
  tmux.AddPane({"main:0.0", "main", "zsh", "host"}, "$ ");
  tmux.AddPane({"main:0.1", "main", "zsh", "<b>&"}, "$ ");
  // A fresh action path: the lines it keeps typed must not carry over from
  // one input to the next.
  w.actions = std::make_unique<kavro::actions::PaneActions>(*w.tmux, *w.policy, *w.recorder,
                                                            w.metrics.get(), *w.store);
  std::vector<Sent> sent;
  // The tmux calls made before each message was handled.
  std::vector<size_t> calls_before;
  const int64_t gauge_before = w.metrics->ws_current.load();
  std::unique_ptr<kavro::ws::Hub> hub = FreshHub(tmux, w.metrics.get());
  {
    auto conn = std::make_shared<RecordingConn>(&sent, tmux);
    auto handler = kavro::ws::NewConn(
        conn, {*hub, tmux, *w.store, *w.actions, *w.recorder, w.metrics.get(), {}}, "");
    for (const std::string& m : messages) {
      calls_before.push_back(tmux.Calls().size());
      handler->OnMessage(m);
    }
    handler->OnClose();
  }
  FUZZ_CHECK(w.metrics->ws_current.load() == gauge_before, "the connection gauge moved by {}",
             w.metrics->ws_current.load() - gauge_before);

  // The connection is gone from the hub: changes of the panes it may have
  // followed reach nobody (a dangling subscriber would be a use after free).
  static uint64_t tick = 0;
  ++tick;
  for (const char* pane : {"main:0.0", "main:0.1", "", "main:0.2"}) {
    hub->PushIfChanged(pane, fmt::format("$ tick {}\n", tick));
  }

  bool auth_ok = false;
  size_t statuses = 0;
  for (size_t i = 0; i < sent.size(); ++i) {
    const std::string& frame = sent[i].frame;
    FUZZ_CHECK(!frame.empty() && frame.back() == '\n', "frame without its line feed: '{}'",
               Printable(frame));
    FUZZ_CHECK(frame.find('\n') == frame.size() - 1, "raw line feed inside '{}'",
               Printable(frame));
    json::parse_options strict;
    strict.max_depth = 64;
    json::error_code ec;
    json::value v = json::parse(frame, ec, {}, strict);
    FUZZ_CHECK(!ec, "frame is not JSON ({}): '{}'", ec.message(), Printable(frame));
    FUZZ_CHECK(v.is_object(), "frame is not an object");
    const json::object& o = v.get_object();
    FUZZ_CHECK(o.size() >= 2 && o.begin()->key() == "type" && (o.begin() + 1)->key() == "ts",
               "frame does not begin with type and ts: '{}'", Printable(frame));
    FUZZ_CHECK(o.at("type").is_string(), "type is not text");
    std::string_view type = o.at("type").get_string();
    FUZZ_CHECK(kEventTypes.count(type), "unknown event type '{}'", Printable(type));
    FUZZ_CHECK(o.at("ts").is_string() && kavro::common::ParseRFC3339(o.at("ts").get_string()),
               "ts is not a time: '{}'", Printable(frame));
    for (const auto& m : o) {
      FUZZ_CHECK(m.key() == "type" || m.key() == "ts" || m.key() == "session_id" ||
                     m.key() == "payload",
                 "unexpected key '{}'", Printable(m.key()));
    }
    if (o.contains("session_id")) {
      FUZZ_CHECK(o.at("session_id").is_string() && !o.at("session_id").get_string().empty(),
                 "session_id present but empty");
    }
    if (type == "auth_ok") auth_ok = true;
    if (type == "status") {
      ++statuses;
      FUZZ_CHECK(!o.contains("session_id"), "status with a session_id");
      const json::value* p = o.if_contains("payload");
      FUZZ_CHECK(p && p->is_object() && p->get_object().contains("reason") &&
                     p->get_object().at("reason").is_string() &&
                     p->get_object().contains("state") &&
                     p->get_object().at("state") == "blocked",
                 "malformed status '{}'", Printable(frame));
      // A refusal names its code; a message that could not be read has none.
      const size_t keys = p->get_object().size();
      const json::value* code = p->get_object().if_contains("code");
      FUZZ_CHECK(keys == 2 || (keys == 3 && code && code->is_string() &&
                               kStatusCodes.count(code->get_string())),
                 "status with an unknown code or key '{}'", Printable(frame));
    }
    if (type == "command_blocked") {
      const json::value* p = o.if_contains("payload");
      FUZZ_CHECK(p && p->is_object() && p->get_object().contains("command") &&
                     p->get_object().contains("rule"),
                 "malformed command_blocked '{}'", Printable(frame));
      std::string_view rule = p->get_object().at("rule").as_string();
      FUZZ_CHECK(rule == "allowlist" || rule == "denylist" || rule == "confirm_required",
                 "blocked by rule '{}'", Printable(rule));
      FUZZ_CHECK(auth_ok, "an input was judged before any auth succeeded");
    }
    if (type == "auth_error") {
      const json::value* p = o.if_contains("payload");
      FUZZ_CHECK(o.size() == 3 && p && p->is_object() && p->get_object().size() == 1 &&
                     p->get_object().contains("code") &&
                     (p->get_object().at("code") == "invalid_credentials" ||
                      p->get_object().at("code") == "rate_limited"),
                 "malformed auth_error '{}'", Printable(frame));
    }
    if (type == "pong") {
      FUZZ_CHECK(o.size() == 2, "pong with more than type and ts: '{}'", Printable(frame));
    }
    if (type == "auth_ok") {
      // The device's role and nothing else.
      const json::value* p = o.if_contains("payload");
      FUZZ_CHECK(o.size() == 3 && p && p->is_object() && p->get_object().size() == 1 &&
                     p->get_object().contains("role") &&
                     (p->get_object().at("role") == "drive" ||
                      p->get_object().at("role") == "watch"),
                 "malformed auth_ok '{}'", Printable(frame));
    }
  }
  FUZZ_CHECK(statuses <= messages.size(), "{} status events for {} messages", statuses,
             messages.size());

  // tmux: nothing before a successful auth; typed input only when allowed.
  size_t authed_from = SIZE_MAX;  // the first tmux call after the first "auth_ok"
  for (const Sent& f : sent) {
    if (f.frame.rfind("{\"type\":\"auth_ok\"", 0) == 0) {
      authed_from = f.tmux_calls_before;
      break;
    }
  }
  const auto calls = tmux.Calls();
  size_t inputs = 0;
  // Each pane's line as the shell sees it, rebuilt from the keys tmux was
  // sent: a line is entered only when the policy allows it whole. A line
  // after any key the agent cannot follow is not judged (it says so).
  struct ShellLine {
    std::string text;
    bool unknown = false;
  };
  std::map<std::string, ShellLine> lines;
  auto upper = [](std::string k) {
    for (char& c : k) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return k;
  };
  auto enter = [&](const std::string& pane) {
    ShellLine& l = lines[pane];
    if (!l.unknown && !l.text.empty()) {
      auto d = w.policy->Evaluate(l.text, false);
      FUZZ_CHECK(d.allowed, "line '{}' entered though the policy refuses it ({})",
                 Printable(l.text), d.rule);
    }
    l = {};
  };
  for (size_t m = 0; m < calls_before.size(); ++m) {
    const size_t end = m + 1 < calls_before.size() ? calls_before[m + 1] : calls.size();
    bool typing = false;
    for (size_t k = calls_before[m]; k < end; ++k) {
      const auto& call = calls[k];
      if (call.op == "ListPanes" || call.op == "AlternateScreen") continue;
      FUZZ_CHECK(k >= authed_from, "tmux {} called before a successful auth", call.op);
      if (call.op == "Resize") continue;
      FUZZ_CHECK(call.op == "SendKeys", "a connection called tmux {}", call.op);
      typing = true;
      const std::string& pane = call.args[0];
      for (size_t a = 1; a < call.args.size(); ++a) {
        const std::string& item = call.args[a];
        ShellLine& l = lines[pane];
        if (item.rfind("text:", 0) == 0) {
          const std::string text = item.substr(5);
          for (char c : text) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) l.unknown = true;
          }
          l.text += text;
          continue;
        }
        const std::string key = upper(item.substr(4));
        if (key == "ENTER" || key == "C-M" || key == "^M" || key == "C-J" || key == "^J" ||
            key == "KPENTER") {
          enter(pane);
        } else if (key == "C-U" || key == "^U" || key == "C-C" || key == "^C") {
          l = {};
        } else {
          l.unknown = true;
        }
      }
    }
    if (typing) ++inputs;
  }
  FUZZ_CHECK(inputs <= messages.size(), "{} inputs typed for {} messages", inputs,
             messages.size());
  return 0;
}
