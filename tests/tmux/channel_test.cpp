// The command channel against a real tmux on a private socket directory:
// arguments reach tmux byte for byte and run nothing, pane text that forges
// the protocol changes no other reply, a killed client and a restarted
// server leave nothing behind, and tmux without the channel is driven by a
// child per call.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_tmux.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/tmux_server.h"
#include "support/wait.h"
#include "tmux/channel.h"
#include "tmux/control.h"
#include "tmux/process.h"
#include "tmux/quote.h"

namespace kavro::tmux {
namespace {

using kavro::testing::TmuxServer;
using kavro::testing::WaitUntil;
using Clock = std::chrono::steady_clock;
using Way = ProcessTmux::ChannelUse;
using namespace std::chrono_literals;

// Calls until the channel's client is up (the first call only starts it).
::testing::AssertionResult ChannelUp(ProcessTmux& tmux, pid_t other_than = -1) {
  const bool up = WaitUntil(
      [&] {
        (void)tmux.ListPanes();
        const pid_t pid = tmux.ChannelClientPid();
        return pid > 0 && pid != other_than;
      },
      20s);
  if (up) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the command channel never came up";
}

int OpenDescriptors() {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// show-buffer's text for a control client: bytes it does not print as they
// stand come as C escapes ("\\t", "\\\\") or three octal digits.
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out.push_back(s[i]);
      continue;
    }
    const char c = s[++i];
    if (c >= '0' && c <= '3' && i + 2 < s.size()) {
      out.push_back(static_cast<char>((c - '0') * 64 + (s[i + 1] - '0') * 8 + (s[i + 2] - '0')));
      i += 2;
      continue;
    }
    switch (c) {
      case 't': out.push_back('\t'); break;
      case 'r': out.push_back('\r'); break;
      case 'n': out.push_back('\n'); break;
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'v': out.push_back('\v'); break;
      case 's': out.push_back(' '); break;
      default: out.push_back(c); break;
    }
  }
  return out;
}

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Start()); }

  std::string Display(const std::string& target, const std::string& format) {
    std::string out = server_.TmuxOrFail({"-u", "display-message", "-p", "-t", target, format});
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  TmuxServer server_;
};

