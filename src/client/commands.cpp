// What each kavroctl command does with a parsed invocation.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "client/agent_url.h"
#include "client/cli.h"
#include "client/credentials.h"
#include "client/display.h"
#include "client/format.h"
#include "client/prompt.h"
#include "client/transport.h"
#include "client/watch.h"
#include "common/file.h"
#include "common/json.h"

namespace kavro::client {

namespace {

namespace json = boost::json;

// Exit statuses: 1 for failures while running, and 2 for usage errors, the same value the parser
// uses.
constexpr int kFailed = 1;
constexpr int kUsage = 2;

// Set by the signal handler that Watch installs, and read by RunWatch to stop. Watch resets it
// before each run.
std::atomic<bool> g_stop{false};
void OnStopSignal(int) { g_stop.store(true); }

// Runs one parsed Invocation and returns its exit status. It remembers the device id and token
// found by DeviceAgent so that Watch can pass them on.
class Runner {
 public:
  Runner(const Invocation& inv, Io& io) : inv_(inv), io_(io) {}

  int Run() {
    const std::string& c = inv_.command;
    if (c == "pair") return Pair();
    if (c == "panes") return Panes();
    if (c == "send") return Send();
    if (c == "split") return Split();
    if (c == "new-window") return NewWindow();
    if (c == "rename") return Rename();
    if (c == "close") return Close();
    if (c == "watch") return Watch();
    if (c == "devices") return Devices();
    if (c == "revoke") return Revoke();
    if (c == "role") return SetRole();
    if (c == "audit") return Audit();
    if (c == "metrics") return Metrics();
    // The parser only ever sets the names above, so this is reached only by an Invocation built
    // some other way.
    return Fail(kUsage, "unknown command " + c);
  }

 private:
  // Everything one request needs: where to send it, the TLS settings, and the headers added to
  // every call.
  struct Agent {
    AgentUrl url;
    TlsOptions tls;
    std::vector<std::pair<std::string, std::string>> auth_headers;
  };

  // Prints "kavroctl: message" to the error stream and returns `code`, so callers can write
  // `return Fail(...)`. Pair calls Fail(0, ...) to print a warning without failing.
  int Fail(int code, std::string_view message) {
    std::fprintf(io_.err, "kavroctl: %.*s\n", static_cast<int>(message.size()), message.data());
    return code;
  }

  // Flushing after each write makes output appear at once even when it goes to a pipe.
  void Print(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), io_.out);
    std::fflush(io_.out);
  }

  // The agent's answer printed unchanged (--json).
  void PrintBody(const std::string& body) {
    Print(body);
    if (body.empty() || body.back() != '\n') Print("\n");
  }

  // --url replaces the stored URL. With neither there is nothing to parse, so this returns an
  // error.
  common::Result<AgentUrl> UrlFrom(const std::string& stored) {
    std::string text = !inv_.url.empty() ? inv_.url : stored;
    if (text.empty()) {
      return common::Error::New(
          "no agent URL: pass --url URL, or pair first with `kavroctl pair URL`");
    }
    return ParseAgentUrl(text);
  }

  // --cacert replaces the stored CA file. --insecure comes only from the command line and is never
  // stored.
  TlsOptions TlsFrom(const std::string& stored_cacert) {
    TlsOptions tls;
    tls.cacert = !inv_.cacert.empty() ? inv_.cacert : stored_cacert;
    tls.insecure = inv_.insecure;
    return tls;
  }

  // The stored credentials; a failure is already printed when this returns
  // nothing.
  std::optional<Credentials> Stored() {
    auto path = CredentialsPath(io_.env);
    if (!path) {
      Fail(kFailed, path.error().message());
      return std::nullopt;
    }
    auto creds = LoadCredentials(*path);
    if (!creds) {
      Fail(kFailed, creds.error().message());
      return std::nullopt;
    }
    return *creds;
  }

