// The HTTP API end to end: a real agent process on a loopback port, a real
// tmux server on a private socket directory, a real HTTP client.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "audit/logger.h"
#include "common/json.h"
#include "common/time.h"
#include "support/agent_process.h"
#include "support/http_client.h"
#include "support/tmux_server.h"
#include "support/wait.h"
#include "support/ws_client.h"

namespace kavro::testing {
namespace {

namespace json = boost::json;
using Headers = std::vector<std::pair<std::string, std::string>>;
using std::chrono::milliseconds;

// Given to the agent as its pairing code in StartAgent; the last test of the bad-input case also
// checks that the device listing never echoes it.
constexpr const char* kPairCode = "pair-1234";
// Sent as a Bearer token by Admin(). A test can override it through StartAgent's extra map, as the
// blank-token test does.
constexpr const char* kAdminToken = "admin-secret";

// A paired device's identifier and bearer token, as pair/start returned them. Pair() returns an
// empty Device when pairing fails, so later requests made with it are simply unauthorised.
struct Device {
  std::string id;
  std::string token;
};

// Only tmux is started before each test. Each test starts the agent itself, so it can first
// prepare the data directory or choose extra environment, and it can restart the agent to check
// persisted state.
class ApiE2ETest : public ::testing::Test {
 protected:
  // A fatal assertion in SetUp stops the test before its body runs, so no test runs without the
  // private tmux server.
  void SetUp() override { ASSERT_TRUE(tmux_.Start()); }

  // The base environment points the agent at a data directory inside the temporary home. It binds
  // port 0, so the real port is read back from the process, and it uses a short read interval.
  // Each call replaces agent_ and addr_, so a restart may answer on a new port.
  void StartAgent(std::map<std::string, std::string> extra = {}) {
    AgentProcess::Options o;
    o.env = {{"HOME", home_.path()},
             {"KAVRO_DATA_DIR", DataDir()},
             {"KAVRO_ADDR", "127.0.0.1:0"},
             {"KAVRO_PAIR_CODE", kPairCode},
             {"KAVRO_ADMIN_TOKEN", kAdminToken},
             {"KAVRO_READ_INTERVAL_MS", "200"}};
    // Applied after the base map, so an extra key replaces a base one. For example, a blank
    // KAVRO_ADMIN_TOKEN replaces the real admin token.
    for (auto& [k, v] : extra) o.env[k] = v;
    agent_ = AgentProcess::Start(o);
    ASSERT_NE(agent_, nullptr);
    // A port of 0 means the agent never reported a listening socket; its log is printed to show
    // why.
    ASSERT_GT(agent_->port(), 0) << agent_->Log();
    addr_ = agent_->HostPort();
  }
  // The agent must exit with status 0 on SIGTERM. Tests stop it before reading files it owns, such
  // as pair_limiter.json or devices.json, so the contents are read only after the process has
  // exited.
  void StopAgent() {
    ASSERT_EQ(agent_->Stop(SIGTERM), 0) << agent_->Log();
    agent_.reset();
  }
  // Lives under the temporary home. The audit-rotation test creates this directory itself before
  // the agent starts, so its files are there from the first moment.
  std::string DataDir() const { return home_.path() + "/data"; }

  // Sends exactly the given headers. Unlike Admin and AsDevice, it never adds via_, so
  // table-driven cases control every header themselves.
  HttpResponse Do(std::string method, std::string target, std::string body = "",
                  Headers headers = {}) {
    return Http(addr_, {std::move(method), std::move(target), std::move(headers),
                        std::move(body), false});
  }
  // Appends via_ after the admin credentials. Metrics() goes through here, so under the CIDR
  // allowlist each scrape carries an allowed forwarded address instead of being refused with 403.
  HttpResponse Admin(std::string method, std::string target, std::string body = "") {
    Headers h = {{"Authorization", std::string("Bearer ") + kAdminToken}};
    h.insert(h.end(), via_.begin(), via_.end());
    return Do(std::move(method), std::move(target), std::move(body), h);
  }
  // Device requests carry the identifier in X-Device-Id and the token as a Bearer credential,
  // followed by via_.
  HttpResponse AsDevice(const Device& d, std::string method, std::string target,
                        std::string body = "") {
    Headers h = {{"X-Device-Id", d.id}, {"Authorization", "Bearer " + d.token}};
    h.insert(h.end(), via_.begin(), via_.end());
    return Do(std::move(method), std::move(target), std::move(body), h);
  }
  // A non-empty `client` replaces via_ rather than adding to it. The pairing is then counted
  // against that forwarded address's budget instead of the loopback one. Failure is an EXPECT, not
  // an ASSERT, so the test goes on with an empty Device.
  Device Pair(const std::string& client = "") {
    Headers h = via_;
    if (!client.empty()) h = {{"X-Forwarded-For", client}};
    auto res = Do("POST", "/api/v1/pair/start", std::string(R"({"pair_code":")") + kPairCode + "\"}", h);
    EXPECT_EQ(res.status, 200) << res.body << res.error;
    if (res.status != 200) return {};
    json::value v = json::parse(res.body);
    return {std::string(v.at("device_id").as_string()), std::string(v.at("device_token").as_string())};
  }
  // The unlabelled counters of /metrics.
  std::map<std::string, int64_t> Metrics() {
    // Each line is read as a name followed by an integer. Comment lines such as "# TYPE ..." fail
    // the integer read, and labelled series are dropped because their name holds '{'. Tests index
    // the result with operator[], so a counter the agent has not exported reads as 0.
    std::map<std::string, int64_t> out;
    auto res = Admin("GET", "/metrics");
    EXPECT_EQ(res.status, 200);
    std::istringstream in(res.body);
    std::string name;
    int64_t value;
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream ls(line);
      if (ls >> name >> value && name.find('{') == std::string::npos) out[name] = value;
    }
    return out;
  }
  // A non-200 answer becomes a null value. Callers check is_object() before reading items, so a
  // failed page ends their loops instead of throwing.
  json::value AuditPage(const std::string& query) {
    auto res = Admin("GET", "/api/v1/audit?" + query);
    EXPECT_EQ(res.status, 200) << res.body;
    return res.status == 200 ? json::parse(res.body) : json::value{};
  }
  // Every audit entry that `query` selects, newest first.
  std::vector<json::object> AuditItems(const std::string& query) {
    // Pages follow next_cursor until it is null. The 1000-page cap ends the loop even if the agent
    // kept handing out cursors.
    std::vector<json::object> out;
    std::string cursor;
    for (int n = 0; n < 1000; ++n) {
      // The cursor is appended to the query unencoded, as the agent returned it.
      json::value v = AuditPage(query + (cursor.empty() ? "" : "&cursor=" + cursor));
      if (!v.is_object()) break;
      for (auto& e : v.at("items").as_array()) out.push_back(e.as_object());
      if (v.at("next_cursor").is_null()) break;
      cursor = std::string(v.at("next_cursor").as_string());
    }
    return out;
  }
  // A WebSocket client authenticated as `dev`, or null (the test failed).
  std::unique_ptr<WsClient> AuthedClient(const Device& dev) {
    // The upgrade must answer 101. The client then sends the auth message and accepts any of up to
    // five messages that holds "auth_ok", skipping others such as a session list. Each read waits
    // up to five seconds.
    WsDialResult dial = WsClient::Dial(addr_);
    EXPECT_EQ(dial.status, 101) << dial.error;
    if (!dial.client) return nullptr;
    dial.client->SendText(R"({"type":"auth","payload":{"device_id":")" + dev.id +
                          R"(","device_token":")" + dev.token + R"("}})");
    for (int i = 0; i < 5; ++i) {
      auto m = dial.client->Read(milliseconds(5000));
      if (m && m->data.find("\"auth_ok\"") != std::string::npos) return std::move(dial.client);
    }
    ADD_FAILURE() << "no auth_ok";
    return nullptr;
  }
  // Whether the session still answers a ping.
  static bool Pongs(WsClient& client) {
    // A pong alone is not enough. The session must also not have ended by the time the pong is
    // read, so a connection the agent is closing counts as not answering.
    if (!client.SendText(R"({"type":"ping"})")) return false;
    for (int i = 0; i < 5; ++i) {
      auto m = client.Read(milliseconds(5000));
      if (m && m->data.find("\"type\":\"pong\"") != std::string::npos) {
        return !client.Ended();
      }
    }
    return false;
  }
  // Returns the pane ids in the order /api/v1/sessions lists them. json::parse throws if the body
  // is not JSON, for example after a 401.
  std::vector<std::string> PaneIDs(const Device& d) {
    std::vector<std::string> ids;
    auto res = AsDevice(d, "GET", "/api/v1/sessions");
    EXPECT_EQ(res.status, 200) << res.body;
    json::value v = json::parse(res.body);
    for (auto& p : v.at("sessions").as_array()) {
      ids.emplace_back(p.at("id").as_string());
    }
    return ids;
  }

  TmuxServer tmux_;
  TempDir home_;
  std::unique_ptr<AgentProcess> agent_;
  // host:port of the running agent, refreshed on every StartAgent.
  std::string addr_;
  // Headers added to the helpers' requests (a forwarded client address).
  Headers via_;
};

