/*
 * Tests the tmux control-mode parser and the version checks built on `tmux -V` output. The `Parse`
 * helper feeds chunks in order to one parser, and events pile up in a single vector. The tables
 * check which notifications become output, layout, session-changed or busy events. They also check
 * that lines inside a `%begin` reply closed by `%end` or `%error` are dropped, and that an unended
 * line yields nothing. Further tests split lines across reads, send a 16 MiB line, and map version
 * strings to feature flags.
 */
#include "tmux/control.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavro::tmux {
namespace {

using Kind = ControlEvent::Kind;

// One parser sees every chunk, so a line may span several chunks, and `out` keeps growing across
// calls.
std::vector<ControlEvent> Parse(const std::vector<std::string>& chunks) {
  ControlParser p;
  std::vector<ControlEvent> out;
  for (const auto& c : chunks) p.Feed(c, out);
  return out;
}

TEST(ControlParserTest, Notifications) {
  struct Case {
    std::string input;
    std::vector<ControlEvent> want;
  };
  // Each input is fed as a single chunk; the second field of each wanted event is the pane id for
  // output, the session id for session-changed, and empty otherwise.
  const std::vector<Case> cases = {
      {"%output %3 hello\\015\\012\n", {{Kind::kOutput, "%3"}}},
      {"%extended-output %12 40 : data\n", {{Kind::kOutput, "%12"}}},
      {"%layout-change @0 b25d,80x24,0,0,0 b25d,80x24,0,0,0 *\n", {{Kind::kLayout, ""}}},
      {"%window-add @3\n%window-close @3\n", {{Kind::kLayout, ""}, {Kind::kLayout, ""}}},
      {"%sessions-changed\n%session-renamed $1 new\n", {{Kind::kLayout, ""}, {Kind::kLayout, ""}}},
      {"%window-pane-changed @0 %2\n", {{Kind::kLayout, ""}}},
      {"%unlinked-window-close @4\n", {{Kind::kLayout, ""}}},
      {"%session-changed $4 main\n", {{Kind::kSessionChanged, "$4"}}},
      {"%output %1 x\r\n", {{Kind::kOutput, "%1"}}},
      // Told every control client: tmux is busy, though no layout changed.
      {"%client-detached /dev/pts/1\n%paste-buffer-changed b\n",
       {{Kind::kBusy, ""}, {Kind::kBusy, ""}}},
      {"%pane-mode-changed %1\n%paste-buffer-deleted b\n", {{Kind::kBusy, ""}, {Kind::kBusy, ""}}},
      // Not of interest.
      {"%exit\n%message hi\n%client-session-changed c $1 s\n", {}},
      // A command's reply is never read as notifications.
      {"%begin 1 2 0\n%output %9 x\n%layout-change @1\n%end 1 2 0\n%output %2 y\n",
       {{Kind::kOutput, "%2"}}},
      {"%begin 1 3 0\n%output %9 x\n%error 1 3 0\n%window-add @1\n", {{Kind::kLayout, ""}}},
      // A pane printing protocol lines: its text arrives escaped, within its
      // own %output line.
      {"%output %0 %end 1 1 0\\015\\012%output %7 forged\\015\\012\n", {{Kind::kOutput, "%0"}}},
      // A line not yet ended is not a notification yet.
      {"%output %5 partial", {}},
  };
  // Streaming the input into the failure message names the case that failed.
  for (const Case& c : cases) {
    EXPECT_EQ(Parse({c.input}), c.want) << c.input;
  }
}

TEST(ControlParserTest, LinesSplitAcrossReadsAndHugeLinesStayBounded) {
  // The chunk boundaries fall inside a keyword, inside a pane id and between two lines, so events
  // must come from buffered bytes, not from where reads end.
  EXPECT_EQ(Parse({"%out", "put %", "4 abc", "def\n%window", "-add @1\n"}),
            (std::vector<ControlEvent>{{Kind::kOutput, "%4"}, {Kind::kLayout, ""}}));
  ControlParser p;
  std::vector<ControlEvent> out;
  p.Feed("%output %6 ", out);
  // 1 << 20 is 1,048,576, so sixteen feeds give pane %6 a 16 MiB body before its newline; %6 is
  // still reported once, and the `%7` line after it parses normally.
  const std::string chunk(1 << 20, 'y');
  for (int i = 0; i < 16; ++i) p.Feed(chunk, out);
  p.Feed("\n%output %7 z\n", out);
  EXPECT_EQ(out, (std::vector<ControlEvent>{{Kind::kOutput, "%6"}, {Kind::kOutput, "%7"}}));
}

// Suffixed, rc and non-numeric names such as "master" or "openbsd-7.4" expect true; 3.1c and older
// expect false.
TEST(ControlVersionTest, ControlFlagsNeedTmux32) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"tmux 3.3a", true},   {"tmux 3.2", true},        {"tmux 3.2-rc3", true},
      {"tmux 3.10", true},   {"tmux 4.0", true},        {"tmux next-3.5", true},
      {"tmux master", true}, {"tmux 3.1c", false},      {"tmux 2.9a", false},
      {"tmux 3.0", false},   {"tmux openbsd-7.4", true}, {"tmux 1.8", false},
  };
  for (const auto& [version, want] : cases) {
    EXPECT_EQ(HasControlFlags(version), want) << version;
  }
}

// Unlike the previous table, "openbsd-7.4" expects false here, and "next-3.7" false while
// "next-3.8" is true.
TEST(ControlVersionTest, AttachRacesAreSurvivedFromTmux37) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"tmux 3.3a", false},      {"tmux 3.2", false},     {"tmux 3.6b", false},
      {"tmux 3.7", true},        {"tmux 3.7b", true},     {"tmux 3.10", true},
      {"tmux 4.0", true},        {"tmux next-3.7", false}, {"tmux next-3.8", true},
      {"tmux openbsd-7.4", false}, {"tmux master", true},  {"tmux 3.7-rc", true},
  };
  for (const auto& [version, want] : cases) {
    EXPECT_EQ(SurvivesAttachRaces(version), want) << version;
  }
}

}  // namespace
}  // namespace kavro::tmux
