// The /ws endpoint end to end, in process: a real HTTP server on loopback,
// the real device store, audit logger, policy, hub and metrics, and a
// private tmux server. Clients are the synchronous test client.
#include "ws/conn.h"

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "actions/actions.h"
#include "audit/logger.h"
#include "auth/guesslimit.h"
#include "audit/recorder.h"
#include "auth/store.h"
#include "metrics/metrics.h"
#include "policy/policy.h"
#include "http/server.h"
#include "support/agent_process.h"
#include "support/fake_tmux.h"
#include "support/http_client.h"
#include "support/tmux_server.h"
#include "support/wait.h"
#include "support/ws_client.h"
#include "tmux/process.h"
#include "ws/hub.h"

namespace kavro::ws {
namespace {

namespace json = boost::json;
namespace kt = kavro::testing;
using namespace std::chrono_literals;
using kt::WaitUntil;
using kt::WsClient;
using kt::WsDialOptions;
using kt::WsMessage;

// The event text with its time stamp replaced by "TS", after checking the
// time stamp's form.
std::string Normalize(const std::string& event) {
  static const std::regex ts(R"re("ts":"([^"]*)")re");
  static const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?Z)");
  std::smatch m;
  if (std::regex_search(event, m, ts)) {
    EXPECT_TRUE(std::regex_match(m[1].str(), rfc3339)) << m[1];
  }
  return std::regex_replace(event, ts, R"("ts":"TS")");
}

json::object Parse(const WsMessage& m) {
  EXPECT_FALSE(m.data.empty());
  EXPECT_EQ(m.data.back(), '\n') << "event without its line feed";
  boost::system::error_code ec;
  json::value v = json::parse(m.data, ec);
  EXPECT_FALSE(ec) << m.data;
  return v.is_object() ? v.as_object() : json::object{};
}

std::string Str(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// ---------------------------------------------------------------------------

class WsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmux_.Start());
    auto store = auth::NewStore(dir_.path());
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
    auto creds = store_->CreateDevice();
    ASSERT_TRUE(creds);
    creds_ = *creds;
    auto logger = audit::NewLogger(dir_.path(), 10 << 20, 3);
    ASSERT_TRUE(logger) << logger.error().message();
    logger_ = std::move(*logger);
    metrics_ = metrics::NewCollector();
    policy_ = policy::Default();
    recorder_ = std::make_unique<audit::Recorder>(logger_.get(), nullptr, metrics_.get());
    actions_ = std::make_unique<actions::PaneActions>(process_, *policy_, *recorder_,
                                                      metrics_.get(), *store_);
    hub_ = NewHub(process_, 30, 200, metrics_.get(), "snapshot");
  }

  void TearDown() override {
    StopPoller();
    if (server_) {
      // Every session has ended with its client: none is left behind.
      EXPECT_TRUE(WaitUntil([&] { return server_->OpenConnections() == 0; }))
          << "connections left: " << server_->OpenConnections();
      server_->Close();
      serving_.join();
    }
  }

  void StartServer(Security sec = {}, http::WebSocketLimits limits = {}, bool tls = false) {
    auto ws = HandleWS({*hub_, process_, *store_, *actions_, *recorder_, metrics_.get(), guards_},
                       std::move(sec), limits);
    server_ = std::make_unique<http::Server>(
        "127.0.0.1:0", [ws](http::ResponseWriter& w, http::Request& r) {
          if (r.msg.target() == "/ws") return ws(w, r);
          w.WriteHeader(404);
        });
    ASSERT_TRUE(server_->Listen());
    addr_ = server_->BoundAddress();
    if (tls) {
      cert_ = dir_.path() + "/cert.pem";
      key_ = dir_.path() + "/key.pem";
      std::string cmd =
          "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" +
          key_ + "' -out '" + cert_ + "' -subj /CN=localhost -days 2 >/dev/null 2>&1";
      ASSERT_EQ(std::system(cmd.c_str()), 0);
      serving_ = std::thread([this] { (void)server_->ServeTLS(cert_, key_); });
    } else {
      serving_ = std::thread([this] { (void)server_->Serve(); });
    }
  }

  // The agent's poller, at a short interval.
  void StartPoller() { hub_->Start(); }
  void StopPoller() { hub_->Stop(); }

  std::unique_ptr<WsClient> Dial(WsDialOptions opts = {}) {
    auto r = WsClient::Dial(addr_, opts);
    EXPECT_TRUE(r.client) << "status " << r.status << ": " << r.error;
    return std::move(r.client);
  }

  // The next message as text ("" after a timeout or the end).
  static std::string NextText(WsClient& c, std::chrono::milliseconds timeout = 5s) {
    auto m = c.Read(timeout);
    if (!m) return "";
    EXPECT_TRUE(m->text) << "events are text messages";
    return m->data;
  }
  static json::object Next(WsClient& c, std::chrono::milliseconds timeout = 5s) {
    auto m = c.Read(timeout);
    if (!m) {
      ADD_FAILURE() << "no message: " << c.EndReason();
      return {};
    }
    return Parse(*m);
  }
  // Skips other events (output) until one of `type` arrives.
  static json::object NextOfType(WsClient& c, std::string_view type,
                                 std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto m = c.Read(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
      if (!m) break;
      auto o = Parse(*m);
      if (Str(o, "type") == type) return o;
    }
    ADD_FAILURE() << "no " << type << " event";
    return {};
  }

  std::string AuthMessage(const std::string& device, const std::string& token) {
    std::string s = R"({"type":"auth","payload":{"device_id":)" + json::serialize(json::value(device)) +
                    R"(,"device_token":)" + json::serialize(json::value(token)) + "}}";
    return s;
  }
  // Authenticates and consumes auth_ok and session_list.
  void Auth(WsClient& c) {
    ASSERT_TRUE(c.SendText(AuthMessage(creds_.device_id, creds_.token)));
    EXPECT_EQ(Str(Next(c), "type"), "auth_ok");
    EXPECT_EQ(Str(Next(c), "type"), "session_list");
  }
  // A round trip: everything sent before it has been handled.
  static void Sync(WsClient& c) {
    ASSERT_TRUE(c.SendText(R"({"type":"ping"})"));
    EXPECT_EQ(Str(NextOfType(c, "pong"), "type"), "pong");
  }

