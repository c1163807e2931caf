// The tmux adapter against a real tmux server on a private socket directory.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/tmux_server.h"
#include "tmux/tmux.h"

namespace kavro::tmux {
namespace {

using kavro::testing::TmuxServer;

std::vector<std::string> ids(const std::vector<Pane>& panes) {
  std::vector<std::string> out;
  for (const Pane& p : panes) out.push_back(p.ID);
  return out;
}

std::vector<Pane> listOrFail() {
  auto r = ListPanes();
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : std::vector<Pane>{};
}

// Whether some line of the capture is exactly `line`.
bool hasLine(const std::string& capture, std::string_view line) {
  size_t start = 0;
  while (start <= capture.size()) {
    size_t end = capture.find('\n', start);
    if (end == std::string::npos) end = capture.size();
    if (std::string_view(capture).substr(start, end - start) == line) return true;
    start = end + 1;
  }
  return false;
}

class RealTmuxTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Start()); }

  std::string paneSize(const std::string& pane) {
    std::string out = server_.TmuxOrFail(
        {"display-message", "-p", "-t", pane, "#{pane_width}x#{pane_height}"});
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  TmuxServer server_;
};

TEST_F(RealTmuxTest, ListsAndCapturesThePanes) {
  std::vector<Pane> panes = listOrFail();
  ASSERT_EQ(panes.size(), 1u);
  EXPECT_EQ(panes[0].ID, "main:0.0");
  EXPECT_EQ(panes[0].SessionName, "main");
  EXPECT_FALSE(panes[0].WindowName.empty());

  auto text = CapturePaneLines("main:0.0", 2000);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_NE(text->find("$"), std::string::npos) << *text;
}

TEST_F(RealTmuxTest, TypedInputRunsInThePane) {
  ASSERT_TRUE(SendInput("main:0.0", "echo hello\r\n"));
  // The typed line itself holds "hello" too; wait for the output line.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string last;
  for (;;) {
    auto text = CapturePaneLines("main:0.0", 50);
    ASSERT_TRUE(text) << text.error().message();
    last = *text;
    if (hasLine(last, "hello")) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "never ran:\n" << last;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(hasLine(last, "$ echo hello")) << last;
}

TEST_F(RealTmuxTest, CommandLineIsTypedAndSubmitted) {
  ASSERT_TRUE(SendCommand("main:0.0", "echo $((6 * 7))"));
  EXPECT_TRUE(server_.WaitForText("main:0.0", "\n42\n"));
}

TEST_F(RealTmuxTest, SplitWindowRenameAndKillChangeTheListing) {
  auto split = SplitPane("main:0.0", "vertical");
  ASSERT_TRUE(split) << split.error().message();
  EXPECT_EQ(split->ID, "main:0.1");
  EXPECT_EQ(split->SessionName, "main");
  EXPECT_EQ(ids(listOrFail()), (std::vector<std::string>{"main:0.0", "main:0.1"}));

  auto unnamed = NewWindowFromPane("main:0.1", "");
  ASSERT_TRUE(unnamed) << unnamed.error().message();
  EXPECT_EQ(unnamed->ID, "main:1.0");

  auto named = NewWindowFromPane(" main:0.0 ", " logs ");
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_EQ(named->ID, "main:2.0");
  EXPECT_EQ(named->WindowName, " logs ");

  ASSERT_TRUE(RenameWindowFromPane("main:1.0", "  build  "));
  std::vector<Pane> panes = listOrFail();
  ASSERT_EQ(ids(panes),
            (std::vector<std::string>{"main:0.0", "main:0.1", "main:1.0", "main:2.0"}));
  EXPECT_EQ(panes[2].WindowName, "build");
  EXPECT_EQ(panes[3].WindowName, " logs ");

  ASSERT_TRUE(KillPane("main:0.1"));
  ASSERT_TRUE(KillPane("main:2.0"));
  EXPECT_EQ(ids(listOrFail()), (std::vector<std::string>{"main:0.0", "main:1.0"}));
}

// tmux resizes a pane only within its window and only along a split: the
// pane needs a neighbour beside it (for -x) and one below it (for -y).
TEST_F(RealTmuxTest, ResizeIsWhatTmuxReportsAfterwards) {
  ASSERT_TRUE(SplitPane("main:0.0", "h"));
  ASSERT_TRUE(SplitPane("main:0.0", "v"));
  ASSERT_TRUE(ResizePane("main:0.0", 100, 30));
  EXPECT_EQ(paneSize("main:0.0"), "100x30");
  ASSERT_TRUE(ResizePane("main:0.0", 19, 10));  // below the minimum: no change
  EXPECT_EQ(paneSize("main:0.0"), "100x30");
}

TEST_F(RealTmuxTest, TmuxRefusalsComeBackAsRunnerErrors) {
  auto text = CapturePaneLines("nope:9.9", 10);
  ASSERT_FALSE(text);
  const std::string msg = text.error().message();
  EXPECT_EQ(msg.rfind("tmux [capture-pane -p -t nope:9.9 -S -10]: exit status 1 (", 0), 0u)
      << msg;
  EXPECT_EQ(msg.substr(msg.size() - 2), "\n)") << msg;

  auto kill = KillPane("main:7.0");
  ASSERT_FALSE(kill);
  EXPECT_TRUE(kill.error().HasText("exit status 1"));
}

TEST_F(RealTmuxTest, ConcurrentCallsEachGetTheirOwnAnswer) {
  std::vector<std::thread> threads;
  std::vector<std::string> failures(4);
  for (size_t t = 0; t < failures.size(); ++t) {
    threads.emplace_back([&failures, t] {
      for (int i = 0; i < 10; ++i) {
        auto panes = ListPanes();
        if (!panes || panes->size() != 1) failures[t] += "listing failed\n";
        auto text = CapturePaneLines("main:0.0", 10);
        if (!text || text->find('$') == std::string::npos) failures[t] += "capture failed\n";
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (const std::string& f : failures) EXPECT_EQ(f, "");
}

TEST_F(RealTmuxTest, StoppedServerListsNoPanes) {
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
  auto panes = ListPanes();
  ASSERT_TRUE(panes) << panes.error().message();
  EXPECT_TRUE(panes->empty());
  EXPECT_FALSE(CapturePaneLines("main:0.0", 10));
}

TEST(NoTmuxServerTest, ListingWithoutAnyServerIsEmpty) {
  TmuxServer never_started;
  auto panes = ListPanes();
  ASSERT_TRUE(panes) << panes.error().message();
  EXPECT_TRUE(panes->empty());
  EXPECT_TRUE(CheckAvailable());
}

}  // namespace
}  // namespace kavro::tmux
