// Output woken by tmux's events, end to end: a real agent whose read
// interval is far longer than any wait below, so that output arriving in
// time cannot be the work of the interval's capture; a real tmux server on
// a private socket directory; a real WebSocket client.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "agent/ws_fixture.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace kavro::testing {
namespace {

namespace json = boost::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

// No capture on a timer within any test's waits.
constexpr char kLongInterval[] = "60000";

class OutputWake : public WsEndToEnd {
 protected:
  // An agent woken by events (control mode whatever the tmux version), its
  // interval and safety pass as given, with an authenticated WebSocket
  // client.
  void StartWoken(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> env = {{"KAVRO_READ_INTERVAL_MS", kLongInterval},
                                              {"KAVRO_SAFETY_PASS_MS", "60000"},
                                              {"KAVRO_OUTPUT_WAKE", "control"}};
    for (auto& [k, v] : extra) env[k] = v;
    StartAgent(env);
    auto [id, token] = Pair();
    client_ = Dial();
    ASSERT_NE(client_, nullptr);
    ASSERT_TRUE(client_->SendText(Auth(id, token)));
    ASSERT_EQ(NextOf(*client_, "auth_ok").empty(), false);
  }

  // Subscribes to `pane` from the start and returns the last number of the
  // replay and first captures (the pane's text settles first).
  uint64_t Follow(const std::string& pane) {
    EXPECT_TRUE(client_->SendText(Subscribe(pane, 0)));
    uint64_t last = 0;
    for (;;) {
      auto ev = NextOfPane(pane, milliseconds(1500));
      if (ev.empty()) return last;
      last = ev.at("payload").at("seq").to_number<uint64_t>();
    }
  }

  // The next output event of `pane` (others skipped), or empty.
  json::object NextOfPane(const std::string& pane, milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= milliseconds(0)) return {};
      auto ev = NextOf(*client_, "output", left);
      if (ev.empty()) return {};
      if (ev.at("session_id").as_string() == pane) return ev;
    }
  }

  // Waits for an output event of `pane` whose text holds `text`.
  ::testing::AssertionResult SeesText(const std::string& pane, const std::string& text,
                                      milliseconds timeout = milliseconds(5000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string last;
    for (;;) {
      const auto left = std::chrono::duration_cast<milliseconds>(
          deadline - std::chrono::steady_clock::now());
      auto ev = NextOfPane(pane, left);
      if (ev.empty()) {
        return ::testing::AssertionFailure()
               << "no output of " << pane << " holding " << text << "; last: " << last;
      }
      last = std::string(ev.at("payload").at("data").as_string());
      if (last.find(text) != std::string::npos) return ::testing::AssertionSuccess();
    }
  }

  // The control clients attached to the private server, as "pid session".
  std::vector<std::string> ControlClients() {
    auto r = tmux_.Tmux({"list-clients", "-F", "#{client_pid} #{session_name} #{client_flags}"});
    std::vector<std::string> out;
    std::string line;
    for (char ch : r.output) {
      if (ch != '\n') {
        line.push_back(ch);
        continue;
      }
      if (line.find("control-mode") != std::string::npos) {
        out.push_back(line.substr(0, line.rfind(' ')));
      }
      line.clear();
    }
    return out;
  }
  bool HasClientFor(const std::string& session) {
    for (const std::string& c : ControlClients()) {
      if (c.substr(c.find(' ') + 1) == session) return true;
    }
    return false;
  }

  std::unique_ptr<WsClient> client_;
};

TEST_F(OutputWake, TypedTextArrivesWithoutWaitingForTheInterval) {
  StartWoken();
  const std::string pane = tmux_.FirstPane();
  ASSERT_TRUE(WaitUntil([&] { return HasClientFor("main"); }));
  const uint64_t last = Follow(pane);
  ASSERT_GE(last, 1u);
  ASSERT_TRUE(client_->SendText(Input(pane, "echo wake-$((6*7))\n")));
  EXPECT_TRUE(SeesText(pane, "wake-42"));
}

