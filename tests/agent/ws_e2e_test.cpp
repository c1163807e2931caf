// The live channel end to end: a real agent, a real tmux server on a private
// socket directory and a real WebSocket client.
#include <signal.h>

#include <chrono>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "support/agent_process.h"
#include "support/http_client.h"
#include "support/tmux_server.h"
#include "support/ws_client.h"

namespace kavro::testing {
namespace {

namespace json = boost::json;
using std::chrono::milliseconds;

constexpr char kPairCode[] = "e2e-pair-code";
constexpr char kAdmin[] = "e2e-admin-token";

class WsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmux_.Start()); }

  void StartAgent(std::map<std::string, std::string> extra = {}) {
    AgentProcess::Options o;
    o.env = LoopbackAgentEnv(home_.path(), kPairCode, kAdmin);
    for (auto& [k, v] : extra) o.env[k] = v;
    agent_ = AgentProcess::Start(o);
    ASSERT_GT(agent_->port(), 0) << agent_->Log();
  }

  std::pair<std::string, std::string> Pair() {
    auto res = Post(agent_->HostPort(), "/api/v1/pair/start",
                    std::string("{\"pair_code\":\"") + kPairCode + "\"}");
    EXPECT_EQ(res.status, 200) << res.body;
    auto v = json::parse(res.body).as_object();
    return {std::string(v.at("device_id").as_string()), std::string(v.at("device_token").as_string())};
  }

  std::unique_ptr<WsClient> Dial() {
    auto d = WsClient::Dial(agent_->HostPort());
    EXPECT_EQ(d.status, 101) << d.error;
    return std::move(d.client);
  }

  // The next event (skipping none), parsed.
  static json::object Next(WsClient& c, milliseconds timeout = milliseconds(5000)) {
    auto m = c.Read(timeout);
    if (!m) return {};
    EXPECT_EQ(m->data.back(), '\n');
    return json::parse(m->data).as_object();
  }
  // The next event of the given type, skipping others (output of other panes).
  static json::object NextOf(WsClient& c, std::string_view type,
                             milliseconds timeout = milliseconds(8000)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto ev = Next(c, milliseconds(500));
      if (!ev.empty() && ev.at("type").as_string() == type) return ev;
    }
    return {};
  }
  static std::string Auth(const std::string& id, const std::string& token) {
    return "{\"type\":\"auth\",\"payload\":{\"device_id\":\"" + id + "\",\"device_token\":\"" +
           token + "\"}}";
  }
  static std::string Subscribe(const std::string& pane, uint64_t from) {
    return "{\"type\":\"subscribe\",\"payload\":{\"session_id\":\"" + pane +
           "\",\"from_seq\":" + std::to_string(from) + "}}";
  }
  static std::string Input(const std::string& pane, const std::string& data) {
    return "{\"type\":\"input\",\"payload\":{\"session_id\":\"" + pane + "\",\"data\":" +
           json::serialize(json::value(data)) + "}}";
  }
  std::string Metrics() {
    return Get(agent_->HostPort(), "/metrics", {{"Authorization", std::string("Bearer ") + kAdmin}})
        .body;
  }

  TempDir home_;
  TmuxServer tmux_;
  std::unique_ptr<AgentProcess> agent_;
};

TEST_F(WsEndToEnd, AuthSubscribeTypeAndBlock) {
  StartAgent();
  auto [id, token] = Pair();
  auto c = Dial();
  ASSERT_NE(c, nullptr);

  ASSERT_TRUE(c->SendText(R"({"type":"ping"})"));
  auto pong = Next(*c);
  EXPECT_EQ(pong.at("type").as_string(), "pong");
  EXPECT_EQ(pong.size(), 2u);

  ASSERT_TRUE(c->SendText(Input(tmux_.FirstPane(), "ls\n")));
  auto st = Next(*c);
  EXPECT_EQ(json::serialize(st.at("payload")), R"({"reason":"not authenticated","state":"blocked"})");

  ASSERT_TRUE(c->SendText(Auth(id, token + "x")));
  EXPECT_EQ(Next(*c).at("type").as_string(), "auth_error");
  EXPECT_EQ(Next(*c).at("payload").at("reason").as_string(), "auth failed");

  ASSERT_TRUE(c->SendText(Auth(id, token)));
  EXPECT_EQ(Next(*c).at("type").as_string(), "auth_ok");
  auto list = Next(*c);
  ASSERT_EQ(list.at("type").as_string(), "session_list");
  EXPECT_EQ(list.at("payload").as_array().at(0).at("id").as_string(), tmux_.FirstPane());

  const std::string pane = tmux_.FirstPane();
  ASSERT_TRUE(c->SendText(Subscribe(pane, 0)));
  auto first = NextOf(*c, "output");
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.at("session_id").as_string(), pane);
  uint64_t last = first.at("payload").at("seq").to_number<uint64_t>();
  EXPECT_GE(last, 1u);

  ASSERT_TRUE(c->SendText(Input(pane, "echo kavro-$((40+2))\n")));
  bool seen = false;
  for (int i = 0; i < 40 && !seen; ++i) {
    auto ev = NextOf(*c, "output");
    if (ev.empty()) break;
    uint64_t seq = ev.at("payload").at("seq").to_number<uint64_t>();
    EXPECT_EQ(seq, last + 1);
    last = seq;
    seen = std::string(ev.at("payload").at("data").as_string()).find("kavro-42") != std::string::npos;
  }
  EXPECT_TRUE(seen);

  ASSERT_TRUE(c->SendText(Input(pane, "rm -rf /tmp/nothing-here\n")));
  auto blocked = NextOf(*c, "command_blocked");
  ASSERT_FALSE(blocked.empty());
  EXPECT_EQ(blocked.at("session_id").as_string(), pane);
  EXPECT_EQ(blocked.at("payload").at("rule").as_string(), "denylist");

  c->Close();
  std::string m;
  for (int i = 0; i < 50; ++i) {
    m = Metrics();
    if (m.find("kavro_ws_connections_current 0\n") != std::string::npos) break;
    std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_NE(m.find("kavro_ws_connections_current 0\n"), std::string::npos) << m;
  EXPECT_NE(m.find("kavro_ws_connections_total 1\n"), std::string::npos) << m;
  EXPECT_NE(m.find("kavro_ws_auth_failures_total 1\n"), std::string::npos) << m;
  EXPECT_NE(m.find("kavro_commands_blocked_total 1\n"), std::string::npos) << m;
}

