// kavroctl against a real agent and a real tmux server: pairing, the pane
// commands, watch (also across a connection cut in the middle of the
// stream), and the admin commands.
#include <sys/stat.h>

#include <fstream>
#include <set>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "support/agent_process.h"
#include "support/child_process.h"
#include "support/tmux_server.h"
#include "tcp_proxy.h"

namespace kavro::testing {
namespace {

namespace json = boost::json;
using std::chrono::milliseconds;

constexpr char kPairCode[] = "pair-code-4711";
constexpr char kAdminToken[] = "admin-token-0815";

// One paired machine: its own configuration directory.
struct Device {
  TempDir config;
  // Env() points XDG_CONFIG_HOME at this device's own directory, so two devices never share a
  // credentials file. It also sets KAVRO_ADMIN_TOKEN to empty, so a token in the runner's
  // environment does not reach device commands. Admin() overrides that empty value, and start_keys
  // unsets it instead.
  std::map<std::string, std::string> Env() const {
    return {{"XDG_CONFIG_HOME", config.path()}, {"KAVRO_ADMIN_TOKEN", ""}};
  }
  // Pairing writes to this path under the device's config directory. The tests read it back for
  // the device id and token, and check its mode.
  std::string CredentialsFile() const { return config.path() + "/kavro/credentials.json"; }
};

// Each test gets a fresh tmux server and one agent started with loopback settings rooted in home_,
// plus helpers that run kavroctl as a given Device.
class KavroctlE2eTest : public ::testing::Test {
 protected:
  // The tmux server is started before the agent. KavroctlTlsE2eTest repeats the same two steps,
  // adding certificate settings.
  void SetUp() override {
    ASSERT_TRUE(tmux_.Start());
    StartAgent({});
  }

  // Entries in extra are assigned after LoopbackAgentEnv has filled the map, so they replace any
  // default of the same name. A port of 0 means the agent did not come up, and its log is printed
  // with the failure.
  void StartAgent(std::map<std::string, std::string> extra) {
    AgentProcess::Options o;
    o.env = LoopbackAgentEnv(home_.path(), kPairCode, kAdminToken);
    for (auto& [k, v] : extra) o.env[k] = v;
    agent_ = AgentProcess::Start(o);
    ASSERT_NE(agent_, nullptr);
    ASSERT_GT(agent_->port(), 0) << agent_->Log();
  }

  std::string Url() const { return "http://" + agent_->HostPort(); }

  // Ctl() runs kavroctl to completion with the device's environment. Entries in env are merged
  // over that environment, later values winning, which is how Admin() replaces the empty admin
  // token.
  ChildResult Ctl(const Device& d, std::vector<std::string> args,
                  std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), KavroctlBinary());
    auto e = d.Env();
    for (auto& [k, v] : env) e[k] = v;
    return RunChild(args, e);
  }
  ChildResult Admin(const Device& d, std::vector<std::string> args) {
    return Ctl(d, args, {{"KAVRO_ADMIN_TOKEN", kAdminToken}});
  }
  // StartCtl() returns the still-running child for long-lived commands such as watch. Tests poll
  // its output with WaitForOut and end it with Stop(SIGINT), expecting exit 0.
  std::unique_ptr<Child> StartCtl(const Device& d, std::vector<std::string> args) {
    args.insert(args.begin(), KavroctlBinary());
    return Child::Start(args, d.Env());
  }