  std::vector<json::object> AuditLines() {
    std::ifstream in(dir_.path() + "/audit.log");
    std::vector<json::object> out;
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      out.push_back(json::parse(line).as_object());
    }
    return out;
  }

  std::string PaneFormat(const std::string& pane, const std::string& format) {
    std::string s = tmux_.TmuxOrFail({"display-message", "-p", "-t", pane, format});
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

  kt::TmuxServer tmux_;
  tmux::ProcessTmux process_;
  kt::TempDir dir_;
  std::unique_ptr<auth::Store> store_;
  auth::Credentials creds_;
  std::unique_ptr<audit::Logger> logger_;
  std::unique_ptr<metrics::Collector> metrics_;
  std::unique_ptr<policy::Engine> policy_;
  std::unique_ptr<audit::Recorder> recorder_;
  std::unique_ptr<actions::PaneActions> actions_;
  std::unique_ptr<Hub> hub_;
  AuthGuards guards_;
  std::unique_ptr<http::Server> server_;
  std::thread serving_;
  std::string addr_, cert_, key_;
};

// ---------------------------------------------------------------------------
// Messages before authentication.

TEST_F(WsTest, PingBeforeAuthIsAnsweredWithPong) {
  StartServer();
  auto c = Dial();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->SendText(R"({"type":"ping","session_id":"x:0.0","payload":{"a":1}})"));
  EXPECT_EQ(Normalize(NextText(*c)), "{\"type\":\"pong\",\"ts\":\"TS\"}\n");
}

TEST_F(WsTest, PaneMessagesBeforeAuthAreRefused) {
  StartServer();
  std::string pane = tmux_.FirstPane();
  auto c = Dial();
  ASSERT_TRUE(c);
  const std::string messages[] = {
      R"({"type":"input","payload":{"session_id":")" + pane + R"(","data":"echo no\n"}})",
      R"({"type":"resize","payload":{"session_id":")" + pane + R"(","cols":100,"rows":30}})",
      R"({"type":"subscribe","payload":{"session_id":")" + pane + R"(","from_seq":0}})",
      R"({"type":"input"})",  // refused before its payload is looked at
  };
  for (const auto& m : messages) {
    ASSERT_TRUE(c->SendText(m));
    EXPECT_EQ(Normalize(NextText(*c)),
              "{\"type\":\"status\",\"ts\":\"TS\",\"payload\":{\"reason\":\"not "
              "authenticated\",\"state\":\"blocked\",\"code\":\"not_authenticated\"}}\n")
        << m;
  }
  EXPECT_TRUE(AuditLines().empty());
  EXPECT_EQ(metrics_->commands_sent.load(), 0u);
  EXPECT_EQ(metrics_->commands_blocked.load(), 0u);
  EXPECT_EQ(metrics_->ws_auth_failures.load(), 0u);
}

TEST_F(WsTest, UnknownTypesGetNoAnswer) {
  StartServer();
  auto c = Dial();
  ASSERT_TRUE(c);
  for (const char* m : {R"({"type":"Auth","payload":{}})", R"({"type":"hello"})",
                        R"({"type":"PING"})", R"({})", "null", R"({"other":1})"}) {
    ASSERT_TRUE(c->SendText(m));
  }
  // Handled in order: the first answer is the pong.
  ASSERT_TRUE(c->SendText(R"({"type":"ping"})"));
  EXPECT_EQ(Str(Next(*c), "type"), "pong");
}

TEST_F(WsTest, MalformedMessagesGetStatusAndTheConnectionGoesOn) {
  StartServer();
  auto c = Dial();
  ASSERT_TRUE(c);
  const char* bad[] = {
      "not json",
      "",
      R"({"type":"ping"} trailing)",
      "[1,2]",
      R"("ping")",
      R"({"type":5})",
      R"({"type":"ping","session_id":7})",
      R"({"type":"auth"})",                                   // payload missing
      R"({"type":"auth","payload":{"device_id":5}})",         // wrong type in payload
      R"({"type":"auth","payload":[1]})",
      R"({"type":"auth","payload":{"device_id":5,"DEVICE_ID":"x"}})",  // any bad key fails
  };
  for (const char* m : bad) {
    ASSERT_TRUE(c->SendText(m));
    auto o = Next(*c);
    EXPECT_EQ(Str(o, "type"), "status") << m;
    EXPECT_FALSE(o.contains("session_id"));
    auto* p = o.if_contains("payload");
    ASSERT_TRUE(p && p->is_object()) << m;
    EXPECT_EQ(Str(p->as_object(), "state"), "blocked");
    EXPECT_FALSE(Str(p->as_object(), "reason").empty()) << m;
    EXPECT_EQ(p->as_object().size(), 2u);
  }
  Sync(*c);
  // Undecodable auth payloads are neither counted nor audited.
  EXPECT_EQ(metrics_->ws_auth_failures.load(), 0u);
  EXPECT_TRUE(AuditLines().empty());
  // The frame type is not looked at.
  ASSERT_TRUE(c->SendBinary(R"({"type":"ping"})"));
  EXPECT_EQ(Str(Next(*c), "type"), "pong");
}

// ---------------------------------------------------------------------------
// Authentication.

TEST_F(WsTest, WrongTokenGivesAuthErrorThenStatus) {
  StartServer();
  auto c = Dial();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->SendText(AuthMessage(creds_.device_id, "wrong")));
  EXPECT_EQ(Normalize(NextText(*c)),
            "{\"type\":\"auth_error\",\"ts\":\"TS\",\"payload\":{\"code\":\"invalid_"
            "credentials\"}}\n");
  EXPECT_EQ(Normalize(NextText(*c)),
            "{\"type\":\"status\",\"ts\":\"TS\",\"payload\":{\"reason\":\"auth "
            "failed\",\"state\":\"blocked\"}}\n");
  EXPECT_EQ(metrics_->ws_auth_failures.load(), 1u);
  auto lines = AuditLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Str(lines[0], "source"), "ws");
  EXPECT_EQ(Str(lines[0], "action"), "auth");
  EXPECT_EQ(Str(lines[0], "result"), "failed");
  EXPECT_EQ(Str(lines[0], "device_id"), creds_.device_id);
  // Still unauthenticated.
  ASSERT_TRUE(c->SendText(R"({"type":"subscribe","payload":{"session_id":"a:0.0"}})"));
  EXPECT_EQ(Str(Next(*c)["payload"].as_object(), "reason"), "not authenticated");
}

