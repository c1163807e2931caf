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
  Capture() : f_(std::tmpfile()) {}
  ~Capture() { std::fclose(f_); }
  std::FILE* file() { return f_; }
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

TEST(PlainDisplayTest, PrintsEachChangeOnce) {
  Capture out, err;
  auto d = NewPlainDisplay(out.file(), err.file(), "main:0.0");
  PaneText model;
  auto apply = [&](uint64_t seq, bool full, std::string_view data) {
    PaneText::Change c = model.Apply(seq, full, data);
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
  EXPECT_EQ(err.Text(), "kavroctl: input blocked by the denylist rule: rm -rf /\n");
  EXPECT_TRUE(d->Healthy());
}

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
  EXPECT_EQ(SanitizeForTerminal("a\x1b]0;pwned\x07z\r\x7f"), "a?]0;pwned?z??");
  EXPECT_EQ(SanitizeForTerminal("\xc2\x9b\xc2\xa0"), "?\xc2\xa0");
}

}  // namespace
}  // namespace kavro::client

namespace kavro::client {
namespace {

// Everything written to a pipe, read once the writer is done.
std::string Drain(int fd) {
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

}  // namespace
}  // namespace kavro::client
