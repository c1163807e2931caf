// Styled captures against a real tmux: the plain text derived from one is
// the plain capture byte for byte, whatever the screen holds, and the facts
// beside it are what tmux itself reports.
#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/tmux_server.h"
#include "support/wait.h"
#include "tmux/process.h"

namespace kavro::tmux {
namespace {

using kavro::testing::TmuxServer;
using kavro::testing::WaitUntil;

using Way = ProcessTmux::ChannelUse;

// Each test runs both ways: a tmux child per call, and over the command
// channel (which the capture's line count check guards).
class StyledCaptureTest : public ::testing::TestWithParam<Way> {
 protected:
  StyledCaptureTest() : tmux_(kDefaultCallTimeout, ProcessTmux::RiskyAttach::kAllow, GetParam()) {}

  void SetUp() override {
    ASSERT_TRUE(server_.Start(TmuxServer::Options{"main", 40, 12}));
    pane_ = server_.FirstPane();
    if (GetParam() == Way::kOn) {
      // The channel is attached on demand: calls go by a child until it is up.
      ASSERT_TRUE(WaitUntil([&] {
        (void)tmux_.ListPanes();
        return tmux_.ChannelClientPid() > 0;
      }, std::chrono::seconds(10)));
    }
  }

  // Types `line` and Enter, then waits until the shell has printed the
  // marker echoed after it (so the screen is still when this returns).
  ::testing::AssertionResult Run(const std::string& line) {
    ++runs_;
    const std::string marker = "done" + std::to_string(runs_ * 7);
    server_.TmuxOrFail({"send-keys", "-t", pane_, "-l",
                        line + "; echo done$((" + std::to_string(runs_) + "*7))"});
    server_.TmuxOrFail({"send-keys", "-t", pane_, "Enter"});
    return server_.WaitForText(pane_, marker);
  }

  // Types `keys` as they stand (no Enter).
  void Type(const std::string& keys) {
    server_.TmuxOrFail({"send-keys", "-t", pane_, "-l", keys});
  }

