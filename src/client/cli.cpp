// The command-line grammar of kavroctl (CLI11 stays in this one unit).
#include "client/cli.h"

#include <sstream>

#include <CLI/CLI.hpp>

namespace kavro::client {

namespace {

// Text shown at the top of the main help.
constexpr const char* kDescription =
    "kavroctl: pair with a kavro-agent, watch and drive its tmux panes, and administer it.";

// Default footer of every subcommand, so each one's help points back to the shared options.
constexpr const char* kCommonOptions = R"(
Every command also takes --url URL, --cacert FILE, --insecure and --json
(see kavroctl --help).)";

constexpr const char* kFooter = R"(
Pane identifiers are the ones `kavroctl panes` lists (session:window.pane,
for example main:0.1).

Typical use:
  kavroctl pair https://mac.example:8787 --cacert agent.pem
  kavroctl panes
  kavroctl watch main:0.0 --input
  kavroctl send main:0.0 "make test"
  KAVRO_ADMIN_TOKEN=... kavroctl audit --action command --all

Credentials are kept in $XDG_CONFIG_HOME/kavro/credentials.json
(or ~/.config/kavro/credentials.json). Run `kavroctl COMMAND --help`
for the options of one command.)";

// Holds the CLI11 app and the Invocation that most options write into directly. Options whose
// absence matters (code, page, per_page, limit) are bound to plain members first, and Finish
// copies only the given ones into the Invocation's optionals. The options and callbacks keep
// pointers to these members and to `this`, so a Builder is used in place and never copied or
// moved.
struct Builder {
  CLI::App app{kDescription, "kavroctl"};
  Invocation inv;
  std::string code;
  std::vector<std::string> command_words;
  // Zero is only a placeholder. Finish decides from the option's count, so an explicit "--page 0"
  // still reaches the invocation as 0.
  long long page = 0, per_page = 0, limit = 0;

  Builder() {
    app.set_version_flag("--version", "kavroctl 0.1.0");
    // Exactly one subcommand must be given; none or two is a usage error.
    app.require_subcommand(1);
    // Options a subcommand does not know are passed up to the main app, so --url, --json and the
    // other shared options also work after the command name.
    app.fallthrough();
    app.get_formatter()->column_width(26);
    app.add_option("--url", inv.url, "Agent URL (default: the one stored by pair)")
        ->type_name("URL");
    app.add_option("--cacert", inv.cacert, "Trust this PEM certificate file for https://")
        ->type_name("FILE");
    app.add_flag("--insecure", inv.insecure, "Skip TLS certificate verification (unsafe)");
    app.add_flag("--json", inv.json, "Print the agent's JSON answers unchanged");
    // AddAdminOptions binds each admin subcommand's own --admin-token to this same field, so the
    // token lands in one place wherever it is written.
    app.add_option("--admin-token", inv.admin_token,
                   "Admin token for the admin commands (default: $KAVRO_ADMIN_TOKEN)")
        ->type_name("TOKEN");

    AddPair();
    AddDeviceCommands();
    AddWatch();
    AddAdminCommands();
    // Set last: subcommands copy the footer of their parent when made.
    app.footer(kFooter);
  }

  // The callback runs when CLI11 has parsed this subcommand, which is how inv.command learns which
  // command was given. The lambda keeps the `name` pointer, so callers pass string literals.
  // Subcommands with their own notes replace the footer with text that ends in kCommonOptions.
  CLI::App* Sub(const char* name, const char* help) {
    CLI::App* sub = app.add_subcommand(name, help);
    sub->callback([this, name] { inv.command = name; });
    sub->footer(kCommonOptions);
    return sub;
  }

  void AddPair() {
    CLI::App* sub = Sub("pair", "Pair this device with an agent and store its credentials");
    sub->add_option("URL", inv.pair_url, "The agent, for example https://mac.example:8787")
        ->required();
    // Bound to the Builder member so that, without --code, inv.code stays nullopt and Pair asks
    // for the code on the terminal.
    sub->add_option("--code", code, "Pair code (\"-\": read it from standard input)")
        ->type_name("CODE");
    sub->footer(std::string(
        "\nWithout --code the pair code is asked for on the terminal, without echo.\n"
        "The device identifier, its token and the URL are stored in the credentials\n"
        "file (mode 0600); with --cacert, the path of that file too. The token is\n"
        "never printed, and a failed pairing writes nothing.\n") + kCommonOptions);
  }