// Covers the shapes of the device id and token, the one-year expiry, and the per-address pairing
// window of ten, including its persistence across a restart.
TEST_F(ApiE2ETest, PairingAndTheLimitThatSurvivesARestart) {
  StartAgent();
  Device d = Pair();
  // A version-4 UUID: the third group starts with 4 and the fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(
      d.id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << d.id;
  // Exactly 43 characters drawn from letters, digits, '_' and '-'.
  EXPECT_TRUE(std::regex_match(d.token, std::regex("[A-Za-z0-9_-]{43}"))) << d.token;

  // The second pairing from the loopback address; the fixture's Pair() was the first.
  auto res = Do("POST", "/api/v1/pair/start", std::string(R"({"pair_code":")") + kPairCode + "\"}");
  ASSERT_EQ(res.status, 200);
  std::string exp(json::parse(res.body).at("expires_at").as_string());
  auto t = common::ParseRFC3339(exp);
  ASSERT_TRUE(t) << exp;
  EXPECT_TRUE(std::regex_match(exp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << exp;
  // expires_at must be one year ahead within five seconds, counted as 365 × 86400 = 31,536,000
  // seconds from the test's own clock.
  EXPECT_NEAR(static_cast<double>(t->sec - common::Now().sec), 365.0 * 86400, 5);

  // Eight more attempts with wrong codes fill the window of ten ...
  for (int i = 0; i < 8; ++i) {
    // Wrong codes are refused with 401, yet each one still takes a slot in the address's window:
    // two successful pairings plus eight wrong attempts make ten.
    EXPECT_EQ(Do("POST", "/api/v1/pair/start", R"({"pair_code":"wrong"})").status, 401);
  }
  // ... and the eleventh is refused, even with the right code.
  res = Do("POST", "/api/v1/pair/start", std::string(R"({"pair_code":")") + kPairCode + "\"}");
  // The eleventh attempt is refused before the code is even checked.
  EXPECT_EQ(res.status, 429);
  EXPECT_EQ(res.body, "{\"error\":\"too many pairing attempts\"}\n");
  EXPECT_EQ(res.Header("content-type"), "application/json");
  // Another client behind the loopback proxy has its own budget.
  Pair("203.0.113.77");

  // Created is 3: the fixture pairing, the second pairing and the one from the other address. The
  // 401s are not counted as created, and only the single 429 is counted as rate limited.
  auto m = Metrics();
  EXPECT_EQ(m["kavro_pair_created_total"], 3);
  EXPECT_EQ(m["kavro_pair_rate_limited_total"], 1);

  StopAgent();
  std::ifstream in(DataDir() + "/pair_limiter.json");
  std::string file((std::istreambuf_iterator<char>(in)), {});
  // The loopback bucket holds exactly ten timestamps (nine followed by a comma, then one more), so
  // the refused eleventh attempt was not recorded. The other address holds one.
  EXPECT_TRUE(std::regex_match(
      file, std::regex(R"(\{"buckets":\{"127\.0\.0\.1":\[("[0-9T:.Z-]+",){9}"[0-9T:.Z-]+"\],)"
                       R"("203\.0\.113\.77":\["[0-9T:.Z-]+"\]\}\})")))
      << file;
  struct stat st;
  ASSERT_EQ(::stat((DataDir() + "/pair_limiter.json").c_str(), &st), 0);
  // The limiter file must be readable and writable by the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The restarted agent loads the saved window, so the right code from the loopback address is
  // still refused.
  StartAgent();
  EXPECT_EQ(Do("POST", "/api/v1/pair/start", std::string(R"({"pair_code":")") + kPairCode + "\"}")
                .status,
            429);
  // The devices paired before the restart still work.
  EXPECT_EQ(AsDevice(d, "GET", "/api/v1/sessions").status, 200);
}

TEST_F(ApiE2ETest, ADeviceDrivesItsPanes) {
  StartAgent();
  Device d = Pair();
  const std::string first = tmux_.FirstPane();
  // Only the fixture's single pane exists at this point.
  auto panes = PaneIDs(d);
  ASSERT_EQ(panes, std::vector<std::string>{first});

  // A command reaches the pane.
  auto res = AsDevice(d, "POST", "/api/v1/sessions/" + first + "/command",
                      R"j({"command":"echo kavro-e2e-$((6*7))"})j");
  // The raw string delimiter j lets the JSON hold ")" inside $((6*7)).
  ASSERT_EQ(res.status, 200) << res.body;
  json::value v = json::parse(res.body);
  EXPECT_TRUE(v.at("accepted").as_bool());
  // The command id is checked only for its shape: eight digits, a T, six digits, a dot and nine
  // digits.
  EXPECT_TRUE(std::regex_match(std::string(v.at("command_id").as_string()),
                               std::regex(R"(\d{8}T\d{6}\.\d{9})")));
  // The shell expands $((6*7)) to 42. Seeing kavro-e2e-42 therefore proves the line ran in the
  // pane's shell rather than merely appearing as typed text.
  EXPECT_TRUE(tmux_.WaitForText(first, "kavro-e2e-42"));

  // The policy: denied even when confirmed; confirm-required only with the flag.
  res = AsDevice(d, "POST", "/api/v1/sessions/" + first + "/command",
                 R"({"command":"echo shutdown now","require_confirm":true})");
  // The denylist wins over require_confirm: a confirmed command is still refused.
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(res.body, "{\"accepted\":false,\"reason\":\"denylist\"}\n");
  res = AsDevice(d, "POST", "/api/v1/sessions/" + first + "/command",
                 R"({"command":"echo terraform apply e2e"})");
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(res.body, "{\"accepted\":false,\"reason\":\"confirm_required\"}\n");
  // Keys spelled with different capitals are still accepted as command and require_confirm, so the
  // confirmed command runs.
  res = AsDevice(d, "POST", "/api/v1/sessions/" + first + "/command",
                 R"({"Command":"echo terraform apply e2e","REQUIRE_CONFIRM":true})");
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_TRUE(tmux_.WaitForText(first, "terraform apply e2e"));
  // Empty commands and unknown panes are tmux's errors: 400.
  res = AsDevice(d, "POST", "/api/v1/sessions/" + first + "/command", R"({"command":"   "})");
  // A command of only spaces is rejected as empty, with its own message.
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, "{\"error\":\"empty command\"}\n");
  // A pane that tmux does not know yields 400. The body is not fixed; it only appears in a failure
  // message.
  res = AsDevice(d, "POST", "/api/v1/sessions/nosuch:7.7/command", R"({"command":"true"})");
  EXPECT_EQ(res.status, 400) << res.body;

  // Split, and a new window beside the first pane.
  res = AsDevice(d, "POST", "/api/v1/panes/" + first + "/split", R"({"direction":"h"})");
  ASSERT_EQ(res.status, 200) << res.body;
  // The split answers with the new pane; its id is kept to check the listing and to close it
  // later.
  std::string split(json::parse(res.body).at("pane").at("id").as_string());
  res = AsDevice(d, "POST", "/api/v1/panes/" + first + "/new_window", R"({"name":"e2e-win"})");
  ASSERT_EQ(res.status, 200) << res.body;
  json::value win = json::parse(res.body).at("pane");
  std::string win_pane(win.at("id").as_string());
  // The name asked for is echoed back as window_name.
  EXPECT_EQ(win.at("window_name").as_string(), "e2e-win");
  panes = PaneIDs(d);
  // Three panes now: the first, the split beside it and the new window's pane. Sets are compared
  // because the listing order is not checked.
  EXPECT_EQ(std::set<std::string>(panes.begin(), panes.end()),
            (std::set<std::string>{first, split, win_pane}));

  // Rename the new window.
  res = AsDevice(d, "POST", "/api/v1/panes/" + win_pane + "/rename_window", R"({"name":"renamed"})");
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, "{\"accepted\":true}\n");
  // Checked through tmux itself, not through the agent's answer.
  EXPECT_NE(tmux_.TmuxOrFail({"list-windows", "-a", "-F", "#{window_name}"}).find("renamed"),
            std::string::npos);
  // A name of only spaces is rejected, as empty commands are.
  res = AsDevice(d, "POST", "/api/v1/panes/" + win_pane + "/rename_window", R"({"name":"  "})");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, "{\"error\":\"empty window name\"}\n");

  // Close: refused without the flag, done with it.
  res = AsDevice(d, "POST", "/api/v1/panes/" + split + "/close", "");
  // An empty body means no confirmation flag, so closing is refused and audited as
  // confirm_required.
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(res.body, "{\"accepted\":false,\"reason\":\"confirm_required\"}\n");
  res = AsDevice(d, "POST", "/api/v1/panes/" + split + "/close", R"({"require_confirm":true})");
  EXPECT_EQ(res.status, 200) << res.body;
  panes = PaneIDs(d);
  EXPECT_EQ(std::set<std::string>(panes.begin(), panes.end()),
            (std::set<std::string>{first, win_pane}));

  // Counted and audited.
  auto m = Metrics();
  // Sent counts the echo and the confirmed terraform command. Blocked counts the denylist and
  // confirm_required refusals. The two 400s are counted in neither.
  EXPECT_EQ(m["kavro_commands_sent_total"], 2);
  EXPECT_EQ(m["kavro_commands_blocked_total"], 2);
  // Newest first, the thirteen entries are, from the bottom up: the pairing, then the commands in
  // the order sent, then the split, the new window, the two renames and the two closes. The two
  // command/error entries are the empty command and the unknown pane.
  json::value trail = AuditPage("source=http&device_id=" + d.id + "&limit=500");
  std::vector<std::string> got;
  for (auto& e : trail.at("items").as_array()) {
    got.push_back(std::string(e.at("action").as_string()) + "/" +
                  std::string(e.at("result").as_string()));
  }
  const std::vector<std::string> want = {
      "close_pane/closed",     "close_pane/confirm_required", "rename_window/error",
      "rename_window/renamed", "new_window/created",          "split_pane/created",
      "command/error",         "command/error",               "command/sent",
      "command/blocked",       "command/blocked",             "command/sent",
      "pair_start/created"};
  EXPECT_EQ(got, want);
  auto items = trail.at("items").as_array();
  // Entry 5 from the newest is split_pane; its session_id is the pane that was split, not the pane
  // created.
  EXPECT_EQ(items[5].at("session_id").as_string(), first);  // the split pane, not the new one
  // Entries 9 and 10 are the two blocked commands, newest first: first the confirm_required one,
  // then the denylist one. Entry 11 is the first command, stored as typed with $((6*7))
  // unexpanded.
  EXPECT_EQ(items[9].at("rule").as_string(), "confirm_required");
  EXPECT_EQ(items[10].at("rule").as_string(), "denylist");
  EXPECT_EQ(items[11].at("command").as_string(), "echo kavro-e2e-$((6*7))");
}

