// The pure parts of the tmux adapter: the pane identifier helpers, the
// no-server test, the JSON form of panes, the pane format and its parser, and
// the argument builder.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tmux/args.h"
#include "tmux/paneformat.h"
#include "tmux/process.h"
#include "tmux/tmux.h"

namespace kavro::tmux {
namespace {

struct IdCase {
  std::string id;
  // Holds either the expected value or, when `error` is set, the exact error message.
  std::string want;  // the result, or the error text when `error` is set
  bool error;
};

TEST(PaneIdTest, SessionNameFromPaneID) {
  // The id is trimmed, and the session is the text before the first ':'. Spaces inside are kept
  // ("main " comes from "main :1.0"), and dots and later colons are allowed. An empty session part
  // is an error whose message quotes the trimmed id with its quotes escaped. A blank id is "empty
  // pane id".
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
    // PrintToString makes ids that are blank or padded with whitespace visible in a failure.
    SCOPED_TRACE(::testing::PrintToString(c.id));
    auto r = SessionNameFromPaneId(c.id);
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
  // The window target drops the text after the last '.'. The result needs a ':' with a non-empty
  // session before it and a non-blank window part between ':' and that dot. "main:1.2.3" gives
  // "main:1.2", while "a.b:1" fails because its only dot sits in the session part.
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
    auto r = WindowTargetFromPaneId(c.id);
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
  // Trimming covers the no-break space U+00A0 and the ideographic space U+3000, not just ASCII
  // blanks.
  auto r = SessionNameFromPaneId("\u00a0main:0.0\u3000");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "main");
}

TEST(NoServerTest, RecognisesOnlyTheMissingServerWordings) {
  struct Case {
    std::string message;
    bool want;
  };
  // Matching ignores letter case. "error connecting to" counts only together with "No such file or
  // directory". "no server running on" and "server exited" count alone, while bare "no server"
  // does not.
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
      // A server on its way out (kill-server) after taking the connection.
      {"tmux [-u list-panes -a -F x]: exit status 1 (server exited unexpectedly\n)", true},
      {"tmux [-u list-panes -a -F x]: exit status 1 (server exited\n)", true},
      // Everything else is a real failure.
      {"no such file or directory", false},
      {"error connecting to /tmp/tmux-1000/default (Connection refused)", false},
      {"can't find session: main", false},
      {"no server", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsNoServer(c.message), c.want) << c.message;
  }
}

TEST(PaneFormatTest, LayoutAndFreshSeparators) {
  // The separator opens the record and follows each field. The pane id is built as
  // session:window.pane, followed by the session name, window name and pane title.
  EXPECT_EQ(PaneFormat("S").text(),
            "S#{session_name}:#{window_index}.#{pane_index}S#{session_name}S#{window_name}S"
            "#{pane_title}S");
  std::set<std::string> seen;
  // Each fresh separator is '<', 32 lowercase hex digits and '>', 34 bytes in all.
  // find_first_not_of starting at 1 returning 33 proves that positions 1 to 32 are all hex. All
  // 100 separators must differ.
  for (int i = 0; i < 100; ++i) {
    PaneFormat f = PaneFormat::Fresh();
    EXPECT_EQ(f.separator().size(), 34u);
    EXPECT_EQ(f.separator().front(), '<');
    EXPECT_EQ(f.separator().find_first_not_of("0123456789abcdef", 1), 33u) << f.separator();
    EXPECT_EQ(f.separator().back(), '>');
    // A format rebuilt from a fresh separator equals the original, so the parser can be recreated
    // from the separator alone.
    EXPECT_EQ(f.text(), PaneFormat(f.separator()).text());
    seen.insert(f.separator());
  }
  EXPECT_EQ(seen.size(), 100u);
}