  void AddDeviceCommands() {
    Sub("panes", "List the agent's tmux panes (id, session, window, title)");

    CLI::App* send = Sub("send", "Type a command line into a pane and press Enter");
    send->add_option("PANE", inv.pane, "The pane, e.g. main:0.1")->required();
    // expected(-1) takes every remaining positional word into command_words; Finish joins them.
    send->add_option("COMMAND", command_words, "The command line")->required()->expected(-1);
    send->add_flag("--confirm", inv.confirm, "Confirm a command the policy wants confirmed");
    send->footer(std::string(
        "\nSeveral COMMAND words are joined with single spaces; quote the command to keep\n"
        "its spacing, and put -- before a command that starts with \"-\".\n") +
        kCommonOptions);

    CLI::App* split = Sub("split", "Split a pane in two");
    // Registering only "--help" frees "-h" for --horizontal below.
    split->set_help_flag("--help", "Print this help message and exit");
    split->add_option("PANE", inv.pane, "The pane to split")->required();
    auto* v = split->add_flag("-v,--vertical", inv.vertical, "New pane below the old one");
    auto* h = split->add_flag("-h,--horizontal", inv.horizontal,
                              "New pane beside the old one (the default)");
    // Giving both -v and -h is a parse error. With neither, vertical stays false and Split asks
    // for "horizontal".
    v->excludes(h);

    CLI::App* nw = Sub("new-window", "Open a new window in the session of a pane");
    nw->add_option("PANE", inv.pane, "A pane of the session")->required();
    nw->add_option("NAME", inv.name, "The new window's name (tmux names it when omitted)");

    CLI::App* rename = Sub("rename", "Rename the window of a pane");
    rename->add_option("PANE", inv.pane, "A pane of the window")->required();
    rename->add_option("NAME", inv.name, "The new name")->required();

    CLI::App* close = Sub("close", "Close a pane (needs --confirm)");
    close->add_option("PANE", inv.pane, "The pane to close")->required();
    close->add_flag("--confirm", inv.confirm, "Confirm: what runs in the pane ends");
  }

  void AddWatch() {
    CLI::App* sub = Sub("watch", "Follow a pane's text live; reconnects by itself");
    sub->add_option("PANE", inv.pane, "The pane to follow")->required();
    auto* input = sub->add_flag("--input", inv.input, "Send each line typed on stdin to the pane");
    // --keys and --input cannot be combined; giving both is a parse error.
    sub->add_flag("--keys", inv.keys,
                  "Send every key to the pane as it is typed (stdin must be a terminal)")
        ->excludes(input);
    sub->add_flag("--plain", inv.plain, "Print changed lines instead of redrawing");
    // Values other than the three listed are refused while parsing. Without the option, the
    // Invocation's own default "auto" stays.
    sub->add_option("--color", inv.color,
                    "Show the pane's colours: auto (on a terminal), always or never")
        ->check(CLI::IsMember({"auto", "always", "never"}))
        ->type_name("WHEN");
    sub->footer(std::string(
        "\nOn a terminal the pane is redrawn in place; --plain (the default when the\n"
        "output is not a terminal) prints new and changed lines one after another, and\n"
        "--json prints every event of the agent as it came, one per line. Typed lines\n"
        "(--input) are sent with Enter; a line the agent's policy blocks is reported\n"
        "with its rule. After a dropped connection watch reconnects, waiting 0.5 s and\n"
        "twice as long after each failed attempt (at most 30 s), and continues after\n"
        "the last change it showed. Ctrl-C ends it.\n"
        "\n"
        "With --keys every key goes to the pane as it is typed (Ctrl-C, arrows, Alt\n"
        "and function keys included), for editors, pagers and menus; the agent's\n"
        "policy still judges the shell line they make. Ctrl-] leaves keys mode and\n"
        "ends watch; the terminal's own mode comes back however watch ends.\n") + kCommonOptions);
  }

  void AddAdminOptions(CLI::App* sub) {
    sub->add_option("--admin-token", inv.admin_token, "Admin token (default: $KAVRO_ADMIN_TOKEN)")
        ->type_name("TOKEN");
    // This footer replaces the default one, so admin commands show the token advice before the
    // shared options.
    sub->footer(std::string(
        "\nPrefer KAVRO_ADMIN_TOKEN to --admin-token: other users can read command lines\n"
        "in the process list. The agent is the --url one, else the stored one.\n") +
        kCommonOptions);
  }

