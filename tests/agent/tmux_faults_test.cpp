// The agent beside a tmux server that is being worked hard or is going
// away: a real agent on its defaults, a real tmux on a private socket
// directory, real HTTP and WebSocket clients.
//
// The burst test's size can be raised for a soak (scripts/tmux-burst-soak.sh):
// KAVRO_SOAK_BURST_ROUNDS (3), KAVRO_SOAK_BURST_SESSIONS (60), and
// KAVRO_SOAK_BURST_WAKE, the agent's KAVRO_OUTPUT_WAKE (unset: its default).
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "agent/ws_fixture.h"
#include "support/child_process.h"
#include "support/wait.h"

namespace kavro::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

int EnvInt(const char* name, int fallback) {
  const char* v = getenv(name);
  return v != nullptr && atoi(v) > 0 ? atoi(v) : fallback;
}

class TmuxFaults : public WsEndToEnd {
 protected:
  // The pids of the control-mode clients attached to the private server.
  std::vector<pid_t> ControlClients() {
    auto r = tmux_.Tmux({"list-clients", "-F", "#{client_pid} #{client_flags}"});
    std::vector<pid_t> out;
    size_t at = 0;
    while (at < r.output.size()) {
      const size_t end = r.output.find('\n', at);
      const std::string line = r.output.substr(at, end - at);
      if (line.find("control-mode") != std::string::npos) out.push_back(std::stoi(line));
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return out;
  }

  // Whether the server still runs with the user's first session and its
  // shell.
  ::testing::AssertionResult ServerAlive() {
    auto r = tmux_.Tmux({"display-message", "-p", "-t", tmux_.FirstPane(), "#{pane_dead}"});
    if (r.ok() && r.output == "0\n") return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the tmux server is gone (" << r.exit_status
                                         << "): " << r.output;
  }
};

// Sessions are created one after another as fast as tmux takes them, while
// the agent's control clients (when it runs any) are killed now and then
// and the agent itself is restarted mid-burst, so that attaches, restarts
// and departures are in flight together; then they are killed in a burst.
TEST_F(TmuxFaults, TheServerOutlivesBurstsOfSessionsBesideTheAgentOnItsDefaults) {
  const int rounds = EnvInt("KAVRO_SOAK_BURST_ROUNDS", 3);
  const int sessions = EnvInt("KAVRO_SOAK_BURST_SESSIONS", 60);
  std::map<std::string, std::string> env;
  if (const char* wake = getenv("KAVRO_SOAK_BURST_WAKE")) env["KAVRO_OUTPUT_WAKE"] = wake;
  StartAgent(env);
  for (int round = 0; round < rounds; ++round) {
    std::atomic<bool> done{false};
    std::thread killer([&] {
      // Every other listed client: those listed have finished attaching.
      for (int turn = 0; !done; ++turn) {
        const std::vector<pid_t> pids = ControlClients();
        for (size_t i = turn % 2; i < pids.size(); i += 2) ::kill(pids[i], SIGKILL);
        std::this_thread::sleep_for(milliseconds(150));
      }
    });
    std::string failure;
    for (int i = 0; i < sessions && failure.empty(); ++i) {
      const std::string name = "burst" + std::to_string(round) + "-" + std::to_string(i);
      auto r = tmux_.Tmux({"new-session", "-d", "-s", name});
      if (!r.ok()) failure = "new-session " + name + ": " + r.output;
      if (i == sessions / 2) {
        agent_->Stop(SIGTERM);
        StartAgent(env);
      }
    }
    for (int i = 0; i < sessions && failure.empty(); ++i) {
      const std::string name = "burst" + std::to_string(round) + "-" + std::to_string(i);
      auto r = tmux_.Tmux({"kill-session", "-t", name});
      if (!r.ok()) failure = "kill-session " + name + ": " + r.output;
    }
    done = true;
    killer.join();
    ASSERT_TRUE(ServerAlive()) << "round " << round << ": " << failure;
    ASSERT_EQ(failure, "") << "round " << round;
  }
  EXPECT_TRUE(agent_->Running()) << agent_->Log();
}

// A server on its way out is no server: the listing right after kill-server
// is empty, over HTTP and on the live channel, however long the server
// takes to exit (control-mode clients attached make it take longer).
TEST_F(TmuxFaults, TheListingRightAfterTheServerEndsIsEmpty) {
  StartAgent({{"KAVRO_OUTPUT_WAKE", "poll"}});
  // Named, not bound: clang 14 cannot capture structured bindings.
  const std::pair<std::string, std::string> paired = Pair();
  const std::string id = paired.first, token = paired.second;
  const std::vector<std::pair<std::string, std::string>> device = {
      {"X-Device-Id", id}, {"Authorization", "Bearer " + token}};
  for (int attempt = 0; attempt < 6; ++attempt) {
    if (attempt > 0) {
      ASSERT_TRUE(tmux_.Start());
    }
    std::vector<std::unique_ptr<Child>> watchers;
    for (int i = 0; i < 3; ++i) {
      watchers.push_back(Child::Start({tmux_.program(), "-C", "attach-session", "-t", "main"}));
      ASSERT_NE(watchers.back(), nullptr);
    }
    ASSERT_TRUE(WaitUntil([&] { return ControlClients().size() == 3; }));
    auto ws = Dial();
    ASSERT_NE(ws, nullptr);

    tmux_.TmuxOrFail({"kill-server"});
    // Half the tries ask over HTTP first, half on the live channel first.
    const auto http = [&] {
      auto res = Get(agent_->HostPort(), "/api/v1/sessions", device);
      EXPECT_EQ(res.status, 200) << "try " << attempt << ": " << res.body;
      EXPECT_EQ(res.body, "{\"sessions\":[]}\n") << "try " << attempt;
    };
    const auto live = [&] {
      ASSERT_TRUE(ws->SendText(Auth(id, token)));
      json::object ok = Next(*ws);
      ASSERT_FALSE(ok.empty()) << "try " << attempt << ": no answer to auth";
      EXPECT_EQ(ok.at("type").as_string(), "auth_ok");
      json::object list = Next(*ws);
      ASSERT_FALSE(list.empty()) << "try " << attempt << ": nothing after auth_ok";
      EXPECT_EQ(list.at("type").as_string(), "session_list") << json::serialize(list);
      EXPECT_EQ(json::serialize(list.at("payload")), "[]") << json::serialize(list);
    };
    if (attempt % 2 == 0) {
      http();
      live();
    } else {
      live();
      http();
    }
    for (auto& w : watchers) EXPECT_GE(w->Wait(milliseconds(5000)), 0);
  }
}

}  // namespace
}  // namespace kavro::testing