  // Device commands need stored credentials even with --url, which replaces only the address. The
  // id and token are kept in members for Watch.
  std::optional<Agent> DeviceAgent() {
    auto creds = Stored();
    if (!creds) return std::nullopt;
    auto url = UrlFrom(creds->url);
    if (!url) {
      Fail(kFailed, url.error().message());
      return std::nullopt;
    }
    Agent a{*url, TlsFrom(creds->cacert), {}};
    a.auth_headers = {{"X-Device-Id", creds->device_id},
                      {"Authorization", "Bearer " + creds->device_token}};
    device_id_ = creds->device_id;
    device_token_ = creds->device_token;
    return a;
  }

  // The token check comes first. The credentials file is optional here: if it is missing or
  // unreadable it is ignored, and with --url it is not read at all, so only --cacert can supply a
  // CA file then. Callers map nullopt to 2 when the token is empty and to 1 otherwise, matching
  // the status Fail was given.
  std::optional<Agent> AdminAgent() {
    if (inv_.admin_token.empty()) {
      Fail(kUsage, "no admin token: pass --admin-token TOKEN or set KAVRO_ADMIN_TOKEN");
      return std::nullopt;
    }
    std::string stored_url, stored_cacert;
    if (inv_.url.empty()) {
      // Only the URL (and CA file) of the stored credentials are used here.
      auto path = CredentialsPath(io_.env);
      if (path) {
        auto creds = LoadCredentials(*path);
        if (creds) {
          stored_url = creds->url;
          stored_cacert = creds->cacert;
        }
      }
    }
    auto url = UrlFrom(stored_url);
    if (!url) {
      Fail(kFailed, url.error().message());
      return std::nullopt;
    }
    Agent a{*url, TlsFrom(stored_cacert), {}};
    a.auth_headers = {{"Authorization", "Bearer " + inv_.admin_token}};
    return a;
  }

  // One request; connection failures are printed and give nullopt.
  std::optional<HttpReply> Call(const Agent& a, std::string method, std::string path,
                                std::string body = {}, const QueryParams& query = {}) {
    // Any HTTP status comes back as a reply. Only a failure of Fetch itself is printed and gives
    // nullopt.
    HttpCall call;
    call.method = std::move(method);
    call.target = Target(a.url, path, query);
    call.headers = a.auth_headers;
    call.body = std::move(body);
    auto reply = Fetch(a.url, a.tls, call);
    if (!reply) {
      Fail(kFailed, reply.error().message());
      return std::nullopt;
    }
    return *reply;
  }

  // The answer of a refused pane operation ({"accepted": false, "reason": R}).
  std::string RefusalText(const HttpReply& reply) {
    // Uses the "reason" string when the body has one, adding a hint about --confirm only if it was
    // not given. Any other body falls back to AgentErrorText.
    auto v = common::ParseJsonValue(reply.body);
    if (v && v->is_object()) {
      const json::value* reason = v->as_object().if_contains("reason");
      if (reason != nullptr && reason->is_string()) {
        std::string r(reason->as_string());
        std::string text = "refused by the agent's policy (rule: " + r + ")";
        if (r == "confirm_required" && !inv_.confirm) text += "; repeat with --confirm to run it";
        return text;
      }
    }
    return AgentErrorText(reply);
  }

  // Prints a failed answer; 0 when the answer was a success.
  int Check(const HttpReply& reply) {
    // Only 200 counts as success. 409 is the agent's policy refusal, explained by RefusalText.
    if (reply.status == 200) return 0;
    if (reply.status == 409) return Fail(kFailed, RefusalText(reply));
    return Fail(kFailed, AgentErrorText(reply));
  }

  // The parser requires PANE, but an explicit empty string "" still gets through it.
  bool CheckPane() {
    if (inv_.pane.empty()) {
      Fail(kUsage, "empty pane id");
      return false;
    }
    return true;
  }

  // Builds request bodies with JsonWriter: one member for each string pair, in the given order,
  // then the optional boolean. JsonObject({}) with no flag gives an empty object.
  std::string JsonObject(std::initializer_list<std::pair<const char*, std::string>> strings,
                         std::optional<std::pair<const char*, bool>> flag = std::nullopt) {
    std::string out;
    common::JsonWriter w(out);
    w.BeginObject();
    for (const auto& [k, v] : strings) w.Key(k).String(v);
    if (flag) w.Key(flag->first).Bool(flag->second);
    w.EndObject();
    return out;
  }