TEST_F(WsTest, RightTokenGivesAuthOkThenSessionList) {
  StartServer();
  std::string pane = tmux_.FirstPane();
  auto c = Dial();
  ASSERT_TRUE(c);
  // Key names match without regard to case; unknown keys are ignored.
  ASSERT_TRUE(c->SendText(R"({"TYPE":"auth","extra":[1,2],"Payload":{"Device_ID":)" +
                          json::serialize(json::value(creds_.device_id)) +
                          R"(,"device_token":)" + json::serialize(json::value(creds_.token)) +
                          "}}"));
  EXPECT_EQ(Normalize(NextText(*c)), "{\"type\":\"auth_ok\",\"ts\":\"TS\",\"payload\":{\"role\":\"drive\"}}\n");
  auto list = Parse(WsMessage{NextText(*c), true});
  EXPECT_EQ(Str(list, "type"), "session_list");
  EXPECT_FALSE(list.contains("session_id"));
  ASSERT_TRUE(list["payload"].is_array());
  bool found = false;
  for (const auto& p : list["payload"].as_array()) {
    const auto& o = p.as_object();
    EXPECT_EQ(o.size(), 4u);
    if (Str(o, "id") == pane) {
      found = true;
      EXPECT_EQ(Str(o, "session_name"), "main");
    }
  }
  EXPECT_TRUE(found) << json::serialize(list);
  auto lines = AuditLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Str(lines[0], "result"), "ok");
  EXPECT_EQ(Str(lines[0], "device_id"), creds_.device_id);
  EXPECT_EQ(metrics_->ws_auth_failures.load(), 0u);
}

TEST_F(WsTest, AListingThatFailsAfterAuthIsAnsweredWithAStatus) {
  StartServer();
  auto c = Dial();
  ASSERT_TRUE(c);
  // From here on every tmux call fails.
  kt::FakeTmux fake;
  fake.SetResult("lost the plot\n", 1);
  ASSERT_TRUE(c->SendText(AuthMessage(creds_.device_id, creds_.token)));
  EXPECT_EQ(Str(Next(*c), "type"), "auth_ok");
  auto o = Next(*c);
  EXPECT_EQ(Str(o, "type"), "status");
  auto p = o["payload"].as_object();
  EXPECT_EQ(Str(p, "code"), "tmux_error");
  EXPECT_EQ(Str(p, "state"), "blocked");
  EXPECT_NE(Str(p, "reason").find("lost the plot"), std::string::npos) << Str(p, "reason");
  // The session is authenticated all the same.
  Sync(*c);
}

TEST_F(WsTest, FailedSecondAuthKeepsTheConnectionAuthenticated) {
  StartServer();
  std::string pane = tmux_.FirstPane();
  auto c = Dial();
  ASSERT_TRUE(c);
  Auth(*c);
  ASSERT_TRUE(c->SendText(AuthMessage("nobody", "nothing")));
  EXPECT_EQ(Str(Next(*c), "type"), "auth_error");
  EXPECT_EQ(Str(Next(*c), "type"), "status");
  ASSERT_TRUE(c->SendText(R"({"type":"input","payload":{"session_id":")" + pane +
                          R"(","data":"true\n"}})"));
  Sync(*c);
  EXPECT_EQ(metrics_->commands_sent.load(), 1u);
  auto lines = AuditLines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(Str(lines[2], "action"), "line");  // the line it submitted
  EXPECT_EQ(Str(lines[3], "action"), "input");
  EXPECT_EQ(Str(lines[3], "device_id"), creds_.device_id);  // the earlier device
  EXPECT_EQ(Str(lines[3], "result"), "sent");
}

// Past the address's guessing limit a failed auth is answered "rate_limited"
// instead of "invalid_credentials", and a right one is still accepted; a
// session's fifth failure closes it.
TEST_F(WsTest, FailedAuthsAreAnsweredByCodeAndTheFifthClosesTheConnection) {
  auth::GuessLimiter guesses({/*max_failures=*/3});
  guards_.guesses = &guesses;
  StartServer();
  auto code = [](const json::object& error) {
    EXPECT_EQ(Str(error, "type"), "auth_error");
    auto* p = error.if_contains("payload");
    return p != nullptr && p->is_object() ? Str(p->as_object(), "code") : std::string();
  };
  auto fail = [&](WsClient& c) {
    EXPECT_TRUE(c.SendText(AuthMessage(creds_.device_id, "wrong")));
    std::string answer = code(Next(c));
    EXPECT_EQ(Str(Next(c), "type"), "status");
    return answer;
  };
  auto a = Dial();
  ASSERT_TRUE(a);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(fail(*a), "invalid_credentials") << i;
  EXPECT_EQ(fail(*a), "rate_limited");
  Auth(*a);  // four failures: the connection is open, and the device gets in
  Sync(*a);

  auto b = Dial();
  ASSERT_TRUE(b);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(fail(*b), "rate_limited") << i;
  EXPECT_TRUE(b->WaitEnded(5s));
  EXPECT_EQ(b->CloseCode(), 1008) << b->EndReason();
  EXPECT_EQ(metrics_->ws_auth_failures.load(), 9u);
  EXPECT_EQ(metrics_->auth_rate_limited.load(), 6u);
  EXPECT_FALSE(a->Ended());
}

// ---------------------------------------------------------------------------
// Driving panes.