  // The facts as tmux's own display-message prints them.
  std::string Displayed() {
    std::string out = server_.TmuxOrFail(
        {"display-message", "-p", "-t", pane_,
         "#{pane_width} #{pane_height} #{cursor_x} #{cursor_y} #{cursor_flag} #{alternate_on}"});
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  static std::string Shown(const ScreenFacts& f) {
    return std::to_string(f.cols) + " " + std::to_string(f.rows) + " " +
           std::to_string(f.cursor_x) + " " + std::to_string(f.cursor_y) + " " +
           (f.cursor_visible ? "1" : "0") + " " + (f.alt_screen ? "1" : "0");
  }

  // The facts of a styled capture, checked against tmux's display.
  void ExpectFactsAsDisplayed(const char* what) {
    SCOPED_TRACE(what);
    auto styled = tmux_.CaptureStyled(pane_, 100);
    ASSERT_TRUE(styled) << styled.error().message();
    EXPECT_EQ(Shown(styled->screen), Displayed());
    EXPECT_EQ(styled->screen.cols, 40);
    EXPECT_EQ(styled->screen.rows, 12);
  }

  // Waits until tmux's display of the facts ends with `want`.
  ::testing::AssertionResult WaitForDisplayed(const std::string& want) {
    const auto shows = [&] {
      const std::string d = Displayed();
      return d.size() >= want.size() && d.compare(d.size() - want.size(), want.size(), want) == 0;
    };
    if (WaitUntil(shows, std::chrono::seconds(10), std::chrono::milliseconds(50))) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "tmux displays " << Displayed() << ", not " << want;
  }

  TmuxServer server_;
  ProcessTmux tmux_;
  std::string pane_;
  int runs_ = 0;
};

TEST_P(StyledCaptureTest, DerivedPlainTextIsThePlainCaptureByteForByte) {
  struct Case {
    const char* what;
    std::string command;
    std::string styled_holds;  // a part of the styled text only
  } cases[] = {
      {"colours: 16, 256, 24-bit, attributes",
       R"(printf '\033[31mred\033[0m \033[1;4;42mbold\033[m \033[38;5;200mx\033[48;2;1;2;3my\033[7mrev\033[0m\n')",
       "\x1b[31mred"},
      {"wide characters",
       R"(printf '\346\227\245\346\234\254 wide \360\237\230\200 end\n')", ""},
      {"wide characters wrapped at the edge",
       R"(printf 'a\343\201\202\343\201\204\343\201\202\343\201\204\343\201\202\343\201\204\343\201\202\343\201\204\343\201\202\343\201\204\343\201\202\343\201\204\343\201\202\343\201\204\343\201\202\343\201\204\343\201\202\343\201\204\343\201\202\343\201\204\343\201\202\343\201\204\n')",
       ""},
      {"trailing blanks, plain and coloured",
       R"(printf 'x    \n\033[41m      \033[0m\n  \033[44m  y  \033[0m   \n')", "\x1b[44m"},
      {"empty lines", R"(printf '\n\n\nafter\n\n')", ""},
      {"tabs", R"(printf 'a\tb\t\tc\n\033[32m\tg\033[0m\n')", "\x1b[32m"},
      {"combining marks", R"(printf 'e\314\201 cafe\314\201 \033[35mn\314\203\033[0m\n')",
       "\x1b[35m"},
      {"line drawing", R"(printf '\033(0lqqk\nx  x\nmqqj\033(B ok\n')", "\x0e"},
      {"the alternate screen",
       R"(printf '\033[?1049h\033[H\033[33malt\033[0m screen\n')", "\x1b[33malt"},
      {"back from the alternate screen", R"(printf '\033[?1049l\033[36mback\033[0m\n')",
       "\x1b[36mback"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(Run(c.command));
    auto styled = tmux_.CaptureStyled(pane_, 2000);
    ASSERT_TRUE(styled) << styled.error().message();
    auto plain = tmux_.CapturePaneLines(pane_, 2000);
    ASSERT_TRUE(plain) << plain.error().message();
    const std::string derived = PlainFromStyled(styled->text);
    size_t at = 0;
    while (at < derived.size() && at < plain->size() && derived[at] == (*plain)[at]) ++at;
    EXPECT_EQ(derived, *plain) << "first difference at byte " << at << ": "
                               << ::testing::PrintToString(derived.substr(at, 40)) << " against "
                               << ::testing::PrintToString(plain->substr(at, 40));
    EXPECT_NE(styled->text.find(c.styled_holds), std::string::npos) << styled->text;
  }
}

TEST_P(StyledCaptureTest, FactsAreWhatTmuxDisplays) {
  ExpectFactsAsDisplayed("a shell");
  auto styled = tmux_.CaptureStyled(pane_, 100);
  ASSERT_TRUE(styled);
  EXPECT_TRUE(styled->screen.cursor_visible);
  EXPECT_FALSE(styled->screen.alt_screen);

  ASSERT_TRUE(Run(R"(printf '\033[?25l')"));
  ExpectFactsAsDisplayed("a hidden cursor");
  EXPECT_FALSE(tmux_.CaptureStyled(pane_, 1)->screen.cursor_visible);
  ASSERT_TRUE(Run(R"(printf '\033[?25h')"));

  const std::string file = server_.dir() + "/numbers";
  {
    std::ofstream out(file);
    for (int i = 1000; i <= 1500; ++i) out << i << "\n";
  }
  // less on a long file: the alternate screen, the cursor on its last row.
  Type("less " + file + "\n");
  ASSERT_TRUE(WaitForDisplayed(" 11 1 1"));
  ExpectFactsAsDisplayed("less");
  Type("q");
  ASSERT_TRUE(WaitForDisplayed(" 0"));

  // vi's screen (Debian's vim-tiny where there is one): the cursor where its
  // keys moved it.
  Type("$(command -v vim.tiny || echo vi) -u NONE -i NONE -N " + file + "\n");
  ASSERT_TRUE(server_.WaitForText(pane_, "1010"));
  Type("7G3l");
  ASSERT_TRUE(WaitForDisplayed("40 12 3 6 1 1"));
  ExpectFactsAsDisplayed("vi");
  auto in_vi = tmux_.CaptureStyled(pane_, 100);
  ASSERT_TRUE(in_vi);
  // In the alternate screen a capture has no history: the screen alone.
  EXPECT_EQ(std::count(in_vi->text.begin(), in_vi->text.end(), '\n'), 12);
  Type(":q!\n");
  ASSERT_TRUE(WaitForDisplayed(" 0"));
  ExpectFactsAsDisplayed("back in the shell");
}

TEST_P(StyledCaptureTest, AMissingPaneFailsAsThePlainCaptureDoes) {
  for (const char* missing : {"main:0.7", "main:9.0", "nosuch:0.0"}) {
    SCOPED_TRACE(missing);
    auto plain = tmux_.CapturePaneLines(missing, 10);
    auto styled = tmux_.CaptureStyled(missing, 10);
    ASSERT_FALSE(plain);
    ASSERT_FALSE(styled);
    const std::string cause = plain.error().message().substr(plain.error().message().find(": "));
    EXPECT_NE(styled.error().message().find("can't find"), std::string::npos)
        << styled.error().message();
    EXPECT_NE(styled.error().message().find(cause), std::string::npos)
        << styled.error().message() << " / " << plain.error().message();
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, StyledCaptureTest, ::testing::Values(Way::kOff, Way::kOn),
                         [](const ::testing::TestParamInfo<Way>& info) {
                           return std::string(info.param == Way::kOn ? "Channel" : "Process");
                         });

TEST(PlainFromStyledTest, OnlySgrAndShiftsAreRemoved) {
  struct Case {
    std::string styled;
    std::string plain;
  } cases[] = {
      {"", ""},
      {"plain\n", "plain\n"},
      {"\x1b[31mred\x1b[39m\n\x1b[0m\x1b[38;5;200m\x1b[49mx", "red\nx"},
      {"\x1b[4:3mcurly\x1b[58;2;1;2;3m\x1b[m", "curly"},
      {"\x0elqqk\x0f ok", "lqqk ok"},
      // Blanks at line ends go, coloured or not, as the plain capture trims
      // them; those inside a line stay.
      {"  \x1b[44m  y  \x1b[49m\n\x1b[41m \x1b[0m \nx  \x1b[0m", "    y\n\nx"},
      {" a  b \n \n", " a  b\n\n"},
      // Anything that is not a whole SGR stays as it is.
      {"\x1b[2Jx\x1b[31", "\x1b[2Jx\x1b[31"},
      {"\x1b]0;t\x07\x1b", "\x1b]0;t\x07\x1b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PlainFromStyled(c.styled), c.plain) << ::testing::PrintToString(c.styled);
  }
}

}  // namespace
}  // namespace kavro::tmux
