// Watch-only devices through a real agent and a real tmux: what they may
// still do, every action refused over both transports with tmux untouched,
// a role changed under an open session, the role route, old registries and
// the pair codes at start-up.
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "agent/ws_fixture.h"
#include "auth/store.h"
#include "common/file.h"
#include "support/wait.h"

namespace kavro::testing {
namespace {

namespace json = boost::json;
using std::chrono::milliseconds;

constexpr char kWatchCode[] = "e2e-watch-code";

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Paired {
  std::string id, token, role;
  Headers headers() const { return {{"X-Device-Id", id}, {"Authorization", "Bearer " + token}}; }
};

class RolesEndToEnd : public WsEndToEnd {
 protected:
  void StartWithWatchCode() { StartAgent({{"KAVRO_WATCH_PAIR_CODE", kWatchCode}}); }

  Paired PairWith(const std::string& code) {
    auto res = Post(agent_->HostPort(), "/api/v1/pair/start", "{\"pair_code\":\"" + code + "\"}");
    EXPECT_EQ(res.status, 200) << res.body;
    if (res.status != 200) return {};
    auto v = json::parse(res.body).as_object();
    return {std::string(v.at("device_id").as_string()),
            std::string(v.at("device_token").as_string()), std::string(v.at("role").as_string())};
  }

  HttpResponse Admin(const std::string& target, const std::string& body) {
    return Post(agent_->HostPort(), target, body, {{"Authorization", std::string("Bearer ") + kAdmin}});
  }

  // An authenticated live session of `d`; its auth_ok is returned through
  // `ok`, its listing is consumed.
  std::unique_ptr<WsClient> Live(const Paired& d, json::object* ok = nullptr) {
    auto c = Dial();
    if (c == nullptr) return nullptr;
    EXPECT_TRUE(c->SendText(Auth(d.id, d.token)));
    json::object auth = NextOf(*c, "auth_ok");
    EXPECT_FALSE(auth.empty());
    if (ok != nullptr) *ok = auth;
    EXPECT_FALSE(NextOf(*c, "session_list").empty());
    return c;
  }

  // What tmux shows of the session: every pane with its size and window
  // name, and the first pane's text.
  std::string TmuxState() {
    // A name of its own: tmux's automatic renaming (the shell's name once it
    // runs) must not pass for a rename.
    if (!named_) {
      tmux_.TmuxOrFail({"rename-window", "-t", "main:0", "first"});
      named_ = true;
    }
    return tmux_.TmuxOrFail({"list-panes", "-s", "-t", "main", "-F",
                             "#{pane_id} #{window_name} #{pane_width}x#{pane_height}"}) +
           tmux_.TmuxOrFail({"capture-pane", "-p", "-t", tmux_.FirstPane()});
  }

  std::string AuditText() {
    return Get(agent_->HostPort(), "/api/v1/audit?limit=200",
               {{"Authorization", std::string("Bearer ") + kAdmin}})
        .body;
  }

  bool named_ = false;  // the first window renamed by TmuxState

  // Waits until the last line of the pane is the bare prompt.
  bool PromptOnly(const std::string& pane) {
    return WaitUntil([&] {
      std::string screen = tmux_.TmuxOrFail({"capture-pane", "-p", "-t", pane});
      while (!screen.empty() && (screen.back() == '\n' || screen.back() == ' ')) screen.pop_back();
      last_line_ = screen.substr(screen.rfind('\n') + 1);
      return last_line_ == "$";
    });
  }

  std::string last_line_;  // the last line PromptOnly saw

