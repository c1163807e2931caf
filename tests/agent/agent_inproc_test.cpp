// The whole agent inside the test's own process: started over a real tmux
// server on a private socket directory, used over real HTTP and WebSocket
// clients on a loopback port, and stopped in order, so that the sanitizers
// see every thread it started joined and everything it built freed.
#include "agent/agent.h"

#include <chrono>
#include <string>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "config/config.h"
#include "support/http_client.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/tmux_server.h"
#include "support/ws_client.h"
#include "tmux/memory.h"
#include "tmux/process.h"

namespace kavro::agent {
namespace {

namespace json = boost::json;
using std::chrono::milliseconds;
using testing::ScopedEnv;

class AgentInProcessTest : public ::testing::Test {
 protected:
  config::Config Settings() {
    auto cfg = config::Load();
    EXPECT_TRUE(cfg) << cfg.error().message();
    return cfg ? *cfg : config::Config{};
  }
  std::string DataDir() const { return home_.path() + "/data"; }

  testing::TempDir home_;
  ScopedEnv home_env_{"HOME", home_.path()};
  ScopedEnv data_env_{"KAVRO_DATA_DIR", home_.path() + "/data"};
  ScopedEnv addr_env_{"KAVRO_ADDR", "127.0.0.1:0"};
  ScopedEnv pair_env_{"KAVRO_PAIR_CODE", "in-process"};
  ScopedEnv interval_env_{"KAVRO_READ_INTERVAL_MS", "50"};
};

TEST_F(AgentInProcessTest, ServesPairsStreamsAndStopsInOrder) {
  testing::TmuxServer tmux;
  ASSERT_TRUE(tmux.Start());
  auto started = Agent::Start(Settings(), std::make_unique<tmux::ProcessTmux>());
  ASSERT_TRUE(started) << started.error().message();
  std::unique_ptr<Agent> agent = std::move(*started);
  const std::string addr = agent->BoundAddress();

  EXPECT_EQ(testing::Get(addr, "/healthz").status, 200);
  auto paired = testing::Post(addr, "/api/v1/pair/start", R"({"pair_code":"in-process"})");
  ASSERT_EQ(paired.status, 200) << paired.body;
  const auto creds = json::parse(paired.body).as_object();

  auto dialed = testing::WsClient::Dial(addr);
  ASSERT_EQ(dialed.status, 101) << dialed.error;
  testing::WsClient& ws = *dialed.client;
  ASSERT_TRUE(ws.SendText(R"({"type":"auth","payload":{"device_id":)" +
                          json::serialize(creds.at("device_id")) + R"(,"device_token":)" +
                          json::serialize(creds.at("device_token")) + "}}"));
  ASSERT_TRUE(ws.SendText(R"({"type":"subscribe","payload":{"session_id":")" + tmux.FirstPane() +
                          R"(","from_seq":0}})"));
  // The poller runs: the pane's text arrives.
  bool output = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!output && std::chrono::steady_clock::now() < deadline) {
    auto m = ws.Read(milliseconds(500));
    output = m && m->data.find("\"type\":\"output\"") != std::string::npos;
  }
  ASSERT_TRUE(output);

  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(agent->Stop());
  // The bound is two seconds; ten leave room for a loaded machine and
  // still tell a stop that waits for something from one that does not.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
  EXPECT_TRUE(ws.WaitEnded(std::chrono::seconds(10)));
  EXPECT_EQ(ws.CloseCode(), 1001) << ws.EndReason();
  // Nothing listens any more.
  EXPECT_EQ(testing::Get(addr, "/healthz").status, 0);
  agent.reset();
}

TEST_F(AgentInProcessTest, StartStopsAtTheFirstFailingStepAndBuildsNothingAfterIt) {
  auto tmux = std::make_unique<tmux::MemoryTmux>();
  tmux->Fail("CheckAvailable", common::Error::New("no tmux here"));
  auto started = Agent::Start(Settings(), std::move(tmux));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "startup check failed: no tmux here");
  struct stat st;
  EXPECT_NE(::stat(DataDir().c_str(), &st), 0);  // the device store came later
}

TEST_F(AgentInProcessTest, AFailedListenStopsWhatWasStarted) {
  auto first = Agent::Start(Settings(), std::make_unique<tmux::MemoryTmux>());
  ASSERT_TRUE(first) << first.error().message();
  ScopedEnv taken("KAVRO_ADDR", (*first)->BoundAddress());
  auto second = Agent::Start(Settings(), std::make_unique<tmux::MemoryTmux>());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message().rfind("listen: ", 0), 0u) << second.error().message();
  EXPECT_TRUE((*first)->Stop());
}

}  // namespace
}  // namespace kavro::agent