  static bool IsLoopback(const AgentUrl& url) {
    // A purely textual test. "127." covers dotted IPv4 loopback, and a name other than "localhost"
    // counts as remote even if it resolves to loopback.
    return url.host == "localhost" || url.host == "::1" || url.host.rfind("127.", 0) == 0;
  }

  // Pairing uses only the URL argument, so --url is ignored, and TlsFrom("") takes only --cacert
  // and --insecure. The old credentials are read before the request so a replacement can be
  // reported, and nothing is written unless the answer carries both a device id and a token.
  int Pair() {
    auto url = ParseAgentUrl(inv_.pair_url);
    if (!url) return Fail(kUsage, url.error().message());
    auto path = CredentialsPath(io_.env);
    if (!path) return Fail(kFailed, path.error().message());
    if (!url->tls && !IsLoopback(*url)) {
      Fail(0, fmt::format("warning: {} is plain HTTP: the pair code and the device token cross "
                          "the network unencrypted; use https:// unless this network is trusted",
                          url->ToString()));
    }
    std::string code;
    // "-" reads one line from standard input, any other --code value is the code itself, and no
    // --code prompts on the terminal without echo.
    if (inv_.code && *inv_.code == "-") {
      auto line = ReadLineFrom(io_.in_fd);
      if (!line) return Fail(kFailed, "no pair code on standard input");
      code = *line;
    } else if (inv_.code) {
      code = *inv_.code;
    } else {
      auto secret = ReadSecretFromTerminal("Pair code: ");
      if (!secret) return Fail(kFailed, secret.error().message());
      code = *secret;
    }
    auto loaded = LoadCredentials(*path);
    std::optional<Credentials> previous;
    // A missing or unreadable file only means there is nothing to replace.
    if (loaded) previous = *loaded;
    TlsOptions tls = TlsFrom("");
    Agent a{*url, tls, {}};
    auto reply = Call(a, "POST", "api/v1/pair/start", JsonObject({{"pair_code", code}}));
    if (!reply) return kFailed;
    if (reply->status != 200) return Fail(kFailed, "pairing failed: " + AgentErrorText(*reply));
    auto v = common::ParseJsonValue(reply->body);
    Credentials creds;
    std::string role;
    // "role" and "expires_at" are optional. Missing or non-string members leave their fields
    // empty, and only an empty id or token fails below.
    if (v && v->is_object()) {
      const json::value* r = v->as_object().if_contains("role");
      if (r != nullptr && r->is_string()) role = std::string(r->as_string());
      const json::object& o = v->as_object();
      for (auto [key, dst] : {std::pair<const char*, std::string*>{"device_id", &creds.device_id},
                              {"device_token", &creds.device_token},
                              {"expires_at", &creds.expires_at}}) {
        const json::value* m = o.if_contains(key);
        if (m != nullptr && m->is_string()) *dst = std::string(m->as_string());
      }
    }
    if (creds.device_id.empty() || creds.device_token.empty()) {
      return Fail(kFailed, "pairing failed: the agent's answer has no device credentials");
    }
    creds.url = url->ToString();
    if (!tls.cacert.empty()) {
      // An absolute path keeps the stored CA file usable from any working directory. If realpath
      // fails, the path is stored as given. realpath's malloc'd result is released with free,
      // which also accepts null.
      char* abs = ::realpath(tls.cacert.c_str(), nullptr);
      creds.cacert = abs != nullptr ? abs : tls.cacert;
      std::free(abs);
    }
    // The agent has already registered the device at this point, so a failed save leaves a device
    // that only the admin can revoke.
    auto saved = SaveCredentials(*path, creds);
    if (!saved) {
      return Fail(kFailed, fmt::format("paired as device {}, but the credentials could not be "
                                       "saved: {}; ask the admin to revoke that device",
                                       creds.device_id, saved.error().message()));
    }
    Print(fmt::format("paired with {} as device {}\ncredentials saved in {}\n", creds.url,
                      creds.device_id, *path));
    // The code given decided it.
    if (role == "watch") Print("this device may only watch: it cannot type into panes\n");
    // The previous id and URL come from the file, so they are sanitized before printing.
    if (previous && previous->device_id != creds.device_id) {
      // The agent still accepts the old device's token.
      Print(fmt::format("these replace the credentials of device {} at {}; if it is no longer "
                        "used, revoke it: kavroctl revoke {}\n",
                        SanitizeForTerminal(previous->device_id),
                        SanitizeForTerminal(previous->url),
                        SanitizeForTerminal(previous->device_id)));
    }
    return 0;
  }

