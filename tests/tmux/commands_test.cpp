// The tmux program implementation against a stand-in tmux program: the
// exact argument vectors of every operation, the error texts, how the
// printed panes are parsed, the deadline and the stop.
#include <signal.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_tmux.h"
#include "tmux/args.h"
#include "tmux/paneformat.h"
#include "tmux/process.h"

namespace kavro::tmux {
namespace {

using kavro::testing::FakeTmux;
using Calls = FakeTmux::CallList;

// Stands in an expected argument vector for the pane format of the call,
// whose separator is fresh every time.
const std::string kFormat = "<pane format>";

// Whether `arg` is a pane format with a separator of 32 hexadecimal digits
// between '<' and '>'.
bool IsPaneFormat(const std::string& arg) {
  // Takes everything before the first '#' as the separator (the whole argument when there is
  // none), so an argument with no pane format fails the size check below. The last test then
  // requires the full argument to equal the format PaneFormat builds from that separator, so a
  // separator that looks right but is followed by an altered tail is still rejected.
  const std::string separator = arg.substr(0, arg.find('#'));
  // 34 is '<', 32 digits and '>'. The search starts past '<', so it returns 33 only when positions
  // 1 to 32 are all lower-case hexadecimal digits and the first other character is the closing
  // '>'; an upper-case digit stops it earlier.
  return separator.size() == 34 && separator.front() == '<' && separator.back() == '>' &&
         separator.find_first_not_of("0123456789abcdef", 1) == 33 &&
         PaneFormat(separator).text() == arg;
}

// The recorded calls with every pane format replaced by kFormat; a format
// that is not well formed stays as it is, so the comparison shows it.
Calls WithFormatsMarked(Calls calls) {
  // Works on its by-value copy, so the caller's recorded list is left unchanged; each argument is
  // tested on its own, so a call holding two formats gets two marks.
  for (auto& call : calls) {
    for (auto& arg : call) {
      if (IsPaneFormat(arg)) arg = kFormat;
    }
  }
  return calls;
}

// The format of the first call that passed one.
std::string FormatOfCall(const Calls& calls) {
  // Scans calls in order, and arguments within each call. It returns "" when no argument is a pane
  // format, so an expected error text built from it fails to match instead of throwing.
  for (const auto& call : calls) {
    for (const auto& arg : call) {
      if (IsPaneFormat(arg)) return arg;
    }
  }
  return "";
}

// fake_ is declared before tmux_, so it is constructed first and destroyed last, around every use
// of tmux_ in a test.
class FakeTmuxTest : public ::testing::Test {
 protected:
  FakeTmux fake_;
  // The stand-in is a shell script, which can take seconds on a loaded
  // machine: only the deadline tests set a short deadline of their own.
  ProcessTmux tmux_{std::chrono::minutes(10)};
};

// Every operation's argument vector, with a well-formed answer from tmux.
struct VectorCase {
  std::string name;
  std::function<bool()> call;  // true when the operation succeeded
  std::string output;
  // Every call expected, in order, with each pane format written as kFormat so it compares equal
  // after WithFormatsMarked.
  Calls want;
};

TEST_F(FakeTmuxTest, EveryOperationPassesItsExactArgumentVector) {
  // One record in the fake's '|' notation, which the fake prints with the call's own separator;
  // split and new-window succeed only when their output is exactly one record.
  const std::string created = "|main:1.0|main|sh|host|\n";
  // The table shows these rules: a line count below 1 is sent as -S -1; "V" and "  vertical " give
  // -v and any other direction, empty included, gives -h; a blank window name adds no -n; '#' in a
  // name is doubled and a lone ";" is wrapped as #{l:;}; new-window targets only the session of "
  // main:0.0 "; rename trims the name and sends a.b:2.3 as window a.b:2.
  const std::vector<VectorCase> cases = {
      {"probe", [&] { return bool(tmux_.CheckAvailable()); }, "tmux 3.3a\n", {{"-V"}}},
      {"listing", [&] { return bool(tmux_.ListPanes()); }, "", {{"-u", "list-panes", "-a", "-F", kFormat}}},
      {"capture 2000", [&] { return bool(tmux_.CapturePaneLines("main:0.1", 2000)); }, "",
       {{"capture-pane", "-p", "-t", "main:0.1", "-S", "-2000"}}},
      {"capture 0", [&] { return bool(tmux_.CapturePaneLines("main:0.1", 0)); }, "",
       {{"capture-pane", "-p", "-t", "main:0.1", "-S", "-1"}}},
      {"capture -5", [&] { return bool(tmux_.CapturePaneLines("main:0.1", -5)); }, "",
       {{"capture-pane", "-p", "-t", "main:0.1", "-S", "-1"}}},
      {"styled capture: facts and text in one call",
       [&] { return bool(tmux_.CaptureStyled("main:0.1", 2000)); }, "%1 80 24 0 0 1 0\n",
       {{"capture-pane", "-e", "-p", "-t", "main:0.1", "-S", "-2000", ";", "display-message", "-p",
         "-t", "main:0.1", kStyledFactsFormat}}},
      {"styled capture 0", [&] { return bool(tmux_.CaptureStyled("main:0.1", 0)); },
       "%1 80 24 0 0 1 0\n",
       {{"capture-pane", "-e", "-p", "-t", "main:0.1", "-S", "-1", ";", "display-message", "-p",
         "-t", "main:0.1", kStyledFactsFormat}}},
      {"command keeps spaces", [&] { return bool(tmux_.SendCommand("main:0.0", "  ls  ")); }, "",
       {{"send-keys", "-t", "main:0.0", "--", "  ls  ", "C-m"}}},
      {"command unvalidated pane", [&] { return bool(tmux_.SendCommand("junk", "echo a\nb")); }, "",
       {{"send-keys", "-t", "junk", "--", "echo a\nb", "C-m"}}},
      {"command that looks like options", [&] { return bool(tmux_.SendCommand("t:5.0", "-tt:6.0")); },
       "", {{"send-keys", "-t", "t:5.0", "--", "-tt:6.0", "C-m"}}},
      {"command that is a key name", [&] { return bool(tmux_.SendCommand("main:0.0", "Up")); }, "",
       {{"send-keys", "-t", "main:0.0", "--", "Up", "C-m"}}},
      // tmux reads a final ';' of any argument as the end of a command, and a
      // lone one as a separator.
      {"command ending in ;", [&] { return bool(tmux_.SendCommand("main:0.0", "ls;")); }, "",
       {{"send-keys", "-t", "main:0.0", "--", "ls\\;", "C-m"}}},
      {"command that is ;", [&] { return bool(tmux_.SendCommand("main:0.0", ";")); }, "",
       {{"send-keys", "-t", "main:0.0", "-H", "3b", "0d"}}},
      {"keys with ;",
       [&] {
         // Each piece is its own send-keys call: ordinary text goes with -l after "--", a lone ";"
         // goes as -H hexadecimal codes, and a final ';' gets one more backslash before it, so the
         // piece b\; is sent as b\\;.
         return bool(tmux_.SendKeys("main:0.0", {{KeyInput::Kind::kText, "a"},
                                                 {KeyInput::Kind::kText, ";"},
                                                 {KeyInput::Kind::kText, "b\\;"}}));
       },
       "",
       {{"send-keys", "-t", "main:0.0", "-l", "--", "a"},
        {"send-keys", "-t", "main:0.0", "-H", "3b"},
        {"send-keys", "-t", "main:0.0", "-l", "--", "b\\\\;"}}},
      {"window named ;", [&] { return bool(tmux_.NewWindowFromPane("main:0.0", ";")); }, created,
       {{"-u", "new-window", "-t", "main", "-c", "#{session_path}", "-P", "-F", kFormat, "-n",
         "#{l:;}"}}},
      {"resize at the minimum", [&] { return bool(tmux_.ResizePane("main:0.0", 20, 5)); }, "",
       {{"resize-pane", "-t", "main:0.0", "-x", "20", "-y", "5"}}},
      {"resize large", [&] { return bool(tmux_.ResizePane("main:0.0", 100000, 3000)); }, "",
       {{"resize-pane", "-t", "main:0.0", "-x", "100000", "-y", "3000"}}},
      {"new window unnamed", [&] { return bool(tmux_.NewWindowFromPane("main:0.0", "")); }, created,
       {{"-u", "new-window", "-t", "main", "-c", "#{session_path}", "-P", "-F", kFormat}}},
      {"new window blank name", [&] { return bool(tmux_.NewWindowFromPane("main:0.0", " \t ")); },
       created, {{"-u", "new-window", "-t", "main", "-c", "#{session_path}", "-P", "-F", kFormat}}},
      {"new window name untrimmed", [&] { return bool(tmux_.NewWindowFromPane(" main:0.0 ", " logs ")); },
       created, {{"-u", "new-window", "-t", "main", "-c", "#{session_path}", "-P", "-F", kFormat, "-n", " logs "}}},
      {"new window name shown literally",
       [&] { return bool(tmux_.NewWindowFromPane("main:0.0", "#(touch x)#{host}##")); }, created,
       {{"-u", "new-window", "-t", "main", "-c", "#{session_path}", "-P", "-F", kFormat, "-n", "##(touch x)##{host}####"}}},
      {"new window name like an option", [&] { return bool(tmux_.NewWindowFromPane("main:0.0", "-d")); },
       created, {{"-u", "new-window", "-t", "main", "-c", "#{session_path}", "-P", "-F", kFormat, "-n", "-d"}}},
      {"split V", [&] { return bool(tmux_.SplitPane("main:0.0", "V")); }, created,
       {{"-u", "split-window", "-t", "main:0.0", "-v", "-c", "#{session_path}", "-P", "-F", kFormat}}},
      {"split vertical", [&] { return bool(tmux_.SplitPane("main:0.0", "  vertical ")); }, created,
       {{"-u", "split-window", "-t", "main:0.0", "-v", "-c", "#{session_path}", "-P", "-F", kFormat}}},
      {"split h", [&] { return bool(tmux_.SplitPane("main:0.0", "h")); }, created,
       {{"-u", "split-window", "-t", "main:0.0", "-h", "-c", "#{session_path}", "-P", "-F", kFormat}}},
      {"split horizontal", [&] { return bool(tmux_.SplitPane("main:0.0", "horizontal")); }, created,
       {{"-u", "split-window", "-t", "main:0.0", "-h", "-c", "#{session_path}", "-P", "-F", kFormat}}},
      {"split empty", [&] { return bool(tmux_.SplitPane("main:0.0", "")); }, created,
       {{"-u", "split-window", "-t", "main:0.0", "-h", "-c", "#{session_path}", "-P", "-F", kFormat}}},
      {"split up", [&] { return bool(tmux_.SplitPane("main:0.0", "up")); }, created,
       {{"-u", "split-window", "-t", "main:0.0", "-h", "-c", "#{session_path}", "-P", "-F", kFormat}}},
      {"split unvalidated pane", [&] { return bool(tmux_.SplitPane("nonsense", "v")); }, created,
       {{"-u", "split-window", "-t", "nonsense", "-v", "-c", "#{session_path}", "-P", "-F",
         kFormat}}},
      {"rename trims the name",
       [&] { return bool(tmux_.RenameWindowFromPane("a.b:2.3", "  build  ")); }, "",
       {{"rename-window", "-t", "a.b:2", "--", "build"}}},
      {"rename shows the name literally",
       [&] { return bool(tmux_.RenameWindowFromPane("main:0.0", " #(id) -x ")); }, "",
       {{"rename-window", "-t", "main:0", "--", "##(id) -x"}}},
      {"kill", [&] { return bool(tmux_.KillPane("main:0.1")); }, "", {{"kill-pane", "-t", "main:0.1"}}},
  };
  // Each case starts from an empty call list and its own output, so the comparison sees only the
  // calls that case's operation made.
  for (const VectorCase& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.ClearCalls();
    fake_.SetResult(c.output);
    // Every case must succeed, so an output the operation cannot parse fails here before the
    // vectors are compared.
    EXPECT_TRUE(c.call());
    EXPECT_EQ(WithFormatsMarked(fake_.Calls()), c.want);
  }
}

// Line breaks split the input: every \n, \r or \r\n becomes its own C-m call, and the text between
// breaks goes after "--" without -l. For "a\r\r\nb" the lone \r and the \r\n give two Enters; a
// tab or the words C-m inside text are typed as they stand, and empty input makes no call.
TEST_F(FakeTmuxTest, SendInputTypesPiecesWithEnterForEveryLineBreak) {
  struct Case {
    std::string input;
    std::vector<std::string> keys;  // the text of each call, "\n" for Enter
  };
  const std::vector<Case> cases = {
      {"ls\n", {"ls", "\n"}},
      {"a\r\nb", {"a", "\n", "b"}},
      {"\n", {"\n"}},
      {"\n\n", {"\n", "\n"}},
      {"x\r", {"x", "\n"}},
      {"a\r\r\nb", {"a", "\n", "\n", "b"}},
      {"\r\n\r", {"\n", "\n"}},
      {"echo 'two  words'\tC-m", {"echo 'two  words'\tC-m"}},
      {"one\ntwo\n", {"one", "\n", "two", "\n"}},
      {"-N5\n-tt:6.0\n-5", {"-N5", "\n", "-tt:6.0", "\n", "-5"}},
      {"--\n", {"--", "\n"}},
      {"C-c", {"C-c"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.input));
    fake_.ClearCalls();
    EXPECT_TRUE(tmux_.SendInput("main:0.0", c.input));
    Calls want;
    for (const std::string& key : c.keys) {
      // "\n" in keys stands for an Enter call; any other entry stands for a typed piece.
      if (key == "\n") {
        want.push_back({"send-keys", "-t", "main:0.0", "C-m"});
      } else {
        want.push_back({"send-keys", "-t", "main:0.0", "--", key});
      }
    }
    EXPECT_EQ(fake_.Calls(), want);
  }
}

TEST_F(FakeTmuxTest, SendInputStopsAtTheFirstFailingCall) {
  // Makes the call at index 1 fail, which the expected calls below show to be the second one, the
  // Enter after "a"; "b" is then never sent.
  fake_.SetCallResult(1, "boom\n", 1);
  auto s = tmux_.SendInput("main:0.0", "a\nb");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "tmux [send-keys -t main:0.0 C-m]: exit status 1 (boom\n)");
  EXPECT_EQ(fake_.Calls(), (Calls{{"send-keys", "-t", "main:0.0", "--", "a"},
                                  {"send-keys", "-t", "main:0.0", "C-m"}}));
}

TEST_F(FakeTmuxTest, ResizeBelowTheMinimumSucceedsWithoutCallingTmux) {
  // Each size has fewer than 20 columns or fewer than 5 rows, below the 20 by 5 that the table
  // above still sends to tmux; zero and negative values take the same path.
  const std::vector<std::pair<int64_t, int64_t>> sizes = {{19, 40}, {80, 4}, {0, 0}, {-1, 100}};
  for (auto [cols, rows] : sizes) {
    EXPECT_TRUE(tmux_.ResizePane("main:0.0", cols, rows)) << cols << "x" << rows;
  }
  EXPECT_EQ(fake_.Calls(), Calls{});
}

TEST_F(FakeTmuxTest, ValidationFailuresNeverCallTmux) {
  struct Case {
    std::string name;
    std::function<common::Error()> call;
    std::string want;
  };
  // Maps a success to a default-constructed Error, so every case yields one type whose message can
  // be compared.
  auto err = [](auto r) { return r ? common::Error() : r.error(); };
  const std::vector<Case> cases = {
      {"blank command", [&] { return err(tmux_.SendCommand("main:0.0", " \t\n ")); }, "empty command"},
      {"empty command", [&] { return err(tmux_.SendCommand("main:0.0", "")); }, "empty command"},
      {"window in pane without colon", [&] { return err(tmux_.NewWindowFromPane("main", "x")); },
       "invalid pane id: \"main\""},
      {"window in blank pane", [&] { return err(tmux_.NewWindowFromPane("   ", "x")); },
       "empty pane id"},
      {"rename checks the name first", [&] { return err(tmux_.RenameWindowFromPane("bad", "  ")); },
       "empty window name"},
      {"rename with no dot", [&] { return err(tmux_.RenameWindowFromPane("main:1", "x")); },
       "invalid pane id: \"main:1\""},
  };
  // The rename case gives a pane id that would also fail, so its "empty window name" shows the
  // name is checked before the pane.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call().message(), c.want);
  }
  // Validation happens before any child starts: no case left a recorded call.
  EXPECT_EQ(fake_.Calls(), Calls{});
}