TEST_F(WsTest, InputIsTypedAndShowsInOutput) {
  StartServer();
  std::string pane = tmux_.FirstPane();
  auto c = Dial();
  ASSERT_TRUE(c);
  Auth(*c);
  ASSERT_TRUE(c->SendText(R"({"type":"subscribe","payload":{"session_id":")" + pane +
                          R"(","from_seq":0}})"));
  Sync(*c);
  // Polling starts after the subscription, so every change arrives live and
  // in order.
  StartPoller();
  // The top-level session_id has no effect; the payload names the pane.
  ASSERT_TRUE(c->SendText(R"({"type":"input","session_id":"nowhere:9.9","payload":{"session_id":")" +
                          pane + R"(","data":"echo kavro-$((40+2))\n"}})"));
  uint64_t last_seq = 0;
  bool seen = false;
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (!seen && std::chrono::steady_clock::now() < deadline) {
    auto m = c->Read(1s);
    if (!m) continue;
    auto o = Parse(*m);
    ASSERT_EQ(Str(o, "type"), "output") << m->data;
    EXPECT_EQ(Str(o, "session_id"), pane);
    const auto& p = o["payload"].as_object();
    uint64_t seq = p.at("seq").to_number<uint64_t>();
    EXPECT_EQ(seq, last_seq + 1) << "numbered without gaps";
    last_seq = seq;
    EXPECT_TRUE(p.at("full").as_bool());
    if (Str(p, "data").find("kavro-42") != std::string::npos) seen = true;
  }
  EXPECT_TRUE(seen);
  // The poller can show the typed text before the session has counted and
  // audited the input; the session handles messages in order, so once a
  // ping sent now is answered, the input's handling is complete.
  Sync(*c);
  EXPECT_EQ(metrics_->commands_sent.load(), 1u);
  auto lines = AuditLines();
  ASSERT_EQ(lines.size(), 3u);
  // The line judged whole at Enter, then the piece as it came.
  EXPECT_EQ(Str(lines[1], "action"), "line");
  EXPECT_EQ(Str(lines[1], "command"), "echo kavro-$((40+2))");
  EXPECT_EQ(Str(lines[1], "result"), "sent");
  EXPECT_EQ(Str(lines[2], "action"), "input");
  EXPECT_EQ(Str(lines[2], "session_id"), pane);
  EXPECT_EQ(Str(lines[2], "command"), "echo kavro-$((40+2))\n");
  EXPECT_EQ(Str(lines[2], "result"), "sent");
}

TEST_F(WsTest, RefusedInputIsBlockedCountedAndAudited) {
  StartServer();
  std::string pane = tmux_.FirstPane();
  auto c = Dial();
  ASSERT_TRUE(c);
  Auth(*c);
  struct Case {
    std::string data, rule;
  };
  const Case cases[] = {{"rm -rf /tmp/x", "denylist"}, {"git push --force", "confirm_required"}};
  for (const auto& tc : cases) {
    ASSERT_TRUE(c->SendText(R"({"type":"input","payload":{"session_id":")" + pane +
                            R"(","data":")" + tc.data + R"("}})"));
    EXPECT_EQ(Normalize(NextText(*c)), "{\"type\":\"command_blocked\",\"ts\":\"TS\",\"session_id\":\"" +
                                           pane + "\",\"payload\":{\"command\":\"" + tc.data +
                                           "\",\"rule\":\"" + tc.rule + "\"}}\n");
  }
  EXPECT_EQ(metrics_->commands_blocked.load(), 2u);
  EXPECT_EQ(metrics_->commands_sent.load(), 0u);
  auto lines = AuditLines();
  ASSERT_EQ(lines.size(), 3u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(Str(lines[i + 1], "result"), "blocked");
    EXPECT_EQ(Str(lines[i + 1], "rule"), cases[i].rule);
    EXPECT_EQ(Str(lines[i + 1], "command"), cases[i].data);
    EXPECT_EQ(Str(lines[i + 1], "session_id"), pane);
  }
  // Nothing reached the pane.
  auto text = process_.CapturePaneLines(pane, 50);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("rm -rf"), std::string::npos);
  auto rendered = metrics_->RenderPrometheus();
  EXPECT_NE(rendered.find("blocked"), std::string::npos);
}

TEST_F(WsTest, FailedInputReturnsTheTmuxErrorAndIsAudited) {
  StartServer();
  auto c = Dial();
  ASSERT_TRUE(c);
  Auth(*c);
  ASSERT_TRUE(c->SendText(R"({"type":"input","payload":{"session_id":"nosuch:0.0","data":"ls"}})"));
  auto o = Next(*c);
  EXPECT_EQ(Str(o, "type"), "status");
  std::string reason = Str(o["payload"].as_object(), "reason");
  EXPECT_EQ(reason.rfind("tmux [send-keys -t nosuch:0.0 -l -- ls]", 0), 0u) << reason;
  EXPECT_EQ(Str(o["payload"].as_object(), "code"), "tmux_error");
  EXPECT_EQ(metrics_->commands_sent.load(), 0u);
  auto lines = AuditLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Str(lines[1], "result"), "error");
  EXPECT_EQ(Str(lines[1], "error"), reason);
}

TEST_F(WsTest, ResizeChangesThePane) {
  StartServer();
  std::string pane = tmux_.FirstPane();
  tmux_.TmuxOrFail({"split-window", "-h", "-t", pane});
  auto c = Dial();
  ASSERT_TRUE(c);
  Auth(*c);
  ASSERT_TRUE(c->SendText(R"({"type":"resize","payload":{"session_id":")" + pane +
                          R"(","cols":40,"rows":40}})"));
  Sync(*c);  // no answer on success
  EXPECT_EQ(PaneFormat(pane, "#{pane_width}"), "40");
  // Too small: nothing happens, no error.
  ASSERT_TRUE(c->SendText(R"({"type":"resize","payload":{"session_id":")" + pane +
                          R"(","cols":19,"rows":40}})"));
  Sync(*c);
  EXPECT_EQ(PaneFormat(pane, "#{pane_width}"), "40");
  // Not an integer.
  ASSERT_TRUE(c->SendText(R"({"type":"resize","payload":{"session_id":")" + pane +
                          R"(","cols":50.5,"rows":40}})"));
  EXPECT_EQ(Str(Next(*c), "type"), "status");
  // An unknown pane: the tmux error.
  ASSERT_TRUE(c->SendText(R"({"type":"resize","payload":{"session_id":"nosuch:0.0","cols":50,"rows":40}})"));
  auto o = Next(*c);
  EXPECT_EQ(Str(o["payload"].as_object(), "reason").rfind("tmux [resize-pane", 0), 0u);
  EXPECT_TRUE(AuditLines().size() == 1u);  // resizes are not audited
}