  int Panes() { return CallAndShow("GET", "api/v1/sessions", "", FormatPanes); }

  int Send() {
    if (!CheckPane()) return kUsage;
    auto a = DeviceAgent();
    if (!a) return kFailed;
    // require_confirm carries --confirm, so the agent can run a command its policy wants
    // confirmed.
    auto reply = Call(*a, "POST", CommandPath(inv_.pane),
                      JsonObject({{"command", inv_.command_text}},
                                 std::make_pair("require_confirm", inv_.confirm)));
    if (!reply) return kFailed;
    if (int rc = Check(*reply)) return rc;
    if (inv_.json) {
      PrintBody(reply->body);
      return 0;
    }
    // If the answer has no string "command_id", the message shows an empty id.
    std::string id;
    auto v = common::ParseJsonValue(reply->body);
    if (v && v->is_object()) {
      const json::value* c = v->as_object().if_contains("command_id");
      if (c != nullptr && c->is_string()) id = std::string(c->as_string());
    }
    Print(fmt::format("sent to {} (command id {})\n", SanitizeForTerminal(inv_.pane), id));
    return 0;
  }

  // Split and new-window share CallAndShow with Panes; the agent's answer is described through
  // FormatCreatedPane.
  int CreatePane(const std::string& path, const std::string& body) {
    if (!CheckPane()) return kUsage;
    return CallAndShow("POST", path, body, FormatCreatedPane);
  }

  // Calls the agent as the paired device and prints its answer: as it came
  // with --json, otherwise through `format`.
  int CallAndShow(const char* method, const std::string& path, const std::string& body,
                  common::Result<std::string> (*format)(std::string_view)) {
    // A failed formatting of the answer counts as a failed command even though the request
    // succeeded.
    auto a = DeviceAgent();
    if (!a) return kFailed;
    auto reply = Call(*a, method, path, body);
    if (!reply) return kFailed;
    if (int rc = Check(*reply)) return rc;
    if (inv_.json) {
      PrintBody(reply->body);
      return 0;
    }
    auto text = format(reply->body);
    if (!text) return Fail(kFailed, text.error().message());
    Print(*text);
    return 0;
  }

  int Split() {
    // "horizontal" is sent unless -v was given, matching the help's default.
    return CreatePane(PanePath(inv_.pane, "split"),
                      JsonObject({{"direction", inv_.vertical ? "vertical" : "horizontal"}}));
  }

  int NewWindow() {
    return CreatePane(PanePath(inv_.pane, "new_window"), JsonObject({{"name", inv_.name}}));
  }

  // For operations whose answer has nothing to show: prints the fixed `done` text, or the body
  // with --json.
  int Accepted(const std::string& path, const std::string& body, const std::string& done) {
    if (!CheckPane()) return kUsage;
    auto a = DeviceAgent();
    if (!a) return kFailed;
    auto reply = Call(*a, "POST", path, body);
    if (!reply) return kFailed;
    if (int rc = Check(*reply)) return rc;
    if (inv_.json) {
      PrintBody(reply->body);
    } else {
      Print(done + "\n");
    }
    return 0;
  }

  int Rename() {
    return Accepted(PanePath(inv_.pane, "rename_window"), JsonObject({{"name", inv_.name}}),
                    fmt::format("renamed the window of {}", SanitizeForTerminal(inv_.pane)));
  }

