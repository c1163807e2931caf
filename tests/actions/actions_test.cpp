// The pane-action path over the in-memory tmux (which records every call and
// fails on cue), the default policy, a real audit log and the counters: for
// every action, what reaches tmux, what comes back, what is counted and what
// the audit trail holds.
#include "actions/actions.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audit/logger.h"
#include "audit/recorder.h"
#include "auth/store.h"
#include "common/file.h"
#include "metrics/metrics.h"
#include "policy/policy.h"
#include "support/temp_dir.h"
#include "tmux/memory.h"

namespace kavro::actions {
namespace {

using common::Error;
using common::Status;

// What an action came to: its error, or none.
Status Done(const common::Result<tmux::Pane>& r) {
  // Drops the pane on success so Split and NewWindow, which return a Result, fit the same
  // Status-returning case table as the other actions; only the error is compared.
  if (!r) return r.error();
  return {};
}

// The audit trail, oldest first, without time stamps.
std::vector<audit::Entry> Trail(audit::Logger& log) {
  std::vector<audit::Entry> out;
  // Reads one backward page of up to 100 entries; each test here writes far fewer, so one page
  // holds the whole trail.
  auto page = log.ReadEntriesBackward("audit.log", -1, 100);
  // A failed read yields an empty trail, which the callers' size assertions then catch.
  if (!page) return out;
  // The page runs newest first; walking it in reverse gives oldest first, the order in which the
  // cases list their expected entries.
  for (auto it = page->entries.rbegin(); it != page->entries.rend(); ++it) {
    audit::Entry e = it->entry;
    // Every written entry must carry a time stamp; it is cleared afterwards so the encoded entry
    // compares byte for byte with an expected one built without a stamp.
    EXPECT_FALSE(e.timestamp.empty());
    e.timestamp.clear();
    out.push_back(std::move(e));
  }
  return out;
}

// Expected audit entry; the device is fixed to "dev-1" because every actor in the tables uses it,
// and a caller that needs another device overwrites the field.
audit::Entry Entry(std::string source, std::string action, std::string pane, std::string result,
                   std::string command = "", std::string rule = "", std::string error = "") {
  audit::Entry e;
  e.source = std::move(source);
  e.device_id = "dev-1";
  e.pane_id = std::move(pane);
  e.action = std::move(action);
  e.command = std::move(command);
  e.result = std::move(result);
  e.rule = std::move(rule);
  e.error = std::move(error);
  return e;
}

// A registry in `dir` with "dev-1", which drives, and "dev-w", which watches.
std::unique_ptr<auth::Store> Devices(const std::string& dir) {
  // A fmt format string: the doubled braces are literal JSON braces and the two {} take the device
  // id, then the role.
  const std::string record =
      R"({{"device_id":"{}","token_hash":"x","created_at":"2024-01-01T00:00:00Z",)"
      R"("last_seen_at":"2024-01-01T00:00:00Z","revoked":false,"role":"{}"}})";
  // fmt::runtime is needed because the format is a run-time std::string, not a literal fmt can
  // check when compiling.
  const std::string content = "[" + fmt::format(fmt::runtime(record), "dev-1", "drive") + "," +
                              fmt::format(fmt::runtime(record), "dev-w", "watch") + "]";
  // The file must exist before NewStore reads the directory, or the registry would start without
  // the two devices.
  EXPECT_TRUE(common::WriteFileAtomic(common::JoinPath(dir, "devices.json"), content, 0600,
                                      false));
  auto store = auth::NewStore(dir);
  EXPECT_TRUE(store);
  // A null store makes the caller's ASSERT_TRUE stop the test; the EXPECT above has already
  // reported why.
  return store ? std::move(*store) : nullptr;
}

// Each case gets a fresh log, counters and registry, so trails and counts start empty; only the
// MemoryTmux is shared, and it is reset before each case.
TEST(PaneActionsTest, EveryActionInOrderPolicyTmuxCountersAudit) {
  tmux::MemoryTmux tmux;
  const std::unique_ptr<policy::Engine> policy = policy::Default();
  const Actor http{"http", "dev-1"};
  const Actor ws{"ws", "dev-1"};
  // The exact message the in-memory tmux gives for send-keys to a pane it lacks; the input case
  // expects it passed through unchanged, both as the Status message and as the audit entry's
  // error.
  const std::string missing =
      "tmux [send-keys -t main:9.9]: exit status 1 (can't find pane: main:9.9\n)";
  struct Case {
    std::string name;
    std::function<Status(PaneActions&)> act;
    // Makes tmux fail: (operation, error text).
    std::optional<std::pair<std::string, std::string>> failing;
    std::vector<std::string> tmux_ops;  // what reached tmux, in order
    // Empty means neither refusal code; the loop then checks that the error carries neither.
    std::optional<Errc> refused;        // the code of a refusal
    std::string error;                  // the error's text ("" on success)
    // The action's own audit entry, last in the trail; empty means the action writes no entry at
    // all.
    std::optional<audit::Entry> audited;
    // The expected values of commands_sent and commands_blocked after the single action.
    uint64_t sent = 0, blocked = 0;
    std::vector<audit::Entry> lines = {};  // the submitted lines, audited first
  };
  // The expected tmux ops show where each action stops: a blocked or unconfirmed action never
  // reaches tmux, a cued failure still records its op as called, and Input checks AlternateScreen
  // before SendKeys. Input is never judged as confirmed, so "terraform apply" is refused there
  // while Command passes it with confirm set; closing unconfirmed is refused with kConfirmRequired
  // but counts as neither sent nor blocked.
  const std::vector<Case> cases = {
      {"command sent", [&](PaneActions& a) { return a.Command(http, "main:0.0", "ls", false); },
       {}, {"TypeText"}, {}, "", Entry("http", "command", "main:0.0", "sent", "ls"), 1, 0},
      {"command denied: tmux never asked",
       [&](PaneActions& a) { return a.Command(http, "main:0.0", "rm -rf /", true); }, {}, {},
       Errc::kPolicyDenied, "denylist",
       Entry("http", "command", "main:0.0", "blocked", "rm -rf /", "denylist"), 0, 1},
      {"command that needs confirming, unconfirmed",
       [&](PaneActions& a) { return a.Command(http, "main:0.0", "git push o --force", false); },
       {}, {}, Errc::kPolicyDenied, "confirm_required",
       Entry("http", "command", "main:0.0", "blocked", "git push o --force", "confirm_required"),
       0, 1},
      {"command that needs confirming, confirmed",
       [&](PaneActions& a) { return a.Command(http, "main:0.0", "git push o --force", true); },
       {}, {"TypeText"}, {}, "",
       Entry("http", "command", "main:0.0", "sent", "git push o --force"), 1, 0},
      {"command tmux refuses: audited with tmux's text, not counted",
       [&](PaneActions& a) { return a.Command(http, "main:0.0", "ls", false); },
       std::pair<std::string, std::string>{"TypeText", "tmux is gone"}, {"TypeText"}, {},
       "tmux is gone",
       Entry("http", "command", "main:0.0", "error", "ls", "", "tmux is gone"), 0, 0},
      {"input sent, line by line",
       [&](PaneActions& a) { return a.Input(ws, "main:0.1", "ls\npwd\n"); }, {},
       {"AlternateScreen", "SendKeys"}, {}, "",
       Entry("ws", "input", "main:0.1", "sent", "ls\npwd\n"), 1, 0,
       {Entry("ws", "line", "main:0.1", "sent", "ls"), Entry("ws", "line", "main:0.1", "sent", "pwd")}},
      {"input denied: never judged as confirmed",
       [&](PaneActions& a) { return a.Input(ws, "main:0.1", "terraform apply\n"); }, {}, {},
       Errc::kPolicyDenied, "confirm_required",
       Entry("ws", "input", "main:0.1", "blocked", "terraform apply\n", "confirm_required"), 0,
       1},
      {"input to a pane that is not there",
       [&](PaneActions& a) { return a.Input(ws, "main:9.9", "x"); }, {}, {"SendKeys"}, {},
       missing, Entry("ws", "input", "main:9.9", "error", "x", "", missing), 0, 0},
      {"resize: neither counted nor audited",
       [&](PaneActions& a) { return a.Resize(ws, "main:0.0", 100, 40); }, {}, {"Resize"}, {}, "",
       {}, 0, 0},
      {"split", [&](PaneActions& a) { return Done(a.Split(http, "main:0.0", "v")); }, {},
       {"Split"}, {}, "", Entry("http", "split_pane", "main:0.0", "created"), 0, 0},
      {"split tmux refuses",
       [&](PaneActions& a) { return Done(a.Split(http, "main:0.0", "h")); },
       std::pair<std::string, std::string>{"Split", "no space for new pane"}, {"Split"}, {},
       "no space for new pane",
       Entry("http", "split_pane", "main:0.0", "error", "", "", "no space for new pane"), 0, 0},
      {"new window, named",
       [&](PaneActions& a) { return Done(a.NewWindow(http, "main:0.0", "build")); }, {},
       {"NewWindow"}, {}, "", Entry("http", "new_window", "main:0.0", "created", "build"), 0, 0},
      {"rename",
       [&](PaneActions& a) { return a.RenameWindow(http, "main:0.0", "logs"); }, {},
       {"RenameWindow"}, {}, "", Entry("http", "rename_window", "main:0.0", "renamed", "logs"),
       0, 0},
      {"rename to a blank name: refused before tmux, audited as an error",
       [&](PaneActions& a) { return a.RenameWindow(http, "main:0.0", "  "); }, {}, {}, {},
       "empty window name",
       Entry("http", "rename_window", "main:0.0", "error", "  ", "", "empty window name"), 0, 0},
      {"close unconfirmed: tmux never asked",
       [&](PaneActions& a) { return a.ClosePane(http, "main:0.1", false); }, {}, {},
       Errc::kConfirmRequired, "confirm_required",
       Entry("http", "close_pane", "main:0.1", "confirm_required"), 0, 0},
      {"close confirmed", [&](PaneActions& a) { return a.ClosePane(http, "main:0.1", true); }, {},
       {"Kill"}, {}, "", Entry("http", "close_pane", "main:0.1", "closed"), 0, 0},
  };
  // SCOPED_TRACE puts the case name on every failure inside this iteration.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kavro::testing::TempDir dir;
    auto log = audit::NewLogger(dir.path(), 0, 0);
    ASSERT_TRUE(log);
    metrics::Collector counters;
    // The recorder writes entries to the log and counts each one in the same Collector the actions
    // use, which the loop's end checks through the Prometheus text.
    audit::Recorder recorder(log->get(), nullptr, &counters);
    auto devices = Devices(dir.path());
    ASSERT_TRUE(devices);
    PaneActions actions(tmux, *policy, recorder, &counters, *devices);
    // Reset clears the panes, the recorded calls and any failure cued by the previous case before
    // the two panes are added back.
    tmux.Reset();
    tmux.AddPane({"main:0.0", "main", "zsh", "host"}, "$ ");
    tmux.AddPane({"main:0.1", "main", "zsh", "host"}, "$ ");
    // Cued before the action runs, so the named operation returns this error when it is called.
    if (c.failing) tmux.Fail(c.failing->first, Error::New(c.failing->second));

    Status st = c.act(actions);

    // Only the operation names are compared here; the next test compares arguments.
    std::vector<std::string> ops;
    for (const auto& call : tmux.Calls()) ops.push_back(call.op);
    EXPECT_EQ(ops, c.tmux_ops);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
      // Both checks run for every failing case: with no expected code neither may be set, so a
      // tmux error cannot pass as a policy refusal.
      EXPECT_EQ(st.error().Is(Errc::kPolicyDenied), c.refused == Errc::kPolicyDenied);
      EXPECT_EQ(st.error().Is(Errc::kConfirmRequired), c.refused == Errc::kConfirmRequired);
    }
    EXPECT_EQ(counters.commands_sent.load(), c.sent);
    EXPECT_EQ(counters.commands_blocked.load(), c.blocked);
    std::vector<audit::Entry> trail = Trail(**log);
    // An action that audits nothing, such as Resize, also leaves no per-action audit counter line
    // in the Prometheus text.
    if (!c.audited) {
      EXPECT_TRUE(trail.empty());
      EXPECT_EQ(counters.RenderPrometheus().find("kavro_audit_events_by_action_total{"),
                std::string::npos);
      continue;
    }
    // The trail is the submitted lines, each a "line" entry, followed by the action's own entry;
    // "ls\npwd\n" gives two line entries and then one input entry, three in all.
    ASSERT_EQ(trail.size(), c.lines.size() + 1);
    for (size_t i = 0; i < c.lines.size(); ++i) {
      // Encoded forms are compared so a difference in any field shows.
      EXPECT_EQ(audit::EncodeEntry(trail[i]), audit::EncodeEntry(c.lines[i]));
    }
    EXPECT_EQ(audit::EncodeEntry(trail.back()), audit::EncodeEntry(*c.audited));
    // Counted in the audit counters as it was written.
    EXPECT_NE(counters.RenderPrometheus().find("kavro_audit_events_by_action_total{action=\"" +
                                               c.audited->action + "\"} 1\n"),
              std::string::npos);
  }
}

