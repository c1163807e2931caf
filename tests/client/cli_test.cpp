// The command line: what each command accepts, what it refuses, and that
// the help reads as documentation.
#include "client/cli.h"

#include <map>

#include <gtest/gtest.h>

namespace kavro::client {
namespace {

// Checks ParseCommandLine, which turns kavroctl's arguments and an environment lookup into a
// ParseResult. The result holds either an Invocation describing the command and its options, or an
// exit code with text in out or err. The helpers build a fake environment from a map and add the
// program name, so each test controls exactly which variables the parser sees. The tests cover
// per-command arguments, global options on either side of the command, the admin token taken from
// a flag or the environment, usage errors exiting with 2, and help and version output.
EnvLookup Env(std::map<std::string, std::string> vars = {}) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// The program name goes first, matching a real argv whose first element is the program itself.
ParseResult Parse(std::vector<std::string> args, EnvLookup env = Env()) {
  args.insert(args.begin(), "kavroctl");
  return ParseCommandLine(args, env);
}

// On a parse failure this records the error text and returns a default Invocation, so the caller's
// checks fail rather than dereference an empty optional.
Invocation Ok(std::vector<std::string> args, EnvLookup env = Env()) {
  ParseResult r = Parse(args, env);
  EXPECT_TRUE(r.invocation) << r.err;
  return r.invocation.value_or(Invocation{});
}

TEST(CliTest, DeviceCommands) {
  // Words after the pane are joined with single spaces into command_text, and --confirm is taken
  // as a flag rather than as command text.
  Invocation send = Ok({"send", "main:0.1", "git", "status", "--confirm"});
  EXPECT_EQ(send.command, "send");
  EXPECT_EQ(send.pane, "main:0.1");
  EXPECT_EQ(send.command_text, "git status");
  EXPECT_TRUE(send.confirm);

  // "--" ends option parsing, so "-rf" becomes part of the command text instead of an unknown
  // option.
  Invocation dashed = Ok({"send", "main:0.1", "--", "-rf", "x"});
  EXPECT_EQ(dashed.command_text, "-rf x");
  EXPECT_FALSE(dashed.confirm);

  // For split, -v and -h set vertical and horizontal; passing neither is accepted, while passing
  // both is a usage error.
  Invocation v = Ok({"split", "main:0.1", "-v"});
  EXPECT_TRUE(v.vertical);
  EXPECT_FALSE(v.horizontal);
  Invocation h = Ok({"split", "main:0.1", "-h"});
  EXPECT_TRUE(h.horizontal);
  Invocation neither = Ok({"split", "main:0.1"});
  EXPECT_FALSE(neither.vertical || neither.horizontal);

  // The window name is optional for new-window and is empty when omitted; rename requires one.
  EXPECT_EQ(Ok({"new-window", "main:0.1"}).name, "");
  EXPECT_EQ(Ok({"new-window", "main:0.1", "logs"}).name, "logs");
  EXPECT_EQ(Ok({"rename", "main:0.1", "build"}).name, "build");
  EXPECT_TRUE(Ok({"close", "main:0.1", "--confirm"}).confirm);
  EXPECT_FALSE(Ok({"close", "main:0.1"}).confirm);  // refused when run, with a reason

  Invocation watch = Ok({"watch", "main:0.1", "--input", "--plain"});
  EXPECT_TRUE(watch.input);
  EXPECT_TRUE(watch.plain);
  // color defaults to "auto", and both the "--color X" and "--color=X" forms are accepted.
  EXPECT_EQ(watch.color, "auto");
  for (const char* when : {"auto", "always", "never"}) {
    EXPECT_EQ(Ok({"watch", "main:0.1", "--color", when}).color, when);
  }
  EXPECT_EQ(Ok({"watch", "main:0.1", "--color=never"}).color, "never");
}

TEST(CliTest, GlobalOptionsBeforeOrAfterTheCommand) {
  // The same global options give the same Invocation whether they come before or after the
  // subcommand.
  for (auto args : std::vector<std::vector<std::string>>{
           {"--json", "--url", "https://h:1", "--cacert", "ca.pem", "--insecure", "panes"},
           {"panes", "--json", "--url", "https://h:1", "--cacert", "ca.pem", "--insecure"}}) {
    Invocation inv = Ok(args);
    EXPECT_EQ(inv.command, "panes");
    EXPECT_TRUE(inv.json);
    EXPECT_TRUE(inv.insecure);
    EXPECT_EQ(inv.url, "https://h:1");
    EXPECT_EQ(inv.cacert, "ca.pem");
  }
}

TEST(CliTest, PairCode) {
  Invocation asked = Ok({"pair", "http://127.0.0.1:8787"});
  EXPECT_EQ(asked.pair_url, "http://127.0.0.1:8787");
  // code stays unset without --code, which is different from an explicitly empty code; "-" is
  // stored literally.
  EXPECT_FALSE(asked.code);
  EXPECT_EQ(Ok({"pair", "http://h:1", "--code", "1234"}).code, "1234");
  EXPECT_EQ(Ok({"pair", "http://h:1", "--code", "-"}).code, "-");
  EXPECT_EQ(Ok({"pair", "http://h:1", "--code", ""}).code, "");
}

TEST(CliTest, AdminCommandsAndTheirToken) {
  Invocation d = Ok({"devices", "--sort", "device_id", "--order", "asc", "--page", "2",
                     "--per-page", "10", "--admin-token", "t"});
  EXPECT_EQ(d.sort, "device_id");
  EXPECT_EQ(d.order, "asc");
  EXPECT_EQ(d.page, 2);
  EXPECT_EQ(d.per_page, 10);
  EXPECT_EQ(d.admin_token, "t");

  // Without --admin-token, KAVRO_ADMIN_TOKEN supplies the token; page stays unset and sort stays
  // empty when they are not given.
  Invocation defaults = Ok({"devices"}, Env({{"KAVRO_ADMIN_TOKEN", "from-env"}}));
  EXPECT_FALSE(defaults.page);
  EXPECT_EQ(defaults.sort, "");
  EXPECT_EQ(defaults.admin_token, "from-env");
  // When both are present, the flag overrides the environment variable.
  EXPECT_EQ(Ok({"metrics", "--admin-token", "flag"}, Env({{"KAVRO_ADMIN_TOKEN", "env"}}))
                .admin_token,
            "flag");

  Invocation a = Ok({"audit", "--action", "command", "--source", "ws", "--device", "d1",
                     "--since", "2025-03-01T00:00:00Z", "--until", "2025-03-02T00:00:00+02:00",
                     "--limit", "7", "--all", "--cursor", "abc"});
  EXPECT_EQ(a.action, "command");
  EXPECT_EQ(a.source, "ws");
  EXPECT_EQ(a.device, "d1");
  EXPECT_EQ(a.since, "2025-03-01T00:00:00Z");
  EXPECT_EQ(a.until, "2025-03-02T00:00:00+02:00");
  EXPECT_EQ(a.limit, 7);
  EXPECT_TRUE(a.all);
  EXPECT_EQ(a.cursor, "abc");
  // limit is optional and stays unset when --limit is not given.
  EXPECT_FALSE(Ok({"audit"}).limit);
  EXPECT_EQ(Ok({"revoke", "dev-9"}).device_id, "dev-9");
  Invocation role = Ok({"role", "dev-9", "watch"});
  EXPECT_EQ(role.device_id, "dev-9");
  EXPECT_EQ(role.role, "watch");
}

TEST(CliTest, UsageErrorsExitWithTwo) {
  // Each case has a missing required argument, both split directions, an unknown command or
  // option, a non-numeric number, or a value outside the accepted set. Values are matched
  // case-sensitively, so "Created_at", "ASC" and "Watch" fail, and role refuses "admin".
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"frobnicate"},
      {"send", "main:0.1"},
      {"split", "main:0.1", "-v", "-h"},
      {"rename", "main:0.1"},
      {"watch"},
      {"watch", "main:0.1", "--color", "yes"},
      {"watch", "main:0.1", "--color"},
      {"pair"},
      {"devices", "--sort", "Created_at"},
      {"devices", "--order", "ASC"},
      {"devices", "--page", "abc"},
      {"audit", "--limit", "x"},
      {"revoke"},
      {"role", "dev-9"},
      {"role", "dev-9", "Watch"},
      {"role", "dev-9", "admin"},
      {"panes", "--no-such-option"},
  };
  for (const auto& args : bad) {
    ParseResult r = Parse(args);
    // The failure is labelled with the first argument, or "(none)" for the empty argument list.
    EXPECT_FALSE(r.invocation) << (args.empty() ? "(none)" : args[0]);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_FALSE(r.err.empty());
  }
}