// With the command channel asked for, the agent's captures and keystrokes
// go over it: typed text still shows, and the pane listing is whole.
TEST_F(OutputWake, TypedTextArrivesOverTheCommandChannel) {
  StartWoken({{"KAVRO_TMUX_CHANNEL", "on"}});
  const std::string pane = tmux_.FirstPane();
  ASSERT_TRUE(WaitUntil([&] { return HasClientFor("main"); }));
  Follow(pane);
  ASSERT_TRUE(client_->SendText(Input(pane, "echo channel-$((5*7))\n")));
  EXPECT_TRUE(SeesText(pane, "channel-35"));
  EXPECT_TRUE(agent_->WaitForLog("commands go over one control-mode client", milliseconds(10000)))
      << agent_->Log();
}

TEST_F(OutputWake, SessionsCreatedRenamedAndKilledAreFollowed) {
  StartWoken();
  ASSERT_TRUE(WaitUntil([&] { return HasClientFor("main"); }));
  tmux_.TmuxOrFail({"new-session", "-d", "-s", "extra"});
  ASSERT_TRUE(WaitUntil([&] { return HasClientFor("extra"); }));
  Follow("extra:0.0");
  ASSERT_TRUE(client_->SendText(Input("extra:0.0", "echo extra-$((1+1))\n")));
  EXPECT_TRUE(SeesText("extra:0.0", "extra-2"));

  tmux_.TmuxOrFail({"rename-session", "-t", "extra", "renamed"});
  ASSERT_TRUE(WaitUntil([&] { return HasClientFor("renamed"); }));
  Follow("renamed:0.0");
  ASSERT_TRUE(client_->SendText(Input("renamed:0.0", "echo renamed-$((2+2))\n")));
  EXPECT_TRUE(SeesText("renamed:0.0", "renamed-4"));

  // A pane split off later is followed too.
  tmux_.TmuxOrFail({"split-window", "-t", "renamed:0.0"});
  ASSERT_TRUE(tmux_.WaitForText("renamed:0.1", "$"));
  Follow("renamed:0.1");
  ASSERT_TRUE(client_->SendText(Input("renamed:0.1", "echo split-$((3+3))\n")));
  EXPECT_TRUE(SeesText("renamed:0.1", "split-6"));

  tmux_.TmuxOrFail({"kill-session", "-t", "renamed"});
  EXPECT_TRUE(WaitUntil([&] { return !HasClientFor("renamed"); }));
  EXPECT_TRUE(HasClientFor("main"));
  // Its client is reaped, not left behind as a zombie.
  EXPECT_TRUE(WaitUntil([&] {
    auto ps = RunCommand({"ps", "-o", "stat=", "--ppid", std::to_string(agent_->pid())});
    return ps.output.find('Z') == std::string::npos;
  }));
}

TEST_F(OutputWake, TheSafetyPassCatchesWhatTmuxDoesNotAnnounce) {
  StartWoken({{"KAVRO_SAFETY_PASS_MS", "1000"}});
  const std::string pane = tmux_.FirstPane();
  tmux_.TmuxOrFail({"send-keys", "-t", pane, "seq 1001 1100", "Enter"});
  ASSERT_TRUE(tmux_.WaitForText(pane, "1100"));
  Follow(pane);

  // clear-history announces nothing: only the safety pass sees the history go.
  tmux_.TmuxOrFail({"clear-history", "-t", pane});
  auto ev = NextOfPane(pane, milliseconds(8000));
  ASSERT_FALSE(ev.empty()) << "the cleared history was never captured";
  EXPECT_EQ(std::string(ev.at("payload").at("data").as_string()).find("1001"), std::string::npos);

  tmux_.TmuxOrFail({"respawn-pane", "-k", "-t", pane, "printf 'respawned-%s\\n' ok; exec sleep 600"});
  EXPECT_TRUE(SeesText(pane, "respawned-ok", milliseconds(8000)));
}