// Polling every ten minutes, a typed command's echo and output still
// arrive at once: input makes the poller capture the pane soon after.
TEST_F(WsTest, TypedInputShowsWithoutWaitingForThePollInterval) {
  hub_ = NewHub(process_, 600000, 200, metrics_.get(), "snapshot");
  StartServer();
  StartPoller();
  const std::string pane = tmux_.FirstPane();
  auto c = Dial();
  ASSERT_TRUE(c);
  Auth(*c);
  ASSERT_TRUE(c->SendText(R"({"type":"subscribe","payload":{"session_id":")" + pane + R"("}})"));
  Sync(*c);
  ASSERT_TRUE(c->SendText(R"({"type":"input","payload":{"session_id":")" + pane +
                          R"js(","data":"echo typed-$((6*7))\n"}})js"));
  bool shown = false;
  for (auto m = c->Read(20s); m && !shown; m = c->Read(20s)) {
    auto o = Parse(*m);
    if (Str(o, "type") != "output") continue;
    shown = Str(o["payload"].as_object(), "data").find("\ntyped-42") != std::string::npos;
  }
  EXPECT_TRUE(shown);
}

// ---------------------------------------------------------------------------
// Output and replay (the test plays the poller through PushIfChanged).

std::vector<std::pair<uint64_t, std::string>> ReadOutputs(WsClient& c, size_t n) {
  std::vector<std::pair<uint64_t, std::string>> out;
  while (out.size() < n) {
    auto m = c.Read(5s);
    if (!m) break;
    auto o = Parse(*m);
    if (Str(o, "type") != "output") continue;
    const auto& p = o["payload"].as_object();
    out.emplace_back(p.at("seq").to_number<uint64_t>(), Str(p, "data"));
  }
  return out;
}

TEST_F(WsTest, ReconnectReplaysExactlyTheMissedChanges) {
  StartServer();
  const std::string pane = "replay:0.0";
  // The replay is sent before the next message is read, so no round trip
  // after the subscription: it would skip the replayed events.
  auto subscribe = [&](WsClient& c, uint64_t from) {
    ASSERT_TRUE(c.SendText(R"({"type":"subscribe","payload":{"session_id":")" + pane +
                           R"(","from_seq":)" + std::to_string(from) + "}}"));
  };
  auto a = Dial();
  ASSERT_TRUE(a);
  Auth(*a);
  subscribe(*a, 0);
  Sync(*a);  // nothing buffered yet
  for (int i = 1; i <= 3; ++i) hub_->PushIfChanged(pane, "text " + std::to_string(i));
  auto got = ReadOutputs(*a, 3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got.back(), std::make_pair(uint64_t{3}, std::string("text 3")));
  a->Drop();
  a.reset();
  for (int i = 4; i <= 6; ++i) hub_->PushIfChanged(pane, "text " + std::to_string(i));

  auto b = Dial();
  ASSERT_TRUE(b);
  Auth(*b);
  subscribe(*b, 3);
  auto replayed = ReadOutputs(*b, 3);
  ASSERT_EQ(replayed.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(replayed[i].first, uint64_t(4 + i));
    EXPECT_EQ(replayed[i].second, "text " + std::to_string(4 + i));
  }
  hub_->PushIfChanged(pane, "text 7");
  auto live = ReadOutputs(*b, 1);
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0], std::make_pair(uint64_t{7}, std::string("text 7")));
  // Nothing else followed.
  Sync(*b);
}

// A client that subscribes to a pane again and again while the replay of its
// first subscribe still waits to be written gets that replay once: each
// change once and in order, and nothing after the round trip. Once it has
// taken the replay, asking again is answered again.
TEST_F(WsTest, ASubscribeRepeatedWhileItsReplayWaitsIsQueuedOnce) {
  http::WebSocketLimits t;
  // High enough that the session reads every subscribe at once.
  t.reply_queue_bytes = int64_t{512} << 20;
  t.send_age = 60s;
  ReplayBounds keep_all;
  keep_all.pane_bytes = int64_t{64} << 20;
  hub_ = NewHub(process_, 30, 200, metrics_.get(), "snapshot", keep_all);
  StartServer({}, t);
  const std::string pane = "again:0.0";
  // 10 MiB in all, every change kept: more than the socket buffers of a
  // client that does not read can hold.
  constexpr int kChanges = 40;
  auto change = [](int i) { return std::string(256 << 10, static_cast<char>('a' + i % 26)) +
                                   std::to_string(i); };
  for (int i = 0; i < kChanges; ++i) hub_->PushIfChanged(pane, change(i));
  auto subscribe = [&](WsClient& c, uint64_t from) {
    ASSERT_TRUE(c.SendText(R"({"type":"subscribe","payload":{"session_id":")" + pane +
                           R"(","from_seq":)" + std::to_string(from) + "}}"));
  };
  WsDialOptions small;
  small.receive_buffer = 4096;
  auto c = Dial(small);
  ASSERT_TRUE(c);
  Auth(*c);
  for (uint64_t from : {0, 0, 5, 0, 20}) subscribe(*c, from);
  // Typed after them: once it shows in the pane, every subscribe has been
  // handled, and the client has read nothing yet. Queuing five replays of
  // 10 MiB takes seconds under ThreadSanitizer on a busy machine.
  const std::string typed = tmux_.FirstPane();
  ASSERT_TRUE(c->SendText(R"({"type":"input","payload":{"session_id":")" + typed +
                          R"js(","data":"echo handled-$((6*7))\n"}})js"));
  ASSERT_TRUE(tmux_.WaitForText(typed, "handled-42", 60s));
  ASSERT_TRUE(c->SendText(R"({"type":"ping"})"));
  uint64_t next = 1;
  for (auto m = c->Read(10s); m; m = c->Read(10s)) {
    auto o = Parse(*m);
    if (Str(o, "type") == "pong") break;
    ASSERT_EQ(Str(o, "type"), "output");
    const auto& p = o["payload"].as_object();
    ASSERT_EQ(p.at("seq").to_number<uint64_t>(), next);
    EXPECT_EQ(Str(p, "data"), change(static_cast<int>(next - 1)));
    ++next;
  }
  EXPECT_EQ(next, uint64_t{kChanges + 1});
  // Taken: asked again, it is replayed again.
  subscribe(*c, kChanges - 2);
  auto again = ReadOutputs(*c, 2);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].first, uint64_t{kChanges - 1});
  EXPECT_EQ(again[1].first, uint64_t{kChanges});
  Sync(*c);
}

