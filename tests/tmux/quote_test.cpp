// Command lines for tmux's parser: the written form of single arguments
// (what tmux makes of it is checked against a real tmux in channel_test).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tmux/quote.h"

namespace kavro::tmux {
namespace {

TEST(QuoteTest, EveryByteThatMeansSomethingIsEscaped) {
  struct Case {
    std::string arg;
    std::string quoted;
  };
  // The argument is wrapped in double quotes. A backslash, double quote, '$' or '~' gets a
  // backslash, and control bytes and bytes from 0x80 up become three-digit octal escapes. '#',
  // braces, ';' and single quotes stay as they are inside the quotes.
  const std::vector<Case> cases = {
      {"", "\"\""},
      {"plain -N5 a=b", "\"plain -N5 a=b\""},
      {";", "\";\""},
      {"\\;", "\"\\\\;\""},
      {"'\"", "\"'\\\"\""},
      {"$HOME ~ ~/x", "\"\\$HOME \\~ \\~/x\""},
      {"#{session_name} #(touch f) {}", "\"#{session_name} #(touch f) {}\""},
      {"\t\n\r\x1b\x7f", "\"\\011\\012\\015\\033\\177\""},
      {"\xc3\xa9\xff\x80", "\"\\303\\251\\377\\200\""},
  };
  for (const Case& c : cases) {
    auto q = QuoteArgument(c.arg);
    ASSERT_TRUE(q) << c.arg;
    EXPECT_EQ(*q, c.quoted);
  }
}

TEST(QuoteTest, NulIsRefused) {
  // A NUL byte cannot be written, so the argument is refused with invalid_argument.
  auto q = QuoteArgument(std::string("a\0b", 3));
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().message(), "argument holds a NUL byte");
  EXPECT_EQ(q.error().code(), std::errc::invalid_argument);
}

TEST(QuoteTest, LoneSemicolonsSeparateCommands) {
  int commands = 0;
  // Every argument is quoted except a lone ";", which stays bare and splits the line into
  // commands; here that gives 2. An empty list, a lone ";", a trailing ";" or two ";" in a row
  // would leave an empty command, so each of these is refused.
  auto line = CommandLine({"display-message", "-p", "x;", ";", "kill-pane", "-t", "%1"}, commands);
  ASSERT_TRUE(line) << line.error().message();
  EXPECT_EQ(*line, "\"display-message\" \"-p\" \"x;\" ; \"kill-pane\" \"-t\" \"%1\"");
  EXPECT_EQ(commands, 2);

  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {";"}, {"a", ";"}, {"a", ";", ";", "b"}}) {
    EXPECT_FALSE(CommandLine(args, commands)) << ::testing::PrintToString(args);
  }
}

TEST(QuoteTest, ArgvArgumentsKeepTheirFinalSemicolon) {
  // Only a final ';' on a longer argument gets a backslash. An argument already ending in "\;"
  // gains one more backslash, while a lone ";", an inner ';' and the empty string stay unchanged.
  EXPECT_EQ(ArgvArgument("ls;"), "ls\\;");
  EXPECT_EQ(ArgvArgument("a\\;"), "a\\\\;");
  EXPECT_EQ(ArgvArgument(";"), ";");
  EXPECT_EQ(ArgvArgument("a;b"), "a;b");
  EXPECT_EQ(ArgvArgument(""), "");
}

}  // namespace
}  // namespace kavro::tmux