// Window names are shown as asked and never run; commands that look like
// options of tmux are typed into the pane of the path; the audit entries of
// new windows and renames carry the name asked for.
TEST_F(ApiE2ETest, ClientTextsReachTmuxAsText) {
  StartAgent();
  Device d = Pair();
  const std::string first = tmux_.FirstPane();
  // The file sits in the tmux test directory, and nothing else creates it. The names wrap "touch"
  // in tmux's #() shell-command form, and the rename adds a #{} format, so any expansion by tmux
  // would either create the file or change the shown name.
  const std::string file = tmux_.dir() + "/touched";
  const std::string name = "#(touch " + file + ")w";
  const std::string rename = "#(touch " + file + ")r #{session_name}";
  // Building the body with json::serialize escapes the quotes and '#' characters correctly,
  // whatever the name holds.
  auto name_body = [](const std::string& n) { return json::serialize(json::object{{"name", n}}); };

  auto res = AsDevice(d, "POST", "/api/v1/panes/" + first + "/new_window", name_body(name));
  ASSERT_EQ(res.status, 200) << res.body;
  json::value win = json::parse(res.body).at("pane");
  const std::string win_pane(win.at("id").as_string());
  EXPECT_EQ(win.at("window_name").as_string(), name);
  res = AsDevice(d, "POST", "/api/v1/panes/" + win_pane + "/rename_window", name_body(rename));
  ASSERT_EQ(res.status, 200) << res.body;
  std::string shown =
      tmux_.TmuxOrFail({"-u", "display-message", "-p", "-t", win_pane, "#{window_name}"});
  // display-message prints the stored name followed by a newline. The #{session_name} part must
  // come back literally, not expanded.
  EXPECT_EQ(shown, rename + "\n");
  // Time enough for a job tmux might have started to leave its file.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // Two seconds give any #() job that tmux did start time to create the file.
  EXPECT_FALSE(std::filesystem::exists(file));

  // Waiting for the new window's shell prompt first makes sure anything wrongly sent there would
  // show up on its screen.
  ASSERT_TRUE(tmux_.WaitForText(win_pane, "$"));
  // Each text could be read by tmux as an option: a target, -N with a count, and a bare count.
  // Each must instead be typed into the first pane, where the shell answers "not found".
  for (const std::string& command : {"-t" + win_pane, std::string("-N5"), std::string("-5")}) {
    SCOPED_TRACE(command);
    res = AsDevice(d, "POST", "/api/v1/sessions/" + first + "/command",
                   json::serialize(json::object{{"command", command}}));
    ASSERT_EQ(res.status, 200) << res.body;
    // sh answers "sh: 1: -N5: not found" for the typed line.
    EXPECT_TRUE(tmux_.WaitForText(first, command + ": not found"));
  }
  // The new window's screen must not show "-t". Had "-t<pane>" been taken as an option, the keys
  // would have gone to that pane instead.
  CommandResult other = tmux_.Tmux({"capture-pane", "-p", "-t", win_pane});
  ASSERT_TRUE(other.ok()) << other.output;
  EXPECT_EQ(other.output.find("-t"), std::string::npos) << other.output;

  // The new-window and rename entries store the requested name in their command field. Newest
  // first, the rename comes before the creation.
  json::value trail = AuditPage("source=http&device_id=" + d.id + "&limit=500");
  std::vector<std::string> named;
  for (auto& e : trail.at("items").as_array()) {
    const std::string action(e.at("action").as_string());
    if (action == "new_window" || action == "rename_window") {
      named.push_back(action + "/" + std::string(e.at("result").as_string()) + " " +
                      std::string(e.at("command").as_string()));
    }
  }
  EXPECT_EQ(named, (std::vector<std::string>{"rename_window/renamed " + rename,
                                             "new_window/created " + name}));
}

// A session whose name holds '|' is listed under its own name and every pane
// operation reaches it.
TEST_F(ApiE2ETest, ASessionNamedWithABarIsListedAndDriven) {
  // The session is created before the agent starts, so the agent's first listing already holds the
  // '|' name.
  tmux_.TmuxOrFail({"new-session", "-d", "-s", "a|b"});
  // Waiting for the shell prompt makes sure the pane is ready before commands are typed into it.
  ASSERT_TRUE(tmux_.WaitForText("a|b:0.0", "$"));
  StartAgent();
  Device d = Pair();
  auto panes = PaneIDs(d);
  // Exactly two panes: the new session's and the fixture's.
  EXPECT_EQ(std::set<std::string>(panes.begin(), panes.end()),
            (std::set<std::string>{"a|b:0.0", tmux_.FirstPane()}));

  // %7C is the URL encoding of '|'. The agent must decode it in the path to reach the pane.
  auto res = AsDevice(d, "POST", "/api/v1/sessions/a%7Cb:0.0/command",
                      R"j({"command":"echo kavro-bar-$((6*7))"})j");
  ASSERT_EQ(res.status, 200) << res.body;
  // The leading newline matches the echoed output at the start of a line; the typed command line
  // holds $((6*7)), not 42.
  EXPECT_TRUE(tmux_.WaitForText("a|b:0.0", "\nkavro-bar-42"));

  res = AsDevice(d, "POST", "/api/v1/panes/a%7Cb:0.0/split", R"({"direction":"v"})");
  ASSERT_EQ(res.status, 200) << res.body;
  // Splitting pane 0 of window 0 gives pane 1 of the same window; the session name keeps its '|'.
  EXPECT_EQ(json::parse(res.body).at("pane").at("id").as_string(), "a|b:0.1");
  EXPECT_EQ(json::parse(res.body).at("pane").at("session_name").as_string(), "a|b");
  res = AsDevice(d, "POST", "/api/v1/panes/a%7Cb:0.0/new_window", R"({"name":"w|x"})");
  ASSERT_EQ(res.status, 200) << res.body;
  // The new window takes index 1, and its name may hold '|' too.
  EXPECT_EQ(json::parse(res.body).at("pane").at("id").as_string(), "a|b:1.0");
  EXPECT_EQ(json::parse(res.body).at("pane").at("window_name").as_string(), "w|x");
  res = AsDevice(d, "POST", "/api/v1/panes/a%7Cb:1.0/rename_window", R"({"name":"r|y"})");
  ASSERT_EQ(res.status, 200) << res.body;
  // Closing needs the confirmation flag, as in the pane test.
  res = AsDevice(d, "POST", "/api/v1/panes/a%7Cb:0.1/close", R"({"require_confirm":true})");
  ASSERT_EQ(res.status, 200) << res.body;

  res = AsDevice(d, "GET", "/api/v1/sessions");
  ASSERT_EQ(res.status, 200) << res.body;
  std::map<std::string, std::string> windows;
  const json::value listed = json::parse(res.body);
  for (auto& p : listed.at("sessions").as_array()) {
    windows[std::string(p.at("id").as_string())] = p.at("window_name").as_string();
  }
  // The closed pane is gone, the renamed window shows its new name, and the three panes left are
  // the fixture's, a|b:0.0 and a|b:1.0.
  EXPECT_EQ(windows.count("a|b:0.1"), 0u);
  ASSERT_EQ(windows.count("a|b:1.0"), 1u);
  EXPECT_EQ(windows["a|b:1.0"], "r|y");
  EXPECT_EQ(windows.size(), 3u);
}