TEST_F(WsTest, OutputEventHasItsExactForm) {
  StartServer();
  auto c = Dial();
  ASSERT_TRUE(c);
  Auth(*c);
  ASSERT_TRUE(c->SendText(R"({"type":"subscribe","payload":{"session_id":"form:0.0"}})"));
  Sync(*c);
  hub_->PushIfChanged("form:0.0", "a<b>\n");
  EXPECT_EQ(Normalize(NextText(*c)),
            "{\"type\":\"output\",\"ts\":\"TS\",\"session_id\":\"form:0.0\",\"payload\":{\"data\":"
            "\"a\\u003cb\\u003e\\n\",\"seq\":1,\"full\":true}}\n");
}

TEST_F(WsTest, SubscriptionsBeyondTheBoundsGetStatus) {
  StartServer();
  auto c = Dial();
  ASSERT_TRUE(c);
  Auth(*c);
  auto subscribe = [&](const std::string& pane) {
    return c->SendText(R"({"type":"subscribe","payload":{"session_id":)" +
                       json::serialize(json::value(pane)) + "}}");
  };
  auto expect_status = [&](const std::string& reason, const std::string& code) {
    auto o = Next(*c);
    EXPECT_EQ(Str(o, "type"), "status");
    auto* p = o.if_contains("payload");
    ASSERT_TRUE(p && p->is_object());
    EXPECT_EQ(Str(p->as_object(), "reason"), reason);
    EXPECT_EQ(Str(p->as_object(), "state"), "blocked");
    EXPECT_EQ(Str(p->as_object(), "code"), code);
  };
  // The defaults: 64 panes per session, identifiers of up to 256 bytes.
  ASSERT_TRUE(subscribe(std::string(257, 'x')));
  expect_status("session_id too long", "session_id_too_long");
  ASSERT_TRUE(subscribe(std::string(1 << 19, 'x')));
  expect_status("session_id too long", "session_id_too_long");
  ASSERT_TRUE(subscribe(std::string(256, 'x')));
  for (int i = 1; i < 64; ++i) ASSERT_TRUE(subscribe("bound:" + std::to_string(i) + ".0"));
  // All 64 accepted: nothing comes before the answer to a ping.
  auto next_is_pong = [&] {
    ASSERT_TRUE(c->SendText(R"({"type":"ping"})"));
    EXPECT_EQ(Str(Next(*c), "type"), "pong");
  };
  next_is_pong();
  ASSERT_TRUE(subscribe("bound:64.0"));
  expect_status("too many subscriptions", "too_many_subscriptions");
  // A pane already subscribed may be subscribed again; the session goes on.
  ASSERT_TRUE(subscribe("bound:1.0"));
  next_is_pong();
  hub_->PushIfChanged("bound:64.0", "refused\n");
  hub_->PushIfChanged("bound:1.0", "kept\n");
  // Sent in order on this thread: a frame for the refused pane would come first.
  auto o = Next(*c);
  EXPECT_EQ(Str(o, "type"), "output");
  EXPECT_EQ(Str(o, "session_id"), "bound:1.0");
}

// ---------------------------------------------------------------------------
// Admission.

TEST_F(WsTest, OriginAllowlist) {
  StartServer(Security{{"https://app.example"}, {}});
  struct Case {
    std::optional<std::string> origin;
    int status;
  };
  const Case cases[] = {
      {std::nullopt, 101},
      {"https://app.example", 101},
      {"  https://app.example ", 101},
      {"https://APP.example", 403},
      {"https://app.example/", 403},
      {"http://app.example", 403},
  };
  for (const auto& tc : cases) {
    WsDialOptions opts;
    if (tc.origin) opts.headers.emplace_back("Origin", *tc.origin);
    auto r = WsClient::Dial(addr_, opts);
    EXPECT_EQ(r.status, tc.status) << tc.origin.value_or("<none>");
    EXPECT_EQ(r.client != nullptr, tc.status == 101);
    if (tc.status == 403) {
      EXPECT_EQ(r.body, "Forbidden\n");
      EXPECT_EQ(r.headers["sec-websocket-version"], "13");
      EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
    }
  }
  // A session is counted when it starts running, which may be after its
  // client has read the 101.
  EXPECT_TRUE(WaitUntil([&] { return metrics_->ws_total.load() == 3u; }))
      << metrics_->ws_total.load();
}

TEST_F(WsTest, AddressAllowlist) {
  StartServer(Security{{}, {{"10.0.0.0/8"}}});
  struct Case {
    std::string xff;
    int status;
  };
  const Case cases[] = {
      {"", 403},                       // the loopback peer itself
      {"10.1.2.3", 101},               // named by a loopback proxy
      {"192.168.1.9, 10.1.2.3", 101},  // the proxy's own entry is the last
      {"10.1.2.3, 127.0.0.1", 403},
      {"not-an-ip", 403},
  };
  for (const auto& tc : cases) {
    WsDialOptions opts;
    if (!tc.xff.empty()) opts.headers.emplace_back("X-Forwarded-For", tc.xff);
    auto r = WsClient::Dial(addr_, opts);
    EXPECT_EQ(r.status, tc.status) << tc.xff;
    if (tc.status == 403) {
      EXPECT_EQ(r.body, "forbidden\n");
      EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
    }
  }
  // The address check comes before the handshake check.
  auto plain = kt::Get(addr_, "/ws");
  EXPECT_EQ(plain.status, 403);
  EXPECT_EQ(plain.body, "forbidden\n");
}

