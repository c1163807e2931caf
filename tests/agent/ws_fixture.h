// A real agent, a real tmux server on a private socket directory and a real
// WebSocket client: the fixture of the live channel's end-to-end tests.
#ifndef KAVRO_TESTS_AGENT_WS_FIXTURE_H_
#define KAVRO_TESTS_AGENT_WS_FIXTURE_H_

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "support/agent_process.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "support/tmux_server.h"
#include "support/ws_client.h"

namespace kavro::testing {

namespace json = boost::json;
using std::chrono::milliseconds;

// The pairing code that Pair() sends, and the admin token that Metrics() and the revoke request
// send as a Bearer header.
inline constexpr char kPairCode[] = "e2e-pair-code";
inline constexpr char kAdmin[] = "e2e-admin-token";

// Each test gets its own tmux server and its own home directory. StartAgent must run before Pair,
// Dial or Metrics, since they all go through agent_.
class WsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmux_.Start()); }

  void StartAgent(std::map<std::string, std::string> extra = {}) {
    AgentProcess::Options o;
    o.env = LoopbackAgentEnv(home_.path(), kPairCode, kAdmin);
    // Entries in extra replace keys of the same name in the loopback environment, so a test can
    // tighten one bound and keep the rest.
    for (auto& [k, v] : extra) o.env[k] = v;
    agent_ = AgentProcess::Start(o);
    // A port of 0 or less means the agent never came up listening; the failure message carries its
    // log.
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
    // A status other than 101 is recorded as a failure, but the client is still returned, so
    // callers assert that it is non-null.
    EXPECT_EQ(d.status, 101) << d.error;
    return std::move(d.client);
  }

  // The next event (skipping none), parsed.
  static json::object Next(WsClient& c, milliseconds timeout = milliseconds(5000)) {
    auto m = c.Read(timeout);
    // An empty object means nothing arrived within the timeout; every message is expected to end
    // with a newline.
    if (!m) return {};
    EXPECT_EQ(m->data.back(), '\n');
    return json::parse(m->data).as_object();
  }
  // The next event of the given type, skipping others (output of other panes).
  static json::object NextOf(WsClient& c, std::string_view type,
                             milliseconds timeout = milliseconds(8000)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Reads in 500 ms slices, so it can run up to about 500 ms past the timeout. An empty result
    // means that type never came.
    while (std::chrono::steady_clock::now() < deadline) {
      auto ev = Next(c, milliseconds(500));
      if (!ev.empty() && ev.at("type").as_string() == type) return ev;
    }
    return {};
  }
  // Built by plain concatenation, with no escaping, so ids and tokens must not contain quotes or
  // backslashes.
  static std::string Auth(const std::string& id, const std::string& token) {
    return "{\"type\":\"auth\",\"payload\":{\"device_id\":\"" + id + "\",\"device_token\":\"" +
           token + "\"}}";
  }
  static std::string Subscribe(const std::string& pane, uint64_t from) {
    return "{\"type\":\"subscribe\",\"payload\":{\"session_id\":\"" + pane +
           "\",\"from_seq\":" + std::to_string(from) + "}}";
  }
  static std::string Input(const std::string& pane, const std::string& data) {
    // The data goes through json::serialize, so any text is escaped, control characters included.
    return "{\"type\":\"input\",\"payload\":{\"session_id\":\"" + pane + "\",\"data\":" +
           json::serialize(json::value(data)) + "}}";
  }
  std::string Metrics() {
    // The tests look for whole "name value\n" lines in this text.
    return Get(agent_->HostPort(), "/metrics", {{"Authorization", std::string("Bearer ") + kAdmin}})
        .body;
  }

  TempDir home_;
  TmuxServer tmux_;
  std::unique_ptr<AgentProcess> agent_;
};

}  // namespace kavro::testing

#endif  // KAVRO_TESTS_AGENT_WS_FIXTURE_H_
