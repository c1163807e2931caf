// The command policy: the built-in rules, policy files, and what a file may
// and may not hold.
#include "policy/policy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <re2/re2.h>  // complete type for the PatternList of CompileList

#include "common/file.h"
#include "support/temp_dir.h"

namespace kavro::policy {
namespace {

class PolicyTest : public ::testing::Test {
 protected:
  // Each call writes a new numbered file with mode 0600, so no two cases share a path. A failed
  // write is reported, but the path is still returned.
  std::string WritePolicy(std::string_view yaml) {
    std::string path = dir_ + "/policy-" + std::to_string(n_++) + ".yaml";
    EXPECT_TRUE(common::WriteFileAtomic(path, yaml, 0600, false));
    return path;
  }

  kavro::testing::TempDir scratch_;
  // dir_ is initialised from scratch_, so scratch_ must stay declared before it.
  const std::string dir_ = scratch_.path();
  int n_ = 0;
};

// These marker strings are not YAML. The loop sends them to Default(), to Load of a missing file
// and to Load(""), instead of writing them to a file.
constexpr char kBuiltIn[] = "<built-in>";
constexpr char kMissing[] = "<missing file>";
constexpr char kEmptyPath[] = "<empty path>";

struct Case {
  const char* name;
  std::string policy;  // YAML content, or one of the markers above
  std::string command;
  bool confirmed;
  bool allowed;
  // Empty when the command is allowed; otherwise the name of the list that decided: denylist,
  // allowlist or confirm_required.
  const char* rule;
};

TEST_F(PolicyTest, Decisions) {
  const std::string only_ls = "allowlist:\n  - ^ls\\b\n";
  // An empty pattern matches any text, the empty command included.
  const std::string allow_all = "allowlist:\n  - \"\"\n";
  const std::string deny_all = "denylist: [\"\"]\n";
  // The double-quoted pattern needs its backslash doubled twice, once for C++ and once for YAML.
  // The one with a leading space keeps it. !!str 1 and yes both load as the text patterns "1" and
  // "yes".
  const std::string own_confirm =
      "# team rules\n"
      "denylist:\n"
      "  - '\\bsudo\\b'\n"
      "  - \"\\\\bchmod\\\\s+777\"\n"  // double-quoted: the backslash doubled
      "  - \" rmdir\"\n"               // patterns are not trimmed
      "confirm_required:\n"
      "  - (?i)^kubectl\\s+delete\n"
      "  - !!str 1\n"
      "  - yes\n"
      "comment: other keys are ignored\n";
  // Matching is by character, not byte: é is folded against É, and the dot takes all of ü.
  const std::string unicode = "denylist:\n  - (?i)^é\\w+$\n  - ^ü.x$\n";
  const std::string anchored = "denylist:\n  - ^exit$\n";

  // From these expectations: the built-in denylist refuses even confirmed commands, and the
  // confirm list refuses only unconfirmed ones. A missing file and an empty path both fall back to
  // the built-in rules. A file that sets no list, or only empty or null ones, also keeps the
  // built-ins. A file with a non-empty list replaces them, so under only_ls, "ls; reboot" is
  // allowed.
  const Case cases[] = {
      // Built-in denylist: case-insensitive, any run of white space.
      {"rm -rf of a path", kBuiltIn, "rm -rf /tmp/x", false, false, "denylist"},
      {"rm -rf in capitals", kBuiltIn, "RM  -RF /", false, false, "denylist"},
      {"rm -rf of a relative path", kBuiltIn, "rm -rf ./build", false, true, ""},
      {"mkfs", kBuiltIn, "mkfs.ext4 /dev/sdb", false, false, "denylist"},
      {"dd onto a device", kBuiltIn, "dd if=/dev/zero of=/dev/disk2", false, false, "denylist"},
      {"shutdown", kBuiltIn, "sudo shutdown -h now", false, false, "denylist"},
      {"reboot without a word boundary", kBuiltIn, "xreboot", false, true, ""},
      {"reboot", kBuiltIn, "reboot", false, false, "denylist"},
      {"shutdown even when confirmed", kBuiltIn, "shutdown", true, false, "denylist"},
      {"plain command", kBuiltIn, "ls -la", false, true, ""},
      {"empty command", kBuiltIn, "", false, true, ""},
      // Built-in confirm-required list.
      {"force push unconfirmed", kBuiltIn, "git push --force", false, false,
       "confirm_required"},
      {"force push confirmed", kBuiltIn, "git push --force", true, true, ""},
      {"force push with remote unconfirmed", kBuiltIn, "git push origin main --force", false,
       false, "confirm_required"},
      {"force push with remote confirmed", kBuiltIn, "git push origin main --force", true,
       true, ""},
      {"terraform apply unconfirmed", kBuiltIn, "terraform apply", false, false,
       "confirm_required"},
      {"terraform apply confirmed", kBuiltIn, "terraform apply", true, true, ""},
      {"terraform applyall", kBuiltIn, "terraform applyall", false, true, ""},
      {"docker prune confirmed", kBuiltIn, "docker system prune -a", true, true, ""},
      {"docker prune unconfirmed", kBuiltIn, "docker system prune -a", false, false,
       "confirm_required"},
      // The text is matched as it is: line breaks, NUL and stray bytes do not
      // hide a rule.
      {"rule on the second line", kBuiltIn, "echo hi\nrm -rf /", false, false, "denylist"},
      {"line break as the white space", kBuiltIn, "dd if=/dev/zero\nof=/dev/sda", false,
       false, "denylist"},
      {"after a NUL byte", kBuiltIn, std::string("echo\0; reboot", 13), false, false,
       "denylist"},
      {"NUL inside the any-run", kBuiltIn, std::string("dd if=/dev/zero\0x of=/dev/sda", 29),
       false, false, "denylist"},
      {"invalid UTF-8 inside the any-run", kBuiltIn, "dd if=/dev/zero\xff\xfe of=/dev/sda",
       false, false, "denylist"},
      {"truncated UTF-8 before the word", kBuiltIn, "\xe2\x82reboot", false, false,
       "denylist"},
      {"invalid UTF-8 inside a force push", kBuiltIn, "git push \xc0\xaf --force", false,
       false, "confirm_required"},
      {"invalid UTF-8 alone", kBuiltIn, "\xff\xfe\xfd", false, true, ""},
      {"missing file", kMissing, "reboot", false, false, "denylist"},
      {"empty path", kEmptyPath, "git push --force", false, false, "confirm_required"},
      // Files.
      {"file allowlist admits", only_ls, "ls -la", false, true, ""},
      {"file allowlist refuses", only_ls, "cat x", false, false, "allowlist"},
      {"file lists replace the built-in ones", only_ls, "ls; reboot", false, true, ""},
      {"allowlist refusal wins over confirmation", only_ls, "cat x", true, false, "allowlist"},
      {"empty allow pattern admits everything", allow_all, "reboot", false, true, ""},
      {"empty allow pattern admits the empty command", allow_all, "", false, true, ""},
      {"empty deny pattern refuses everything", deny_all, "ls", false, false, "denylist"},
      {"empty deny pattern refuses the empty command", deny_all, "", true, false, "denylist"},
      {"only comments", "# nothing here\n# at all\n", "reboot", false, false, "denylist"},
      {"empty flow sequence", "allowlist: []\n", "git push --force", false, false,
       "confirm_required"},
      {"empty file", "", "mkfs /dev/sda", false, false, "denylist"},
      {"null lists", "allowlist:\ndenylist: ~\nconfirm_required: null\n", "reboot", false,
       false, "denylist"},
      {"only unknown keys", "rules:\n  - reboot\n", "reboot", false, false, "denylist"},
      {"single-quoted pattern", own_confirm, "sudo ls", false, false, "denylist"},
      {"double-quoted pattern", own_confirm, "chmod  777 x", false, false, "denylist"},
      {"pattern not trimmed, no match", own_confirm, "rmdir x", false, true, ""},
      {"pattern not trimmed, match", own_confirm, "x rmdir x", false, false, "denylist"},
      {"file confirm unconfirmed", own_confirm, "KUBECTL delete pod x", false, false,
       "confirm_required"},
      {"file confirm confirmed", own_confirm, "kubectl delete pod x", true, true, ""},
      {"file confirm anchored", own_confirm, "echo kubectl delete", false, true, ""},
      {"explicit !!str number", own_confirm, "ls -1", false, false, "confirm_required"},
      {"yes is text in YAML 1.2", own_confirm, "yes | head", false, false,
       "confirm_required"},
      {"no built-in rule in a file policy", own_confirm, "reboot", false, true, ""},
      {"case folding beyond ASCII", unicode, "ÉCOLE", false, false, "denylist"},
      {"dot is one character", unicode, "üyx", false, false, "denylist"},
      {"unanchored by default", "denylist: [rm]\n", "xrmx", false, false, "denylist"},
      {"anchors written into the pattern", anchored, "exit now", false, true, ""},
      {"anchored full match", anchored, "exit", false, false, "denylist"},
  };

  // Engines are keyed by the policy text, so each distinct policy is loaded once and reused by
  // later cases with the same text.
  std::map<std::string, std::unique_ptr<Engine>> engines;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // operator[] inserts a null pointer the first time a key is seen, and that is what triggers
    // the load below.
    auto& engine = engines[c.policy];
    if (!engine) {
      common::Result<std::unique_ptr<Engine>> loaded;
      if (c.policy == kBuiltIn) {
        loaded = Default();
      } else if (c.policy == kMissing) {
        loaded = Load(dir_ + "/no-such-policy.yaml");
      } else if (c.policy == kEmptyPath) {
        loaded = Load("");
      } else {
        loaded = Load(WritePolicy(c.policy));
      }
      // A load failure ends the whole test, not just this case.
      ASSERT_TRUE(loaded) << loaded.error().message();
      engine = std::move(*loaded);
    }
    Decision d = engine->Evaluate(c.command, c.confirmed);
    EXPECT_EQ(d.allowed, c.allowed) << common::Quote(c.command);
    EXPECT_EQ(d.rule, c.rule) << common::Quote(c.command);
  }
}

// Each case is checked only by the start of its message. Compile failures are checked further
// below.
TEST_F(PolicyTest, LoadErrors) {
  struct ErrCase {
    const char* name;
    std::string yaml;
    std::string prefix;  // the message begins with this
  };
  const ErrCase cases[] = {
      {"unbalanced group in the denylist", "denylist:\n  - \"(\"\n", "invalid denylist: "},
      {"bad repetition in the allowlist", "allowlist: ['a**']\n", "invalid allowlist: "},
      {"look-ahead in the confirm list", "confirm_required: ['(?=x)']\n",
       "invalid confirm_required: "},
      {"back-reference", "denylist: ['(a)\\1']\n", "invalid denylist: "},
      {"the first bad list is reported", "confirm_required: ['(']\ndenylist: ['[']\n",
       "invalid denylist: "},
      {"malformed YAML", "allowlist: [ls\n", "yaml-cpp: "},
      {"bad indentation", "denylist:\n  - a\n - b\n", "yaml-cpp: "},
      {"scalar value", "allowlist: ls\n", "allowlist: "},
      {"quoted null is text, not a list", "allowlist: 'null'\n", "allowlist: "},
      {"mapping value", "denylist:\n  rm: yes\n", "denylist: "},
      {"number in the list", "denylist:\n  - reboot\n  - 1\n", "denylist: item 2"},
      {"float in the list", "denylist: [1.5]\n", "denylist: item 1"},
      {"hex number in the list", "denylist: [0x1F]\n", "denylist: item 1"},
      {"boolean in the list", "confirm_required:\n  - true\n", "confirm_required: item 1"},
      {"null in the list", "allowlist:\n  - ~\n", "allowlist: item 1"},
      {"empty item", "allowlist:\n  -\n  - ls\n", "allowlist: item 1"},
      {"map in the list", "denylist:\n  - {a: b}\n", "denylist: item 1"},
      {"sequence in the list", "denylist:\n  - [a, b]\n", "denylist: item 1"},
      {"explicit non-text tag", "denylist:\n  - !!int 7\n", "denylist: item 1"},
      {"duplicate key", "denylist: [a]\ndenylist: [b]\n", "duplicate key denylist"},
      {"top level is a list", "- reboot\n", "policy is a sequence"},
      {"top level is text", "reboot\n", "policy is a scalar"},
      {"two documents", "denylist: [a]\n---\ndenylist: [b]\n", "policy holds more than one"},
      {"two empty documents", "---\n---\n", "policy holds more than one"},
      // yaml-cpp's own LoadAll never returns on these.
      {"a lone comma", ",", "yaml-cpp: "},
      {"an anchor before a comma", "&a,", "yaml-cpp: "},
      {"a tag before a comma", "!a,\n", "yaml-cpp: "},
      {"a comma after a list", "denylist: [a]\n,\n", "yaml-cpp: "},
  };
  for (const ErrCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto loaded = Load(WritePolicy(c.yaml));
    ASSERT_FALSE(loaded);
    const common::Error err = loaded.error();
    const std::string& msg = err.message();
    // rfind(prefix, 0) == 0 is a starts-with test: it looks for the prefix only at position 0.
    EXPECT_EQ(msg.rfind(c.prefix, 0), 0u) << msg;
    // For compile failures, the message must be exactly the list prefix followed by the cause's
    // own message. This shows the cause is kept, not rewritten.
    if (msg.rfind("invalid ", 0) == 0) {
      // The compiler's error stays wrapped inside.
      ASSERT_NE(err.cause(), nullptr);
      EXPECT_EQ(msg, c.prefix + err.cause()->message());
    }
  }
}

TEST_F(PolicyTest, CompileErrorNamesThePattern) {
  auto loaded = Load(WritePolicy("denylist:\n  - ok\n  - \"(\"\n"));
  ASSERT_FALSE(loaded);
  // The message names the list, then the quoted failing pattern, then the compiler's text. The
  // valid "ok" before it does not change the report.
  EXPECT_EQ(loaded.error().message(), "invalid denylist: \"(\": missing ): (");
}

TEST_F(PolicyTest, UnreadableFileIsReturnedUnchanged) {
  auto loaded = Load(dir_);  // a directory
  ASSERT_FALSE(loaded);
  // Read failures keep their system error code. A directory gives is_a_directory, and a path under
  // a regular file gives not_a_directory.
  EXPECT_TRUE(loaded.error().Is(std::make_error_code(std::errc::is_a_directory)))
      << loaded.error().message();
  auto under_file = Load(WritePolicy("denylist: [a]\n") + "/policy.yaml");
  ASSERT_FALSE(under_file);
  EXPECT_TRUE(under_file.error().Is(std::make_error_code(std::errc::not_a_directory)))
      << under_file.error().message();
}

TEST_F(PolicyTest, CompileListKeepsOrderAndReportsTheFirstError) {
  // Order and count are kept, the empty pattern included. On failure, the message names the first
  // bad pattern, "(", not "[".
  auto ok = CompileList({"a", "", "(?i)b"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 3u);
  auto bad = CompileList({"a", "(", "["});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("\"(\""), std::string::npos) << bad.error().message();
  auto none = CompileList({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(PolicyTest, PathologicalPatternAnswersOnALongCommand) {
  // With a backtracking matcher, these nested repetitions can take exponential time on a long run
  // of a or x. The test needs an answer on a 1 MiB command.
  auto loaded = Load(WritePolicy("denylist:\n  - (a*)*b\n  - (x+x+)+y\n"));
  ASSERT_TRUE(loaded) << loaded.error().message();
  std::string command(1 << 20, 'a');
  EXPECT_TRUE((*loaded)->Evaluate(command, false).allowed);
  // Changing only the last byte to b gives (a*)*b its match, so the same input is refused.
  command.back() = 'b';
  EXPECT_EQ((*loaded)->Evaluate(command, false).rule, "denylist");
  std::string xs(1 << 20, 'x');
  EXPECT_TRUE((*loaded)->Evaluate(xs, false).allowed);
}

// Four threads share one default engine for 500 rounds of three evaluations. Any wrong decision is
// counted atomically, and a final count of 0 is expected.
TEST(PolicyConcurrency, EvaluateFromManyThreads) {
  auto engine = Default();
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        if (engine->Evaluate("reboot", true).rule != "denylist") ++wrong;
        if (!engine->Evaluate("ls -la", false).allowed) ++wrong;
        // The -f before --force does not change the result: the built-in confirm list must still
        // catch the command.
        if (engine->Evaluate("git push -f --force", false).rule != "confirm_required") ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace kavro::policy
