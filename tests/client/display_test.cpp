// What watch prints in its line-oriented and JSON forms.
#include "client/display.h"

#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

namespace kavro::client {
namespace {

// A FILE* whose content can be read back.
class Capture {
 public:
  // tmpfile gives an anonymous read/write file that is removed when the destructor closes it.
  Capture() : f_(std::tmpfile()) {}
  ~Capture() { std::fclose(f_); }
  std::FILE* file() { return f_; }
  // Flushes pending writes and rewinds before reading, so each call returns everything written
  // since construction.
  std::string Text() {
    std::fflush(f_);
    std::rewind(f_);
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f_)) > 0) s.append(buf, n);
    return s;
  }

 private:
  std::FILE* f_;
};

// Going by the expected text, each full snapshot prints only the lines not yet printed. The
// repeated seq 3 adds nothing. Seq 4 does not continue what was shown, so it is printed under a
// "--- main:0.0 redrawn ---" line.
TEST(PlainDisplayTest, PrintsEachChangeOnce) {
  Capture out, err;
  auto d = NewPlainDisplay(out.file(), err.file(), "main:0.0");
  PaneText model;
  auto apply = [&](uint64_t seq, bool full, std::string_view data) {
    PaneText::Change c = model.Apply(seq, full, data);
    // Changes that PaneText reports as ignored never reach Output, so here the repeat check
    // belongs to the model, not the display.
    if (c.outcome != PaneText::Outcome::kIgnored) d->Output(model, c, "");
  };
  apply(1, true, "$\n\n\n");
  apply(2, true, "$ echo hi\n\n\n");
  apply(3, true, "$ echo hi\nhi\n$\n\n");
  apply(3, true, "$ echo hi\nhi\n$\n\n");  // a repeat: nothing
  apply(4, true, "cleared\n");
  d->Notice("input blocked by the denylist rule: rm -rf /");
  EXPECT_EQ(out.Text(),
            "$\n"
            "$ echo hi\n"
            "hi\n"
            "$\n"
            "--- main:0.0 redrawn ---\n"
            "cleared\n");
  // Notices go to the error stream with a program prefix, never to the output stream.
  EXPECT_EQ(err.Text(), "kavroctl: input blocked by the denylist rule: rm -rf /\n");
  EXPECT_TRUE(d->Healthy());
}

// Each line ends with a reset if any style is still active, and the next line starts by
// re-emitting that state. For example, red set on line one gives "red" + reset, then line two
// begins with the red escape again. A newer colour of the same kind replaces the older one,
// combined codes are split into separate escapes when carried, shift-out/shift-in bytes are
// dropped, and ESC and BEL show as '?'.
TEST(StyledForTerminalTest, EachLineCarriesItsStateAndEndsReset) {
  struct Case {
    const char* what;
    std::string styled;
    std::string want;
  } cases[] = {
      {"plain text stays as it is", "a\tb\n\nc\n", "a\tb\n\nc\n"},
      {"a colour carried into the next line",
       "\x1b[31mred\nstill\x1b[39m back\n",
       "\x1b[31mred\x1b[0m\n\x1b[31mstill\x1b[39m back\x1b[0m\n"},
      {"a reset ends the carry", "\x1b[1m\x1b[42mb\n\x1b[0mx\ny\n",
       "\x1b[1m\x1b[42mb\x1b[0m\n\x1b[1m\x1b[42m\x1b[0mx\x1b[0m\ny\n"},
      {"the latest colour of a kind, extended colours whole",
       "\x1b[31m\x1b[38;5;200m\x1b[4:3m\x1b[48;2;1;2;3mx\nz",
       "\x1b[31m\x1b[38;5;200m\x1b[4:3m\x1b[48;2;1;2;3mx\x1b[0m\n"
       "\x1b[38;5;200m\x1b[4:3m\x1b[48;2;1;2;3mz\x1b[0m"},
      {"several codes in one escape", "\x1b[1;38;2;9;8;7;44mx\n\x1b[45my\n",
       "\x1b[1;38;2;9;8;7;44mx\x1b[0m\n\x1b[1m\x1b[38;2;9;8;7m\x1b[44m\x1b[45my\x1b[0m\n"},
      {"what is turned off is carried no further", "\x1b[1m\x1b[4mx\n\x1b[22my\nz\x1b[24m\n",
       "\x1b[1m\x1b[4mx\x1b[0m\n\x1b[1m\x1b[4m\x1b[22my\x1b[0m\n\x1b[4mz\x1b[24m\x1b[0m\n"},
      {"a line with nothing to show is empty", "\x1b[31mx\n\x1b[39m\n\n",
       "\x1b[31mx\x1b[0m\n\n\n"},
      {"line drawing loses its shifts", "\x0elqqk\x0f ok\n", "lqqk ok\n"},
      {"other escapes are shown, not obeyed", "\x1b]2;t\x07\x1b[2Jx\n", "?]2;t??[2Jx\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StyledForTerminal(c.styled), c.want) << c.what;
  }
}

TEST(PlainDisplayTest, StyledLinesArePrintedInColourAndAStyleChangeIsAChange) {
  Capture out, err;
  // The fourth argument turns on styled printing.
  auto d = NewPlainDisplay(out.file(), err.file(), "main:0.0", true);
  PaneText model;
  auto apply = [&](uint64_t seq, std::string_view data) {
    PaneText::Change c = model.Apply(seq, true, data);
    d->Output(model, c, "");
  };
  apply(1, "$ ls\n\x1b[34mdir\x1b[39m\n$\n");
  // This snapshot differs from seq 1 only by a reverse-video escape on the last line, and that
  // line is printed again, so a style change alone counts as a change.
  apply(2, "$ ls\n\x1b[34mdir\x1b[39m\n\x1b[7m$\n");
  EXPECT_EQ(out.Text(),
            "$ ls\n"
            "\x1b[34mdir\x1b[39m\x1b[0m\n"
            "$\n"
            "\x1b[7m$\x1b[0m\n");
}

// The JSON display ignores the model and the change, and writes the raw text as it came. A newline
// is added only when the text lacks one, as the third event shows.
TEST(JsonDisplayTest, PrintsEventsAsTheyCame) {
  Capture out, err;
  auto d = NewJsonDisplay(out.file(), err.file());
  PaneText model;
  std::string raw = "{\"type\":\"output\",\"ts\":\"t\",\"session_id\":\"p\","
                    "\"payload\":{\"data\":\"x\",\"seq\":1,\"full\":true}}\n";
  d->Output(model, {}, raw);
  d->Event("{\"type\":\"auth_ok\",\"ts\":\"t\"}\n");
  d->Event("{\"type\":\"x\"}");
  EXPECT_EQ(out.Text(), raw + "{\"type\":\"auth_ok\",\"ts\":\"t\"}\n{\"type\":\"x\"}\n");
}

TEST(SanitizeTest, KeepsTextAndTabsOnly) {
  EXPECT_EQ(SanitizeForTerminal("caf\xc3\xa9\tok"), "caf\xc3\xa9\tok");
  // ESC, BEL, CR and DEL each become one '?'; the tab is kept.
  EXPECT_EQ(SanitizeForTerminal("a\x1b]0;pwned\x07z\r\x7f"), "a?]0;pwned?z??");
  // The two-byte UTF-8 form of the C1 control U+009B becomes a single '?', while the non-breaking
  // space U+00A0 passes through unchanged.
  EXPECT_EQ(SanitizeForTerminal("\xc2\x9b\xc2\xa0"), "?\xc2\xa0");
}

}  // namespace
}  // namespace kavro::client

