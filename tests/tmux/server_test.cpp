// The tmux program implementation against a real tmux server on a private
// socket directory, both ways: a tmux child per call, and the command
// channel.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/tmux_server.h"
#include "tmux/process.h"

namespace kavro::tmux {
namespace {

using kavro::testing::TmuxServer;

using Way = ProcessTmux::ChannelUse;

// The way the running test calls tmux.
Way g_way = Way::kOff;

// One runner per way serves every test: calls keep nothing between them
// but the channel, which follows the test's server as it comes and goes.
ProcessTmux& SharedTmux() {
  static ProcessTmux by_process;
  static ProcessTmux by_channel(kDefaultCallTimeout, ProcessTmux::RiskyAttach::kRefuse, Way::kOn);
  return g_way == Way::kOn ? by_channel : by_process;
}

std::string WayName(const ::testing::TestParamInfo<Way>& info) {
  return info.param == Way::kOn ? "Channel" : "Process";
}

std::vector<std::string> Ids(const std::vector<Pane>& panes) {
  std::vector<std::string> out;
  for (const Pane& p : panes) out.push_back(p.pane_id);
  return out;
}

std::vector<Pane> ListOrFail() {
  auto r = SharedTmux().ListPanes();
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : std::vector<Pane>{};
}

// Whether some line of the capture is exactly `line`.
bool HasLine(const std::string& capture, std::string_view line) {
  size_t start = 0;
  while (start <= capture.size()) {
    size_t end = capture.find('\n', start);
    if (end == std::string::npos) end = capture.size();
    if (std::string_view(capture).substr(start, end - start) == line) return true;
    start = end + 1;
  }
  return false;
}

class RealTmuxTest : public ::testing::TestWithParam<Way> {
 protected:
  void SetUp() override {
    g_way = GetParam();
    ASSERT_TRUE(server_.Start());
    if (g_way == Way::kOn) {
      ASSERT_TRUE(ChannelUp());
    }
  }
  void TearDown() override { g_way = Way::kOff; }

  // The channel is attached on demand: calls go by a child until it is up.
  ::testing::AssertionResult ChannelUp() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (SharedTmux().ChannelClientPid() <= 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        return ::testing::AssertionFailure() << "the command channel never came up";
      }
      (void)SharedTmux().ListPanes();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ::testing::AssertionSuccess();
  }

