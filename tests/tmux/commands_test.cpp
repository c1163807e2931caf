// The tmux adapter against a stand-in tmux: the exact argument vectors of
// every operation, the error texts, and how the printed panes are parsed.
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_tmux.h"
#include "tmux/tmux.h"

namespace kavro::tmux {
namespace {

using kavro::testing::FakeTmux;
using Calls = FakeTmux::Calls_t;

const std::string kFormat(kPaneFormat);

class FakeTmuxTest : public ::testing::Test {
 protected:
  FakeTmux fake_;
};

// Every operation's argument vector, with a well-formed answer from tmux.
struct VectorCase {
  std::string name;
  std::function<bool()> call;  // true when the operation succeeded
  std::string output;
  Calls want;
};

TEST_F(FakeTmuxTest, EveryOperationPassesItsExactArgumentVector) {
  const std::string created = "main:1.0|main|sh|host\n";
  const std::vector<VectorCase> cases = {
      {"probe", [] { return bool(CheckAvailable()); }, "tmux 3.3a\n", {{"-V"}}},
      {"listing", [] { return bool(ListPanes()); }, "", {{"list-panes", "-a", "-F", kFormat}}},
      {"capture 2000", [] { return bool(CapturePaneLines("main:0.1", 2000)); }, "",
       {{"capture-pane", "-p", "-t", "main:0.1", "-S", "-2000"}}},
      {"capture 0", [] { return bool(CapturePaneLines("main:0.1", 0)); }, "",
       {{"capture-pane", "-p", "-t", "main:0.1", "-S", "-1"}}},
      {"capture -5", [] { return bool(CapturePaneLines("main:0.1", -5)); }, "",
       {{"capture-pane", "-p", "-t", "main:0.1", "-S", "-1"}}},
      {"command keeps spaces", [] { return bool(SendCommand("main:0.0", "  ls  ")); }, "",
       {{"send-keys", "-t", "main:0.0", "  ls  ", "C-m"}}},
      {"command unvalidated pane", [] { return bool(SendCommand("junk", "echo a\nb")); }, "",
       {{"send-keys", "-t", "junk", "echo a\nb", "C-m"}}},
      {"resize at the minimum", [] { return bool(ResizePane("main:0.0", 20, 5)); }, "",
       {{"resize-pane", "-t", "main:0.0", "-x", "20", "-y", "5"}}},
      {"resize large", [] { return bool(ResizePane("main:0.0", 100000, 3000)); }, "",
       {{"resize-pane", "-t", "main:0.0", "-x", "100000", "-y", "3000"}}},
      {"new window unnamed", [] { return bool(NewWindowFromPane("main:0.0", "")); }, created,
       {{"new-window", "-t", "main", "-P", "-F", kFormat}}},
      {"new window blank name", [] { return bool(NewWindowFromPane("main:0.0", " \t ")); },
       created, {{"new-window", "-t", "main", "-P", "-F", kFormat}}},
      {"new window name untrimmed", [] { return bool(NewWindowFromPane(" main:0.0 ", " logs ")); },
       created, {{"new-window", "-t", "main", "-P", "-F", kFormat, "-n", " logs "}}},
      {"split V", [] { return bool(SplitPane("main:0.0", "V")); }, created,
       {{"split-window", "-t", "main:0.0", "-v", "-P", "-F", kFormat}}},
      {"split vertical", [] { return bool(SplitPane("main:0.0", "  vertical ")); }, created,
       {{"split-window", "-t", "main:0.0", "-v", "-P", "-F", kFormat}}},
      {"split h", [] { return bool(SplitPane("main:0.0", "h")); }, created,
       {{"split-window", "-t", "main:0.0", "-h", "-P", "-F", kFormat}}},
      {"split horizontal", [] { return bool(SplitPane("main:0.0", "horizontal")); }, created,
       {{"split-window", "-t", "main:0.0", "-h", "-P", "-F", kFormat}}},
      {"split empty", [] { return bool(SplitPane("main:0.0", "")); }, created,
       {{"split-window", "-t", "main:0.0", "-h", "-P", "-F", kFormat}}},
      {"split up", [] { return bool(SplitPane("main:0.0", "up")); }, created,
       {{"split-window", "-t", "main:0.0", "-h", "-P", "-F", kFormat}}},
      {"split unvalidated pane", [] { return bool(SplitPane("nonsense", "v")); }, created,
       {{"split-window", "-t", "nonsense", "-v", "-P", "-F", kFormat}}},
      {"rename trims the name",
       [] { return bool(RenameWindowFromPane("a.b:2.3", "  build  ")); }, "",
       {{"rename-window", "-t", "a.b:2", "build"}}},
      {"kill", [] { return bool(KillPane("main:0.1")); }, "", {{"kill-pane", "-t", "main:0.1"}}},
  };
  for (const VectorCase& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.ClearCalls();
    fake_.SetResult(c.output);
    EXPECT_TRUE(c.call());
    EXPECT_EQ(fake_.Calls(), c.want);
  }
}

TEST_F(FakeTmuxTest, SendInputTypesPiecesWithEnterForEveryLineBreak) {
  struct Case {
    std::string input;
    std::vector<std::string> keys;  // the last argument of each call
  };
  const std::vector<Case> cases = {
      {"ls\n", {"ls", "C-m"}},
      {"a\r\nb", {"a", "C-m", "b"}},
      {"\n", {"C-m"}},
      {"\n\n", {"C-m", "C-m"}},
      {"x\r", {"x", "C-m"}},
      {"a\r\r\nb", {"a", "C-m", "C-m", "b"}},
      {"\r\n\r", {"C-m", "C-m"}},
      {"echo 'two  words'\tC-m", {"echo 'two  words'\tC-m"}},
      {"one\ntwo\n", {"one", "C-m", "two", "C-m"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.input));
    fake_.ClearCalls();
    EXPECT_TRUE(SendInput("main:0.0", c.input));
    Calls want;
    for (const std::string& key : c.keys) want.push_back({"send-keys", "-t", "main:0.0", key});
    EXPECT_EQ(fake_.Calls(), want);
  }
}

TEST_F(FakeTmuxTest, SendInputStopsAtTheFirstFailingCall) {
  fake_.SetCallResult(1, "boom\n", 1);
  auto s = SendInput("main:0.0", "a\nb");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "tmux [send-keys -t main:0.0 C-m]: exit status 1 (boom\n)");
  EXPECT_EQ(fake_.Calls(), (Calls{{"send-keys", "-t", "main:0.0", "a"},
                                  {"send-keys", "-t", "main:0.0", "C-m"}}));
}

TEST_F(FakeTmuxTest, ResizeBelowTheMinimumSucceedsWithoutCallingTmux) {
  const std::vector<std::pair<int64_t, int64_t>> sizes = {{19, 40}, {80, 4}, {0, 0}, {-1, 100}};
  for (auto [cols, rows] : sizes) {
    EXPECT_TRUE(ResizePane("main:0.0", cols, rows)) << cols << "x" << rows;
  }
  EXPECT_EQ(fake_.Calls(), Calls{});
}

TEST_F(FakeTmuxTest, ValidationFailuresNeverCallTmux) {
  struct Case {
    std::string name;
    std::function<common::Error()> call;
    std::string want;
  };
  auto err = [](auto r) { return r ? common::Error() : r.error(); };
  const std::vector<Case> cases = {
      {"blank command", [&] { return err(SendCommand("main:0.0", " \t\n ")); }, "empty command"},
      {"empty command", [&] { return err(SendCommand("main:0.0", "")); }, "empty command"},
      {"window in pane without colon", [&] { return err(NewWindowFromPane("main", "x")); },
       "invalid pane id: \"main\""},
      {"window in blank pane", [&] { return err(NewWindowFromPane("   ", "x")); },
       "empty pane id"},
      {"rename checks the name first", [&] { return err(RenameWindowFromPane("bad", "  ")); },
       "empty window name"},
      {"rename with no dot", [&] { return err(RenameWindowFromPane("main:1", "x")); },
       "invalid pane id: \"main:1\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call().message(), c.want);
  }
  EXPECT_EQ(fake_.Calls(), Calls{});
}

TEST_F(FakeTmuxTest, FailureTextNamesArgumentsCauseAndWholeOutput) {
  fake_.SetResult("can't find pane: x:1.0\n", 1);
  auto r = CapturePaneLines("x:1.0", 50);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "tmux [capture-pane -p -t x:1.0 -S -50]: exit status 1 (can't find pane: x:1.0\n)");
  // The cause stays wrapped inside for callers to test.
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->message(), "exit status 1");
  EXPECT_TRUE(r.error().HasText("exit status 1"));
}