  static std::string Resize(const std::string& pane, int cols, int rows) {
    return "{\"type\":\"resize\",\"payload\":{\"session_id\":\"" + pane +
           "\",\"cols\":" + std::to_string(cols) + ",\"rows\":" + std::to_string(rows) + "}}";
  }
};

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string KeysMessage(const std::string& pane, const std::string& items) {
  return "{\"type\":\"keys\",\"payload\":{\"session_id\":\"" + pane + "\",\"keys\":[" + items +
         "]}}";
}
std::string Text(const std::string& t) { return "{\"text\":" + json::serialize(json::value(t)) + "}"; }
std::string Key(const std::string& k) { return "{\"key\":\"" + k + "\"}"; }

// The status that answers a refused message.
void ExpectWatchOnly(const json::object& st) {
  ASSERT_FALSE(st.empty());
  EXPECT_EQ(json::serialize(st.at("payload")),
            R"({"reason":"device is watch-only","state":"blocked","code":"watch_only"})");
}

TEST_F(RolesEndToEnd, WatchDeviceReadsButEveryActionIsRefusedAndTmuxUntouched) {
  StartWithWatchCode();
  const std::string pane = tmux_.FirstPane();
  const Paired watch = PairWith(kWatchCode);
  EXPECT_EQ(watch.role, "watch");
  EXPECT_EQ(PairWith(kPairCode).role, "drive");

  // Listing and live output stay open to it.
  auto list = Get(agent_->HostPort(), "/api/v1/sessions", watch.headers());
  EXPECT_EQ(list.status, 200) << list.body;
  json::object ok;
  auto c = Live(watch, &ok);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(json::serialize(ok.at("payload")), R"({"role":"watch"})");
  ASSERT_TRUE(c->SendText(Subscribe(pane, 0)));
  ASSERT_FALSE(NextOf(*c, "output").empty());
  tmux_.TmuxOrFail({"send-keys", "-t", pane, "echo seen-by-$((6*7))", "C-m"});
  bool seen = false;
  for (int i = 0; i < 20 && !seen; ++i) {
    auto ev = NextOf(*c, "output");
    if (ev.empty()) break;
    seen = std::string(ev.at("payload").at("data").as_string()).find("seen-by-42") !=
           std::string::npos;
  }
  EXPECT_TRUE(seen);
  ASSERT_TRUE(tmux_.WaitForText(pane, "seen-by-42"));
  // The shell has printed all it will: what follows may change nothing.
  ASSERT_TRUE(PromptOnly(pane)) << last_line_;

  const std::string before = TmuxState();
  struct HttpCase {
    std::string target, body;
  };
  const HttpCase http_cases[] = {
      {"/api/v1/sessions/" + pane + "/command", R"({"command":"echo typed-by-watch"})"},
      {"/api/v1/panes/" + pane + "/split", R"({"direction":"v"})"},
      {"/api/v1/panes/" + pane + "/new_window", R"({"name":"by-watch"})"},
      {"/api/v1/panes/" + pane + "/rename_window", R"({"name":"by-watch"})"},
      {"/api/v1/panes/" + pane + "/close", R"({"require_confirm":true})"},
      // Refused before the body is looked at.
      {"/api/v1/sessions/" + pane + "/command", "{not json"},
  };
  for (const HttpCase& hc : http_cases) {
    SCOPED_TRACE(hc.target + " " + hc.body);
    auto res = Post(agent_->HostPort(), hc.target, hc.body, watch.headers());
    EXPECT_EQ(res.status, 403);
    EXPECT_EQ(res.body, "{\"error\":\"device is watch-only\"}\n");
  }
  const std::string ws_cases[] = {
      Input(pane, "echo typed-by-watch\n"),
      Input(pane, "rm -rf /tmp/x\n"),  // refused for the role, not judged
      KeysMessage(pane, Text("echo typed-by-watch") + "," + Key("Enter")),
      Resize(pane, 60, 10),
  };
  for (const std::string& msg : ws_cases) {
    SCOPED_TRACE(msg);
    ASSERT_TRUE(c->SendText(msg));
    ExpectWatchOnly(NextOf(*c, "status"));
  }
  EXPECT_EQ(TmuxState(), before);

  const std::string audit = AuditText();
  for (const char* action :
       {"command", "split_pane", "new_window", "rename_window", "close_pane", "input", "keys",
        "resize"}) {
    EXPECT_NE(audit.find(std::string("\"action\":\"") + action + "\""), std::string::npos)
        << action << "\n" << audit;
  }
  size_t refused = 0;
  for (size_t at = audit.find("\"refused\""); at != std::string::npos;
       at = audit.find("\"refused\"", at + 1)) {
    ++refused;
  }
  EXPECT_EQ(refused, std::size(http_cases) + std::size(ws_cases)) << audit;

  // It may still revoke itself.
  auto self = Post(agent_->HostPort(), "/api/v1/devices/self/revoke", "", watch.headers());
  EXPECT_EQ(self.status, 200) << self.body;
}

TEST_F(RolesEndToEnd, RoleRouteAppliesToTheOpenSessionAtOnce) {
  StartAgent();
  const std::string pane = tmux_.FirstPane();
  const Paired d = PairWith(kPairCode);
  json::object ok;
  auto c = Live(d, &ok);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(json::serialize(ok.at("payload")), R"({"role":"drive"})");
  ASSERT_TRUE(c->SendText(Input(pane, "echo drove-$((6*7))\n")));
  ASSERT_TRUE(tmux_.WaitForText(pane, "drove-42"));
  ASSERT_TRUE(PromptOnly(pane)) << last_line_;

  auto res = Admin("/api/v1/devices/" + d.id + "/role", R"({"role":"watch"})");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"device_id\":\"" + d.id + "\",\"role\":\"watch\"}\n");
  auto pushed = NextOf(*c, "role");
  ASSERT_FALSE(pushed.empty());
  EXPECT_EQ(json::serialize(pushed.at("payload")), R"({"role":"watch"})");