namespace kavro::client {
namespace {

// Everything written to a pipe, read once the writer is done.
std::string Drain(int fd) {
  // Reads until read returns 0 or fails. It returns 0 only once every write end is closed, so the
  // tests close fds[1] before draining.
  std::string s;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

TEST(TerminalDisplayTest, DrawsTheLastLinesAndRestoresTheScreen) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    // Not a terminal: the display assumes 80 columns and 24 rows, 23 of
    // them for the pane.
    auto d = NewTerminalDisplay(fds[1], "main:0.0", false);
    // Begin must come before Output and End after it, so that the alternate screen is entered
    // first and the scroll region, cursor and main screen are restored last.
    d->Begin();
    PaneText model;
    std::string text;
    for (int i = 1; i <= 30; ++i) text += "line " + std::to_string(i) + "\n";
    text += "\x1b]2;title\x07 " + std::string(100, 'x') + "\n\n\n";
    model.Apply(1, true, text);
    d->Output(model, {}, "");
    d->End();
  }
  ::close(fds[1]);
  std::string screen = Drain(fds[0]);
  ::close(fds[0]);
  EXPECT_EQ(screen.rfind("\x1b[?1049h", 0), 0u);  // alternate screen first
  EXPECT_NE(screen.find("\x1b[r\x1b[?25h\x1b[?1049l"), std::string::npos);
  EXPECT_EQ(screen.find("line 8\x1b"), std::string::npos);
  EXPECT_NE(screen.find("\x1b[1;1Hline 9\x1b[K"), std::string::npos);
  EXPECT_NE(screen.find("line 30"), std::string::npos);
  // The pane's own escape sequence is shown, not obeyed, and cut at 80.
  EXPECT_NE(screen.find("?]2;title? " + std::string(69, 'x') + "\x1b[K"), std::string::npos);
  EXPECT_NE(screen.find("\x1b[24;1H\x1b[7m main:0.0  seq 1"), std::string::npos);
}

TEST(TerminalDisplayTest, StyledLinesKeepTheirColoursAndAreCutByWhatShows) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    // The last argument turns on styled drawing.
    auto d = NewTerminalDisplay(fds[1], "main:0.0", false, true);
    d->Begin();
    PaneText model;
    // Fifty red and fifty green columns make 100 visible columns, so the cut has to land 30
    // columns into the green run.
    model.Apply(1, true, "\x1b[31m" + std::string(50, 'r') + "\x1b[32m" + std::string(50, 'g') +
                             "\n\x1b[1mbold\n");
    d->Output(model, {}, "");
    d->End();
  }
  ::close(fds[1]);
  std::string screen = Drain(fds[0]);
  ::close(fds[0]);
  // 80 columns of text, the escapes not counted, then a reset.
  EXPECT_NE(screen.find("\x1b[1;1H\x1b[31m" + std::string(50, 'r') + "\x1b[32m" +
                        std::string(30, 'g') + "\x1b[0m\x1b[K"),
            std::string::npos)
      << screen;
  // The next line starts in the colour the one before left.
  EXPECT_NE(screen.find("\x1b[2;1H\x1b[32m\x1b[1mbold\x1b[0m\x1b[K"), std::string::npos)
      << screen;
}

}  // namespace
}  // namespace kavro::client