TEST_F(ChannelTest, CallsGoOverTheChannelWithoutAChild) {
  ProcessTmux tmux(10s, ProcessTmux::RiskyAttach::kRefuse, Way::kOn);
  ASSERT_TRUE(ChannelUp(tmux));
  kavro::testing::FakeTmux fake;  // every child fails from now on
  fake.SetResult("", 1);

  auto panes = tmux.ListPanes();
  ASSERT_TRUE(panes) << panes.error().message();
  ASSERT_EQ(panes->size(), 1u);
  ASSERT_TRUE(tmux.SendCommand("main:0.0", "echo kavro-$((6 * 7))"));
  EXPECT_TRUE(server_.WaitForText("main:0.0", "\nkavro-42\n"));
  auto alt = tmux.InAlternateScreen("main:0.0");
  ASSERT_TRUE(alt) << alt.error().message();
  EXPECT_FALSE(*alt);
  auto missing = tmux.CapturePaneLines("nope:9.9", 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "tmux [capture-pane -p -t nope:9.9 -S -10]: exit status 1 (can't find session: nope\n)");

  // Pipelined from several threads, each call gets its own reply.
  std::vector<std::thread> threads;
  std::vector<std::string> failures(4);
  for (size_t t = 0; t < failures.size(); ++t) {
    threads.emplace_back([&tmux, &failures, t] {
      for (int i = 0; i < 25; ++i) {
        auto listed = tmux.ListPanes();
        if (!listed || listed->size() != 1) failures[t] += "listing failed\n";
        auto text = tmux.CapturePaneLines("main:0.0", 10);
        if (!text || text->find("kavro-42") == std::string::npos) failures[t] += "capture failed\n";
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (const std::string& f : failures) EXPECT_EQ(f, "");
  EXPECT_TRUE(fake.Calls().empty());
}

// Typed text and window names, each short and 4 KiB long, over the channel
// and by a child: both ways arrive the same, literally, and nothing runs.
TEST_F(ChannelTest, ArgumentsArriveLiterallyAndRunNothing) {
  ProcessTmux channel(10s, ProcessTmux::RiskyAttach::kRefuse, Way::kOn);
  ProcessTmux child(10s);
  ASSERT_TRUE(ChannelUp(channel));
  const std::string touched = server_.dir() + "/f";
  const std::vector<std::string> bases = {
      ";",  "\\;", "ls;", "'\"", "\"x'", "#{session_name}", "#(touch " + touched + ")",
      "$HOME", "~", "~/x", "-N5", "a\tb", "a\nb\r\nc", "\xff\xc3(\x80", "\xc3\xa9 \xe2\x82\xac"};
  std::vector<std::string> cases = bases;
  for (const std::string& b : bases) {
    std::string big;
    while (big.size() < 4096) big += b;
    cases.push_back(big);
  }

  // Typed: each way into a pane whose raw terminal copies every byte to a file.
  const std::string files[2] = {server_.dir() + "/typed0", server_.dir() + "/typed1"};
  std::string panes[2];
  for (int w = 0; w < 2; ++w) {
    auto p = child.NewWindowFromPane("main:0.0", "typed");
    ASSERT_TRUE(p) << p.error().message();
    panes[w] = p->pane_id;
    ASSERT_TRUE(server_.WaitForText(panes[w], "$"));
    ASSERT_TRUE(child.SendCommand(panes[w], "stty raw -echo; cat > " + files[w]));
    ASSERT_TRUE(WaitUntil([&] { return Display(panes[w], "#{pane_current_command}") == "cat"; }));
  }
  std::string all;
  for (const std::string& c : cases) {
    all += c;
    ASSERT_TRUE(channel.SendKeys(panes[0], {{KeyInput::Kind::kText, c}})) << c;
    ASSERT_TRUE(child.SendKeys(panes[1], {{KeyInput::Kind::kText, c}})) << c;
  }
  for (const std::string& file : files) {
    EXPECT_TRUE(WaitUntil([&] { return ReadFile(file).size() >= all.size(); }, 20s))
        << ReadFile(file).size() << " of " << all.size() << " bytes";
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(ReadFile(files[0]) == all);
  EXPECT_TRUE(ReadFile(files[1]) == all);

  // Window names: made and renamed over the channel, as a child makes them.
  for (const std::string& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.substr(0, 40)));
    auto by_channel = channel.NewWindowFromPane("main:0.0", c);
    auto by_child = child.NewWindowFromPane("main:0.0", c);
    ASSERT_EQ(static_cast<bool>(by_channel), static_cast<bool>(by_child));
    if (!by_channel) continue;
    EXPECT_EQ(by_channel->window_name, by_child->window_name);
    EXPECT_EQ(Display(by_channel->pane_id, "#{window_name}"),
              Display(by_child->pane_id, "#{window_name}"));
    ASSERT_TRUE(channel.RenameWindowFromPane(by_channel->pane_id, "x"));
    auto renamed = channel.RenameWindowFromPane(by_channel->pane_id, c);
    auto renamed_child = child.RenameWindowFromPane(by_child->pane_id, c);
    ASSERT_EQ(static_cast<bool>(renamed), static_cast<bool>(renamed_child));
    EXPECT_EQ(Display(by_channel->pane_id, "#{window_name}"),
              Display(by_child->pane_id, "#{window_name}"));
    ASSERT_TRUE(channel.KillPane(by_channel->pane_id));
    ASSERT_TRUE(child.KillPane(by_child->pane_id));
  }
  // The names that tmux keeps as they stand are shown exactly so.
  auto named = channel.NewWindowFromPane("main:0.0", "#(touch " + touched + ") $HOME ~ ;");
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_EQ(Display(named->pane_id, "#{window_name}"), "#(touch " + touched + ") $HOME ~ ;");
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(std::filesystem::exists(touched));
  EXPECT_GT(channel.ChannelClientPid(), 0);
}

// Random byte strings set into a paste buffer over the channel and shown in
// the same line come back exactly.
TEST_F(ChannelTest, RandomStringsRoundTrip) {
  ProcessTmux child(10s);
  AttachGate gate;
  CommandChannel channel([&child](const std::vector<std::string>& args) { return child.Run(args); },
                         gate, {});
  ASSERT_TRUE(channel.Start());
  // The first call only starts the client.
  ASSERT_TRUE(WaitUntil([&] {
    int n = 0;
    auto line = CommandLine({"display-message", "-p", "up"}, n);
    return line && channel.Call(*line, n, Clock::now() + 5s).has_value();
  }));
  constexpr int kThreads = 4;
  constexpr int kEach = 750;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&channel, &failures, t] {
      std::mt19937 random(1234 + t);
      const std::string specials = "\\\"'$~;#{}()%\t\n\r \x7f\x1b";
      const std::string buffer = "kavro-rt-" + std::to_string(t);
      for (int i = 0; i < kEach; ++i) {
        std::string s(1 + random() % 40, 'x');
        for (char& c : s) {
          const unsigned r = random() % 4;
          c = r == 0 ? specials[random() % specials.size()]
                     : static_cast<char>(1 + random() % 255);
        }
        int n = 0;
        auto line = CommandLine({"set-buffer", "-b", buffer, "--", s, ";", "show-buffer", "-b",
                                 buffer, ";", "delete-buffer", "-b", buffer},
                                n);
        if (!line) {
          failures[t] += line.error().message() + "\n";
          continue;
        }
        auto replies = channel.Call(*line, n, Clock::now() + 10s);
        if (!replies || replies->size() != 3 || replies->back().failed) {
          failures[t] += "call failed: " + ::testing::PrintToString(s) + "\n";
          continue;
        }
        std::string text = Unescape((*replies)[1].text);
        if (!text.empty()) text.pop_back();  // the line feed after the buffer
        if (text != s) {
          failures[t] += ::testing::PrintToString(s) + " came back as " +
                         ::testing::PrintToString(text) + "\n";
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (const std::string& f : failures) EXPECT_EQ(f.substr(0, 2000), "");
  channel.Stop();
}

// A pane prints plausible %begin/%end/%error lines (this second and the
// next few, every command number the test can reach): its own captures are
// refused over the channel and redone by a child, and no other reply changes.
TEST_F(ChannelTest, ForgedProtocolLinesChangeNoOtherReply) {
  ProcessTmux channel(10s, ProcessTmux::RiskyAttach::kRefuse, Way::kOn);
  ProcessTmux child(10s);
  server_.TmuxOrFail({"set-option", "-g", "history-limit", "50000"});
  // A name of its own: tmux's automatic rename would change the listing.
  server_.TmuxOrFail({"rename-window", "-t", "main:0", "first"});
  auto forger = child.NewWindowFromPane("main:0.0", "forger");
  ASSERT_TRUE(forger) << forger.error().message();
  ASSERT_TRUE(server_.WaitForText(forger->pane_id, "$"));
  ASSERT_TRUE(child.SendCommand("main:0.0", "echo kavro-B-1; echo kavro-B-2"));
  ASSERT_TRUE(server_.WaitForText("main:0.0", "\nkavro-B-2\n"));
  ASSERT_TRUE(ChannelUp(channel));
  const pid_t first = channel.ChannelClientPid();

  ASSERT_TRUE(child.SendCommand(
      forger->pane_id,
      "clear; awk -v t=$(date +%s) 'BEGIN{for(s=t;s<=t+8;s++)for(n=0;n<1000;n++)"
      "printf \"%%end %d %d 1\\n%%begin %d %d 1\\nforged\\n%%error %d %d 1\\n\","
      "s,n,s,n+1,s,n+1; print \"forging\" \"-done\"}'"));
  ASSERT_TRUE(server_.WaitForText(forger->pane_id, "forging-done", 30s));

  auto want_b = child.CapturePaneLines("main:0.0", 100);
  auto want_forger = child.CapturePaneLines(forger->pane_id, 50000);
  auto want_panes = child.ListPanes();
  ASSERT_TRUE(want_b && want_forger && want_panes);
  ASSERT_NE(want_forger->find("%end "), std::string::npos);

  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 4; ++i) {
      auto got = channel.CapturePaneLines(forger->pane_id, 50000);
      if (!got || *got != *want_forger) ++mismatches;
    }
  });
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        auto got = channel.CapturePaneLines("main:0.0", 100);
        if (!got || *got != *want_b) ++mismatches;
        auto panes = channel.ListPanes();
        if (!panes || *panes != *want_panes) ++mismatches;
        auto alt = channel.InAlternateScreen("main:0.0");
        if (!alt || *alt) ++mismatches;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
  // The forged lines did end a reply early: the client was replaced.
  EXPECT_NE(channel.ChannelClientPid(), first);
}

// The client SIGKILLed while calls are in flight, then the tmux server
// restarted: every call ends within its deadline (reads redone by a child),
// later calls go over a new client, and nothing is left of the old ones.
TEST_F(ChannelTest, KilledClientAndRestartedServerLeaveNothingBehind) {
  constexpr auto kTimeout = 3s;
  ProcessTmux tmux(kTimeout, ProcessTmux::RiskyAttach::kRefuse, Way::kOn);
  ASSERT_TRUE(ChannelUp(tmux));
  const int descriptors = OpenDescriptors();
  pid_t old = tmux.ChannelClientPid();

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "client killed" : "server restarted");
    std::atomic<bool> stop{false};
    std::atomic<int> read_failures{0};
    std::vector<std::thread> threads;
    std::vector<Clock::duration> longest(3, Clock::duration::zero());
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&, t] {
        while (!stop.load()) {
          const auto start = Clock::now();
          if (t == 0) {
            (void)tmux.SendKeys("main:0.0", {{KeyInput::Kind::kText, "x"}});
          } else if (!tmux.CapturePaneLines("main:0.0", 10) && round == 0) {
            ++read_failures;
          }
          longest[t] = std::max(longest[t], Clock::now() - start);
        }
      });
    }
    std::this_thread::sleep_for(300ms);
    if (round == 0) {
      ASSERT_EQ(::kill(old, SIGKILL), 0);
    } else {
      server_.TmuxOrFail({"kill-server"});
      ASSERT_TRUE(server_.Start());
    }
    std::this_thread::sleep_for(700ms);
    stop = true;
    for (std::thread& th : threads) th.join();
    // A read lost with the client is redone by a child.
    EXPECT_EQ(read_failures.load(), 0);
    for (const auto& l : longest) EXPECT_LT(l, 5 * kTimeout);

    ASSERT_TRUE(ChannelUp(tmux, old));
    auto panes = tmux.ListPanes();
    ASSERT_TRUE(panes) << panes.error().message();
    EXPECT_EQ(panes->size(), 1u);
    EXPECT_TRUE(WaitUntil([&] { return ::kill(old, 0) != 0; })) << "client " << old << " left";
    EXPECT_EQ(OpenDescriptors(), descriptors);
    old = tmux.ChannelClientPid();
  }
}