  void Pair(const Device& d) {
    auto r = Ctl(d, {"pair", Url(), "--code", kPairCode});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  // The file is read whole and parsed as JSON. json::parse or at() throws if the file is absent or
  // has no device_id.
  std::string DeviceId(const Device& d) {
    std::ifstream in(d.CredentialsFile());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return std::string(json::parse(text).at("device_id").as_string());
  }

  // The output events among the JSON lines watch printed.
  static std::vector<json::object> OutputEvents(const std::string& lines) {
    // Only complete lines count: a last line without '\n' ends the loop unparsed, so a line still
    // being written is never parsed. Each line must be a JSON object with a "type", or
    // as_object()/at() throws. For example, two lines with types "output" and anything else give
    // one event.
    std::vector<json::object> events;
    size_t start = 0;
    while (start < lines.size()) {
      size_t end = lines.find('\n', start);
      if (end == std::string::npos) break;
      json::value v = json::parse(lines.substr(start, end - start));
      start = end + 1;
      if (v.as_object().at("type").as_string() == "output") events.push_back(v.as_object());
    }
    return events;
  }

  // home_ is the agent's home directory. The TLS fixture also writes its certificate and key here.
  TempDir home_;
  TmuxServer tmux_;
  std::unique_ptr<AgentProcess> agent_;
};

// The mask 07777 keeps only the permission and special bits, so a directory with st_mode 040700
// gives 0700. A path that does not exist gives 0, which the tests read as "nothing was written".
mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST_F(KavroctlE2eTest, PairListSendAndWatch) {
  Device d;
  auto wrong = Ctl(d, {"pair", Url(), "--code", "not-the-code"});
  EXPECT_EQ(wrong.exit_code, 1);
  EXPECT_EQ(wrong.err, "kavroctl: pairing failed: invalid pair code\n");
  // A refused pairing must not even create the kavro directory.
  EXPECT_EQ(ModeOf(d.config.path() + "/kavro"), 0u) << "a failed pairing wrote something";

  // "--code -" reads the code from standard input. With none given the run fails; the second run
  // feeds the code followed by a newline.
  auto paired = Ctl(d, {"pair", Url(), "--code", "-"}, {});
  EXPECT_EQ(paired.exit_code, 1) << "no code on standard input";
  paired = RunChild({KavroctlBinary(), "pair", Url(), "--code", "-"}, d.Env(),
                    std::string(kPairCode) + "\n");
  ASSERT_EQ(paired.exit_code, 0) << paired.err;
  EXPECT_NE(paired.out.find("paired with " + Url() + " as device "), std::string::npos);
  // Credentials are readable only by the owner (0600), inside a directory only the owner can enter
  // (0700).
  EXPECT_EQ(ModeOf(d.CredentialsFile()), 0600u);
  EXPECT_EQ(ModeOf(d.config.path() + "/kavro"), 0700u);
  std::ifstream in(d.CredentialsFile());
  std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string token(json::parse(stored).at("device_token").as_string());
  ASSERT_FALSE(token.empty());
  // The stored device token must never be echoed, on either output stream.
  EXPECT_EQ(paired.out.find(token), std::string::npos);
  EXPECT_EQ(paired.err.find(token), std::string::npos);

  auto panes = Ctl(d, {"panes"});
  ASSERT_EQ(panes.exit_code, 0) << panes.err;
  // rfind with position 0 is a prefix test: the table must start with its "ID" header.
  EXPECT_EQ(panes.out.rfind("ID", 0), 0u) << panes.out;
  EXPECT_NE(panes.out.find("\nmain:0.0  main"), std::string::npos) << panes.out;
  auto panes_json = Ctl(d, {"panes", "--json"});
  EXPECT_EQ(json::parse(panes_json.out).at("sessions").as_array().at(0).at("id").as_string(),
            "main:0.0");

  auto watch = StartCtl(d, {"watch", "main:0.0", "--plain"});
  // The watch has streamed the pane once a '$' shows up. Only then is the command sent, so its
  // output cannot arrive before the subscription.
  ASSERT_TRUE(watch->WaitForOut("$", milliseconds(10000))) << watch->Err();

  // The shell in the pane expands $((6*7)), so "hello-42" on its own line appears only as the
  // command's output, never as the echoed command line.
  auto sent = Ctl(d, {"send", "main:0.0", "echo", "hello-$((6*7))"});
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
  EXPECT_EQ(sent.out.rfind("sent to main:0.0 (command id ", 0), 0u) << sent.out;
  EXPECT_TRUE(watch->WaitForOut("\nhello-42\n", milliseconds(10000)))
      << watch->Out() << watch->Err();

  // In the pane's colours when asked, plain otherwise (the output here is no
  // terminal).
  auto colour = StartCtl(d, {"watch", "main:0.0", "--plain", "--color=always"});
  ASSERT_TRUE(colour->WaitForOut("hello-42", milliseconds(10000))) << colour->Err();
  auto printed = Ctl(d, {"send", "main:0.0", "printf '\\033[32m%s\\033[0m\\n' green-$((6*7))"});
  ASSERT_EQ(printed.exit_code, 0) << printed.err;
  // The --color=always watch keeps the SGR escape the pane printed. The first watch, which has no
  // terminal and no colour flag, must carry no ESC byte at all.
  EXPECT_TRUE(colour->WaitForOut("\x1b[32mgreen-42", milliseconds(10000))) << colour->Out();
  EXPECT_TRUE(watch->WaitForOut("\ngreen-42\n", milliseconds(10000))) << watch->Out();
  EXPECT_EQ(watch->Out().find('\x1b'), std::string::npos) << watch->Out();
  EXPECT_EQ(colour->Stop(SIGINT), 0) << colour->Err();

  // The denylist refuses outright, while "terraform apply" falls under confirm_required and runs
  // once --confirm is added. Both refusals exit 1 with the rule named.
  auto blocked = Ctl(d, {"send", "main:0.0", "rm -rf /tmp/kavro-nothing"});
  EXPECT_EQ(blocked.exit_code, 1);
  EXPECT_EQ(blocked.err, "kavroctl: refused by the agent's policy (rule: denylist)\n");
  auto unconfirmed = Ctl(d, {"send", "main:0.0", "terraform apply"});
  EXPECT_EQ(unconfirmed.err,
            "kavroctl: refused by the agent's policy (rule: confirm_required); repeat with "
            "--confirm to run it\n");
  EXPECT_EQ(Ctl(d, {"send", "main:0.0", "--confirm", "terraform apply"}).exit_code, 0);
  // A pane tmux does not know is reported with tmux's own error text after the "kavroctl: tmux "
  // prefix.
  auto missing = Ctl(d, {"send", "nosuch:9.9", "ls"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err.rfind("kavroctl: tmux ", 0), 0u) << missing.err;

  // The split is made in window 0, so main:0.1 shares it with main:0.0. Renaming the window of
  // main:0.1 to "build" renames window 0. After main:0.1 is closed, that window and its name
  // remain, which is why "build" is still listed.
  auto split = Ctl(d, {"split", "main:0.0", "-v"});
  ASSERT_EQ(split.exit_code, 0) << split.err;
  EXPECT_EQ(split.out.rfind("created pane main:0.1 (session main, window ", 0), 0u) << split.out;
  auto window = Ctl(d, {"new-window", "main:0.0", "logs", "--json"});
  ASSERT_EQ(window.exit_code, 0) << window.err;
  EXPECT_EQ(json::parse(window.out).at("pane").at("window_name").as_string(), "logs");
  EXPECT_EQ(Ctl(d, {"rename", "main:0.1", "build"}).out, "renamed the window of main:0.1\n");
  EXPECT_EQ(Ctl(d, {"close", "main:0.1", "--confirm"}).out, "closed main:0.1\n");
  auto after = Ctl(d, {"panes"});
  EXPECT_EQ(after.out.find("main:0.1"), std::string::npos) << after.out;
  EXPECT_NE(after.out.find("build"), std::string::npos) << after.out;

  EXPECT_EQ(watch->Stop(SIGINT), 0) << watch->Err();
}

TEST_F(KavroctlE2eTest, WatchResumesAfterACutWithExactlyTheMissedChanges) {
  Device d;
  Pair(d);
  // The proxy forwards to the agent and can be cut and made to refuse. The watch's --url points at
  // the proxy, which replaces the URL stored at pairing.
  TcpProxy proxy(agent_->port());
  std::string via_proxy = "http://127.0.0.1:" + std::to_string(proxy.port());
  auto watch = StartCtl(d, {"--url", via_proxy, "watch", "main:0.0", "--json"});
  ASSERT_TRUE(watch->WaitForOut("\"type\":\"output\"", milliseconds(10000))) << watch->Err();
  ASSERT_EQ(Ctl(d, {"send", "main:0.0", "echo before-cut"}).exit_code, 0);
  // In --json mode the pane text is inside a JSON string, so a newline appears as the two
  // characters backslash and n.
  ASSERT_TRUE(watch->WaitForOut("before-cut\\n", milliseconds(10000))) << watch->Out();

  // A second watch, straight to the agent, shows when the agent has numbered
  // a change: the pane showing it says nothing about the poller.
  auto direct = StartCtl(d, {"watch", "main:0.0", "--json"});
  ASSERT_TRUE(direct->WaitForOut("\"type\":\"output\"", milliseconds(10000))) << direct->Err();

  // The connection breaks mid-stream and stays down while the pane changes
  // twice; the agent numbers both changes.
  proxy.SetRefusing(true);
  proxy.Cut();
  ASSERT_TRUE(watch->WaitForErr("reconnecting in", milliseconds(10000))) << watch->Err();
  ASSERT_EQ(Ctl(d, {"send", "main:0.0", "echo during-cut-one"}).exit_code, 0);
  ASSERT_TRUE(direct->WaitForOut("\\nduring-cut-one\\n", milliseconds(10000))) << direct->Out();
  ASSERT_EQ(Ctl(d, {"send", "main:0.0", "echo during-cut-two"}).exit_code, 0);
  ASSERT_TRUE(direct->WaitForOut("\\nduring-cut-two\\n", milliseconds(10000))) << direct->Out();
  EXPECT_EQ(direct->Stop(SIGINT), 0);
  // While the connection is down, nothing made during the cut may reach the watch.
  EXPECT_EQ(watch->Out().find("during-cut"), std::string::npos);

  proxy.SetRefusing(false);
  // The long timeout leaves room for the reconnect delay the watch announced on stderr.
  ASSERT_TRUE(watch->WaitForOut("during-cut-two\\n", milliseconds(60000))) << watch->Err();
  ASSERT_EQ(Ctl(d, {"send", "main:0.0", "echo after-cut"}).exit_code, 0);
  ASSERT_TRUE(watch->WaitForOut("after-cut\\n$", milliseconds(10000))) << watch->Out();
  EXPECT_EQ(watch->Stop(SIGINT), 0);

  // Every change once, in order, none missing: the numbers run 1, 2, 3, ...
  auto events = OutputEvents(watch->Out());
  ASSERT_FALSE(events.empty());
  bool saw_one_without_two = false;
  // The i-th output event must carry seq i+1. A gap would mean a missed change, and a repeat would
  // mean a change sent twice, for example after a resume from the wrong position.
  for (size_t i = 0; i < events.size(); ++i) {
    const json::object& p = events[i].at("payload").as_object();
    EXPECT_EQ(p.at("seq").to_number<uint64_t>(), i + 1) << watch->Out();
    std::string data(p.at("data").as_string());
    // An event holding the during-cut-one line without during-cut-two shows the first change came
    // as its own event rather than only inside a later one.
    if (data.find("\nduring-cut-one") != std::string::npos &&
        data.find("during-cut-two") == std::string::npos) {
      saw_one_without_two = true;
    }
  }
  // The change made between the two commands was replayed, not skipped.
  EXPECT_TRUE(saw_one_without_two) << watch->Out();
  // At least two accepted connections: the first, and the one after the cut.
  EXPECT_GE(proxy.accepted(), 2);
}

// watch --keys in a terminal: each key reaches the pane as that key, the
// policy still judges the line the keys make, Ctrl-] leaves, and the
// terminal is back in line mode however watch ends.
TEST_F(KavroctlE2eTest, WatchKeysSendsEveryKeyAsTypedAndGivesTheTerminalBack) {
  Device d;
  Pair(d);
  // cat -v shows every byte the pane is sent, escape sequences as "^[".
  const std::string pane = tmux_.TmuxOrFail(
      {"new-window", "-d", "-P", "-F", "#{session_name}:#{window_index}.#{pane_index}", "-t",
       "main", "sh -c 'echo keys-ready; exec cat -v'"});
  const std::string id = pane.substr(0, pane.find('\n'));
  ASSERT_TRUE(tmux_.WaitForText(id, "keys-ready"));

  // Empty values from Device::Env are unset rather than set empty. terminal = true gives the child
  // a terminal, which keys mode requires.
  auto start_keys = [&] {
    Child::Options o;
    for (auto& [k, v] : d.Env()) {
      if (v.empty()) {
        o.unset.push_back(k);
      } else {
        o.env[k] = v;
      }
    }
    o.terminal = true;
    return Child::Start({KavroctlBinary(), "watch", id, "--keys", "--plain"}, o);
  };

  auto watch = start_keys();
  ASSERT_NE(watch, nullptr);
  // Subscribed once the pane's text arrived; raw mode is on by then.
  ASSERT_TRUE(watch->WaitForOut("keys-ready", milliseconds(10000))) << watch->Err();
  // Once the pane text has arrived, watch has switched the terminal out of line mode.
  EXPECT_FALSE(watch->TerminalInLineMode());

  // Text, Up, Ctrl-Left, Alt-x, Enter (as a terminal sends them).
  watch->WriteStdin("ab\x1b[A\x1b[1;5D\x1bx\r");
  EXPECT_TRUE(tmux_.WaitForText(id, "\nab^[[A^[[1;5D^[x\n")) << watch->Err();

  // A denied line typed key by key is never entered: it is cleared instead.
  watch->WriteStdin("rm -rf /tmp/kavro-nothing");
  watch->WriteStdin("\r");
  EXPECT_TRUE(watch->WaitForErr("input blocked by the denylist rule", milliseconds(10000)))
      << watch->Err();
  watch->WriteStdin("next\r");
  ASSERT_TRUE(tmux_.WaitForText(id, "\nnext\n"));
  std::string shown = tmux_.TmuxOrFail({"capture-pane", "-p", "-t", id});
  // "nothingnext" would mean the refused text stayed on the line and the next keys were appended
  // to it; the line must have been cleared.
  EXPECT_EQ(shown.find("nothingnext"), std::string::npos) << shown;

  // Ctrl-] leaves.
  watch->WriteStdin("\x1d");
  // Ctrl-] ends watch with exit 0 and the terminal restored.
  EXPECT_EQ(watch->Wait(milliseconds(10000)), 0) << watch->Err();
  EXPECT_TRUE(watch->TerminalInLineMode());

  // Ended by a signal, it gives the terminal back too.
  watch = start_keys();
  ASSERT_TRUE(watch->WaitForOut("keys-ready", milliseconds(10000))) << watch->Err();
  EXPECT_FALSE(watch->TerminalInLineMode());
  EXPECT_EQ(watch->Stop(SIGTERM), 0) << watch->Err();
  EXPECT_TRUE(watch->TerminalInLineMode());

  // Keys mode needs a terminal to read keys from.
  auto piped = Ctl(d, {"watch", id, "--keys"});
  // Without a terminal, keys mode is refused as a usage error with exit 2.
  EXPECT_EQ(piped.exit_code, 2) << piped.err;
  EXPECT_NE(piped.err.find("standard input is not one"), std::string::npos) << piped.err;
}

TEST_F(KavroctlE2eTest, AdminListsRevokesAndPagesTheAuditTrail) {
  // admin never pairs, so it has no stored URL and passes --url every time.
  Device a, b, admin;
  Pair(a);
  Pair(b);
  std::string id_a = DeviceId(a), id_b = DeviceId(b);

  // Two devices fit on one page at the default of 50 per page.
  auto devices = Admin(admin, {"--url", Url(), "devices", "--sort", "device_id", "--order", "asc"});
  ASSERT_EQ(devices.exit_code, 0) << devices.err;
  EXPECT_NE(devices.out.find(id_a), std::string::npos);
  EXPECT_NE(devices.out.find(id_b), std::string::npos);
  EXPECT_NE(devices.out.find("page 1 of 1 (2 devices, 50 per page)"), std::string::npos)
      << devices.out;
  // One device per page makes two pages; page 2 holds the other device. Page numbers start at 1,
  // so 0 is refused.
  auto paged = Admin(admin, {"--url", Url(), "devices", "--json", "--per-page", "1", "--page", "2"});
  json::object meta = json::parse(paged.out).at("meta").as_object();
  EXPECT_EQ(meta.at("total_pages").to_number<int>(), 2);
  EXPECT_EQ(json::parse(paged.out).at("devices").as_array().size(), 1u);
  auto bad_page = Admin(admin, {"--url", Url(), "devices", "--page", "0"});
  EXPECT_EQ(bad_page.err, "kavroctl: invalid page\n");

  // Seven commands plus the two pairings make at least 9 audit entries.
  for (int i = 0; i < 7; ++i) {
    ASSERT_EQ(Ctl(a, {"send", "main:0.0", "echo audit-" + std::to_string(i)}).exit_code, 0);
  }

  // The whole trail, in pages of two, equals the trail read in one page.
  auto whole = Admin(admin, {"--url", Url(), "audit", "--json", "--limit", "500"});
  ASSERT_EQ(whole.exit_code, 0) << whole.err;
  json::array expected = json::parse(whole.out).at("items").as_array();
  ASSERT_GE(expected.size(), 9u);  // two pairings, seven commands
  // With --all, each page is printed as one JSON line of at most --limit items. Joined in order,
  // the pages must equal the single large page. For 9 entries and a limit of 2 that is at least
  // (9+1)/2 = 5 pages.
  auto pages = Admin(admin, {"--url", Url(), "audit", "--json", "--limit", "2", "--all"});
  ASSERT_EQ(pages.exit_code, 0) << pages.err;
  json::array collected;
  size_t start = 0;
  int page_count = 0;
  while (start < pages.out.size()) {
    size_t end = pages.out.find('\n', start);
    json::object page = json::parse(pages.out.substr(start, end - start)).as_object();
    start = end + 1;
    ++page_count;
    EXPECT_LE(page.at("items").as_array().size(), 2u);
    for (auto& item : page.at("items").as_array()) collected.push_back(item);
  }
  EXPECT_EQ(collected, expected);
  EXPECT_GE(page_count, static_cast<int>((expected.size() + 1) / 2));

  // Seven command entries fetched three at a time print as one table: 8 lines, meaning the header
  // is printed once and not once per page.
  auto table = Admin(admin, {"--url", Url(), "audit", "--action", "command", "--all", "--limit",
                             "3"});
  ASSERT_EQ(table.exit_code, 0) << table.err;
  EXPECT_EQ(std::count(table.out.begin(), table.out.end(), '\n'), 8) << table.out;  // header + 7
  EXPECT_NE(table.out.find("command=\"echo audit-6\""), std::string::npos) << table.out;
  // Without --all only the first page is printed, and stderr tells how to fetch the rest.
  auto first = Admin(admin, {"--url", Url(), "audit", "--action", "command", "--limit", "3"});
  EXPECT_NE(first.err.find("more entries: add --cursor "), std::string::npos) << first.err;

  // A device made watch-only reads but no longer types, until it drives again.
  auto to_watch = Admin(admin, {"--url", Url(), "role", id_b, "watch"});
  ASSERT_EQ(to_watch.exit_code, 0) << to_watch.err;
  EXPECT_EQ(to_watch.out, "device " + id_b + " may now only watch\n");
  auto roles = Admin(admin, {"--url", Url(), "devices"});
  const size_t row_b = roles.out.find(id_b);
  ASSERT_NE(row_b, std::string::npos) << roles.out;
  // The role column follows the device id after two spaces, so the 9 characters after the id read
  // "  watch  ".
  EXPECT_EQ(roles.out.substr(row_b + id_b.size(), 9), "  watch  ") << roles.out;
  EXPECT_EQ(Ctl(b, {"panes"}).exit_code, 0);
  auto typed = Ctl(b, {"send", "main:0.0", "echo from-b"});
  EXPECT_EQ(typed.exit_code, 1);
  EXPECT_EQ(typed.err, "kavroctl: device is watch-only\n");
  EXPECT_EQ(Admin(admin, {"--url", Url(), "role", "no-such-device", "drive"}).err,
            "kavroctl: device not found\n");
  ASSERT_EQ(Admin(admin, {"--url", Url(), "role", id_b, "drive"}).exit_code, 0);
  EXPECT_EQ(Ctl(b, {"send", "main:0.0", "echo from-b"}).exit_code, 0);

  auto revoke = Admin(admin, {"--url", Url(), "revoke", id_a});
  ASSERT_EQ(revoke.exit_code, 0) << revoke.err;
  EXPECT_EQ(revoke.out, "revoked device " + id_a + "\n");
  // Revoking a shuts out both its REST calls and its watch, while b keeps working.
  auto refused = Ctl(a, {"panes"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "kavroctl: unauthorized\n");
  auto refused_watch = Ctl(a, {"watch", "main:0.0"});
  EXPECT_EQ(refused_watch.exit_code, 1);
  EXPECT_EQ(refused_watch.err.rfind("kavroctl: auth failed", 0), 0u) << refused_watch.err;
  EXPECT_EQ(Ctl(b, {"panes"}).exit_code, 0);

  EXPECT_EQ(Admin(admin, {"--url", Url(), "revoke", "no-such-device"}).err,
            "kavroctl: device not found\n");
  auto metrics = Admin(admin, {"--url", Url(), "metrics"});
  EXPECT_EQ(metrics.exit_code, 0);
  EXPECT_NE(metrics.out.find("kavro_"), std::string::npos) << metrics.out;
  // The --admin-token flag supplies a token on the command line, here a wrong one, which the agent
  // refuses.
  auto wrong = Ctl(admin, {"--url", Url(), "--admin-token", "wrong", "metrics"});
  EXPECT_EQ(wrong.err, "kavroctl: unauthorized\n");
  // The admin commands take the stored URL when there is one.
  EXPECT_EQ(Admin(b, {"devices"}).exit_code, 0);
}

// Replaces the base SetUp rather than extending it, because the agent must start with TLS
// settings. The self-signed certificate lasts one day and names both localhost and 127.0.0.1.
class KavroctlTlsE2eTest : public KavroctlE2eTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmux_.Start());
    cert_ = home_.path() + "/cert.pem";
    std::string key = home_.path() + "/key.pem";
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + key + " -out " +
                      cert_ + " -days 1 -subj /CN=localhost -addext "
                      "subjectAltName=DNS:localhost,IP:127.0.0.1 >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    StartAgent({{"KAVRO_TLS_CERT_PATH", cert_}, {"KAVRO_TLS_KEY_PATH", key}});
  }
  std::string cert_;
};

