// The pane text that watch keeps: snapshots replace, tails append, numbers
// already seen change nothing; and the line-oriented view of a change.
#include "client/pane_model.h"

#include <gtest/gtest.h>

namespace kavro::client {
namespace {

using Outcome = PaneText::Outcome;

// A snapshot (third argument true) replaces the whole text and a tail appends to it. An empty
// snapshot still counts and leaves empty text, and last_seq follows the number applied last, here
// 4.
TEST(PaneTextTest, AppliesSnapshotsAndTailsInOrder) {
  PaneText p;
  EXPECT_EQ(p.Apply(1, true, "abc\n").outcome, Outcome::kReplaced);
  EXPECT_EQ(p.Apply(2, false, "def\n").outcome, Outcome::kAppended);
  EXPECT_EQ(p.text(), "abc\ndef\n");
  EXPECT_EQ(p.Apply(3, true, "cleared\n").outcome, Outcome::kReplaced);
  EXPECT_EQ(p.text(), "cleared\n");
  EXPECT_EQ(p.Apply(4, true, "").outcome, Outcome::kReplaced);
  EXPECT_EQ(p.text(), "");
  EXPECT_EQ(p.last_seq(), 4u);
}

// Once 2 has been applied, any number up to 2 is reported as kIgnored whatever its kind, 0
// included, and neither the text nor last_seq moves.
TEST(PaneTextTest, NumbersAlreadySeenChangeNothing) {
  PaneText p;
  p.Apply(1, true, "a\n");
  p.Apply(2, false, "b\n");
  struct Case {
    uint64_t seq;
    bool full;
  };
  for (Case c : {Case{2, false}, Case{1, true}, Case{2, true}, Case{0, true}}) {
    EXPECT_EQ(p.Apply(c.seq, c.full, "dup\n").outcome, Outcome::kIgnored) << c.seq;
  }
  EXPECT_EQ(p.text(), "a\nb\n");
  EXPECT_EQ(p.last_seq(), 2u);
}

TEST(PaneTextTest, ResumedConnectionContinuesWithoutRepeats) {
  // Changes 1-3 seen, the connection drops, 4 and 5 happen meanwhile: the
  // replay brings 4 and 5, and a live copy of 5 that races the replay is
  // dropped.
  PaneText p;
  p.Apply(1, true, "$ \n");
  p.Apply(2, false, "x\n");
  p.Apply(3, false, "y\n");
  // BeginConnection marks the start of a replay; numbers above the last seen (3) still append as
  // usual, and the second 5 is a repeat within the same connection.
  p.BeginConnection();
  EXPECT_EQ(p.Apply(4, false, "z\n").outcome, Outcome::kAppended);
  EXPECT_EQ(p.Apply(5, false, "w\n").outcome, Outcome::kAppended);
  EXPECT_EQ(p.Apply(5, false, "w\n").outcome, Outcome::kIgnored);
  EXPECT_EQ(p.text(), "$ \nx\ny\nz\nw\n");
}

TEST(PaneTextTest, LowerNumberFirstOnANewConnectionMeansTheAgentRestarted) {
  PaneText p;
  p.Apply(7, true, "old\n");
  p.BeginConnection();
  // The first change after BeginConnection carries 1, below the 7 already seen, so it is taken as
  // a fresh numbering: the text is replaced and renumbered is set.
  PaneText::Change c = p.Apply(1, true, "new\n");
  EXPECT_EQ(c.outcome, Outcome::kReplaced);
  EXPECT_TRUE(c.renumbered);
  EXPECT_EQ(p.text(), "new\n");
  EXPECT_EQ(p.Apply(2, false, "more\n").outcome, Outcome::kAppended);
  // Within one connection a lower number stays a repeat.
  EXPECT_EQ(p.Apply(1, true, "again\n").outcome, Outcome::kIgnored);
  EXPECT_EQ(p.text(), "new\nmore\n");
}

TEST(PaneTextTest, TailWithoutItsBaseIsMarked) {
  PaneText p;
  p.Apply(1, true, "a\n");
  // 2 was never applied, so the tail 3 comes with gap set; 4 then follows 3 directly, and a
  // snapshot needs no base, so neither of those is marked.
  PaneText::Change c = p.Apply(3, false, "c\n");
  EXPECT_TRUE(c.gap);
  EXPECT_FALSE(p.Apply(4, false, "d\n").gap);
  EXPECT_FALSE(p.Apply(9, true, "full\n").gap);
}

TEST(DiffLinesTest, PrintsWhatTailWouldShow) {
  struct Case {
    const char* name;
    const char* before;
    const char* after;
    bool redraw;
    std::vector<std::string_view> lines;
  };
  // Trailing blank lines are the unused rest of the screen and never print. For example, l1 l2 $
  // becoming l2, "$ x", out has l2 moved up a row and the old last line changed, so "$ x" and
  // "out" print without redraw. A cleared or emptied screen sets redraw and lists its non-blank
  // lines.
  const Case cases[] = {
      {"first text", "", "$ ls\na\n\n\n", false, {"$ ls", "a"}},
      {"appended lines", "$ ls\na\n", "$ ls\na\nb\n$ \n\n", false, {"b", "$ "}},
      {"prompt typed into", "a\n$\n\n\n", "a\n$ echo hi\n\n\n", false, {"$ echo hi"}},
      {"command and output", "a\n$\n\n", "a\n$ echo hi\nhi\n$\n\n", false,
       {"$ echo hi", "hi", "$"}},
      {"scrolled out at the top", "l1\nl2\nl3\n", "l2\nl3\nl4\n", false, {"l4"}},
      {"scrolled, last changed", "l1\nl2\n$\n", "l2\n$ x\nout\n", false, {"$ x", "out"}},
      {"cleared screen", "l1\nl2\nl3\n", "$\n\n\n", true, {"$"}},
      {"emptied", "l1\nl2\n", "\n\n", true, {}},
      {"only blank lines changed", "a\n", "a\n\n\n", false, {}},
  };
  for (const Case& c : cases) {
    LineDiff d = DiffLines(c.before, c.after);
    EXPECT_EQ(d.redraw, c.redraw) << c.name;
    EXPECT_EQ(d.lines, c.lines) << c.name;
  }
}

TEST(DiffLinesTest, SplitDropsTheEmptyRestOfTheScreen) {
  // Trailing lines that are empty or hold only spaces are dropped, inner empty lines stay, and a
  // last line without a newline still counts.
  EXPECT_EQ(SplitLines("a\n\nb\n  \n\n"), (std::vector<std::string_view>{"a", "", "b"}));
  EXPECT_EQ(SplitLines("no newline"), (std::vector<std::string_view>{"no newline"}));
  EXPECT_TRUE(SplitLines("").empty());
}

}  // namespace
}  // namespace kavro::client