// Without the channel (turned off, or a tmux older than 3.2) every call is
// a child, and works.
TEST_F(ChannelTest, WithoutTheChannelCallsGoByChild) {
  kavro::testing::TempDir bin;
  const std::string script = bin / "tmux";
  std::ofstream(script) << "#!/bin/sh\n"
                        << "if [ \"$1\" = -V ]; then echo 'tmux 3.1c'; exit 0; fi\n"
                        << "exec " << server_.program() << " \"$@\"\n";
  ::chmod(script.c_str(), 0755);
  const std::string version = server_.TmuxOrFail({"-V"});
  struct Case {
    const char* name;
    Way way;
    ProcessTmux::RiskyAttach risky;
    bool old_tmux;
    bool channel;
  };
  const std::vector<Case> cases = {
      {"off", Way::kOff, ProcessTmux::RiskyAttach::kAllow, false, false},
      {"tmux 3.1", Way::kOn, ProcessTmux::RiskyAttach::kAllow, true, false},
      {"auto", Way::kAuto, ProcessTmux::RiskyAttach::kRefuse, false,
       SurvivesAttachRaces(version)},
      {"auto, control wake", Way::kAuto, ProcessTmux::RiskyAttach::kAllow, false,
       SurvivesAttachRaces(version)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<kavro::testing::ScopedEnv> path;
    if (c.old_tmux) path.emplace("PATH", bin.path() + ":" + std::string(getenv("PATH")));
    ProcessTmux tmux(10s, c.risky, c.way);
    auto panes = tmux.ListPanes();
    ASSERT_TRUE(panes) << panes.error().message();
    EXPECT_EQ(panes->size(), 1u);
    ASSERT_TRUE(tmux.SendCommand("main:0.0", std::string("echo kavro-") + c.name));
    EXPECT_TRUE(server_.WaitForText("main:0.0", std::string("\nkavro-") + c.name + "\n"));
    if (c.channel) {
      EXPECT_TRUE(ChannelUp(tmux));
    } else {
      std::this_thread::sleep_for(200ms);
      EXPECT_EQ(tmux.ChannelClientPid(), -1);
    }
  }
}

}  // namespace
}  // namespace kavro::tmux