TEST_F(OutputWake, AKilledClientAndARestartedServerAreRecoveredFrom) {
  StartWoken();
  const std::string pane = tmux_.FirstPane();
  ASSERT_TRUE(WaitUntil([&] { return HasClientFor("main"); }));
  const std::string first = ControlClients().at(0);
  const pid_t pid = std::stoi(first.substr(0, first.find(' ')));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(WaitUntil([&] {
    auto clients = ControlClients();
    return clients.size() == 1 && clients[0] != first;
  }));
  Follow(pane);
  ASSERT_TRUE(client_->SendText(Input(pane, "echo after-kill-$((5*5))\n")));
  EXPECT_TRUE(SeesText(pane, "after-kill-25"));

  tmux_.TmuxOrFail({"kill-server"});
  EXPECT_TRUE(WaitUntil([&] { return ControlClients().empty(); }));
  // The agent waits while the new server starts: tmux 3.3a crashes when a
  // control client attaches while the session is still being set up, which
  // is what this test would otherwise race against, not the agent.
  ASSERT_EQ(::kill(agent_->pid(), SIGSTOP), 0);
  const ::testing::AssertionResult started = tmux_.Start();
  ASSERT_EQ(::kill(agent_->pid(), SIGCONT), 0);
  ASSERT_TRUE(started);
  ASSERT_TRUE(WaitUntil([&] { return HasClientFor("main"); }));
  Follow(pane);
  ASSERT_TRUE(client_->SendText(Input(pane, "echo after-restart-$((6*6))\n")));
  EXPECT_TRUE(SeesText(pane, "after-restart-36"));
}

TEST_F(OutputWake, APaneAtFullSpeedIsNeitherBlockedNorCapturedMoreThanOncePerInterval) {
  StartWoken({{"KAVRO_READ_INTERVAL_MS", "1000"}});
  const std::string pane = tmux_.FirstPane();
  ASSERT_TRUE(WaitUntil([&] { return HasClientFor("main"); }));
  Follow(pane);
  // If tmux stopped reading the pane for a full control client, head would
  // never get its lines and the marker would never come.
  const auto start = std::chrono::steady_clock::now();
  tmux_.TmuxOrFail({"send-keys", "-t", pane,
                    "yes | head -n 4000000; sleep 1; echo yes-$((9*9))-done", "Enter"});
  std::vector<double> at;  // seconds from the start, of each output event
  bool done = false;
  while (!done && std::chrono::steady_clock::now() - start < seconds(60)) {
    auto ev = NextOfPane(pane, milliseconds(5000));
    if (ev.empty()) continue;
    at.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    done = std::string(ev.at("payload").at("data").as_string()).find("yes-81-done") !=
           std::string::npos;
  }
  ASSERT_TRUE(done) << "the pane's program was held back";
  // Once the spacing has grown to the interval (within the first second of
  // output): one capture per second, plus the last one after the burst
  // ends. Captured whenever tmux says the pane printed, it would be ten a
  // second or more; three a second leaves room for a loaded machine.
  const double from = at.front() + 2.0, to = at.back();
  const auto later = std::count_if(at.begin(), at.end(), [&](double t) { return t > from; });
  EXPECT_LE(later, static_cast<long>(3 * (to - from)) + 3) << "over " << to - from << " s";
}

TEST_F(OutputWake, APaneThatPrintsProtocolLinesChangesOnlyItsOwnText) {
  StartWoken();
  const std::string pane = tmux_.FirstPane();
  tmux_.TmuxOrFail({"split-window", "-t", pane});
  ASSERT_TRUE(tmux_.WaitForText("main:0.1", "$"));
  ASSERT_TRUE(WaitUntil([&] { return HasClientFor("main"); }));
  const std::vector<std::string> before = ControlClients();
  Follow(pane);
  Follow("main:0.1");
  ASSERT_TRUE(client_->SendText(
      Input(pane, "printf '%%end 1 1 0\\n%%exit\\n%%output %%1 x\\n%%begin 2 2 0\\n'; "
                  "echo forged-$((7*7))\n")));
  EXPECT_TRUE(SeesText(pane, "forged-49"));
  // The other pane and the client are untouched, and output still flows.
  ASSERT_TRUE(client_->SendText(Input("main:0.1", "echo real-$((8*8))\n")));
  EXPECT_TRUE(SeesText("main:0.1", "real-64"));
  EXPECT_EQ(ControlClients(), before);
}