  int Close() {
    // Refused locally, before any request. The body then always sets require_confirm to true.
    if (!inv_.confirm) {
      return Fail(kUsage, "closing a pane ends whatever runs in it: repeat with --confirm");
    }
    return Accepted(PanePath(inv_.pane, "close"), JsonObject({}, std::make_pair("require_confirm", true)),
                    fmt::format("closed {}", SanitizeForTerminal(inv_.pane)));
  }

  int Watch() {
    if (!CheckPane()) return kUsage;
    auto a = DeviceAgent();
    if (!a) return kFailed;
    WatchOptions opts;
    opts.url = a->url;
    opts.tls = a->tls;
    opts.device_id = device_id_;
    opts.device_token = device_token_;
    opts.pane = inv_.pane;
    opts.input = inv_.input;
    opts.keys = inv_.keys;
    opts.input_fd = io_.in_fd;
    // --json prints the events as they come: colour there only when asked.
    opts.styled = inv_.color == "always" ||
                  (inv_.color == "auto" && io_.out_is_tty && !inv_.json);
    // Checked before any display is created, so a refusal leaves the terminal as it was.
    if (opts.keys && ::isatty(io_.in_fd) != 1) {
      return Fail(kUsage, "watch --keys reads keys from a terminal: standard input is not one");
    }
    // --json wins over everything, then plain output when asked or when output is not a terminal;
    // only then is the pane redrawn in place.
    std::unique_ptr<Display> display;
    if (inv_.json) {
      display = NewJsonDisplay(io_.out, io_.err);
    } else if (inv_.plain || !io_.out_is_tty) {
      display = NewPlainDisplay(io_.out, io_.err, inv_.pane, opts.styled);
    } else {
      display = NewTerminalDisplay(::fileno(io_.out), inv_.pane, inv_.input, opts.styled);
    }
    // The handlers are installed only around RunWatch and the previous ones restored afterwards,
    // so Ctrl-C, SIGTERM and SIGHUP end the watch through g_stop instead of killing the process
    // mid-way.
    g_stop.store(false);
    struct sigaction sa {}, old_int{}, old_term{}, old_hup{};
    sa.sa_handler = OnStopSignal;
    ::sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, &old_int);
    ::sigaction(SIGTERM, &sa, &old_term);
    ::sigaction(SIGHUP, &sa, &old_hup);
    int rc = RunWatch(opts, *display, g_stop, io_.err);
    ::sigaction(SIGINT, &old_int, nullptr);
    ::sigaction(SIGTERM, &old_term, nullptr);
    ::sigaction(SIGHUP, &old_hup, nullptr);
    return rc;
  }

  // An unset value gives "", which Target drops from the query; page 2 gives "2".
  static std::string Num(const std::optional<long long>& v) {
    return v ? std::to_string(*v) : std::string();
  }

  int Devices() {
    auto a = AdminAgent();
    if (!a) return inv_.admin_token.empty() ? kUsage : kFailed;
    auto reply = Call(*a, "GET", "api/v1/devices", {},
                      {{"page", Num(inv_.page)},
                       {"per_page", Num(inv_.per_page)},
                       {"sort", inv_.sort},
                       {"order", inv_.order}});
    if (!reply) return kFailed;
    if (int rc = Check(*reply)) return rc;
    if (inv_.json) {
      PrintBody(reply->body);
      return 0;
    }
    auto table = FormatDevices(reply->body);
    if (!table) return Fail(kFailed, table.error().message());
    Print(*table);
    return 0;
  }

  int Revoke() {
    auto a = AdminAgent();
    if (!a) return inv_.admin_token.empty() ? kUsage : kFailed;
    if (inv_.device_id.empty()) return Fail(kUsage, "empty device id");
    auto reply = Call(*a, "POST", RevokePath(inv_.device_id));
    if (!reply) return kFailed;
    if (int rc = Check(*reply)) return rc;
    if (inv_.json) {
      PrintBody(reply->body);
    } else {
      Print(fmt::format("revoked device {}\n", SanitizeForTerminal(inv_.device_id)));
    }
    return 0;
  }

  int SetRole() {
    auto a = AdminAgent();
    if (!a) return inv_.admin_token.empty() ? kUsage : kFailed;
    if (inv_.device_id.empty()) return Fail(kUsage, "empty device id");
    auto reply = Call(*a, "POST", RolePath(inv_.device_id), JsonObject({{"role", inv_.role}}));
    if (!reply) return kFailed;
    if (int rc = Check(*reply)) return rc;
    if (inv_.json) {
      PrintBody(reply->body);
    } else {
      Print(fmt::format("device {} may now {}\n", SanitizeForTerminal(inv_.device_id),
                        inv_.role == "watch" ? "only watch" : "watch and drive"));
    }
    return 0;
  }

  int Audit() {
    auto a = AdminAgent();
    if (!a) return inv_.admin_token.empty() ? kUsage : kFailed;
    // With --all and no --limit, 500 is sent, the top of the range the help states.
    std::string limit = Num(inv_.limit);
    // Fewer round trips when reading everything.
    if (inv_.all && limit.empty()) limit = "500";
    // The header is the first row, so more than one row means at least one entry.
    std::vector<std::vector<std::string>> rows{AuditHeader()};
    std::string cursor = inv_.cursor;
    std::string next;
    // Without --all one page is read. With --all, next_cursor is followed until it is empty, and
    // an unchanged cursor ends with an error instead of looping forever. With --json each page's
    // body is printed as its own line as it arrives.
    for (int pages = 0;; ++pages) {
      auto reply = Call(*a, "GET", "api/v1/audit", {},
                        {{"limit", limit},
                         {"cursor", cursor},
                         {"since", inv_.since},
                         {"until", inv_.until},
                         {"action", inv_.action},
                         {"source", inv_.source},
                         {"device_id", inv_.device}});
      if (!reply) return kFailed;
      if (int rc = Check(*reply)) return rc;
      auto page = ParseAuditPage(reply->body);
      if (!page) return Fail(kFailed, page.error().message());
      if (inv_.json) PrintBody(reply->body);
      for (auto& row : page->rows) rows.push_back(std::move(row));
      next = page->next_cursor;
      if (!inv_.all || next.empty()) break;
      if (next == cursor) return Fail(kFailed, "the agent returned the same audit cursor twice");
      cursor = next;
    }
    if (!inv_.json) {
      Print(rows.size() > 1 ? Table(rows) : "no audit entries\n");
      // The hint goes to the error stream, so table output stays clean when piped.
      if (!inv_.all && !next.empty()) {
        std::fprintf(io_.err, "kavroctl: more entries: add --cursor %s, or --all\n",
                     next.c_str());
      }
    }
    return 0;
  }

  int Metrics() {
    auto a = AdminAgent();
    if (!a) return inv_.admin_token.empty() ? kUsage : kFailed;
    auto reply = Call(*a, "GET", "metrics");
    if (!reply) return kFailed;
    if (int rc = Check(*reply)) return rc;
    // The body is printed as it came in both modes, so --json makes no difference here.
    Print(reply->body);
    return 0;
  }

  const Invocation& inv_;
  Io& io_;
  std::string device_id_;
  std::string device_token_;
};

}  // namespace

int Execute(const Invocation& inv, Io& io) {
  // An Io without a lookup gets the process environment; callers can supply their own.
  if (!io.env) io.env = ProcessEnv();
  return Runner(inv, io).Run();
}

int Main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // SIGPIPE is ignored above, so writing to a closed pipe or socket returns an error instead of
  // ending the process.
  std::vector<std::string> args(argv, argv + argc);
  EnvLookup env = ProcessEnv();
  ParseResult parsed = ParseCommandLine(args, env);
  if (!parsed.out.empty()) std::fputs(parsed.out.c_str(), stdout);
  if (!parsed.err.empty()) std::fputs(parsed.err.c_str(), stderr);
  // Without an invocation, help, version or a usage error was printed, and the parser's status is
  // returned.
  if (!parsed.invocation) return parsed.exit_code;
  Io io;
  io.env = env;
  // Io.out stays stdout, so testing STDOUT_FILENO describes that same stream.
  io.out_is_tty = ::isatty(STDOUT_FILENO) == 1;
  return Execute(*parsed.invocation, io);
}

}  // namespace kavro::client