// Names may hold anything but the separator: the old '|' layout, line feeds,
// pieces of the separator itself.
TEST(PaneFormatTest, ParsesRecordsWhateverTheNamesHold) {
  // A fixed separator lets the cases spell out their records.
  const PaneFormat f("<0123456789abcdef0123456789abcdef>");
  const std::string sep = f.separator();
  struct Case {
    std::string name;
    std::string output;
    std::vector<Pane> want;
  };
  // Only the full separator splits fields. Fields may hold '|', line feeds and parts of the
  // separator. A line feed after a record is optional. A record cut short is dropped, and output
  // with no separator yields no panes.
  const std::vector<Case> cases = {
      {"nothing", "", {}},
      {"one", sep + "a:0.0" + sep + "a" + sep + "w" + sep + "t" + sep + "\n", {{"a:0.0", "a", "w", "t"}}},
      {"old separators and fake records",
       sep + "x|t:0.0" + sep + "x|t" + sep + "w|x|y|z" + sep + "main:0.0|main|w|t\n" + sep + "\n",
       {{"x|t:0.0", "x|t", "w|x|y|z", "main:0.0|main|w|t\n"}}},
      {"pieces of the separator",
       sep + "<0123456789abcdef:0.0" + sep + sep.substr(1) + sep + sep.substr(0, 33) + sep + "#{x}##>" + sep +
           "\n",
       {{"<0123456789abcdef:0.0", sep.substr(1), sep.substr(0, 33), "#{x}##>"}}},
      {"tabs quotes non-ASCII", sep + "q'\"\t é:1.2" + sep + "q'\"\t é" + sep + "☃" + sep + "" + sep,
       {{"q'\"\t é:1.2", "q'\"\t é", "☃", ""}}},
      {"cut short", sep + "a:0.0" + sep + "a" + sep + "w" + sep + "t" + sep + "\n" + sep + "b:0.0" + sep + "b",
       {{"a:0.0", "a", "w", "t"}}},
      {"no separator at all", "a:0.0|a|w|t\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(f.Parse(c.output), c.want);
  }
}

TEST(ArgsTest, WindowNamesAreDoubledHashes) {
  // Each '#' is doubled except in a run directly before '['. For example, "#[fg=red]##[x]#(id)"
  // becomes "#[fg=red]##[x]##(id)": both runs before '[' stay as they are, and only the '#' of
  // "#(id)" doubles.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"plain name", "plain name"},
      {"#(touch /tmp/x)w", "##(touch /tmp/x)w"},
      {"#{session_name}##", "##{session_name}####"},
      {"é#", "é##"},
      // A run of '#' before '[' stays as it is: tmux keeps it unexpanded.
      {"#[fg=red]##[x]#(id)", "#[fg=red]##[x]##(id)"},
      {"#[#(id)]", "#[##(id)]"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(LiteralFormatText(in), want) << in;
}

TEST(ArgsTest, ClientTextsFollowTheEndOfOptions) {
  // Client text follows "--", so "-tt:6.0" or "-N5" is never read as an option. SendLineArgs adds
  // "C-m" to submit the line, and SendEnterArgs sends only the key. Window names pass through
  // LiteralFormatText. A lone ";", which tmux reads as a command separator, becomes "#{l:;}" as a
  // name and is sent as hex "3b" when typed. An empty name leaves out "-n". Commands that print
  // panes start with "-u" and pass the format after -P -F.
  const std::vector<std::pair<Args, Args>> cases = {
      {SendTextArgs("t:5.0", "-tt:6.0"), {"send-keys", "-t", "t:5.0", "--", "-tt:6.0"}},
      {SendLineArgs("t:5.0", "-N5"), {"send-keys", "-t", "t:5.0", "--", "-N5", "C-m"}},
      {SendEnterArgs("t:5.0"), {"send-keys", "-t", "t:5.0", "C-m"}},
      {RenameWindowArgs("a|b:1", "-x #(id)#["),
       {"rename-window", "-t", "a|b:1", "--", "-x ##(id)#["}},
      {NewWindowArgs("a|b", "F", ""),
       {"-u", "new-window", "-t", "a|b", "-c", "#{session_path}", "-P", "-F", "F"}},
      {NewWindowArgs("a|b", "F", "-n#"),
       {"-u", "new-window", "-t", "a|b", "-c", "#{session_path}", "-P", "-F", "F", "-n", "-n##"}},
      {NewWindowArgs("a|b", "F", ";"),
       {"-u", "new-window", "-t", "a|b", "-c", "#{session_path}", "-P", "-F", "F", "-n",
        "#{l:;}"}},
      {RenameWindowArgs("a|b:1", ";"), {"rename-window", "-t", "a|b:1", "--", "#{l:;}"}},
      {SendTextArgs("t:5.0", ";"), {"send-keys", "-t", "t:5.0", "-H", "3b"}},
      {SplitWindowArgs("a|b:0.0", "-v", "F"),
       {"-u", "split-window", "-t", "a|b:0.0", "-v", "-c", "#{session_path}", "-P", "-F", "F"}},
      {ListPanesArgs("F"), {"-u", "list-panes", "-a", "-F", "F"}},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(ArgsTest, StyledFactsLinesAndPanesThatAreGone) {
  struct Case {
    std::string line;
    // A valid line is '%' with digits, then six numbers whose last two are 0/1 flags. A blank
    // line, a wrong field count, a non-number, a negative value or an 11-digit value gives
    // nullopt.
    std::optional<ScreenFacts> want;
  } cases[] = {
      {"%3 120 40 7 39 1 0", ScreenFacts{120, 40, 7, 39, true, false}},
      {"%12 80 24 0 0 0 1", ScreenFacts{80, 24, 0, 0, false, true}},
      // What display-message prints for a pane that is gone.
      {"      ", std::nullopt},
      {"", std::nullopt},
      {"% 80 24 0 0 0 1", std::nullopt},
      {"3 80 24 0 0 0 1", std::nullopt},
      {"%3 80 24 0 0 0", std::nullopt},
      {"%3 80 24 0 0 0 1 9", std::nullopt},
      {"%3 80 x 0 0 0 1", std::nullopt},
      {"%3 80 -1 0 0 0 1", std::nullopt},
      {"%3 99999999999 24 0 0 0 1", std::nullopt},
  };
  for (const Case& c : cases) {
    // PrintToString shows blank lines visibly when a case fails.
    EXPECT_EQ(ParseStyledFacts(c.line), c.want) << ::testing::PrintToString(c.line);
  }
}

}  // namespace
}  // namespace kavro::tmux