TEST_F(WsTest, MalformedHandshakesGet400) {
  StartServer(Security{{"https://app.example"}, {}});
  const std::vector<std::pair<std::string, std::string>> upgrade = {
      {"Connection", "Upgrade"},
      {"Upgrade", "websocket"},
      {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  auto plus = [&](std::vector<std::pair<std::string, std::string>> extra) {
    auto h = upgrade;
    h.insert(h.end(), extra.begin(), extra.end());
    return h;
  };
  const Case cases[] = {
      {"plain GET", {}, 400},
      {"wrong version", plus({{"Sec-WebSocket-Version", "8"}}), 400},
      {"no version", upgrade, 400},
      {"refused origin", plus({{"Sec-WebSocket-Version", "13"}, {"Origin", "https://x.example"}}),
       403},
  };
  for (const auto& tc : cases) {
    auto r = kt::Get(addr_, "/ws", tc.headers);
    EXPECT_EQ(r.status, tc.status) << tc.what;
    EXPECT_EQ(r.body, tc.status == 400 ? "Bad Request\n" : "Forbidden\n") << tc.what;
    EXPECT_EQ(r.Header("sec-websocket-version"), "13") << tc.what;
  }
  EXPECT_EQ(metrics_->ws_total.load(), 0u);
}

// ---------------------------------------------------------------------------
// Limits and deadlines.

std::string PingOfSize(size_t n) {
  std::string head = R"({"type":"ping","pad":")";
  std::string tail = R"("})";
  return head + std::string(n - head.size() - tail.size(), 'x') + tail;
}

TEST_F(WsTest, MessagesUpTo1MiBAreHandledLargerOnesClose1009) {
  StartServer();
  auto c = Dial();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->SendText(PingOfSize(1 << 20)));
  EXPECT_EQ(Str(Next(*c), "type"), "pong");
  ASSERT_TRUE(c->SendText(PingOfSize((1 << 20) + 1)));
  EXPECT_TRUE(c->WaitEnded(5s));
  EXPECT_EQ(c->CloseCode(), 1009) << c->EndReason();
  EXPECT_TRUE(WaitUntil([&] { return metrics_->ws_current.load() == 0; }));
}

TEST_F(WsTest, ReadDeadlineIsMovedOnlyByPongs) {
  // Fifteen times the pongs' spacing below: a stalled test thread on a
  // loaded machine does not pass for a silent client.
  http::WebSocketLimits t;
  t.read_deadline = 1500ms;
  t.ping_period = std::chrono::hours(1);
  StartServer({}, t);
  // Messages (pings included) do not keep a session open: it ends at the
  // deadline while they keep coming (moved by them, it would not end).
  auto c = Dial();
  ASSERT_TRUE(c);
  int answered = 0;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!c->Ended() && std::chrono::steady_clock::now() < deadline) {
    if (!c->SendText(R"({"type":"ping"})")) break;
    if (auto m = c->Read(1s)) ++answered;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LT(std::chrono::steady_clock::now(), deadline) << "still open after 20 s of messages";
  EXPECT_TRUE(c->WaitEnded(5s));
  EXPECT_GE(answered, 3);
  // Pong frames do, for as long as they keep coming.
  auto d = Dial();
  ASSERT_TRUE(d);
  auto until = std::chrono::steady_clock::now() + 5s;  // over three deadlines
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(d->SendPong());
    std::this_thread::sleep_for(100ms);
  }
  Sync(*d);
  EXPECT_FALSE(d->Ended());
  EXPECT_TRUE(d->WaitEnded(5s));  // and once they stop, the deadline passes
  EXPECT_TRUE(WaitUntil([&] { return metrics_->ws_current.load() == 0; }));
}

TEST_F(WsTest, AgentPingsKeepAnsweringClientsOpen) {
  http::WebSocketLimits t;
  t.read_deadline = 1500ms;
  t.ping_period = 100ms;
  StartServer({}, t);
  auto c = Dial();
  ASSERT_TRUE(c);
  // The client answers each ping with a pong (as browsers do), which moves
  // the read deadline: the session outlives several deadlines (with pongs
  // that did not move it, it would end after some 15 pings).
  ASSERT_TRUE(c->WaitForPings(50, 30s));
  Sync(*c);
  EXPECT_FALSE(c->Ended());
}

// Output is pushed into each session's queue: clients that stop reading
// hold up nobody, are closed as too slow, and get exactly what they missed
// when they come back with their last number.
TEST_F(WsTest, StalledClientsAreClosedAndOthersKeepTheirPace) {
  http::WebSocketLimits t;
  t.send_queue_bytes = 1 << 20;
  t.send_age = 2s;
  StartServer({}, t);
  const std::string pane = "stall:0.0";
  auto subscribe = [&](WsClient& c, uint64_t from) {
    ASSERT_TRUE(c.SendText(R"({"type":"subscribe","payload":{"session_id":")" + pane +
                           R"(","from_seq":)" + std::to_string(from) + "}}"));
  };
  constexpr int kStalled = 3;
  WsDialOptions small;
  small.receive_buffer = 4096;
  std::vector<std::unique_ptr<WsClient>> stalled;
  for (int i = 0; i < kStalled; ++i) {
    stalled.push_back(Dial(small));
    ASSERT_TRUE(stalled.back());
    Auth(*stalled.back());
    subscribe(*stalled.back(), 0);
    Sync(*stalled.back());  // subscribed; from now on it reads nothing
  }
  auto healthy = Dial();
  ASSERT_TRUE(healthy);
  Auth(*healthy);
  subscribe(*healthy, 0);
  Sync(*healthy);

  // A large change every interval: more than the socket buffers of a client
  // that does not read can take.
  constexpr int kChanges = 16;
  constexpr auto kInterval = 500ms;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  std::vector<std::pair<uint64_t, std::string>> got;
  std::thread reader([&] {
    while (got.size() < size_t{kChanges}) {
      auto next = ReadOutputs(*healthy, 1);
      if (next.empty()) break;
      arrivals.push_back(std::chrono::steady_clock::now());
      got.push_back(next.front());
    }
  });
  auto change = [](int i) { return std::string(512 << 10, static_cast<char>('a' + i)); };
  for (int i = 0; i < kChanges; ++i) {
    hub_->PushIfChanged(pane, change(i));
    std::this_thread::sleep_for(kInterval);
  }
  reader.join();
  ASSERT_EQ(got.size(), size_t{kChanges});
  std::chrono::steady_clock::duration gap{0};
  for (size_t i = 1; i < arrivals.size(); ++i) gap = std::max(gap, arrivals[i] - arrivals[i - 1]);
  // Mended, the gap is about one interval; a healthy client held up by the
  // stalled ones waits out their write bounds one after another (21 s seen).
  EXPECT_LT(gap, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(gap).count()
                     << " ms";
  for (int i = 0; i < kChanges; ++i) EXPECT_EQ(got[i].first, uint64_t(i + 1));

  // The stalled sessions were closed; each client reads what reached it,
  // then resumes from its last number and gets exactly the rest.
  EXPECT_TRUE(WaitUntil([&] { return server_->SlowLiveSessions() == uint64_t{kStalled}; }))
      << server_->SlowLiveSessions();
  for (auto& c : stalled) {
    uint64_t last = 0;
    for (auto m = c->Read(5s); m; m = c->Read(5s)) {
      auto o = Parse(*m);
      if (Str(o, "type") != "output") continue;
      const uint64_t seq = o["payload"].as_object().at("seq").to_number<uint64_t>();
      EXPECT_EQ(seq, last + 1);
      last = seq;
    }
    EXPECT_TRUE(c->Ended());
    EXPECT_LT(last, uint64_t{kChanges});
    auto again = Dial();
    ASSERT_TRUE(again);
    Auth(*again);
    subscribe(*again, last);
    auto missed = ReadOutputs(*again, kChanges - last);
    ASSERT_EQ(missed.size(), kChanges - last);
    for (size_t i = 0; i < missed.size(); ++i) {
      EXPECT_EQ(missed[i].first, last + 1 + i);
      EXPECT_EQ(missed[i].second, change(static_cast<int>(last + i)));
    }
    Sync(*again);
  }
  EXPECT_FALSE(healthy->Ended());
}