TEST_F(KavroctlTlsE2eTest, PairsAndWatchesOverVerifiedTls) {
  Device d;
  std::string url = "https://" + agent_->HostPort();
  auto untrusted = Ctl(d, {"pair", url, "--code", kPairCode});
  EXPECT_EQ(untrusted.exit_code, 1);
  EXPECT_NE(untrusted.err.find("certificate verify failed: self-signed certificate"),
            std::string::npos)
      << untrusted.err;
  // Failed verification leaves nothing behind, just as a wrong code does.
  EXPECT_EQ(ModeOf(d.config.path() + "/kavro"), 0u);

  auto paired = Ctl(d, {"pair", url, "--code", kPairCode, "--cacert", cert_});
  ASSERT_EQ(paired.exit_code, 0) << paired.err;
  // This watch is given no --cacert, so it can connect only by using what the pairing stored.
  auto watch = StartCtl(d, {"watch", "main:0.0", "--json"});
  ASSERT_TRUE(watch->WaitForOut("\"type\":\"output\"", milliseconds(10000))) << watch->Err();
  ASSERT_EQ(Ctl(d, {"send", "main:0.0", "echo over-tls"}).exit_code, 0);
  EXPECT_TRUE(watch->WaitForOut("over-tls\\n", milliseconds(10000))) << watch->Out();
  EXPECT_EQ(watch->Stop(SIGINT), 0);
}

}  // namespace
}  // namespace kavro::testing