// The pane's typed line across actions of both transports: what reaches
// tmux and what the audit trail says of each submitted line.
TEST(PaneActionsTest, TypedLinesAreSharedAndJudgedWhole) {
  // One tmux, log and PaneActions serve every step in turn, because the pane's typed line carries
  // over from one step to the next.
  tmux::MemoryTmux tmux;
  const std::unique_ptr<policy::Engine> policy = policy::Default();
  kavro::testing::TempDir dir;
  auto log = audit::NewLogger(dir.path(), 0, 0);
  ASSERT_TRUE(log);
  metrics::Collector counters;
  audit::Recorder recorder(log->get(), nullptr, &counters);
  auto devices = Devices(dir.path());
  ASSERT_TRUE(devices);
  PaneActions actions(tmux, *policy, recorder, &counters, *devices);
  tmux.AddPane({"main:0.0", "main", "zsh", "host"}, "$ ");
  const Actor http{"http", "dev-1"};
  const Actor ws{"ws", "dev-1"};
  using K = tmux::KeyInput;
  const K::Kind text = K::Kind::kText, key = K::Kind::kKey;
  struct Step {
    std::string name;
    std::function<Status(std::string*)> act;
    // The arguments of each call, pane target first; typed input shows as "text:" or "key:" items.
    std::vector<std::vector<std::string>> calls;  // the arguments of each tmux call
    std::string error;                             // "" for success
    // What the action hands back through the out-parameter; Command steps pass no pointer, so
    // theirs stays empty.
    std::string refused;                           // the line or key given back
    std::vector<audit::Entry> audited;
    bool alternate = false;
  };
  const std::string clear = "key:C-e|key:C-u";
  // The line builds across steps: "rm -r" is kept, then Input's "f /" completes "rm -rf /", which
  // is refused with C-e C-u sent in place of Enter. "ls" typed by keys plus Command's " -la" is
  // audited as "ls -la". " /" alone is allowed, but after "rm -rf" it makes "rm -rf /", so only
  // the clearing keys are sent. Up makes the line unknown, audited "partial" with empty text. In
  // the alternate screen nothing is audited, and an unknown key name reaches neither tmux nor the
  // log.
  const std::vector<Step> steps = {
      {"typing without Enter is kept, not judged",
       [&](std::string* r) { return actions.Keys(ws, "main:0.0", {{text, "rm -r"}}, r); },
       {{"main:0.0", "text:rm -r"}}, "", "", {}},
      {"the rest typed over the other message type: the whole line refused",
       [&](std::string* r) { return actions.Input(ws, "main:0.0", "f /\n", r); },
       {{"main:0.0"}, {"main:0.0", "text:f /", "key:C-e", "key:C-u"}}, "denylist", "rm -rf /",
       {Entry("ws", "line", "main:0.0", "blocked", "rm -rf /", "denylist")}},
      {"the line starts afresh",
       [&](std::string* r) { return actions.Keys(ws, "main:0.0", {{text, "ls"}}, r); },
       {{"main:0.0", "text:ls"}}, "", "", {}},
      {"an HTTP command completes the typed line",
       [&](std::string*) { return actions.Command(http, "main:0.0", " -la", false); },
       {{"main:0.0"}, {"main:0.0", " -la", "enter"}}, "", "",
       {Entry("http", "command", "main:0.0", "sent", "ls -la")}},
      {"typed by keys, one at a time",
       [&](std::string* r) { return actions.Keys(ws, "main:0.0", {{text, "rm"}, {key, "Space"}, {text, "-rf"}}, r); },
       {{"main:0.0", "text:rm", "key:Space", "text:-rf"}}, "", "", {}},
      {"a command allowed alone, refused with what was typed before",
       [&](std::string*) { return actions.Command(http, "main:0.0", " /", false); },
       {{"main:0.0"}, {"main:0.0", "key:C-e", "key:C-u"}}, "denylist", "",
       {Entry("http", "command", "main:0.0", "blocked", "rm -rf /", "denylist")}},
      {"a key the agent cannot follow: the line is partial",
       [&](std::string* r) { return actions.Keys(ws, "main:0.0", {{key, "Up"}, {text, "\r"}}, r); },
       {{"main:0.0"}, {"main:0.0", "key:Up", "key:Enter"}}, "", "",
       {Entry("ws", "line", "main:0.0", "partial", "")}},
      {"in an editor nothing is judged",
       [&](std::string* r) { return actions.Keys(ws, "main:0.0", {{text, "rm -rf /"}, {key, "Enter"}}, r); },
       {{"main:0.0"}, {"main:0.0", "text:rm -rf /", "key:Enter"}}, "", "", {}, true},
      {"a key name tmux does not know",
       [&](std::string* r) { return actions.Keys(ws, "main:0.0", {{key, "Ctrl-x"}}, r); },
       {}, "invalid key name: \"Ctrl-x\"", "", {}},
  };
  // Entries already in the trail; each step checks only the ones it appended.
  size_t audited = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // Set on every step, so only the editor step sees the alternate screen and later steps see it
    // off again.
    tmux.SetAlternateScreen("main:0.0", step.alternate);
    // ClearCalls, not Reset, so the pane and its typed line survive between steps.
    tmux.ClearCalls();
    std::string refused;
    Status st = step.act(&refused);
    if (step.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), step.error);
    }
    EXPECT_EQ(refused, step.refused);
    std::vector<std::vector<std::string>> calls;
    for (const auto& call : tmux.Calls()) calls.push_back(call.args);
    EXPECT_EQ(calls, step.calls);
    std::vector<audit::Entry> trail = Trail(**log);
    ASSERT_EQ(trail.size(), audited + step.audited.size());
    for (size_t i = 0; i < step.audited.size(); ++i) {
      EXPECT_EQ(audit::EncodeEntry(trail[audited + i]), audit::EncodeEntry(step.audited[i]));
    }
    audited = trail.size();
  }
}