// Covers device listing, paging, sorting and revocation through the admin API.
TEST_F(ApiE2ETest, AdminPagesRevokesAndTheDeviceIsShutOut) {
  StartAgent();
  std::vector<Device> devs;
  for (int i = 0; i < 5; ++i) devs.push_back(Pair());
  std::vector<std::string> seen;
  // Five devices at two per page give pages of 2, 2 and 1, so every page reports three pages in
  // total.
  for (int page = 1; page <= 3; ++page) {
    auto res = Admin("GET", "/api/v1/devices?per_page=2&sort=device_id&order=asc&page=" +
                                std::to_string(page));
    ASSERT_EQ(res.status, 200) << res.body;
    json::value v = json::parse(res.body);
    for (auto& dv : v.at("devices").as_array()) seen.emplace_back(dv.at("device_id").as_string());
    EXPECT_EQ(v.at("meta").at("total_pages").as_int64(), 3);
  }
  std::vector<std::string> ids;
  for (auto& d : devs) ids.push_back(d.id);
  std::sort(ids.begin(), ids.end());
  // Ascending by device_id across the three pages must equal the sorted identifiers, with none
  // missing and none repeated.
  EXPECT_EQ(seen, ids);
  // Newest first by default.
  auto res = Admin("GET", "/api/v1/devices?per_page=1");
  EXPECT_EQ(json::parse(res.body).at("devices").at(0).at("device_id").as_string(), devs[4].id);
  // Sort field names are matched exactly; a differently capitalised field is rejected.
  EXPECT_EQ(Admin("GET", "/api/v1/devices?sort=Created_at").body,
            "{\"error\":\"invalid sort\"}\n");

  res = Admin("POST", "/api/v1/devices/" + devs[2].id + "/revoke");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"revoked\":true}\n");
  // Only the revoked device is shut out; another device's token still works.
  EXPECT_EQ(AsDevice(devs[2], "GET", "/api/v1/sessions").status, 401);
  EXPECT_EQ(AsDevice(devs[3], "GET", "/api/v1/sessions").status, 200);
  // An unknown identifier gives 404 and is not counted as a revocation, so the counter stays at 1.
  EXPECT_EQ(Admin("POST", "/api/v1/devices/not-a-device/revoke").status, 404);
  auto m = Metrics();
  EXPECT_EQ(m["kavro_device_revoked_total"], 1);
  json::value trail = AuditPage("action=device_revoke");
  ASSERT_EQ(trail.at("items").as_array().size(), 1u);
  EXPECT_EQ(trail.at("items").at(0).at("device_id").as_string(), devs[2].id);
}

// Revoking a device also ends its live WebSocket sessions at once; a session
// is counted as one request, with 200, when it ends.
TEST_F(ApiE2ETest, RevocationEndsTheDevicesWebSocketConnections) {
  StartAgent();
  Device d = Pair();
  Device other = Pair();
  auto mine = AuthedClient(d);
  auto theirs = AuthedClient(other);
  ASSERT_TRUE(mine && theirs);
  // The snapshot is taken after both sessions are authenticated, so later deltas cover only what
  // revocation caused.
  auto before = Metrics();

  ASSERT_EQ(Admin("POST", "/api/v1/devices/" + d.id + "/revoke").status, 200);
  // Revocation must end the revoked device's live session within five seconds.
  EXPECT_TRUE(mine->WaitEnded(milliseconds(5000)));
  // The other device's session carries on.
  EXPECT_TRUE(Pongs(*theirs));

  // The ended session was counted once, as a disconnect. Its request was
  // counted when it was upgraded, before `before`.
  std::map<std::string, int64_t> after;
  // Counts the scrapes made inside WaitUntil. Each scrape is a request that only the next scrape
  // can see.
  int64_t scrapes = 0;
  // Since `before`: its own scrape, the revocation and the scrapes before
  // the last one.
  auto requests_wanted = [&] { return 1 + 1 + (scrapes - 1); };
  // Polls every 50 ms for up to 15 s. Counters may trail the close, so the loop waits for at least
  // the wanted counts and the checks below then require exact values.
  WaitUntil(
      [&] {
        after = Metrics();
        ++scrapes;
        return after["kavro_ws_disconnects_total"] > before["kavro_ws_disconnects_total"] &&
               after["kavro_http_requests_total"] - before["kavro_http_requests_total"] >=
                   requests_wanted();
      },
      std::chrono::seconds(15), milliseconds(50));
  // Exactly one disconnect; the other device's session is still open.
  EXPECT_EQ(after["kavro_ws_disconnects_total"] - before["kavro_ws_disconnects_total"], 1);
  // Ending a session by revocation adds no HTTP error.
  EXPECT_EQ(after["kavro_http_errors_total"], before["kavro_http_errors_total"]);
  EXPECT_EQ(after["kavro_http_requests_total"] - before["kavro_http_requests_total"],
            requests_wanted());
}

// A device that forgets itself revokes its own credentials: they stop
// working at once, its live sessions end, and the act is audited under its
// identifier; other devices carry on.
TEST_F(ApiE2ETest, ADeviceRevokesItselfAndItsConnectionsEnd) {
  StartAgent();
  Device d = Pair();
  Device other = Pair();
  auto mine = AuthedClient(d);
  auto theirs = AuthedClient(other);
  ASSERT_TRUE(mine && theirs);

  // Only a device's own credentials reach the route.
  const std::string self = "/api/v1/devices/self/revoke";
  // No credentials, the admin token, or a device id paired with another device's token: each is
  // refused with 401.
  EXPECT_EQ(Do("POST", self).status, 401);
  EXPECT_EQ(Admin("POST", self).status, 401);
  EXPECT_EQ(AsDevice({d.id, other.token}, "POST", self).status, 401);
  // The route answers only POST. A GET with valid credentials is not found and revokes nothing.
  EXPECT_EQ(AsDevice(d, "GET", self).status, 404);

  auto res = AsDevice(d, "POST", self);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"revoked\":true}\n");
  // Self-revocation ends the device's live session within five seconds, as admin revocation does.
  EXPECT_TRUE(mine->WaitEnded(milliseconds(5000)));
  EXPECT_EQ(AsDevice(d, "GET", "/api/v1/sessions").status, 401);
  // Once revoked, the same credentials cannot reach the route again.
  EXPECT_EQ(AsDevice(d, "POST", self).status, 401);
  EXPECT_EQ(AsDevice(other, "GET", "/api/v1/sessions").status, 200);
  EXPECT_TRUE(Pongs(*theirs));

  // Only the one successful self-revocation is counted; the refused attempts are not.
  EXPECT_EQ(Metrics()["kavro_device_revoked_total"], 1);
  std::vector<json::object> trail = AuditItems("action=device_revoke");
  ASSERT_EQ(trail.size(), 1u);
  EXPECT_EQ(trail[0].at("device_id").as_string(), d.id);
  EXPECT_EQ(trail[0].at("source").as_string(), "http");
  EXPECT_EQ(trail[0].at("result").as_string(), "revoked");
  // Every listed device is marked revoked exactly when it is the device that revoked itself.
  auto listed = json::parse(Admin("GET", "/api/v1/devices?sort=device_id").body);
  for (auto& dv : listed.at("devices").as_array()) {
    EXPECT_EQ(dv.at("revoked").as_bool(), dv.at("device_id").as_string() == d.id);
  }
}