TEST(CliTest, HelpReadsWell) {
  // --help is not an error: there is no invocation, the exit code is 0, and the text goes to out.
  ParseResult top = Parse({"--help"});
  EXPECT_FALSE(top.invocation);
  EXPECT_EQ(top.exit_code, 0);
  for (const char* want : {"Usage: kavroctl [OPTIONS] SUBCOMMAND", "pair", "panes", "send",
                           "split", "new-window", "rename", "close", "watch", "devices", "revoke",
                           "role", "audit", "metrics", "--cacert FILE", "--insecure", "--json",
                           "credentials.json"}) {
    EXPECT_NE(top.out.find(want), std::string::npos) << want;
  }
  struct Case {
    const char* command;
    std::vector<const char*> wants;
  };
  const Case cases[] = {
      {"pair", {"Usage: kavroctl pair [OPTIONS] URL", "--code CODE", "never printed"}},
      {"send", {"PANE", "COMMAND", "--confirm", "--url URL"}},
      {"split", {"-v,--vertical", "-h,--horizontal", "--help"}},
      {"watch", {"--input", "--plain", "reconnects", "--json"}},
      {"audit", {"--all", "--since T", "--admin-token TOKEN", "KAVRO_ADMIN_TOKEN"}},
      {"devices", {"device_id", "created_at", "last_seen_at", "--per-page N"}},
  };
  for (const Case& c : cases) {
    ParseResult r = Parse({c.command, "--help"});
    EXPECT_EQ(r.exit_code, 0) << c.command;
    for (const char* want : c.wants) {
      EXPECT_NE(r.out.find(want), std::string::npos) << c.command << ": " << want << "\n" << r.out;
    }
    // No line runs on past a wide terminal.
    size_t start = 0;
    // Walks out line by line, measuring each line up to its newline; a final line with no trailing
    // newline is measured up to the end of out.
    while (start < r.out.size()) {
      size_t end = r.out.find('\n', start);
      if (end == std::string::npos) end = r.out.size();
      EXPECT_LE(end - start, 100u) << c.command << ": " << r.out.substr(start, end - start);
      start = end + 1;
    }
  }
  // --version also exits with 0 without an invocation, and its text names the program.
  ParseResult version = Parse({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_NE(version.out.find("kavroctl"), std::string::npos);
}

}  // namespace
}  // namespace kavro::client