TEST_F(FakeTmuxTest, RunReportsExitStatusSignalAndInterleavedOutput) {
  struct Case {
    std::string name;
    std::string output;
    int status;
    std::string script;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"status 2", "  bad\n\n", 2, "", "tmux [a b  c]: exit status 2 (  bad\n\n)"},
      {"killed", "partial", 0, "kill -KILL $$", "tmux [a b  c]: signal: killed (partial)"},
      {"terminated", "", 0, "kill -TERM $$", "tmux [a b  c]: signal: terminated ()"},
      {"both streams in write order", "", 0,
       "printf 'one\\n'; printf 'two\\n' >&2; printf 'three\\n'; exit 3",
       "tmux [a b  c]: exit status 3 (one\ntwo\nthree\n)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.SetResult(c.output, c.status);
    fake_.SetScript(c.script);
    auto r = run({"a b", "", "c"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST_F(FakeTmuxTest, SuccessReturnsTheWholeOutputUntrimmed) {
  fake_.SetResult("  out\n");
  fake_.SetScript("printf 'warn\\n' >&2");
  auto r = run({"x"});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "  out\nwarn\n");
  EXPECT_TRUE(runNoOutput({"x"}));
}

TEST_F(FakeTmuxTest, ProbeFailureHasItsOwnWording) {
  fake_.SetResult("bad\n", 1);
  auto s = CheckAvailable();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "tmux not available: exit status 1 (bad\n)");
  EXPECT_TRUE(s.error().HasText("exit status 1"));
}

TEST_F(FakeTmuxTest, ListingParsesEveryWellFormedLine) {
  struct Case {
    std::string name;
    std::string output;
    std::vector<Pane> want;
  };
  const std::vector<Case> cases = {
      {"nothing printed", "", {}},
      {"only white space", " \n\t\n", {}},
      {"two panes", "main:0.0|main|zsh|mac\nmain:0.1|main|vim|mac\n",
       {{"main:0.0", "main", "zsh", "mac"}, {"main:0.1", "main", "vim", "mac"}}},
      {"three pieces skipped", "a:0.0|a|w\nb:0.0|b|w|t\n", {{"b:0.0", "b", "w", "t"}}},
      {"five pieces keep the fourth", "main:0.0|main|w|ti|tle\n",
       {{"main:0.0", "main", "w", "ti"}}},
      {"empty pieces", "|||\n", {{"", "", "", ""}}},
      {"blank lines skipped", "a:0.0|a|w|t\n\n   \nb:1.2|b|x|y",
       {{"a:0.0", "a", "w", "t"}, {"b:1.2", "b", "x", "y"}}},
      {"outer white space dropped, inner kept", " \n a:0.0| a |w w|t  \nb:0.0|b|w| t \n\n",
       {{"a:0.0", " a ", "w w", "t  "}, {"b:0.0", "b", "w", " t"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.SetResult(c.output);
    auto r = ListPanes();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
}

TEST_F(FakeTmuxTest, ListingWithoutServerIsEmptyOtherFailuresAreErrors) {
  const std::vector<std::string> no_server = {
      "error connecting to /private/tmp/tmux-501/default (No such file or directory)\n",
      "ERROR CONNECTING TO /PRIVATE/TMP/TMUX-501/DEFAULT (NO SUCH FILE OR DIRECTORY)\n",
      "error connecting to /tmp/tmux-1000/default (No such file or directory)\n",
      "no server running on /tmp/tmux-1000/default\n",
  };
  for (const std::string& out : no_server) {
    fake_.SetResult(out, 1);
    auto r = ListPanes();
    ASSERT_TRUE(r) << out;
    EXPECT_TRUE(r->empty());
  }
  fake_.SetResult("error connecting to /private/tmp/tmux-501/default (Permission denied)\n", 1);
  auto r = ListPanes();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "tmux [list-panes -a -F " + kFormat +
                "]: exit status 1 (error connecting to /private/tmp/tmux-501/default "
                "(Permission denied)\n)");
}

TEST_F(FakeTmuxTest, CreatedPaneIsParsedFromTheTrimmedOutput) {
  struct Case {
    std::string name;
    std::string output;
    std::optional<Pane> want;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"plain", "main:0.1|main|sh|host\n", Pane{"main:0.1", "main", "sh", "host"}, ""},
      {"padded", "\n main:0.1| main |sh|t \n", Pane{"main:0.1", " main ", "sh", "t"}, ""},
      {"five pieces", "main:0.1|main|sh|a|b\n", Pane{"main:0.1", "main", "sh", "a"}, ""},
      {"three pieces", " main:0.1|main|sh \n", std::nullopt,
       "unexpected tmux output: \"main:0.1|main|sh\""},
      {"two lines", "a\nb|c\n", std::nullopt, "unexpected tmux output: \"a\\nb|c\""},
      {"nothing", "", std::nullopt, "unexpected tmux output: \"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.SetResult(c.output);
    for (auto r : {SplitPane("main:0.0", "v"), NewWindowFromPane("main:0.0", "w")}) {
      if (c.want) {
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(*r, *c.want);
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
      }
    }
  }
}

TEST_F(FakeTmuxTest, PaneOperationFailuresAreTheRunnerErrorUnchanged) {
  fake_.SetResult("can't find pane: main:9.9\n", 1);
  auto split = SplitPane("main:9.9", "h");
  ASSERT_FALSE(split);
  EXPECT_EQ(split.error().message(),
            "tmux [split-window -t main:9.9 -h -P -F " + kFormat +
                "]: exit status 1 (can't find pane: main:9.9\n)");
  auto kill = KillPane("main:9.9");
  ASSERT_FALSE(kill);
  EXPECT_EQ(kill.error().message(),
            "tmux [kill-pane -t main:9.9]: exit status 1 (can't find pane: main:9.9\n)");
}

// The pipes this process holds now, as /proc shows them ("pipe:[123]").
std::set<std::string> openPipes() {
  std::set<std::string> pipes;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (!ec && target.rfind("pipe:", 0) == 0) pipes.insert(target);
  }
  return pipes;
}

// Children spawned by other threads at the same moment must not inherit the
// pipe of a call in flight: each stand-in lists the pipes it holds beyond
// stdout and stderr, and none may be one of ours (pipes this process already
// had before, e.g. from the test runner, are not the runner's doing).
TEST_F(FakeTmuxTest, ConcurrentCallsDoNotLeakPipesIntoOtherChildren) {
  const std::set<std::string> inherited = openPipes();
  fake_.SetScript("ls -l /proc/$$/fd");
  std::vector<std::thread> threads;
  std::vector<std::string> leaks(4);
  for (size_t t = 0; t < leaks.size(); ++t) {
    threads.emplace_back([&leaks, &inherited, t] {
      for (int i = 0; i < 20; ++i) {
        auto r = run({"-V"});
        if (!r) {
          leaks[t] += r.error().message();
          continue;
        }
        // "lr-x------ 1 user group 64 Dec 16 07:20 251 -> pipe:[106307]"
        std::istringstream lines(*r);
        for (std::string line; std::getline(lines, line);) {
          size_t arrow = line.find(" -> ");
          if (arrow == std::string::npos) continue;
          size_t fd_at = line.rfind(' ', arrow - 1) + 1;
          int fd = std::stoi(line.substr(fd_at, arrow - fd_at));
          std::string target = line.substr(arrow + 4);
          if (fd > 2 && target.rfind("pipe:", 0) == 0 && !inherited.count(target)) {
            leaks[t] += line + "\n";
          }
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (const std::string& leak : leaks) EXPECT_EQ(leak, "");
}

// Where tmux lives is looked up at every call.
TEST(MissingTmuxTest, EveryCallFailsWithTheExecError) {
  kavro::testing::TempDir empty;
  {
    FakeTmux fake;
    EXPECT_TRUE(CheckAvailable());
  }
  kavro::testing::ScopedEnv path("PATH", empty.path());
  const std::string cause = "exec: \"tmux\": executable file not found in $PATH";

  auto r = run({"-V"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "tmux [-V]: " + cause + " ()");
  EXPECT_TRUE(r.error().Is(std::make_error_code(std::errc::no_such_file_or_directory)));

  auto probe = CheckAvailable();
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error().message(), "tmux not available: " + cause + " ()");

  auto panes = ListPanes();
  ASSERT_FALSE(panes);
  EXPECT_EQ(panes.error().message(), "tmux [list-panes -a -F " + kFormat + "]: " + cause + " ()");
}

}  // namespace
}  // namespace kavro::tmux