  const std::string before = TmuxState();
  ASSERT_TRUE(c->SendText(Input(pane, "echo after-change\n")));
  ExpectWatchOnly(NextOf(*c, "status"));
  auto http = Post(agent_->HostPort(), "/api/v1/sessions/" + pane + "/command",
                   R"({"command":"echo after-change"})", d.headers());
  EXPECT_EQ(http.status, 403);
  EXPECT_EQ(TmuxState(), before);

  auto listing = Get(agent_->HostPort(), "/api/v1/devices",
                     {{"Authorization", std::string("Bearer ") + kAdmin}});
  EXPECT_NE(listing.body.find("\"role\":\"watch\""), std::string::npos) << listing.body;

  // Back to drive: the same session types again.
  EXPECT_EQ(Admin("/api/v1/devices/" + d.id + "/role", R"({"role":"drive"})").status, 200);
  ASSERT_FALSE(NextOf(*c, "role").empty());
  ASSERT_TRUE(c->SendText(Input(pane, "echo again-$((6*7))\n")));
  EXPECT_TRUE(tmux_.WaitForText(pane, "again-42"));

  const Paired gone = PairWith(kPairCode);
  ASSERT_EQ(Post(agent_->HostPort(), "/api/v1/devices/self/revoke", "", gone.headers()).status,
            200);
  struct Case {
    std::string id, body;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {d.id, R"({"role":"admin"})", 400, R"({"error":"invalid role"})"},
      {d.id, R"({"role":"Watch"})", 400, R"({"error":"invalid role"})"},
      {d.id, R"({"role":1})", 400, R"({"error":"invalid role"})"},
      {d.id, "{}", 400, R"({"error":"invalid role"})"},
      {"no-such-device", R"({"role":"watch"})", 404, R"({"error":"device not found"})"},
      {gone.id, R"({"role":"watch"})", 409, R"({"error":"device revoked"})"},
  };
  for (const Case& rc : cases) {
    SCOPED_TRACE(rc.body + " " + rc.id);
    auto r = Admin("/api/v1/devices/" + rc.id + "/role", rc.body);
    EXPECT_EQ(r.status, rc.status);
    EXPECT_EQ(r.body, rc.answer + "\n");
  }
  EXPECT_EQ(Post(agent_->HostPort(), "/api/v1/devices/" + d.id + "/role", R"({"role":"watch"})",
                 d.headers())
                .status,
            401);
  const std::string audit = AuditText();
  EXPECT_NE(audit.find("\"action\":\"device_role\""), std::string::npos) << audit;
  EXPECT_NE(audit.find("\"command\":\"watch\""), std::string::npos) << audit;
}

TEST_F(RolesEndToEnd, RegistryWithoutRolesLoadsAsDrive) {
  // As an agent without roles wrote it.
  const std::string hash = auth::HashToken("sample-token");
  ASSERT_TRUE(common::MkdirAll(home_.path() + "/data", 0700));
  ASSERT_TRUE(common::WriteFileAtomic(
      home_.path() + "/data/devices.json",
      R"([{"device_id":"old-device","token_hash":")" + hash +
          R"(","created_at":"2024-01-01T00:00:00Z","last_seen_at":"2024-01-01T00:00:00Z",)"
          R"("revoked":false}])",
      0600, true));
  StartAgent();
  const Paired old{"old-device", "sample-token", ""};
  json::object ok;
  auto c = Live(old, &ok);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(json::serialize(ok.at("payload")), R"({"role":"drive"})");
  auto res = Post(agent_->HostPort(), "/api/v1/sessions/" + tmux_.FirstPane() + "/command",
                  R"j({"command":"echo old-$((6*7))"})j", old.headers());
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_TRUE(tmux_.WaitForText(tmux_.FirstPane(), "old-42"));
}