// The audit trail across rotated files: files made before the start, and a
// rotation that happens while the agent runs.
TEST_F(ApiE2ETest, AuditListingPagesAcrossRotatedFiles) {
  // Created before the agent starts, so the prepared audit files are there from its first moment.
  // The assertion also requires that the directory did not exist yet.
  ASSERT_EQ(::mkdir(DataDir().c_str(), 0700), 0);
  std::vector<std::string> older;  // session ids, oldest first
  // Older entries are one second apart and start 100000 s in the past, so they are strictly
  // ordered and older than anything the live agent writes.
  int64_t sec = common::Now().sec - 100000;
  // Writes at least `n` entries and keeps going until `pad_to` bytes are written. With n = 0 and
  // pad_to = 0 it writes nothing, leaving an empty file. Entry ids run on across all files, so
  // "old:K" is the K-th entry written overall.
  auto write_file = [&](const std::string& name, int n, int64_t pad_to) {
    std::ofstream out(DataDir() + "/" + name, std::ios::binary);
    int64_t size = 0;
    for (int i = 0; i < n || size < pad_to; ++i) {
      audit::Entry e;
      e.timestamp = common::FormatRFC3339Nano(common::Time{sec++, 0});
      e.source = "ws";
      e.device_id = "old-device";
      e.pane_id = "old:" + std::to_string(older.size());
      // Every tenth entry (K = 0, 10, 20, ...) is a command, which the action filter below
      // selects.
      e.action = older.size() % 10 == 0 ? "command" : "input";
      e.result = "sent";
      e.command = std::string(100, 'x');
      std::string line = audit::EncodeEntry(e) + "\n";
      out << line;
      size += static_cast<int64_t>(line.size());
      older.push_back(e.pane_id);
    }
  };
  // The files are written in suffix order 1000, 2000, 3000, then the active file. The test expects
  // this to be oldest first, so `older` is oldest first too.
  write_file("audit.log.1000", 300, 0);
  write_file("audit.log.2000", 0, 0);  // an empty rotated file
  write_file("audit.log.3000", 200, 0);
  // An active file just under 1 MiB: the live entries rotate it.
  write_file("audit.log", 0, (1 << 20) - 2000);
  StartAgent({{"KAVRO_AUDIT_MAX_MB", "1"}, {"KAVRO_AUDIT_MAX_FILES", "5"}});

  Device d = Pair();
  std::vector<std::string> live;  // close refusals, each one entry
  // A close without the confirmation flag is refused and writes one audit entry. Forty of them,
  // with the pairing, overflow the active file.
  for (int i = 0; i < 40; ++i) {
    std::string pane = "live:" + std::to_string(i);
    EXPECT_EQ(AsDevice(d, "POST", "/api/v1/panes/" + pane + "/close").status, 409);
    live.push_back(pane);
  }
  size_t rotated = 0;
  for (auto& e : std::filesystem::directory_iterator(DataDir())) {
    rotated += e.path().filename().string().rfind("audit.log.", 0) == 0 ? 1 : 0;
  }
  // The three files made before the start, plus one made by the live rotation.
  EXPECT_EQ(rotated, 4u) << "a rotation while running";

  // Everything, newest first: the live entries, the pairing, the old ones.
  std::vector<std::string> all(live.rbegin(), live.rend());
  all.push_back("");  // pair_start has no session
  all.insert(all.end(), older.rbegin(), older.rend());
  // Entries without a session_id are recorded as "". The 5000-page cap ends the loop even if the
  // agent never returned a null cursor.
  auto page_through = [&](const std::string& query) {
    std::vector<std::string> got;
    std::string cursor;
    for (int n = 0; n < 5000; ++n) {
      json::value v = AuditPage(query + (cursor.empty() ? "" : "&cursor=" + cursor));
      if (!v.is_object()) break;
      for (auto& e : v.at("items").as_array()) {
        got.emplace_back(e.as_object().contains("session_id") ? e.at("session_id").as_string()
                                                              : "");
      }
      if (v.at("next_cursor").is_null()) break;
      cursor = std::string(v.at("next_cursor").as_string());
    }
    return got;
  };
  // A page size of 37 does not divide the totals, so page boundaries fall inside and across files;
  // the sequence must match the single-page one exactly.
  EXPECT_EQ(page_through("limit=500"), all);
  EXPECT_EQ(page_through("page_size=37"), all);

  // "old:K".substr(4) is K, so this keeps the ids of the entries written as commands, newest
  // first.
  std::vector<std::string> commands;
  for (auto it = older.rbegin(); it != older.rend(); ++it) {
    if (std::stoi(it->substr(4)) % 10 == 0) commands.push_back(*it);
  }
  EXPECT_EQ(page_through("action=command&page_size=7"), commands);
  EXPECT_EQ(page_through("source=http&action=close_pane&page_size=9"),
            std::vector<std::string>(live.rbegin(), live.rend()));
  // The device's forty close refusals plus its pairing entry: 41.
  EXPECT_EQ(page_through("device_id=" + d.id + "&page_size=500").size(), live.size() + 1);
  // Every prepared entry was marked ws; nothing the live agent wrote here is.
  EXPECT_EQ(page_through("source=ws&page_size=100").size(), older.size());
  EXPECT_EQ(Metrics()["kavro_audit_read_requests_total"] > 0, true);
}