TEST_F(WsTest, UnauthenticatedConnectionsAreClosedAtTheirBoundDespitePings) {
  // Some 20 pings before the bound, of which at least 3 must have come.
  http::WebSocketLimits t;
  t.auth_deadline = 2s;
  t.ping_period = 100ms;
  StartServer({}, t);
  auto idle = Dial();
  ASSERT_TRUE(idle);
  auto authed = Dial();
  ASSERT_TRUE(authed);
  Auth(*authed);
  // The client answers every ping, and still its session ends.
  EXPECT_TRUE(idle->WaitEnded(10s));
  EXPECT_EQ(idle->CloseCode(), 1008) << idle->EndReason();
  EXPECT_GE(idle->PingsReceived(), 3);
  // The authenticated one lives on past the bound.
  ASSERT_TRUE(authed->WaitForPings(authed->PingsReceived() + 5, 10s));
  Sync(*authed);
  EXPECT_FALSE(authed->Ended());
}

// ---------------------------------------------------------------------------
// Subscriber lifetime.

TEST_F(WsTest, CloseDeviceEndsItsConnections) {
  StartServer();
  auto other = store_->CreateDevice();
  ASSERT_TRUE(other);
  auto c = Dial();
  ASSERT_TRUE(c);
  Auth(*c);
  auto d = Dial();
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->SendText(AuthMessage(other->device_id, other->token)));
  EXPECT_EQ(Str(Next(*d), "type"), "auth_ok");
  hub_->CloseDevice(creds_.device_id);
  EXPECT_TRUE(c->WaitEnded(5s));
  Sync(*d);  // the other device's connection goes on
  EXPECT_TRUE(WaitUntil([&] { return metrics_->ws_current.load() == 1; }));
}

TEST_F(WsTest, CountersFollowConnections) {
  StartServer();
  {
    auto a = Dial();
    auto b = Dial();
    ASSERT_TRUE(a && b);
    Sync(*a);
    Sync(*b);
    EXPECT_EQ(metrics_->ws_total.load(), 2u);
    EXPECT_EQ(metrics_->ws_current.load(), 2);
    EXPECT_EQ(metrics_->ws_disconnects.load(), 0u);
    a->Close();
  }
  EXPECT_TRUE(WaitUntil([&] { return metrics_->ws_current.load() == 0; }));
  EXPECT_EQ(metrics_->ws_total.load(), 2u);
  // A session counts its disconnect just after it leaves the gauge.
  EXPECT_TRUE(WaitUntil([&] { return metrics_->ws_disconnects.load() == 2u; }))
      << metrics_->ws_disconnects.load();
  EXPECT_TRUE(WaitUntil([&] { return server_->OpenConnections() == 0; }));
}

TEST_F(WsTest, AbruptDisconnectsLeaveNothingBehind) {
  StartServer();
  constexpr int kCycles = 40;
  for (int i = 0; i < kCycles; ++i) {
    auto c = Dial();
    ASSERT_TRUE(c);
    switch (i % 4) {
      case 0:
        c->Close();
        break;
      case 1:
        // Half a masked frame: header announcing 200 bytes, mask, 10 bytes.
        ASSERT_TRUE(c->WriteRaw(std::string("\x81\xfe\x00\xc8" "abcd" "0123456789", 18)));
        c->Drop();
        break;
      case 2:
        Auth(*c);
        ASSERT_TRUE(c->SendText(R"({"type":"subscribe","payload":{"session_id":"main:0.0"}})"));
        c->Drop();
        break;
      default:
        c->Drop();
        break;
    }
  }
  EXPECT_TRUE(WaitUntil([&] { return metrics_->ws_current.load() == 0; }));
  EXPECT_TRUE(WaitUntil([&] { return server_->OpenConnections() == 0; }));
  EXPECT_EQ(metrics_->ws_total.load(), uint64_t{kCycles});
  EXPECT_EQ(metrics_->ws_disconnects.load(), uint64_t{kCycles});
}

TEST_F(WsTest, ConnectionsWorkOverTLS) {
  StartServer({}, {}, /*tls=*/true);
  WsDialOptions opts;
  opts.tls = true;
  auto c = Dial(opts);
  ASSERT_TRUE(c);
  Auth(*c);
  ASSERT_TRUE(c->SendText(R"({"type":"subscribe","payload":{"session_id":"tls:0.0"}})"));
  Sync(*c);
  hub_->PushIfChanged("tls:0.0", "over tls");
  auto out = ReadOutputs(*c, 1);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].second, "over tls");
  c->Close();
  EXPECT_TRUE(WaitUntil([&] { return metrics_->ws_current.load() == 0; }));
}

}  // namespace
}  // namespace kavro::ws