// Typed text that looks like options of tmux is typed, as text, into the
// pane the message names.
TEST_F(WsEndToEnd, InputThatLooksLikeOptionsIsTypedAsText) {
  tmux_.TmuxOrFail({"new-window", "-t", "main"});
  const std::string other = "main:1.0";
  ASSERT_TRUE(tmux_.WaitForText(other, "$"));
  StartAgent();
  auto [id, token] = Pair();
  auto c = Dial();
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->SendText(Auth(id, token)));
  ASSERT_FALSE(NextOf(*c, "session_list").empty());

  const std::string pane = tmux_.FirstPane();
  for (const std::string& text : {std::string("-N5"), "-t" + other, std::string("-5"),
                                  std::string("-N5000000")}) {
    ASSERT_TRUE(c->SendText(Input(pane, text)));
  }
  EXPECT_TRUE(tmux_.WaitForText(pane, "$ -N5-t" + other + "-5-N5000000"));
  const std::string seen = tmux_.TmuxOrFail({"capture-pane", "-p", "-t", other});
  EXPECT_EQ(seen.find("-N5"), std::string::npos) << seen;
}

TEST_F(WsEndToEnd, ReconnectReplaysTheMissedChangesThenLiveOnes) {
  StartAgent();
  auto [id, token] = Pair();
  const std::string pane = tmux_.FirstPane();
  uint64_t last = 0;
  {
    auto c = Dial();
    ASSERT_TRUE(c->SendText(Auth(id, token)));
    ASSERT_FALSE(NextOf(*c, "session_list").empty());
    ASSERT_TRUE(c->SendText(Subscribe(pane, 0)));
    auto ev = NextOf(*c, "output");
    ASSERT_FALSE(ev.empty());
    last = ev.at("payload").at("seq").to_number<uint64_t>();
    c->Drop();  // abrupt: no close frame
  }
  // The pane changes while nobody listens.
  for (int i = 0; i < 3; ++i) {
    tmux_.TmuxOrFail({"send-keys", "-t", pane, "echo missed-" + std::to_string(i), "C-m"});
    ASSERT_TRUE(tmux_.WaitForText(pane, "missed-" + std::to_string(i)));
    std::this_thread::sleep_for(milliseconds(300));
  }
  auto c = Dial();
  ASSERT_TRUE(c->SendText(Auth(id, token)));
  ASSERT_FALSE(NextOf(*c, "session_list").empty());
  ASSERT_TRUE(c->SendText(Subscribe(pane, last)));
  std::string text;
  uint64_t expect = last + 1;
  // The poller may take the last missed change only after the reconnect:
  // read until it has arrived, then until the output stays quiet.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    const bool arrived = text.find("missed-2") != std::string::npos;
    const auto left = std::chrono::duration_cast<milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (!arrived && left <= milliseconds(0)) break;
    auto ev = NextOf(*c, "output", arrived ? milliseconds(2000) : left);
    if (ev.empty()) break;
    uint64_t seq = ev.at("payload").at("seq").to_number<uint64_t>();
    EXPECT_EQ(seq, expect) << "replay must be exactly the missed changes, in order";
    expect = seq + 1;
    text = std::string(ev.at("payload").at("data").as_string());
  }
  EXPECT_GT(expect, last + 1);
  EXPECT_NE(text.find("missed-2"), std::string::npos) << text;
}

TEST_F(WsEndToEnd, RevokingADeviceEndsItsSessions) {
  StartAgent();
  auto [id, token] = Pair();
  auto c = Dial();
  ASSERT_TRUE(c->SendText(Auth(id, token)));
  ASSERT_FALSE(NextOf(*c, "session_list").empty());
  auto res = Post(agent_->HostPort(), "/api/v1/devices/" + id + "/revoke", "",
                  {{"Authorization", std::string("Bearer ") + kAdmin}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_TRUE(c->WaitEnded(milliseconds(5000)));
  auto again = Dial();
  ASSERT_TRUE(again->SendText(Auth(id, token)));
  EXPECT_EQ(Next(*again).at("type").as_string(), "auth_error");
}

}  // namespace
}  // namespace kavro::testing