TEST_F(ApiE2ETest, RouterCasesAgainstTheAgent) {
  // Only clients in this /24 are allowed. Requests arrive from loopback, so the forwarded address
  // decides.
  StartAgent({{"KAVRO_HTTP_ALLOWED_CIDRS", "203.0.113.0/24"}});
  const Headers in_list = {{"X-Forwarded-For", "203.0.113.9"}};
  // Lets Admin(), and so every Metrics() scrape, pass the allowlist.
  via_ = in_list;
  // Pair() replaces via_ with this address, which is also inside the allowed range.
  Device d = Pair("203.0.113.5");
  // `counted` says whether the request should raise the request counter. An error is expected only
  // for a counted request whose status is 400 or more.
  struct Case {
    std::string method, target;
    Headers headers;
    int status;
    std::string body;  // exact when not "*"
    bool counted;
    std::string location;
  };
  // Adds the allowed forwarded address to a case's own headers.
  auto with = [&](Headers h) {
    h.insert(h.end(), in_list.begin(), in_list.end());
    return h;
  };
  const Headers dev_h = with({{"X-Device-Id", d.id}, {"Authorization", "Bearer " + d.token}});
  // Of several forwarded addresses only the last, the one the nearest proxy appended, is checked,
  // so the order decides between 403 and 200. Path cleaning answers 301 and keeps the query
  // string. Allowlist refusals, 404, 405 and 301 are not counted. A token sent without "Bearer"
  // passes, lowercase "bearer" does not, and a wrong Authorization header beats a right
  // X-Admin-Token.
  const std::vector<Case> cases = {
      {"GET", "/healthz", in_list, 200, "{\"status\":\"ok\"}\n", true, ""},
      {"POST", "/healthz", in_list, 405, "", false, ""},
      {"GET", "/healthz/", in_list, 404, "404 page not found\n", false, ""},
      {"GET", "//healthz", in_list, 301, "", false, "/healthz"},
      {"GET", "/x/../healthz?q=1", in_list, 301, "", false, "/healthz?q=1"},
      {"GET", "/api/v1/sessions/..%2F..%2Fhealthz", in_list, 404, "*", false, ""},
      {"POST", "/api/v1/sessions", in_list, 404, "404 page not found\n", false, ""},
      {"GET", "/api/v1/pair/start", in_list, 404, "404 page not found\n", false, ""},
      {"POST", "/api/v1/audit", in_list, 405, "", false, ""},
      {"POST", "/ws", in_list, 405, "", false, ""},
      // The allowlist: from this loopback peer only the forwarded address
      // its proxy appended counts. Refusals are not counted.
      {"GET", "/healthz", {}, 403, "{\"error\":\"forbidden\"}\n", false, ""},
      {"GET", "/healthz", {{"X-Forwarded-For", "203.0.113.9, 10.0.0.1"}}, 403, "*", false, ""},
      {"GET", "/healthz", {{"X-Forwarded-For", "10.0.0.1, 203.0.113.9"}}, 200, "*", true, ""},
      {"GET", "/healthz", {{"X-Forwarded-For", "not-an-ip"}}, 403, "*", false, ""},
      {"GET", "/nope", {}, 404, "404 page not found\n", false, ""},
      // Guards: refusals are counted as errors.
      {"GET", "/api/v1/sessions", dev_h, 200, "*", true, ""},
      {"GET", "/api/v1/sessions", with({{"X-Device-Id", d.id}, {"Authorization", d.token}}), 200,
       "*", true, ""},
      {"GET", "/api/v1/sessions",
       with({{"X-Device-Id", d.id}, {"Authorization", "bearer " + d.token}}), 401,
       "{\"error\":\"unauthorized\"}\n", true, ""},
      {"GET", "/api/v1/sessions", with({{"X-Device-Id", d.id}, {"Authorization", "Bearer "}}), 401,
       "*", true, ""},
      {"GET", "/api/v1/sessions", with({{"Authorization", "Bearer " + d.token}}), 401, "*", true,
       ""},
      {"GET", "/api/v1/devices", dev_h, 401, "*", true, ""},
      {"GET", "/api/v1/devices", with({{"X-Admin-Token", kAdminToken}}), 200, "*", true, ""},
      {"GET", "/api/v1/devices",
       with({{"Authorization", "Bearer nope"}, {"X-Admin-Token", kAdminToken}}), 401, "*", true,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // Each case gets its own before and after scrape, so the deltas belong to that one request.
    auto before = Metrics();
    auto res = Do(c.method, c.target, "", c.headers);
    EXPECT_EQ(res.status, c.status) << res.body << res.error;
    if (c.body != "*") {
      EXPECT_EQ(res.body, c.body);
    }
    if (!c.location.empty()) {
      EXPECT_EQ(res.Header("location"), c.location);
    }
    auto after = Metrics();
    // The scrape itself shows up in the next one.
    int64_t scrape = 1;
    EXPECT_EQ(after["kavro_http_requests_total"] - before["kavro_http_requests_total"],
              (c.counted ? 1 : 0) + scrape);
    EXPECT_EQ(after["kavro_http_errors_total"] - before["kavro_http_errors_total"],
              c.counted && c.status >= 400 ? 1 : 0);
  }
}

TEST_F(ApiE2ETest, WithoutAnAdminTokenTheAdminRoutesAnswer503) {
  // Blank spaces count as no admin token at all.
  StartAgent({{"KAVRO_ADMIN_TOKEN", "   "}});
  for (const char* target : {"/metrics", "/api/v1/devices", "/api/v1/audit"}) {
    // A Bearer value of the same blanks still gets 503, not access.
    auto res = Do("GET", target, "", {{"Authorization", "Bearer    "}});
    EXPECT_EQ(res.status, 503) << target;
    EXPECT_EQ(res.body, "{\"error\":\"admin token not configured\"}\n");
  }
  // The X-Admin-Token header meets the same 503 on a POST route.
  EXPECT_EQ(Do("POST", "/api/v1/devices/x/revoke", "", {{"X-Admin-Token", "   "}}).status, 503);
}

TEST_F(ApiE2ETest, BadInputGetsAClearAnswerAndTheAgentKeepsServing) {
  StartAgent();
  Device d = Pair();
  // The fixture's pane, so device cases reach a real command route.
  const std::string cmd = "/api/v1/sessions/" + tmux_.FirstPane() + "/command";
  // `device` and `admin` choose the credentials to send. `body_want` is compared exactly unless it
  // is "*".
  struct Case {
    std::string method, target, body;
    bool device, admin;
    int status;
    std::string body_want;  // exact when not "*"
  };
  // The cases cover broken JSON, wrong JSON types, invalid UTF-8 and 200000 nested brackets, all
  // answered "invalid json". Audit cursors and times that do not parse, including an impossible
  // calendar day, are rejected. A limit beyond 64 bits is rejected, while a huge page number still
  // answers 200. Encoded dot segments are redirected, and an encoded slash never reaches an
  // identifier.
  const std::vector<Case> cases = {
      {"POST", cmd, "{\"command\":", true, false, 400, "{\"error\":\"invalid json\"}\n"},
      {"POST", cmd, "{\"command\":[1]}", true, false, 400, "{\"error\":\"invalid json\"}\n"},
      {"POST", cmd, "\xff\xfe", true, false, 400, "{\"error\":\"invalid json\"}\n"},
      {"POST", cmd, std::string(200000, '['), true, false, 400, "{\"error\":\"invalid json\"}\n"},
      {"POST", "/api/v1/pair/start", "{\"pair_code\":true}", false, false, 400, "*"},
      {"GET", "/api/v1/audit?cursor=%%%", "", false, true, 400, "*"},
      {"GET", "/api/v1/audit?cursor=eyJmaWxlIjoiLi4vZGV2aWNlcy5qc29uIiwiYmVmb3JlIjowfQ", "",
       false, true, 400, "{\"error\":\"cursor expired\"}\n"},
      {"GET", "/api/v1/audit?cursor=bm90IGpzb24", "", false, true, 400,
       "{\"error\":\"invalid cursor\"}\n"},
      {"GET", "/api/v1/audit?since=2025-02-30T00:00:00Z", "", false, true, 400,
       "{\"error\":\"invalid since; use RFC3339\"}\n"},
      {"GET", "/api/v1/audit?until=tomorrow", "", false, true, 400,
       "{\"error\":\"invalid until; use RFC3339\"}\n"},
      {"GET", "/api/v1/audit?limit=99999999999999999999999", "", false, true, 400,
       "{\"error\":\"invalid limit\"}\n"},
      {"GET", "/api/v1/devices?page=9223372036854775807&per_page=200", "", false, true, 200, "*"},
      {"GET", "/../../etc/passwd", "", false, false, 301, ""},
      {"GET", "/etc/passwd", "", false, false, 404, "*"},
      {"GET", "/api/v1/devices/%2E%2E/revoke", "", false, true, 301, ""},
      // A decoded identifier never holds a slash: no route.
      {"POST", "/api/v1/devices/..%2Fdevices.json/revoke", "", false, true, 404,
       "404 page not found\n"},
      {"POST", "/api/v1/devices/..devices.json/revoke", "", false, true, 404,
       "{\"error\":\"device not found\"}\n"},
      {"POST", "/api/v1/panes/%2F%2F/close", "", true, false, 404, "*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target.substr(0, 80));
    Headers h;
    // No case sets both flags; if one did, the admin header would replace the device headers.
    if (c.device) h = {{"X-Device-Id", d.id}, {"Authorization", "Bearer " + d.token}};
    if (c.admin) h = {{"X-Admin-Token", kAdminToken}};
    auto res = Do(c.method, c.target, c.body, h);
    EXPECT_EQ(res.status, c.status) << res.body << res.error;
    if (c.body_want != "*") {
      EXPECT_EQ(res.body, c.body_want);
    }
    // A health check after every case shows that the agent survived that input.
    EXPECT_EQ(Do("GET", "/healthz").status, 200);
  }
  // Oversized bodies, header lines past the limit, garbage on the wire.
  std::string big = "POST " + cmd + " HTTP/1.1\r\nHost: x\r\nContent-Length: 9000000\r\n\r\n";
  // rfind with position 0 only looks at the start, so the result is 0 exactly when the answer
  // begins with this status line.
  EXPECT_EQ(RawExchange(addr_, big).rfind("HTTP/1.1 413 ", 0), 0u);
  std::string long_header =
      "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(100000, 'a') + "\r\n\r\n";
  EXPECT_EQ(RawExchange(addr_, long_header).rfind("HTTP/1.1 431 ", 0), 0u);
  // Bytes that look like the start of a TLS handshake are answered with a plain HTTP 400.
  EXPECT_EQ(RawExchange(addr_, "\x16\x03\x01garbage\r\n\r\n").rfind("HTTP/1.1 400 ", 0), 0u);
  // %zz is not a valid percent escape. "Connection: close" lets the exchange end once the answer
  // is sent.
  std::string bad_target = RawExchange(addr_, "GET /%zz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(bad_target.rfind("HTTP/1.1 400 ", 0), 0u) << bad_target;

  // Still serving, nothing corrupted, no secret in any answer.
  EXPECT_EQ(Do("GET", "/healthz").status, 200);
  EXPECT_EQ(AsDevice(d, "GET", "/api/v1/sessions").status, 200);
  // The device file must still parse as JSON and must not hold the device token as plain text.
  std::ifstream in(DataDir() + "/devices.json");
  std::string devices((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(common::ParseJsonValue(devices)) << devices;
  EXPECT_EQ(devices.find(d.token), std::string::npos);
  auto listing = Admin("GET", "/api/v1/devices");
  // Neither the token nor the pairing code may appear in the device listing.
  EXPECT_EQ(listing.body.find(d.token), std::string::npos);
  EXPECT_EQ(listing.body.find(kPairCode), std::string::npos);
  // After all the bad input, the agent must still exit with status 0 on SIGTERM.
  StopAgent();
}

// ---- guards against flooding the audit trail and guessing --------------------

std::string Text(const json::object& o, const char* key) {
  // A missing key or a non-string value reads as "", so optional audit fields compare simply.
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : "";
}

// Failed WebSocket authentications with a device id of a million bytes used
// to push every earlier entry out of the trail and its rotations.
TEST_F(ApiE2ETest, OversizedFailedAuthsLeaveEveryEarlierAuditEntry) {
  // A 1 MiB audit limit with one rotated file: had the oversized failures been written in full,
  // the earlier entries would have been pushed out.
  StartAgent({{"KAVRO_AUDIT_MAX_MB", "1"}, {"KAVRO_AUDIT_MAX_FILES", "1"}});
  Device d = Pair();
  std::vector<std::string> earlier;
  // Twenty refused closes give twenty audit entries, which must all survive.
  for (int i = 0; i < 20; ++i) {
    std::string pane = "earlier:" + std::to_string(i);
    ASSERT_EQ(AsDevice(d, "POST", "/api/v1/panes/" + pane + "/close").status, 409);
    earlier.push_back(pane);
  }

  // From a forwarded address of its own, so that the admin requests below
  // (from the loopback address) stay under the guessing limit.
  WsDialOptions opts;
  // The forwarded address keeps these failures off the loopback address's guessing budget.
  opts.headers = {{"X-Forwarded-For", "198.51.100.9"}};
  // 4 + (1000000 − 8) + 4 = 999,996 bytes, marked at both ends so the kept head and tail can be
  // checked.
  const std::string huge = "HEAD" + std::string(1000000 - 8, 'x') + "TAIL";
  const std::string msg = R"({"type":"auth","payload":{"device_id":")" + huge +
                          R"(","device_token":"wrong"}})";
  // The whole auth message must stay below 1 MiB.
  ASSERT_LT(msg.size(), 1u << 20);
  std::map<std::string, int> reasons;
  // Thirteen connections of five failures each: the fifth closes its connection.
  for (int conn = 0; conn < 13; ++conn) {
    WsDialResult dial = WsClient::Dial(addr_, opts);
    ASSERT_TRUE(dial.client) << dial.error;
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(dial.client->SendText(msg)) << conn << " " << i;
      // Each failure is answered twice: first an auth_error, then a status message whose payload
      // names the reason.
      auto first = dial.client->Read(milliseconds(10000));
      auto second = dial.client->Read(milliseconds(10000));
      ASSERT_TRUE(first && second) << conn << " " << i;
      EXPECT_NE(first->data.find("\"type\":\"auth_error\""), std::string::npos) << first->data;
      json::value status = json::parse(second->data);
      ++reasons[std::string(status.at("payload").at("reason").as_string())];
    }
    // After the fifth failure the agent closes the connection with 1008, the WebSocket close code
    // for a policy violation.
    EXPECT_TRUE(dial.client->WaitEnded(milliseconds(10000)));
    EXPECT_EQ(dial.client->CloseCode(), 1008) << dial.client->EndReason();
  }
  // Past the default limit of 30 failures, each failure is answered as rate
  // limited.
  EXPECT_EQ(reasons, (std::map<std::string, int>{{"auth failed", 30}, {"too many attempts", 35}}));

  // No rotation happened, and every earlier entry is still listed.
  for (auto& e : std::filesystem::directory_iterator(DataDir())) {
    // No file starting with "audit.log." exists, so no rotation happened.
    EXPECT_NE(e.path().filename().string().rfind("audit.log.", 0), 0u) << e.path();
  }
  std::vector<std::string> closes;
  for (const auto& e : AuditItems("action=close_pane&limit=500")) {
    closes.push_back(Text(e, "session_id"));
  }
  // All twenty closes are still listed, newest first.
  EXPECT_EQ(closes, std::vector<std::string>(earlier.rbegin(), earlier.rend()));
  // Five failures were written, each with its device id cut to head and tail.
  auto failures = AuditItems("source=ws&action=auth&limit=500");
  // Only five of the 65 failures reach the trail.
  ASSERT_EQ(failures.size(), 5u);
  for (const auto& e : failures) {
    const std::string id = Text(e, "device_id");
    // Each stored identifier stays within 4096 + 32 bytes, although the one sent was 999,996 bytes
    // long.
    EXPECT_LE(id.size(), 4096u + 32);
    EXPECT_EQ(id.substr(0, 4), "HEAD");
    EXPECT_EQ(id.substr(id.size() - 4), "TAIL");
    // 999,996 − 995,904 = 4092 bytes kept, split between head and tail around an ellipsis marker
    // that states how much was cut.
    EXPECT_NE(id.find("\u2026[cut, 995904 bytes]"), std::string::npos) << id.substr(0, 100);
    EXPECT_EQ(Text(e, "result"), "failed");
  }
  auto m = Metrics();
  // Suppressed is 60 = 65 failures − 5 written. Rate limited is 35, the failures past the limit.
  EXPECT_EQ(m["kavro_ws_auth_failures_total"], 65);
  EXPECT_EQ(m["kavro_auth_device_failures_total"], 65);
  EXPECT_EQ(m["kavro_auth_rate_limited_total"], 35);
  EXPECT_EQ(m["kavro_audit_suppressed_total"], 60);
  struct stat st;
  ASSERT_EQ(::stat((DataDir() + "/audit.log").c_str(), &st), 0);
  // The active file stays under 64 KiB, far below the 1 MiB limit.
  EXPECT_LT(st.st_size, 64 * 1024);
}