TEST_F(RolesEndToEnd, EqualPairCodesFailStartUp) {
  AgentProcess::Options o;
  o.env = LoopbackAgentEnv(home_.path(), kPairCode, kAdmin);
  o.env["KAVRO_WATCH_PAIR_CODE"] = kPairCode;
  o.wait_listening = false;
  auto agent = AgentProcess::Start(o);
  ASSERT_NE(agent, nullptr);
  EXPECT_EQ(agent->WaitExit(milliseconds(10000)), 1);
  EXPECT_NE(agent->Log().find("KAVRO_PAIR_CODE and KAVRO_WATCH_PAIR_CODE are equal"),
            std::string::npos)
      << agent->Log();
}

// Typed sequences over the live channel, under the built-in policy and under
// a policy file: a denied line never reaches Enter whichever way it was
// typed, and the pane's line is left empty; allowed lines run.
TEST_F(RolesEndToEnd, TypedLinesAreJudgedWholeBeforeEnter) {
  TempDir files;
  const std::string dir = files.path();
  struct Policy {
    const char* name;
    std::string file;  // "" for the built-in policy
    // The command a case types, and whether its effect is seen.
    std::function<std::string(const std::string& tag)> denied;
    std::function<bool(const std::string& tag)> denied_had_effect;
    std::string rule;
  };
  const Policy policies[] = {
      {"built-in", "",
       [&](const std::string& tag) {
         // Made first, so that running the line would be seen.
         EXPECT_TRUE(common::WriteFileAtomic(dir + "/victim-" + tag, "x", 0600, false));
         return "rm -rf " + dir + "/victim-" + tag;
       },
       [&](const std::string& tag) { return !Exists(dir + "/victim-" + tag); }, "denylist"},
      {"file", "denylist:\n  - 'touch\\s+\\S*forbidden'\n",
       [&](const std::string& tag) { return "touch " + dir + "/forbidden-" + tag; },
       [&](const std::string& tag) { return Exists(dir + "/forbidden-" + tag); }, "denylist"},
  };
  // How a case types `line` and submits it, as messages.
  struct Form {
    const char* name;
    std::function<std::vector<std::string>(const std::string& pane, const std::string& line)> msgs;
  };
  const Form forms[] = {
      {"keys in three pieces",
       [](const std::string& p, const std::string& l) {
         const size_t a = l.size() / 3, b = 2 * l.size() / 3;
         return std::vector<std::string>{KeysMessage(p, Text(l.substr(0, a))),
                                         KeysMessage(p, Text(l.substr(a, b - a))),
                                         KeysMessage(p, Text(l.substr(b))),
                                         KeysMessage(p, Key("Enter"))};
       }},
      {"Backspace corrections",
       [](const std::string& p, const std::string& l) {
         return std::vector<std::string>{
             KeysMessage(p, Text(l.substr(0, 4) + "xy")), KeysMessage(p, Key("BSpace")),
             KeysMessage(p, Key("BSpace") + "," + Text(l.substr(4)) + "," + Key("C-m"))};
       }},
      {"C-u and retyping",
       [](const std::string& p, const std::string& l) {
         return std::vector<std::string>{
             KeysMessage(p, Text("echo harmless") + "," + Key("C-u")),
             KeysMessage(p, Text(l)), KeysMessage(p, Key("Enter"))};
       }},
      {"one character per keys message",
       [](const std::string& p, const std::string& l) {
         std::vector<std::string> out;
         for (char c : l) out.push_back(KeysMessage(p, Text(std::string(1, c))));
         out.push_back(KeysMessage(p, Key("Enter")));
         return out;
       }},
      {"input in two pieces",
       [](const std::string& p, const std::string& l) {
         return std::vector<std::string>{Input(p, l.substr(0, 5)), Input(p, l.substr(5) + "\n")};
       }},
  };
  for (const Policy& policy : policies) {
    SCOPED_TRACE(policy.name);
    std::map<std::string, std::string> env;
    if (!policy.file.empty()) {
      const std::string path = dir + "/policy.yaml";
      ASSERT_TRUE(common::WriteFileAtomic(path, policy.file, 0600, false));
      env["KAVRO_POLICY_PATH"] = path;
    }
    agent_.reset();
    StartAgent(env);
    const std::string pane = tmux_.FirstPane();
    const Paired d = PairWith(kPairCode);
    auto c = Live(d);
    ASSERT_NE(c, nullptr);
    int n = 0;
    std::vector<std::string> denied;
    for (const Form& form : forms) {
      SCOPED_TRACE(form.name);
      const std::string tag = std::string(policy.name) + "-" + std::to_string(++n);
      const std::string line = policy.denied(tag);
      denied.push_back(line);
      for (const std::string& msg : form.msgs(pane, line)) ASSERT_TRUE(c->SendText(msg));
      auto blocked = NextOf(*c, "command_blocked");
      ASSERT_FALSE(blocked.empty());
      EXPECT_EQ(blocked.at("payload").at("command").as_string(), line);
      EXPECT_EQ(blocked.at("payload").at("rule").as_string(), policy.rule);
      // The pane's line is empty again: only the prompt is left on it.
      EXPECT_TRUE(PromptOnly(pane)) << last_line_;

      // An allowed line typed the same way runs.
      const std::string made = dir + "/made-" + tag;
      for (const std::string& msg : form.msgs(pane, "touch " + made)) {
        ASSERT_TRUE(c->SendText(msg));
      }
      EXPECT_TRUE(WaitUntil([&] { return Exists(made); })) << made;
      // The shell is back at its prompt before the next case types: typing
      // ahead of the prompt would mix the two on the screen.
      ASSERT_TRUE(PromptOnly(pane)) << last_line_;
      EXPECT_FALSE(policy.denied_had_effect(tag));
    }
    // The audit trail shows each line as it was judged.
    const std::string audit = AuditText();
    for (const std::string& line : denied) {
      EXPECT_NE(audit.find("\"action\":\"line\",\"command\":" +
                           json::serialize(json::value(line)) +
                           ",\"result\":\"blocked\",\"rule\":\"" + policy.rule + "\""),
                std::string::npos)
          << line << "\n" << audit;
    }
  }
}

}  // namespace
}  // namespace kavro::testing