// The error text is "tmux [", the arguments joined by spaces, "]: ", the cause, then the whole
// output in parentheses, trailing line feed included.
TEST_F(FakeTmuxTest, FailureTextNamesArgumentsCauseAndWholeOutput) {
  fake_.SetResult("can't find pane: x:1.0\n", 1);
  auto r = tmux_.CapturePaneLines("x:1.0", 50);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "tmux [capture-pane -p -t x:1.0 -S -50]: exit status 1 (can't find pane: x:1.0\n)");
  // The cause stays wrapped inside for callers to test.
  ASSERT_NE(r.error().cause(), nullptr);
  // The wrapped cause carries only the exit status, without arguments or output.
  EXPECT_EQ(r.error().cause()->message(), "exit status 1");
  EXPECT_TRUE(r.error().HasText("exit status 1"));
}

// Arguments are joined by single spaces without quoting, so {"a b", "", "c"} shows as "a b  c",
// the empty one leaving two spaces. A death by signal still reports the output written before it.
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
    auto r = tmux_.Run({"a b", "", "c"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
}

// On success the output from both streams is returned together and untrimmed; the second Run
// checks that a call after a success works too.
TEST_F(FakeTmuxTest, SuccessReturnsTheWholeOutputUntrimmed) {
  fake_.SetResult("  out\n");
  fake_.SetScript("printf 'warn\\n' >&2");
  auto r = tmux_.Run({"x"});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "  out\nwarn\n");
  EXPECT_TRUE(tmux_.Run({"x"}));
}

