// The pure parts of the tmux adapter: the pane identifier helpers, the
// no-server test and the JSON form of panes.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tmux/tmux.h"

namespace kavro::tmux {
namespace {

struct IdCase {
  std::string id;
  std::string want;  // the result, or the error text when `error` is set
  bool error;
};

TEST(PaneIdTest, SessionNameFromPaneID) {
  const std::vector<IdCase> cases = {
      {"main:1.0", "main", false},
      {"  main:1.0 \t", "main", false},
      {"main :1.0", "main ", false},
      {"a.b:2.3", "a.b", false},
      {"x:y:z", "x", false},
      {"main", "invalid pane id: \"main\"", true},
      {" :1.0", "invalid pane id: \":1.0\"", true},
      {"  :1.0", "invalid pane id: \":1.0\"", true},
      {"\t :x", "invalid pane id: \":x\"", true},
      {"a\"b", "invalid pane id: \"a\\\"b\"", true},
      {"   ", "empty pane id", true},
      {"", "empty pane id", true},
  };
  for (const IdCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.id));
    auto r = sessionNameFromPaneID(c.id);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(PaneIdTest, WindowTargetFromPaneID) {
  const std::vector<IdCase> cases = {
      {"main:1.0", "main:1", false},
      {" main:1.0 ", "main:1", false},
      {"a.b:2.3", "a.b:2", false},
      {"main:1.2.3", "main:1.2", false},
      {"main : 1 .0", "main : 1 ", false},
      {"main:1", "invalid pane id: \"main:1\"", true},
      {"a.b:1", "invalid pane id: \"a.b:1\"", true},
      {"main:.0", "invalid pane id: \"main:.0\"", true},
      {"main: .0", "invalid pane id: \"main: .0\"", true},
      {":1.0", "invalid pane id: \":1.0\"", true},
      {"main.0", "invalid pane id: \"main.0\"", true},
      {"\n", "empty pane id", true},
  };
  for (const IdCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.id));
    auto r = windowTargetFromPaneID(c.id);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(PaneIdTest, UnicodeWhiteSpaceIsTrimmedToo) {
  auto r = sessionNameFromPaneID("\u00a0main:0.0\u3000");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "main");
}

TEST(NoServerTest, RecognisesOnlyTheMissingServerWordings) {
  struct Case {
    std::string message;
    bool want;
  };
  const std::vector<Case> cases = {
      // The macOS rule: all three texts, in any letter case.
      {"tmux [list-panes]: exit status 1 (error connecting to /private/tmp/tmux-501/default "
       "(No such file or directory)\n)",
       true},
      {"ERROR CONNECTING TO /Private/Tmp/TMUX-501/default (no such FILE or directory)", true},
      // Two of the three texts that do not by themselves say the socket is
      // missing.
      {"error connecting to /private/tmp/tmux-501/default (Permission denied)", false},
      {"open /private/tmp/tmux-501/x: no such file or directory", false},
      // tmux's wordings with a socket elsewhere (Linux, TMUX_TMPDIR).
      {"error connecting to /tmp/tmux-1000/default (No such file or directory)", true},
      {"no server running on /tmp/tmux-1000/default", true},
      {"No Server Running On /run/user/1000/tmux-1000/default", true},
      // Everything else is a real failure.
      {"no such file or directory", false},
      {"error connecting to /tmp/tmux-1000/default (Connection refused)", false},
      {"can't find session: main", false},
      {"no server", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isNoServer(c.message), c.want) << c.message;
  }
}

TEST(PaneJsonTest, EveryKeyIsAlwaysPresentInOrder) {
  std::string out;
  AppendPaneJson(out, Pane{"main:0.1", "main", "vim", "a<b>"});
  EXPECT_EQ(out,
            R"({"id":"main:0.1","session_name":"main","window_name":"vim","pane_title":"a\u003cb\u003e"})");
  out.clear();
  AppendPaneJson(out, Pane{});
  EXPECT_EQ(out, R"({"id":"","session_name":"","window_name":"","pane_title":""})");
}

TEST(PaneJsonTest, ListIsAnArrayEvenWhenEmpty) {
  std::string out;
  AppendPaneListJson(out, {});
  EXPECT_EQ(out, "[]");
  out.clear();
  AppendPaneListJson(out, {Pane{"a:0.0", "a", "w", "t"}, Pane{"b:1.2", "b", "x", "y"}});
  EXPECT_EQ(out,
            R"([{"id":"a:0.0","session_name":"a","window_name":"w","pane_title":"t"},)"
            R"({"id":"b:1.2","session_name":"b","window_name":"x","pane_title":"y"}])");
}

}  // namespace
}  // namespace kavro::tmux