TEST_F(OutputWake, DestroyUnattachedSessionsArePolledNotAttached) {
  // Such a session lives only while someone is attached: here a client of
  // the test's own.
  tmux_.TmuxOrFail({"new-session", "-d", "-s", "fleeting"});
  auto user = Child::Start({tmux_.program(), "-C", "attach-session", "-t", "fleeting"});
  ASSERT_NE(user, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return ControlClients().size() == 1; }));
  tmux_.TmuxOrFail({"set-option", "-t", "fleeting", "destroy-unattached", "on"});
  StartWoken({{"KAVRO_READ_INTERVAL_MS", "300"}});
  ASSERT_TRUE(WaitUntil([&] { return HasClientFor("main"); }));
  Follow("fleeting:0.0");
  ASSERT_TRUE(client_->SendText(Input("fleeting:0.0", "echo fleeting-$((4*4))\n")));
  EXPECT_TRUE(SeesText("fleeting:0.0", "fleeting-16"));
  int attached = 0;
  for (const std::string& c : ControlClients()) attached += c.ends_with(" fleeting");
  EXPECT_EQ(attached, 1) << "only the user's own client";
  user->CloseStdin();
  EXPECT_GE(user->Wait(milliseconds(5000)), 0);
}

TEST_F(OutputWake, PollSettingAttachesNothing) {
  StartWoken({{"KAVRO_OUTPUT_WAKE", "poll"}, {"KAVRO_READ_INTERVAL_MS", "200"}});
  const std::string pane = tmux_.FirstPane();
  Follow(pane);
  ASSERT_TRUE(client_->SendText(Input(pane, "echo polled-$((3*3))\n")));
  EXPECT_TRUE(SeesText(pane, "polled-9"));
  EXPECT_TRUE(ControlClients().empty());
}

// A tmux stand-in on PATH in front of the real one: "tmux -V" answers as
// another version, or control-mode clients fail at once.
struct StandIn {
  const char* script;
  const char* wake;  // KAVRO_OUTPUT_WAKE
};

class OutputWakeVersions : public OutputWake {
 protected:
  void StartBehind(const char* script, const char* wake) {
    {
      std::ofstream out(bin_.path() + "/tmux");
      out << "#!/bin/sh\n" << script << "\nexec '" << tmux_.program() << "' \"$@\"\n";
    }
    ASSERT_EQ(::chmod((bin_.path() + "/tmux").c_str(), 0755), 0);
    StartWoken({{"PATH", bin_.path() + ":" + getenv("PATH")},
                {"KAVRO_READ_INTERVAL_MS", "300"},
                {"KAVRO_OUTPUT_WAKE", wake}});
  }
  TempDir bin_;
};

// On its defaults the agent attaches control clients to a tmux that
// survives attach races.
TEST_F(OutputWakeVersions, AutoUsesControlModeFromTmux37) {
  StartBehind(R"(case "$1" in -V) echo "tmux 3.7"; exit 0;; esac)", "auto");
  ASSERT_TRUE(WaitUntil([&] { return HasClientFor("main"); }));
  const std::string pane = tmux_.FirstPane();
  Follow(pane);
  ASSERT_TRUE(client_->SendText(Input(pane, "echo woken-$((3*4))\n")));
  EXPECT_TRUE(SeesText(pane, "woken-12"));
}

class OutputWakeFallback : public OutputWakeVersions,
                           public ::testing::WithParamInterface<StandIn> {};

TEST_P(OutputWakeFallback, FallsBackToPollingAndSaysSoOnce) {
  StartBehind(GetParam().script, GetParam().wake);
  const std::string pane = tmux_.FirstPane();
  ASSERT_TRUE(agent_->WaitForLog("capturing", milliseconds(20000))) << agent_->Log();
  Follow(pane);
  ASSERT_TRUE(client_->SendText(Input(pane, "echo fallback-$((2*5))\n")));
  EXPECT_TRUE(SeesText(pane, "fallback-10"));
  EXPECT_TRUE(ControlClients().empty());
  const std::string log = agent_->Log();
  EXPECT_EQ(log.find("capturing"), log.rfind("capturing")) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Stand_ins, OutputWakeFallback,
    ::testing::Values(
        StandIn{R"(case "$1" in -V) echo "tmux 3.1c"; exit 0;; esac)", "control"},
        // Control mode refused wherever -C comes (the command channel's
        // client starts with -u).
        StandIn{R"(case " $* " in *" -C "*) echo "unknown option -- C" >&2; exit 1;; esac)",
                "control"},
        // A tmux whose server an attach race can take down is polled,
        // unless control mode is asked for.
        StandIn{R"(case "$1" in -V) echo "tmux 3.3a"; exit 0;; esac)", "auto"},
        StandIn{R"(case "$1" in -V) echo "tmux 3.6b"; exit 0;; esac)", "unknown"}));

}  // namespace
}  // namespace kavro::testing
