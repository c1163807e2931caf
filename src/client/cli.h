// kavroctl's command line: the parsed invocation, its parser (CLI11) and
// the entry point that runs it.
#ifndef KAVRO_CLIENT_CLI_H_
#define KAVRO_CLIENT_CLI_H_

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "client/credentials.h"

namespace kavro::client {

struct Invocation {
  std::string command;  // the subcommand's name: "pair", "panes", ...

  // Options every command takes.
  std::string url;      // --url: the agent, instead of the stored one
  std::string cacert;   // --cacert FILE
  bool insecure = false;
  bool json = false;

  // pair
  std::string pair_url;
  std::optional<std::string> code;  // --code; "-" reads it from standard input

  // pane commands and watch
  std::string pane;
  std::string command_text;  // send (its words joined with single spaces)
  std::string name;          // new-window, rename
  bool confirm = false;      // send, close
  bool vertical = false;     // split -v
  bool horizontal = false;   // split -h
  bool input = false;        // watch --input
  bool keys = false;         // watch --keys
  bool plain = false;        // watch --plain
  std::string color = "auto";  // watch --color: "auto", "always" or "never"

  // admin commands
  std::string admin_token;   // --admin-token or KAVRO_ADMIN_TOKEN
  std::string device_id;     // revoke, role
  std::string role;          // role: "drive" or "watch"
  std::string sort, order;   // devices
  std::optional<long long> page, per_page;
  std::string action, source, device, since, until, cursor;  // audit
  std::optional<long long> limit;
  bool all = false;
};

// The parser's verdict: an invocation to run, or text to print and the exit
// status (0 after --help or --version, 2 for a usage error).
struct ParseResult {
  std::optional<Invocation> invocation;
  int exit_code = 0;
  std::string out;
  std::string err;
};

// `env` supplies KAVRO_ADMIN_TOKEN.
ParseResult ParseCommandLine(const std::vector<std::string>& args, const EnvLookup& env);

// What a command runs with: where it prints, its environment, its input.
struct Io {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  int in_fd = 0;
  EnvLookup env;
  bool out_is_tty = false;
};

// Runs a parsed invocation; returns the exit status.
int Execute(const Invocation& inv, Io& io);

// The whole program: parse, run, exit status.
int Main(int argc, char** argv);

}  // namespace kavro::client

#endif  // KAVRO_CLIENT_CLI_H_
