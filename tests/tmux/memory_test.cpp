// The in-memory tmux that tests, benchmarks and fuzz targets share: it must
// follow the rules the tmux program shows through the seam, so that what
// passes against it holds for the agent.
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "tmux/memory.h"

namespace kavro::tmux {
namespace {

using Call = MemoryTmux::Call;

// Collects the pane ids in listing order. A failed listing records a non-fatal failure and yields
// an empty vector, so the caller's comparison still runs and reports the mismatch.
std::vector<std::string> Ids(Tmux& t) {
  std::vector<std::string> out;
  auto panes = t.ListPanes();
  EXPECT_TRUE(panes);
  if (panes) {
    for (const Pane& p : *panes) out.push_back(p.pane_id);
  }
  return out;
}

class MemoryTmuxTest : public ::testing::Test {
 protected:
  // Every test starts with one pane, "main:0.0", whose shown text is "$ ". The four fields are
  // pane id, session name, window name and pane title, the same order in which the pane format
  // lists them.
  void SetUp() override { tmux_.AddPane({"main:0.0", "main", "zsh", "host"}, "$ "); }
  MemoryTmux tmux_;
};

TEST_F(MemoryTmuxTest, TypedTextAndEnterLandInThePaneText) {
  // SendInput splits the text at its line break. "ls" is typed, the break becomes a separate
  // PressEnter, and "pwd" is typed without Enter. The third TypeText field is empty for bare
  // typing and "enter" when SendCommand submits the line. Text from separate calls joins on one
  // line, giving "pwdecho hi".
  ASSERT_TRUE(tmux_.SendInput("main:0.0", "ls\r\npwd"));
  ASSERT_TRUE(tmux_.SendCommand("main:0.0", "echo hi"));
  // A capture asked for 0 lines is logged with a count of "1".
  EXPECT_EQ(*tmux_.CapturePaneLines("main:0.0", 0), "$ ls\npwdecho hi\n");
  EXPECT_EQ(tmux_.Calls(), (std::vector<Call>{{"TypeText", {"main:0.0", "ls", ""}},
                                              {"PressEnter", {"main:0.0"}},
                                              {"TypeText", {"main:0.0", "pwd", ""}},
                                              {"TypeText", {"main:0.0", "echo hi", "enter"}},
                                              {"Capture", {"main:0.0", "1"}}}));
}

TEST_F(MemoryTmuxTest, StyledCapturesKeepTheStylePlainOnesDropIt) {
  // Without a styled text the styled capture is the plain text.
  auto plain = tmux_.CaptureStyled("main:0.0", 10);
  ASSERT_TRUE(plain);
  // With no styled text set, the styled capture carries the plain text and the default screen
  // facts.
  EXPECT_EQ(*plain, (StyledCapture{"$ ", {80, 24, 0, 0, true, false}}));

  // Once a styled text is set, the plain capture is that text with its escape sequences dropped
  // ("$>"). Typed text is appended to both forms.
  tmux_.SetStyledText("main:0.0", "\x1b[31m$\x1b[39m>");
  tmux_.SetScreen("main:0.0", {100, 30, 2, 29, false, false});
  tmux_.SetAlternateScreen("main:0.0", true);
  ASSERT_TRUE(tmux_.SendCommand("main:0.0", "ls"));
  EXPECT_EQ(*tmux_.CapturePaneLines("main:0.0", 0), "$>ls\n");
  // SetAlternateScreen turns on the last screen flag, which SetScreen had set to false.
  EXPECT_EQ(*tmux_.CaptureStyled("main:0.0", 0),
            (StyledCapture{"\x1b[31m$\x1b[39m>ls\n", {100, 30, 2, 29, false, true}}));
  EXPECT_EQ(tmux_.Calls().back(), (Call{"CaptureStyled", {"main:0.0", "1"}}));

  // Setting plain text drops the styled text, so the styled capture falls back to the plain one.
  tmux_.SetText("main:0.0", "plain again");
  EXPECT_EQ(tmux_.CaptureStyled("main:0.0", 1)->text, "plain again");
  auto gone = tmux_.CaptureStyled("main:9.9", 1);
  ASSERT_FALSE(gone);
  // An unknown pane fails with the same message whether the capture is styled or plain.
  EXPECT_EQ(gone.error().message(), tmux_.CapturePaneLines("main:9.9", 1).error().message());
}

TEST_F(MemoryTmuxTest, NewPanesAndWindowsTakeTheNextNumbers) {
  // The direction is trimmed and lowercased before it is logged (" V " becomes "v"). The new pane
  // takes the next pane index in the window, so 0.0 gives 0.1.
  auto split = tmux_.SplitPane("main:0.0", " V ");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->pane_id, "main:0.1");
  // A blank name gives the window name "shell", and the new window takes index 1 after window 0.
  auto window = tmux_.NewWindowFromPane("main:0.1", "  ");
  ASSERT_TRUE(window);
  EXPECT_EQ(*window, (Pane{"main:1.0", "main", "shell", "host"}));
  // The name is stored trimmed, as "logs".
  ASSERT_TRUE(tmux_.RenameWindowFromPane("main:1.0", " logs "));
  ASSERT_TRUE(tmux_.KillPane("main:0.1"));
  EXPECT_EQ(Ids(tmux_), (std::vector<std::string>{"main:0.0", "main:1.0"}));
  EXPECT_EQ(tmux_.ListPanes()->back().window_name, "logs");
  EXPECT_EQ(tmux_.Calls()[0], (Call{"Split", {"main:0.0", "v"}}));
}

// The checks of the seam run before any call reaches an implementation.
TEST_F(MemoryTmuxTest, RefusedArgumentsNeverReachTmux) {
  // Each case names a call and the error text it must be refused with. The lambdas capture
  // nothing, so they convert to a plain function pointer.
  struct Case {
    const char* name;
    Status (*call)(Tmux&);
    const char* error;  // nullptr: succeeds without a call
  };
  const Case cases[] = {
      {"blank command", [](Tmux& t) { return t.SendCommand("main:0.0", " \t"); }, "empty command"},
      {"blank name", [](Tmux& t) { return t.RenameWindowFromPane("main:0.0", " "); },
       "empty window name"},
      {"window of a bad id", [](Tmux& t) { return t.RenameWindowFromPane("main", "x"); },
       "invalid pane id: \"main\""},
      {"new window of a bad id",
       [](Tmux& t) -> Status {
         // NewWindowFromPane returns a pane, not a Status, so its error is carried over by hand.
         auto r = t.NewWindowFromPane(" ", "x");
         return r ? Status() : Status(r.error());
       },
       "empty pane id"},
      {"small resize", [](Tmux& t) { return t.ResizePane("main:0.0", 19, 50); }, nullptr},
      {"empty input", [](Tmux& t) { return t.SendInput("main:0.0", ""); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = c.call(tmux_);
    if (c.error == nullptr) {
      EXPECT_TRUE(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
  // No case, failed or succeeded, may leave an entry in the call log.
  EXPECT_TRUE(tmux_.Calls().empty());
}

TEST_F(MemoryTmuxTest, UnknownTargetsFailFailuresAndStopAreOnCue) {
  auto missing = tmux_.CapturePaneLines("main:9.9", 10);
  ASSERT_FALSE(missing);
  // A missing pane's error carries tmux's own wording, "can't find pane: main:9.9".
  EXPECT_NE(missing.error().message().find("can't find pane: main:9.9"), std::string::npos);
  EXPECT_FALSE(tmux_.KillPane("main:9.9"));

  // An injected failure hits only the named call, so captures still work. Passing nullopt clears
  // it.
  tmux_.Fail("ListPanes", common::Error::New("no listing"));
  EXPECT_FALSE(tmux_.ListPanes());
  EXPECT_TRUE(tmux_.CapturePaneLines("main:0.0", 10));
  tmux_.Fail("ListPanes", std::nullopt);
  EXPECT_TRUE(tmux_.ListPanes());
  // The failed listing counts too, so two calls were made.
  EXPECT_EQ(tmux_.CallCount("ListPanes"), 2);

  // After Shutdown every call fails, and the error matches operation_canceled.
  tmux_.Shutdown();
  auto after = tmux_.ListPanes();
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(std::make_error_code(std::errc::operation_canceled)));
}

}  // namespace
}  // namespace kavro::tmux