// Past the limit an address gets 429 on every admin request and on pairing,
// right token or wrong, until its window ends; other addresses and device
// requests are not affected.
TEST_F(ApiE2ETest, WrongAdminTokensMeet429UntilTheWindowMovesOn) {
  // Five failures per five-second window, so the window runs out within the test.
  StartAgent({{"KAVRO_AUTH_MAX_FAILURES", "5"}, {"KAVRO_AUTH_WINDOW_SEC", "5"}});
  Device d = Pair();
  const Headers guesser = {{"X-Forwarded-For", "198.51.100.20"}};
  // Every call goes to an admin route, from the given headers, with the given token.
  auto admin = [&](const std::string& token, const Headers& from) {
    Headers h = from;
    h.emplace_back("Authorization", "Bearer " + token);
    return Do("GET", "/api/v1/devices", "", h);
  };
  // Five wrong tokens are each refused with 401, which reaches the limit.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(admin("wrong-" + std::to_string(i), guesser).status, 401);

  struct Case {
    std::string what;
    HttpResponse res;
  };
  Headers pair_from = guesser;
  // The initialisers run in order, so all four requests are sent here, inside the window, before
  // any of them is checked.
  const Case refused[] = {
      {"wrong token", admin("wrong", guesser)},
      {"right token", admin(kAdminToken, guesser)},
      {"metrics", Do("GET", "/metrics", "", {guesser[0], {"X-Admin-Token", kAdminToken}})},
      {"pairing", Do("POST", "/api/v1/pair/start",
                     std::string(R"({"pair_code":")") + kPairCode + "\"}", pair_from)},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.res.status, 429) << c.res.body;
    EXPECT_EQ(c.res.body, "{\"error\":\"too many attempts\"}\n");
    const std::string after = c.res.Header("retry-after");
    ASSERT_FALSE(after.empty());
    EXPECT_GE(std::stoi(after), 1);
    // Retry-After must be between one second and the five-second window.
    EXPECT_LE(std::stoi(after), 5);
  }
  // Another address, and the devices of the guessing address, carry on.
  EXPECT_EQ(admin(kAdminToken, {}).status, 200);
  Headers dev = guesser;
  dev.emplace_back("X-Device-Id", d.id);
  dev.emplace_back("Authorization", "Bearer " + d.token);
  // Device requests from the guessing address are not rate limited.
  EXPECT_EQ(Do("GET", "/api/v1/sessions", "", dev).status, 200);

  // Once the window has moved on, the right token works again.
  int status = 0;
  // Polls every 250 ms for up to 30 s until the answer is no longer 429.
  WaitUntil(
      [&] {
        status = admin(kAdminToken, guesser).status;
        return status != 429;
      },
      std::chrono::seconds(30), milliseconds(250));
  EXPECT_EQ(status, 200);

  auto m = Metrics();
  // Only the five wrong tokens count as admin failures. Rate limited is at least the four refused
  // requests, and polling may add more.
  EXPECT_EQ(m["kavro_auth_admin_failures_total"], 5);
  EXPECT_GE(m["kavro_auth_rate_limited_total"], 4);
  auto failures = AuditItems("source=http&action=admin_auth&limit=500");
  // Only the five failures are audited as admin_auth; the 429s are not.
  EXPECT_EQ(failures.size(), 5u);
}

// Strangers guessing from a device's address do not keep the device out of
// the live channel: past the limit their failures are answered
// "rate_limited", the device's own auth is still accepted, and admin
// requests and pairing from that address meet 429 as before. A session that
// keeps failing is closed.
TEST_F(ApiE2ETest, GuessesPastTheLimitDoNotLockDevicesOutOfTheLiveChannel) {
  // A window the test never outlasts, however slow the machine.
  StartAgent({{"KAVRO_AUTH_WINDOW_SEC", "600"}});
  Device d = Pair();
  const Headers from = {{"X-Forwarded-For", "198.51.100.40"}};
  WsDialOptions dial_from;
  dial_from.headers = from;
  // Five more than the limit, so exactly five failures are answered as rate limited.
  constexpr int kFailures = 35;  // the limit is 30
  constexpr int kPerConnection = 5;
  std::map<std::pair<std::string, std::string>, int> answers;  // code, reason
  // 35 / 5 = 7 connections. The inner loop stops at five per connection or at the total, whichever
  // comes first.
  for (int sent = 0; sent < kFailures;) {
    WsDialResult dial = WsClient::Dial(addr_, dial_from);
    ASSERT_TRUE(dial.client) << dial.error;
    int here = 0;
    for (; here < kPerConnection && sent < kFailures; ++here, ++sent) {
      ASSERT_TRUE(dial.client->SendText(R"({"type":"auth","payload":{"device_id":")" + d.id +
                                        R"(","device_token":"guess-)" + std::to_string(sent) +
                                        R"("}})"));
      // As in the oversized test: an auth_error first, then the status message.
      auto error = dial.client->Read(milliseconds(10000));
      auto status = dial.client->Read(milliseconds(10000));
      ASSERT_TRUE(error && status) << sent;
      json::object e = json::parse(error->data).as_object();
      json::object st = json::parse(status->data).as_object();
      EXPECT_EQ(Text(e, "type"), "auth_error");
      const json::value* code = e.if_contains("payload");
      // The code comes from the auth_error payload, the reason from the status message. A missing
      // payload is counted with an empty code.
      ++answers[{code != nullptr && code->is_object() ? Text(code->as_object(), "code") : "",
                 Text(st.at("payload").as_object(), "reason")}];
    }
    // A connection that took five failures must be closed with 1008. Since 35 divides by 5, every
    // connection here takes five.
    if (here == kPerConnection) {
      EXPECT_TRUE(dial.client->WaitEnded(milliseconds(10000)));
      EXPECT_EQ(dial.client->CloseCode(), 1008) << dial.client->EndReason();
    }
  }
  using Answer = std::pair<std::string, std::string>;
  // The first 30 failures are invalid_credentials; the last five are rate_limited.
  EXPECT_EQ(answers, (std::map<Answer, int>{{{"invalid_credentials", "auth failed"}, 30},
                                            {{"rate_limited", "too many attempts"}, 5}}));

  // The device itself, from the same address, right after.
  WsDialResult dial = WsClient::Dial(addr_, dial_from);
  // From the same address, straight after the 35 failures.
  ASSERT_TRUE(dial.client) << dial.error;
  ASSERT_TRUE(dial.client->SendText(R"({"type":"auth","payload":{"device_id":")" + d.id +
                                    R"(","device_token":")" + d.token + R"("}})"));
  // Correct credentials get auth_ok followed by the session list, despite the address's failures.
  auto ok = dial.client->Read(milliseconds(10000));
  auto list = dial.client->Read(milliseconds(10000));
  ASSERT_TRUE(ok && list);
  EXPECT_EQ(Text(json::parse(ok->data).as_object(), "type"), "auth_ok") << ok->data;
  EXPECT_EQ(Text(json::parse(list->data).as_object(), "type"), "session_list") << list->data;

  // Admin requests, right token or not, and pairing from that address still
  // meet 429.
  Headers admin = from;
  admin.emplace_back("Authorization", std::string("Bearer ") + kAdminToken);
  // The address stays over its guessing budget for admin routes, even with the right token.
  EXPECT_EQ(Do("GET", "/api/v1/devices", "", admin).status, 429);
  EXPECT_EQ(Do("POST", "/api/v1/pair/start", std::string(R"({"pair_code":")") + kPairCode + "\"}",
               from)
                .status,
            429);

  // Every failure counted; five audited, the rest suppressed.
  auto m = Metrics();
  EXPECT_EQ(m["kavro_ws_auth_failures_total"], kFailures);
  EXPECT_EQ(m["kavro_auth_device_failures_total"], kFailures);
  // Five rate-limited WebSocket answers plus the admin and pairing 429s: 7.
  EXPECT_EQ(m["kavro_auth_rate_limited_total"], 5 + 2);
  // Thirty suppressed: 35 failures minus the five written to the trail.
  EXPECT_EQ(m["kavro_audit_suppressed_total"], kFailures - 5);
  auto entries = AuditItems("source=ws&action=auth&limit=500");
  // Newest first: the device's successful auth, then the five recorded failures, all under its own
  // id.
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(Text(entries[0], "result"), "ok");
  EXPECT_EQ(Text(entries[0], "device_id"), d.id);
  for (size_t i = 1; i < entries.size(); ++i) {
    EXPECT_EQ(Text(entries[i], "result"), "failed");
    EXPECT_EQ(Text(entries[i], "device_id"), d.id);
  }
}