// The probe replaces "tmux [-V]" with "tmux not available" but keeps the cause and the output.
TEST_F(FakeTmuxTest, ProbeFailureHasItsOwnWording) {
  fake_.SetResult("bad\n", 1);
  auto s = tmux_.CheckAvailable();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "tmux not available: exit status 1 (bad\n)");
  EXPECT_TRUE(s.error().HasText("exit status 1"));
}

// The fake writes the call's own separator for every '|' (see fake_tmux.h);
// names holding '|' itself are the real tmux tests' and PaneFormat's part.
TEST_F(FakeTmuxTest, ListingParsesTheRecordsOfItsOwnFormat) {
  // The cases show the parsing rules: a record is four fields between five separators; text
  // outside complete records, a record cut short included, is dropped; fields keep their white
  // space and may be empty; a record may span line feeds, so a field can hold \n.
  struct Case {
    std::string name;
    std::string output;
    std::vector<Pane> want;
  };
  const std::vector<Case> cases = {
      {"nothing printed", "", {}},
      {"only white space", " \n\t\n", {}},
      {"two panes", "|main:0.0|main|zsh|mac|\n|main:0.1|main|vim|mac|\n",
       {{"main:0.0", "main", "zsh", "mac"}, {"main:0.1", "main", "vim", "mac"}}},
      {"record cut short dropped", "|a:0.0|a|w|t|\n|b:0.0|b|w\n", {{"a:0.0", "a", "w", "t"}}},
      {"text around records ignored", "warning\n|a:0.0|a|w|t|\n\nnoise\n|b:1.2|b|x|y|",
       {{"a:0.0", "a", "w", "t"}, {"b:1.2", "b", "x", "y"}}},
      {"fields untrimmed, empty ones kept", "| a:0.0 | a |w w|\tt  |\n|||||\n",
       {{" a:0.0 ", " a ", "w w", "\tt  "}, {"", "", "", ""}}},
      {"line feeds and quotes inside fields", "|x:0.0|x|a\nb|say \"hi\"\n|\n",
       {{"x:0.0", "x", "a\nb", "say \"hi\"\n"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.SetResult(c.output);
    auto r = tmux_.ListPanes();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
}

// Four calls, two listings, a split and a new window, must yield four distinct formats. The format
// is the last argument, or the third from last when new-window appends -n and its name.
TEST_F(FakeTmuxTest, EveryCallHasAFreshSeparator) {
  ASSERT_TRUE(tmux_.ListPanes());
  ASSERT_TRUE(tmux_.ListPanes());
  fake_.SetResult("|main:1.0|main|sh|host|\n");
  ASSERT_TRUE(tmux_.SplitPane("main:0.0", "h"));
  ASSERT_TRUE(tmux_.NewWindowFromPane("main:0.0", "w"));
  std::set<std::string> formats;
  for (const auto& call : fake_.Calls()) {
    ASSERT_TRUE(IsPaneFormat(call.back()) || IsPaneFormat(call.at(call.size() - 3)))
        << ::testing::PrintToString(call);
    // FormatOfCall takes a list, so the single call is wrapped in one.
    formats.insert(FormatOfCall({call}));
  }
  EXPECT_EQ(formats.size(), 4u);
}

TEST_F(FakeTmuxTest, ListingWithoutServerIsEmptyOtherFailuresAreErrors) {
  // These texts are matched without regard to letter case and for both socket path styles; each
  // turns the listing into an empty success.
  const std::vector<std::string> no_server = {
      "error connecting to /private/tmp/tmux-501/default (No such file or directory)\n",
      "ERROR CONNECTING TO /PRIVATE/TMP/TMUX-501/DEFAULT (NO SUCH FILE OR DIRECTORY)\n",
      "error connecting to /tmp/tmux-1000/default (No such file or directory)\n",
      "no server running on /tmp/tmux-1000/default\n",
  };
  for (const std::string& out : no_server) {
    fake_.SetResult(out, 1);
    auto r = tmux_.ListPanes();
    ASSERT_TRUE(r) << out;
    EXPECT_TRUE(r->empty());
  }
  // The same connection text with another reason stays an error, quoted with the call's own
  // format.
  fake_.SetResult("error connecting to /private/tmp/tmux-501/default (Permission denied)\n", 1);
  fake_.ClearCalls();
  auto r = tmux_.ListPanes();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "tmux [-u list-panes -a -F " + FormatOfCall(fake_.Calls()) +
                "]: exit status 1 (error connecting to /private/tmp/tmux-501/default "
                "(Permission denied)\n)");
}

// A created pane needs exactly one complete record; white space around it is allowed and the
// fields stay untrimmed. A record cut short, two records, or none all fail.
TEST_F(FakeTmuxTest, CreatedPaneIsTheOneRecordPrinted) {
  struct Case {
    std::string name;
    std::string output;
    std::optional<Pane> want;
  };
  const std::vector<Case> cases = {
      {"plain", "|main:0.1|main|sh|host|\n", Pane{"main:0.1", "main", "sh", "host"}},
      {"padded", "\n |main:0.1| main |sh|t | \n", Pane{"main:0.1", " main ", "sh", "t "}},
      {"cut short", " |main:0.1|main|sh \n", std::nullopt},
      {"two records", "|a:0.1|a|s|t|\n|b:0.1|b|s|t|\n", std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.SetResult(c.output);
    // Each output is tried with both operations that create a pane, which share this rule.
    for (int op = 0; op < 2; ++op) {
      fake_.ClearCalls();
      auto r = op == 0 ? tmux_.SplitPane("main:0.0", "v") : tmux_.NewWindowFromPane("main:0.0", "w");
      if (c.want) {
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(*r, *c.want);
        continue;
      }
      ASSERT_FALSE(r);
      // The output as tmux printed it, the call's separator in place of '|'.
      const std::string format = FormatOfCall(fake_.Calls());
      std::string printed = c.output;
      // Puts the separator back wherever the case wrote '|'; the separator is '<', hex digits and
      // '>', so no '|' is reintroduced and the loop ends.
      for (size_t at; (at = printed.find('|')) != std::string::npos;) {
        printed.replace(at, 1, format.substr(0, format.find('#')));
      }
      // The error quotes the output trimmed at both ends, so the expectation trims it the same
      // way: for "cut short" the leading space and the trailing " \n" go.
      while (!printed.empty() && std::isspace(static_cast<unsigned char>(printed.back()))) {
        printed.pop_back();
      }
      while (!printed.empty() && std::isspace(static_cast<unsigned char>(printed.front()))) {
        printed.erase(0, 1);
      }
      EXPECT_EQ(r.error().message(), "unexpected tmux output: " + common::Quote(printed));
    }
  }
}

// Runner failures reach the caller unchanged, with no extra wording from split or kill; the split
// text carries that call's format.
TEST_F(FakeTmuxTest, PaneOperationFailuresAreTheRunnerErrorUnchanged) {
  fake_.SetResult("can't find pane: main:9.9\n", 1);
  auto split = tmux_.SplitPane("main:9.9", "h");
  ASSERT_FALSE(split);
  EXPECT_EQ(split.error().message(),
            "tmux [-u split-window -t main:9.9 -h -c #{session_path} -P -F " +
                FormatOfCall(fake_.Calls()) +
                "]: exit status 1 (can't find pane: main:9.9\n)");
  auto kill = tmux_.KillPane("main:9.9");
  ASSERT_FALSE(kill);
  EXPECT_EQ(kill.error().message(),
            "tmux [kill-pane -t main:9.9]: exit status 1 (can't find pane: main:9.9\n)");
}

// The pipes this process holds now, as /proc shows them ("pipe:[123]").
std::set<std::string> OpenPipes() {
  // A descriptor whose link cannot be read, such as one closed while the directory is listed, is
  // skipped through the error code instead of throwing.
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
  // Taken before any thread starts, so only pipes opened during the test can count as leaks.
  const std::set<std::string> inherited = OpenPipes();
  fake_.SetScript("ls -l /proc/$$/fd");
  std::vector<std::thread> threads;
  std::vector<std::string> leaks(4);
  for (size_t t = 0; t < leaks.size(); ++t) {
    threads.emplace_back([this, &leaks, &inherited, t] {
      for (int i = 0; i < 20; ++i) {
        auto r = tmux_.Run({"-V"});
        if (!r) {
          leaks[t] += r.error().message();
          continue;
        }
        // "lr-x------ 1 user group 64 Dec 16 07:20 251 -> pipe:[106307]"
        std::istringstream lines(*r);
        for (std::string line; std::getline(lines, line);) {
          size_t arrow = line.find(" -> ");
          if (arrow == std::string::npos) continue;
          // The descriptor number is the word just before " -> ": the backward search for a space
          // starts one character before the arrow. For the example line above it yields 251.
          size_t fd_at = line.rfind(' ', arrow - 1) + 1;
          int fd = std::stoi(line.substr(fd_at, arrow - fd_at));
          std::string target = line.substr(arrow + 4);
          // Descriptors 0 to 2 are skipped, as are pipes this process held before the test; any
          // other pipe came from a call of ours in flight.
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

// Whether `pid` still runs (a zombie waiting for its parent does not).
bool ProcessRunning(pid_t pid) {
  // Signal 0 only tests whether the pid exists; a reaped or unknown pid fails it, while a zombie
  // still passes, hence the state check in /proc.
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;  // no /proc: kill() has to do
  // The state letter follows the ") " that ends the command name; rfind finds the last ')', so a
  // name that holds one does not mislead it. With no ')' the process counts as running.
  const size_t paren = line.rfind(')');
  return paren == std::string::npos || line.substr(paren + 2, 1) != "Z";
}

pid_t ReadPid(const std::string& path) {
  std::ifstream in(path);
  // Stays 0 when the file is missing or holds no number yet, which callers treat as not written.
  pid_t pid = 0;
  in >> pid;
  return pid;
}

// A stand-in that never ends is killed at the deadline together with what it
// started, and reaped; the next call works as ever. One stand-in keeps the
// pipe open (its child holds it), the other closes its output first, so the
// deadline holds both while reading and while waiting for the exit.
TEST_F(FakeTmuxTest, ACallPastItsDeadlineIsKilledAndFails) {
  const std::vector<std::pair<std::string, std::string>> scripts = {
      {"holding the pipe", "sleep 100000 & echo $! > \"$d/child.pid\"; wait"},
      {"output closed", "exec >/dev/null 2>&1; sleep 100000 & echo $! > \"$d/child.pid\"; wait"},
  };
  // Long enough for the stand-in to start and write its pid files even on a
  // loaded machine.
  ProcessTmux tmux_(std::chrono::seconds(3));
  // These calls use the local tmux_ with its 3 s deadline, which hides the fixture's ten-minute
  // one.
  for (const auto& [name, script] : scripts) {
    SCOPED_TRACE(name);
    fake_.SetResult("partial\n");
    // The prefix records the shell's pid and gives the script $d, the fake's directory, where it
    // writes the child's pid.
    fake_.SetScript("d='" + fake_.dir() + "'; echo $$ > \"$d/shell.pid\"; " + script);
    const auto start = std::chrono::steady_clock::now();
    auto r = tmux_.Run({"list-panes"});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    // Without a deadline the call would never return; a minute is far
    // beyond 3 s even on a loaded machine.
    EXPECT_LT(took, std::chrono::seconds(60));
    // The message carries the deadline in milliseconds (3 s gives 3000) and whatever output came
    // before it.
    EXPECT_EQ(r.error().message(), "tmux [list-panes]: timed out after 3000 ms (partial\n)");
    EXPECT_TRUE(r.error().Is(std::make_error_code(std::errc::timed_out)));

    const pid_t shell = ReadPid(fake_.dir() + "/shell.pid");
    const pid_t child = ReadPid(fake_.dir() + "/child.pid");
    // Both pid files must have been written before the deadline struck; otherwise the checks below
    // would look at pid 0.
    ASSERT_GT(shell, 0);
    ASSERT_GT(child, 0);
    // The stand-in itself is reaped by the call: gone at once.
    EXPECT_NE(::kill(shell, 0), 0);
    // Its child was killed too; its new parent reaps it in its own time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls every 20 ms for up to 10 s, since when the orphan is reaped is outside this process's
    // control.
    while (ProcessRunning(child) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(ProcessRunning(child));
  }
  // Clears the script so the next call only prints its result, showing that the killed calls leave
  // nothing that blocks later ones.
  fake_.SetScript("");
  fake_.SetResult("fine\n");
  auto r = tmux_.Run({"-V"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "fine\n");
}

TEST_F(FakeTmuxTest, EveryOperationEndsByTheDeadline) {
  // With exec the sleep replaces the shell, so the child of each call is the sleep itself.
  // SendInput makes several calls, and the first of them already runs out its 200 ms.
  ProcessTmux tmux_(std::chrono::milliseconds(200));
  fake_.SetScript("exec sleep 100000");
  const std::vector<std::pair<std::string, std::function<common::Error()>>> calls = {
      {"probe", [&] { auto r = tmux_.CheckAvailable(); return r ? common::Error() : r.error(); }},
      {"listing", [&] { auto r = tmux_.ListPanes(); return r ? common::Error() : r.error(); }},
      {"capture", [&] { auto r = tmux_.CapturePaneLines("main:0.0", 10); return r ? common::Error() : r.error(); }},
      {"input", [&] { auto r = tmux_.SendInput("main:0.0", "ls\n"); return r ? common::Error() : r.error(); }},
      {"new window", [&] { auto r = tmux_.NewWindowFromPane("main:0.0", "w"); return r ? common::Error() : r.error(); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    const common::Error err = call();
    EXPECT_TRUE(err.Is(std::make_error_code(std::errc::timed_out))) << err.message();
    EXPECT_TRUE(err.HasText("timed out after 200 ms")) << err.message();
  }
}

// The agent's stop does not wait for a call's deadline: the child of a call
// in progress is killed, and later calls fail without starting one.
TEST_F(FakeTmuxTest, ShutdownEndsTheCallInProgressAndRefusesLaterOnes) {
  // The pid file is written before exec, so once it exists a child is known to be running.
  fake_.SetScript("echo $$ > '" + fake_.dir() + "/shell.pid'; exec sleep 100000");
  common::Error err;
  std::thread call([&] {
    auto r = tmux_.CapturePaneLines("main:0.0", 10);
    if (!r) err = r.error();
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Waits up to 60 s for that file, so Shutdown lands while the capture is in progress and not
  // before it starts.
  while (ReadPid(fake_.dir() + "/shell.pid") <= 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto start = std::chrono::steady_clock::now();
  tmux_.Shutdown();
  call.join();
  // The deadline is ten minutes: a minute apart is far from both.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_TRUE(err.Is(std::make_error_code(std::errc::operation_canceled))) << err.message();
  EXPECT_TRUE(err.HasText("tmux shutting down")) << err.message();
  // Exactly one call was started: the interrupted capture.
  EXPECT_EQ(fake_.Calls().size(), 1u);

  auto later = tmux_.ListPanes();
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().Is(std::make_error_code(std::errc::operation_canceled)));
  // The refused listing started no child, so the count is still one.
  EXPECT_EQ(fake_.Calls().size(), 1u);
}

// Where tmux lives is looked up at every call.
TEST(MissingTmuxTest, EveryCallFailsWithTheExecError) {
  ProcessTmux tmux_;
  kavro::testing::TempDir empty;
  {
    // While a FakeTmux exists the probe succeeds; its scope ends before PATH points at an empty
    // directory.
    FakeTmux fake;
    EXPECT_TRUE(tmux_.CheckAvailable());
  }
  // From here tmux cannot be found; since the lookup happens at every call, the object that just
  // succeeded now fails.
  kavro::testing::ScopedEnv path("PATH", empty.path());
  const std::string cause = "exec: \"tmux\": executable file not found in $PATH";

  auto r = tmux_.Run({"-V"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "tmux [-V]: " + cause + " ()");
  // The cause maps to no_such_file_or_directory, and the output part is empty parentheses because
  // nothing ran.
  EXPECT_TRUE(r.error().Is(std::make_error_code(std::errc::no_such_file_or_directory)));

  auto probe = tmux_.CheckAvailable();
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error().message(), "tmux not available: " + cause + " ()");

  auto panes = tmux_.ListPanes();
  ASSERT_FALSE(panes);
  const std::string msg = panes.error().message();
  const std::string head = "tmux [-u list-panes -a -F ";
  const std::string tail = "]: " + cause + " ()";
  // The format in the middle is fresh for each call, so only the head and tail are compared
  // literally and the rest must pass IsPaneFormat.
  ASSERT_GT(msg.size(), head.size() + tail.size()) << msg;
  EXPECT_EQ(msg.substr(0, head.size()), head);
  EXPECT_TRUE(IsPaneFormat(msg.substr(head.size(), msg.size() - head.size() - tail.size())))
      << msg;
  EXPECT_EQ(msg.substr(msg.size() - tail.size()), tail);
}

}  // namespace
}  // namespace kavro::tmux