  void AddAdminCommands() {
    CLI::App* devices = Sub("devices", "List paired devices (admin)");
    AddAdminOptions(devices);
    // Sort and order stay empty when not given, and Target then leaves them out of the query.
    devices->add_option("--sort", inv.sort, "Sort key (default created_at)")
        ->check(CLI::IsMember({"device_id", "created_at", "last_seen_at"}))
        ->type_name("KEY");
    devices->add_option("--order", inv.order, "Sort order (default desc)")
        ->check(CLI::IsMember({"asc", "desc"}));
    // No range is checked here; page numbers reach the agent as given and the agent judges them.
    devices->add_option("--page", page, "Page number, from 1")->type_name("N");
    devices->add_option("--per-page", per_page, "Devices per page, 1 to 200 (default 50)")
        ->type_name("N");

    CLI::App* revoke = Sub("revoke", "Revoke a device: its token stops working at once (admin)");
    AddAdminOptions(revoke);
    revoke->add_option("ID", inv.device_id, "The device identifier (see `kavroctl devices`)")
        ->required();

    CLI::App* role = Sub("role", "Let a device drive panes, or only watch them (admin)");
    AddAdminOptions(role);
    role->add_option("ID", inv.device_id, "The device identifier (see `kavroctl devices`)")
        ->required();
    role->add_option("ROLE", inv.role, "drive (type, run, change panes) or watch (read only)")
        ->required()
        ->check(CLI::IsMember({"drive", "watch"}));

    CLI::App* audit = Sub("audit", "Show the audit trail, newest first (admin)");
    AddAdminOptions(audit);
    audit->add_option("--action", inv.action, "Only this action (command, input, ...)")
        ->type_name("A");
    audit->add_option("--source", inv.source, "Only this source (http or ws)")->type_name("S");
    audit->add_option("--device", inv.device, "Only this device identifier")->type_name("D");
    audit->add_option("--since", inv.since, "Only entries at or after T (RFC 3339)")
        ->type_name("T");
    audit->add_option("--until", inv.until, "Only entries at or before T (RFC 3339)")
        ->type_name("T");
    audit->add_option("--limit", limit, "Entries per page, 1 to 500 (default 100)")
        ->type_name("N");
    audit->add_option("--cursor", inv.cursor, "Continue after an earlier page")->type_name("C");
    audit->add_flag("--all", inv.all, "Follow the pages to the end of the trail");

    CLI::App* metrics = Sub("metrics", "Print the agent's metrics (Prometheus text; admin)");
    AddAdminOptions(metrics);
  }

  // Runs only after a successful parse. get_subcommands lists the subcommands that were given, and
  // get_option_no_throw returns null for an option a subcommand lacks. So only the chosen
  // command's options are consulted, and count() > 0 means the option appeared on the command
  // line.
  void Finish(const EnvLookup& env) {
    auto given = [](CLI::App* sub, const char* name) {
      const CLI::Option* opt = sub->get_option_no_throw(name);
      return opt != nullptr && opt->count() > 0;
    };
    for (CLI::App* sub : app.get_subcommands()) {
      if (given(sub, "--code")) inv.code = code;
      if (given(sub, "--page")) inv.page = page;
      if (given(sub, "--per-page")) inv.per_page = per_page;
      if (given(sub, "--limit")) inv.limit = limit;
    }
    // ["make", "test"] becomes "make test". A single quoted word keeps its inner spacing as typed.
    std::string joined;
    for (const std::string& w : command_words) {
      if (!joined.empty()) joined += ' ';
      joined += w;
    }
    inv.command_text = joined;
    // A token on the command line wins. The environment is read only when none was given and a
    // lookup function exists, and an unset variable leaves the token empty.
    if (inv.admin_token.empty() && env) {
      if (auto t = env("KAVRO_ADMIN_TOKEN")) inv.admin_token = *t;
    }
  }
};

}  // namespace

// `args` holds the full argv, program name included. The pointers in `argv` point into `args`,
// which outlives the parse.
ParseResult ParseCommandLine(const std::vector<std::string>& args, const EnvLookup& env) {
  Builder b;
  ParseResult result;
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  try {
    b.app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::ParseError& e) {
    std::ostringstream out, err;
    // app.exit writes the help, version or error text into the streams and returns CLI11's status.
    // 0, after --help or --version, stays 0, and every other status becomes 2. `invocation` stays
    // empty, so the caller only prints and exits.
    int code = b.app.exit(e, out, err);
    result.exit_code = code == 0 ? 0 : 2;
    result.out = out.str();
    result.err = err.str();
    return result;
  }
  b.Finish(env);
  result.invocation = b.inv;
  return result;
}

}  // namespace kavro::client