// Every action by a watch-role or unregistered device is refused before the policy and tmux: no
// tmux call, a "refused" entry naming that device, and no sent or blocked count.
TEST(PaneActionsTest, WatchDeviceIsRefusedEveryActionFirst) {
  tmux::MemoryTmux tmux;
  const std::unique_ptr<policy::Engine> policy = policy::Default();
  kavro::testing::TempDir dir;
  auto log = audit::NewLogger(dir.path(), 0, 0);
  ASSERT_TRUE(log);
  metrics::Collector counters;
  audit::Recorder recorder(log->get(), nullptr, &counters);
  auto devices = Devices(dir.path());
  ASSERT_TRUE(devices);
  PaneActions actions(tmux, *policy, recorder, &counters, *devices);
  tmux.AddPane({"main:0.0", "main", "zsh", "host"}, "$ ");
  struct Case {
    std::string action;  // as audited
    std::function<Status(const Actor&)> act;
  };
  const std::vector<Case> cases = {
      {"command", [&](const Actor& a) { return actions.Command(a, "main:0.0", "ls", true); }},
      // Refused before the policy: a denied text is not "blocked" but refused.
      {"input", [&](const Actor& a) { return actions.Input(a, "main:0.0", "rm -rf /\n"); }},
      {"resize", [&](const Actor& a) { return actions.Resize(a, "main:0.0", 100, 40); }},
      {"split_pane", [&](const Actor& a) { return Done(actions.Split(a, "main:0.0", "v")); }},
      {"new_window", [&](const Actor& a) { return Done(actions.NewWindow(a, "main:0.0", "b")); }},
      {"rename_window", [&](const Actor& a) { return actions.RenameWindow(a, "main:0.0", "n"); }},
      {"close_pane", [&](const Actor& a) { return actions.ClosePane(a, "main:0.0", true); }},
  };
  // A device the registry does not know is refused as well.
  for (const char* device : {"dev-w", "dev-unknown"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(device) + " " + c.action);
      tmux.Reset();
      tmux.AddPane({"main:0.0", "main", "zsh", "host"}, "$ ");
      // The log is shared by all fourteen runs (two devices, seven actions), so the trail is
      // measured before each to isolate its one new entry.
      const std::vector<audit::Entry> before = Trail(**log);
      Status st = c.act({"ws", device});
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(Errc::kWatchOnly));
      EXPECT_EQ(st.error().message(), "device is watch-only");
      EXPECT_TRUE(tmux.Calls().empty());
      std::vector<audit::Entry> trail = Trail(**log);
      ASSERT_EQ(trail.size(), before.size() + 1);
      audit::Entry want = Entry("ws", c.action, "main:0.0", "refused");
      // Replaces the "dev-1" the helper fixes, so the entry must name the acting device.
      want.device_id = device;
      EXPECT_EQ(audit::EncodeEntry(trail.back()), audit::EncodeEntry(want));
    }
  }
  // Zero after all fourteen refusals, including the "rm -rf /" input the policy would have
  // blocked.
  EXPECT_EQ(counters.commands_sent.load(), 0u);
  EXPECT_EQ(counters.commands_blocked.load(), 0u);

  // A change of role applies to the next action.
  ASSERT_TRUE(devices->SetRole("dev-w", auth::Role::kDrive));
  EXPECT_TRUE(actions.Command({"ws", "dev-w"}, "main:0.0", "ls", false));
  ASSERT_TRUE(devices->SetRole("dev-1", auth::Role::kWatch));
  EXPECT_TRUE(actions.Command({"ws", "dev-1"}, "main:0.0", "ls", false).error().Is(
      Errc::kWatchOnly));
}

}  // namespace
}  // namespace kavro::actions