// Wrong device tokens are never refused in advance, but counted, and
// audited a few times per address per window with one later summary.
TEST_F(ApiE2ETest, WrongDeviceTokensAreCountedAndAuditedThrottled) {
  // A window long enough for the hundred requests even on a slow machine.
  StartAgent({{"KAVRO_AUTH_WINDOW_SEC", "8"}});
  Device d = Pair();
  const Headers from = {{"X-Forwarded-For", "198.51.100.30"}};
  // Returns only the status code.
  auto as_device = [&](const std::string& id, const std::string& token) {
    Headers h = from;
    h.emplace_back("X-Device-Id", id);
    h.emplace_back("Authorization", "Bearer " + token);
    return Do("GET", "/api/v1/sessions", "", h).status;
  };
  // The first failure starts the address's windows.
  ASSERT_EQ(as_device(d.id, "wrong-first"), 401);
  // The windows of the address began before this moment.
  const auto first_done = std::chrono::steady_clock::now();
  // 99 more wrong tokens make 100, and each one is refused with 401, never 429.
  for (int i = 1; i < 100; ++i) ASSERT_EQ(as_device(d.id, "wrong-" + std::to_string(i)), 401) << i;
  // The right token still works from the guessing address.
  EXPECT_EQ(as_device(d.id, d.token), 200);
  // The address is past the guessing limit for admin requests, though.
  Headers admin = from;
  admin.emplace_back("Authorization", std::string("Bearer ") + kAdminToken);
  EXPECT_EQ(Do("GET", "/api/v1/devices", "", admin).status, 429);

  auto m = Metrics();
  // All 100 failures are counted; 95 were suppressed, so five were audited.
  EXPECT_EQ(m["kavro_auth_device_failures_total"], 100);
  EXPECT_EQ(m["kavro_audit_suppressed_total"], 95);
  auto failures = AuditItems("source=http&action=auth&limit=500");
  ASSERT_EQ(failures.size(), 5u);
  for (const auto& e : failures) {
    EXPECT_EQ(Text(e, "device_id"), d.id);
    EXPECT_EQ(Text(e, "result"), "failed");
  }

  // The next failure after the window brings the summary with it.
  std::this_thread::sleep_until(first_done + std::chrono::milliseconds(8500));
  // A new failure, from a new device id, after the window has ended.
  ASSERT_EQ(as_device("someone-else", "wrong"), 401);
  failures = AuditItems("source=http&action=auth&limit=500");
  // Seven entries: the earlier five, the summary and this new failure.
  ASSERT_EQ(failures.size(), 7u);
  EXPECT_EQ(Text(failures[0], "device_id"), "someone-else");
  // The summary has no device id and names the count suppressed and the address.
  EXPECT_EQ(Text(failures[1], "device_id"), "");
  EXPECT_EQ(Text(failures[1], "result"), "failed");
  EXPECT_EQ(Text(failures[1], "error"), "95 more failures from 198.51.100.30 suppressed");
}

// A client behind a loopback forwarder can name any address: the limit over
// all addresses stops it, and the file stays small.
TEST_F(ApiE2ETest, PairingWithRotatingForwardedAddressesMeetsTheGlobalLimit) {
  // Twenty attempts in total across all addresses.
  StartAgent({{"KAVRO_PAIR_GLOBAL_MAX_ATTEMPTS", "20"}});
  std::map<int, int> statuses;
  for (int i = 0; i < 300; ++i) {
    // Three hundred distinct addresses: the third octet is i / 250 and the last is i % 250 + 1.
    // For example, i = 251 gives third octet 1 and last octet 2. No address comes near its own
    // per-address limit.
    const std::string client = fmt::format("10.0.{}.{}", i / 250, i % 250 + 1);
    auto res = Do("POST", "/api/v1/pair/start", R"({"pair_code":"guess"})",
                  {{"X-Forwarded-For", client}});
    ++statuses[res.status];
    if (res.status == 429) {
      EXPECT_FALSE(res.Header("retry-after").empty());
    }
  }
  // The first 20 wrong codes get 401; every attempt after that gets 429.
  EXPECT_EQ(statuses, (std::map<int, int>{{401, 20}, {429, 280}}));
  struct stat st;
  ASSERT_EQ(::stat((DataDir() + "/pair_limiter.json").c_str(), &st), 0);
  // The saved file stays under 2 KiB, although 300 addresses were named.
  EXPECT_LT(st.st_size, 2048);
}

// Forwarded values that are not addresses count as the peer's: they neither
// get budgets of their own nor reach the file, and refused attempts do not
// rewrite it.
TEST_F(ApiE2ETest, NonAddressForwardedValuesKeepThePairLimiterFileSmall) {
  StartAgent();
  std::map<int, int> statuses;
  struct stat first {};
  for (int i = 0; i < 200; ++i) {
    // A five-digit index keeps each value distinct, and 60000 'z's make it large and not an
    // address.
    std::string junk = fmt::format("{:05}", i) + std::string(60000, 'z');
    auto res = Do("POST", "/api/v1/pair/start", R"({"pair_code":"guess"})",
                  {{"X-Forwarded-For", junk}});
    ++statuses[res.status];
    // At i = 10, the eleventh attempt and the first refused one, the file's inode is recorded.
    if (i == 10) {
      ASSERT_EQ(::stat((DataDir() + "/pair_limiter.json").c_str(), &first), 0);
    }
  }
  // Every attempt counts against the loopback peer: ten wrong codes get 401, then 190 get 429.
  EXPECT_EQ(statuses, (std::map<int, int>{{401, 10}, {429, 190}}));
  struct stat st;
  ASSERT_EQ(::stat((DataDir() + "/pair_limiter.json").c_str(), &st), 0);
  // Under 1 KiB: none of the 60 KB values was stored.
  EXPECT_LT(st.st_size, 1024);
  // Saves replace the file whole: the same file means no save since.
  EXPECT_EQ(st.st_ino, first.st_ino);
  std::ifstream in(DataDir() + "/pair_limiter.json");
  std::string file((std::istreambuf_iterator<char>(in)), {});
  // Only the loopback bucket exists, holding exactly ten timestamps.
  EXPECT_TRUE(std::regex_match(
      file, std::regex(R"(\{"buckets":\{"127\.0\.0\.1":\[("[0-9T:.Z-]+",){9}"[0-9T:.Z-]+"\]\}\})")))
      << file;
}

}  // namespace
}  // namespace kavro::testing