  // What tmux itself shows for `format` of `target` (UTF-8 output whatever
  // the locale), without the line feed.
  std::string Display(const std::string& target, const std::string& format) {
    std::string out = server_.TmuxOrFail({"-u", "display-message", "-p", "-t", target, format});
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // Waits until some line of the pane's capture (through the adapter) is
  // exactly `line`.
  ::testing::AssertionResult WaitForLine(const std::string& pane, std::string_view line) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string last;
    for (;;) {
      auto text = SharedTmux().CapturePaneLines(pane, 50);
      if (text) {
        last = *text;
        if (HasLine(last, line)) return ::testing::AssertionSuccess();
      } else {
        last = text.error().message();
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        return ::testing::AssertionFailure() << "no line \"" << line << "\" in:\n" << last;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  std::string PaneSize(const std::string& pane) {
    std::string out = server_.TmuxOrFail(
        {"display-message", "-p", "-t", pane, "#{pane_width}x#{pane_height}"});
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  TmuxServer server_;
};

TEST_P(RealTmuxTest, ListsAndCapturesThePanes) {
  std::vector<Pane> panes = ListOrFail();
  ASSERT_EQ(panes.size(), 1u);
  EXPECT_EQ(panes[0].pane_id, "main:0.0");
  EXPECT_EQ(panes[0].session_name, "main");
  EXPECT_FALSE(panes[0].window_name.empty());

  auto text = SharedTmux().CapturePaneLines("main:0.0", 2000);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_NE(text->find("$"), std::string::npos) << *text;
}

TEST_P(RealTmuxTest, TypedInputRunsInThePane) {
  ASSERT_TRUE(SharedTmux().SendInput("main:0.0", "echo hello\r\n"));
  // The typed line itself holds "hello" too; wait for the output line.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string last;
  for (;;) {
    auto text = SharedTmux().CapturePaneLines("main:0.0", 50);
    ASSERT_TRUE(text) << text.error().message();
    last = *text;
    if (HasLine(last, "hello")) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "never ran:\n" << last;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(HasLine(last, "$ echo hello")) << last;
}

TEST_P(RealTmuxTest, CommandLineIsTypedAndSubmitted) {
  ASSERT_TRUE(SharedTmux().SendCommand("main:0.0", "echo $((6 * 7))"));
  EXPECT_TRUE(server_.WaitForText("main:0.0", "\n42\n"));
}

TEST_P(RealTmuxTest, SplitWindowRenameAndKillChangeTheListing) {
  auto split = SharedTmux().SplitPane("main:0.0", "vertical");
  ASSERT_TRUE(split) << split.error().message();
  EXPECT_EQ(split->pane_id, "main:0.1");
  EXPECT_EQ(split->session_name, "main");
  EXPECT_EQ(Ids(ListOrFail()), (std::vector<std::string>{"main:0.0", "main:0.1"}));

  auto unnamed = SharedTmux().NewWindowFromPane("main:0.1", "");
  ASSERT_TRUE(unnamed) << unnamed.error().message();
  EXPECT_EQ(unnamed->pane_id, "main:1.0");

  auto named = SharedTmux().NewWindowFromPane(" main:0.0 ", " logs ");
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_EQ(named->pane_id, "main:2.0");
  EXPECT_EQ(named->window_name, " logs ");

  ASSERT_TRUE(SharedTmux().RenameWindowFromPane("main:1.0", "  build  "));
  std::vector<Pane> panes = ListOrFail();
  ASSERT_EQ(Ids(panes),
            (std::vector<std::string>{"main:0.0", "main:0.1", "main:1.0", "main:2.0"}));
  EXPECT_EQ(panes[2].window_name, "build");
  EXPECT_EQ(panes[3].window_name, " logs ");

  ASSERT_TRUE(SharedTmux().KillPane("main:0.1"));
  ASSERT_TRUE(SharedTmux().KillPane("main:2.0"));
  EXPECT_EQ(Ids(ListOrFail()), (std::vector<std::string>{"main:0.0", "main:1.0"}));
}

// tmux resizes a pane only within its window and only along a split: the
// pane needs a neighbour beside it (for -x) and one below it (for -y).
TEST_P(RealTmuxTest, ResizeIsWhatTmuxReportsAfterwards) {
  ASSERT_TRUE(SharedTmux().SplitPane("main:0.0", "h"));
  ASSERT_TRUE(SharedTmux().SplitPane("main:0.0", "v"));
  ASSERT_TRUE(SharedTmux().ResizePane("main:0.0", 100, 30));
  EXPECT_EQ(PaneSize("main:0.0"), "100x30");
  ASSERT_TRUE(SharedTmux().ResizePane("main:0.0", 19, 10));  // below the minimum: no change
  EXPECT_EQ(PaneSize("main:0.0"), "100x30");
}

TEST_P(RealTmuxTest, TmuxRefusalsComeBackAsRunnerErrors) {
  auto text = SharedTmux().CapturePaneLines("nope:9.9", 10);
  ASSERT_FALSE(text);
  const std::string msg = text.error().message();
  EXPECT_EQ(msg.rfind("tmux [capture-pane -p -t nope:9.9 -S -10]: exit status 1 (", 0), 0u)
      << msg;
  EXPECT_EQ(msg.substr(msg.size() - 2), "\n)") << msg;

  auto kill = SharedTmux().KillPane("main:7.0");
  ASSERT_FALSE(kill);
  EXPECT_TRUE(kill.error().HasText("exit status 1"));
}

TEST_P(RealTmuxTest, ConcurrentCallsEachGetTheirOwnAnswer) {
  std::vector<std::thread> threads;
  std::vector<std::string> failures(4);
  for (size_t t = 0; t < failures.size(); ++t) {
    threads.emplace_back([&failures, t] {
      for (int i = 0; i < 10; ++i) {
        auto panes = SharedTmux().ListPanes();
        if (!panes || panes->size() != 1) failures[t] += "listing failed\n";
        auto text = SharedTmux().CapturePaneLines("main:0.0", 10);
        if (!text || text->find('$') == std::string::npos) failures[t] += "capture failed\n";
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (const std::string& f : failures) EXPECT_EQ(f, "");
}

TEST_P(RealTmuxTest, StoppedServerListsNoPanes) {
  server_.TmuxOrFail({"kill-server"});
  // While the server is still going away a client may hear "server exited
  // unexpectedly", which is a failure like any other; wait until it is gone.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    kavro::testing::CommandResult r = server_.Tmux({"list-sessions"});
    if (r.output.find("no server running on") != std::string::npos ||
        r.output.find("error connecting to") != std::string::npos) {
      break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << r.output;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto panes = SharedTmux().ListPanes();
  ASSERT_TRUE(panes) << panes.error().message();
  EXPECT_TRUE(panes->empty());
  EXPECT_FALSE(SharedTmux().CapturePaneLines("main:0.0", 10));
}

// tmux expands formats in window names, "#(...)" as a shell command: a name
// asked for is shown as it stands and nothing in it runs. The windows stay
// shown for two seconds, time enough for any job tmux started to leave its
// file.
TEST_P(RealTmuxTest, WindowNamesAreShownLiterallyAndNeverRun) {
  const std::string file = server_.dir() + "/touched";
  const std::vector<std::string> names = {
      "#(touch " + file + ")w", "##{session_name}#[fg=red]#", "#[#(touch " + file + ")]",
      "-n", "-- a|b é '\"", "#(touch " + file + ")"};
  std::vector<std::string> created;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    auto pane = SharedTmux().NewWindowFromPane("main:0.0", name);
    ASSERT_TRUE(pane) << pane.error().message();
    EXPECT_EQ(pane->window_name, name);
    EXPECT_EQ(Display(pane->pane_id, "#{window_name}"), name);
    created.push_back(pane->pane_id);
  }
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[(i + 1) % names.size()];
    SCOPED_TRACE(name);
    ASSERT_TRUE(SharedTmux().RenameWindowFromPane(created[i], name));
    EXPECT_EQ(Display(created[i], "#{window_name}"), name);
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_FALSE(std::filesystem::exists(file));
  std::vector<Pane> panes = ListOrFail();
  ASSERT_EQ(panes.size(), names.size() + 1);
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(panes[i + 1].window_name, names[(i + 1) % names.size()]);
  }
}

// Text that starts with '-' is typed, never read as options of send-keys
// ("-N5" would press the keys five times, "-t..." would pick another pane);
// a text that is exactly a key name is still that key.
TEST_P(RealTmuxTest, TextThatLooksLikeOptionsIsTyped) {
  auto other = SharedTmux().NewWindowFromPane("main:0.0", "other");
  ASSERT_TRUE(other) << other.error().message();
  ASSERT_TRUE(server_.WaitForText(other->pane_id, "$"));
  const std::string steal = "-t" + other->pane_id;
  for (const std::string& text : {std::string("-N5"), steal, std::string("-5"),
                                  std::string("-N5000000")}) {
    ASSERT_TRUE(SharedTmux().SendInput("main:0.0", text)) << text;
  }
  EXPECT_TRUE(WaitForLine("main:0.0", "$ -N5" + steal + "-5-N5000000"));
  ASSERT_TRUE(SharedTmux().SendInput("main:0.0", "\n"));
  // The shell's answer and next prompt come first: text typed meanwhile
  // would show before them.
  EXPECT_TRUE(server_.WaitForText("main:0.0", "not found\n$"));
  ASSERT_TRUE(SharedTmux().SendCommand("main:0.0", steal));
  EXPECT_TRUE(WaitForLine("main:0.0", "$ " + steal));

  ASSERT_TRUE(SharedTmux().SendInput("main:0.0", "echo kavro-key"));
  ASSERT_TRUE(SharedTmux().SendInput("main:0.0", "BSpace"));
  ASSERT_TRUE(SharedTmux().SendInput("main:0.0", "\n"));
  EXPECT_TRUE(WaitForLine("main:0.0", "kavro-ke"));

  auto text = SharedTmux().CapturePaneLines(other->pane_id, 50);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(text->find("-N5"), std::string::npos) << *text;
  EXPECT_EQ(text->find("kavro"), std::string::npos) << *text;
}

// Session names may hold '|', tabs, quotes, '#' and non-ASCII text; each is
// listed as tmux shows it and driven under that name.
TEST_P(RealTmuxTest, SessionsWithAnyNameAreListedAndDriven) {
  struct Case {
    std::string create;  // for new-session -s, which expands formats
    std::string shown;   // what tmux keeps (a tab becomes "\\t")
  };
  const std::vector<Case> cases = {
      {"a|b", "a|b"},
      {"tab\there", "tab\\there"},
      {"q'\"x", "q'\"x"},
      {"h##s|h", "h#s|h"},
      {"héllo wörld", "héllo wörld"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    server_.TmuxOrFail({"new-session", "-d", "-s", c.create});
    ASSERT_EQ(Display(c.shown + ":0.0", "#{session_name}"), c.shown);
    const std::string id = c.shown + ":0.0";
    ASSERT_TRUE(server_.WaitForText(id, "$"));

    std::vector<Pane> panes = ListOrFail();
    auto find = [&panes](const std::string& pane_id) -> const Pane* {
      for (const Pane& p : panes) {
        if (p.pane_id == pane_id) return &p;
      }
      return nullptr;
    };
    const Pane* first = find(id);
    ASSERT_NE(first, nullptr) << ::testing::PrintToString(Ids(panes));
    EXPECT_EQ(first->session_name, c.shown);

    ASSERT_TRUE(SharedTmux().SendCommand(id, "echo kavro-$((40+2))"));
    EXPECT_TRUE(WaitForLine(id, "kavro-42"));

    auto split = SharedTmux().SplitPane(id, "v");
    ASSERT_TRUE(split) << split.error().message();
    EXPECT_EQ(split->pane_id, c.shown + ":0.1");
    EXPECT_EQ(split->session_name, c.shown);

    auto window = SharedTmux().NewWindowFromPane(id, "w|#1");
    ASSERT_TRUE(window) << window.error().message();
    EXPECT_EQ(window->pane_id, c.shown + ":1.0");
    EXPECT_EQ(window->window_name, "w|#1");
    ASSERT_TRUE(SharedTmux().RenameWindowFromPane(window->pane_id, "r|n #2"));
    ASSERT_TRUE(SharedTmux().KillPane(split->pane_id));

    panes = ListOrFail();
    EXPECT_EQ(find(split->pane_id), nullptr);
    const Pane* renamed = find(window->pane_id);
    ASSERT_NE(renamed, nullptr);
    EXPECT_EQ(renamed->window_name, "r|n #2");
    EXPECT_EQ(renamed->session_name, c.shown);
  }
}

// A program in a pane sets its pane title and window name with escape
// sequences to text that imitates records; the listing shows exactly that
// text and no pane that is not there.
TEST_P(RealTmuxTest, TitlesAndNamesSetByProgramsAreListedExactly) {
  server_.TmuxOrFail({"set-option", "-w", "-g", "allow-rename", "on"});
  const std::string script = server_.dir() + "/title.sh";
  std::ofstream(script) << "printf '\\033]2;%s\\033\\\\' \"$1\"\n"
                        << "printf '\\033k%s\\033\\\\' \"$2\"\n";
  const std::string title = "t|i#{x}é|main:9.9|main|w|t\"'";
  const std::string window = "w|n #(id) main:8.8|main";
  ASSERT_TRUE(SharedTmux().SendCommand("main:0.0", "sh " + script + " '" + "t|i#{x}é|main:9.9|main|w|t\"'\\''" +
                                          "' '" + window + "'"));
  // Both are set by the program in turn; wait for the listing as a whole.
  const std::vector<Pane> want = {{"main:0.0", "main", window, title}};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::vector<Pane> panes;
  while ((panes = ListOrFail()) != want && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(panes, want);
}

INSTANTIATE_TEST_SUITE_P(Ways, RealTmuxTest, ::testing::Values(Way::kOff, Way::kOn), WayName);

TEST(NoTmuxServerTest, ListingWithoutAnyServerIsEmpty) {
  TmuxServer never_started;
  auto panes = SharedTmux().ListPanes();
  ASSERT_TRUE(panes) << panes.error().message();
  EXPECT_TRUE(panes->empty());
  EXPECT_TRUE(SharedTmux().CheckAvailable());
}

}  // namespace
}  // namespace kavro::tmux
