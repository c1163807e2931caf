/*
 * Checks how Load builds a Config from environment variables, and the rules behind it: ParseIntMin
 * for bounded integers, ParseList for comma lists, ParseSwitch for on/off flags and
 * ApplyAddressRule for the listen address. Load returns an empty optional on failure, and data_dir
 * and policy_path default to places under HOME. Before each test the ConfigTest fixture clears the
 * variables Load reads, and afterwards it puts the outer values back, since setenv and unsetenv
 * change the whole process.
 */
#include "config/config.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include <gtest/gtest.h>

namespace kavro::config {
namespace {

// Lists every variable the fixture clears and restores, HOME included; a variable missing here
// would keep whatever value the surrounding environment gives it.
const char* const kVars[] = {
    "KAVRO_ADDR", "KAVRO_PAIR_CODE", "KAVRO_WATCH_PAIR_CODE", "KAVRO_ADMIN_TOKEN", "KAVRO_DATA_DIR",
    "KAVRO_POLICY_PATH", "KAVRO_READ_INTERVAL_MS", "KAVRO_CAPTURE_LINES",
    "KAVRO_PAIR_WINDOW_SEC", "KAVRO_PAIR_MAX_ATTEMPTS", "KAVRO_AUDIT_MAX_MB",
    "KAVRO_AUDIT_MAX_FILES", "KAVRO_TLS_CERT_PATH", "KAVRO_TLS_KEY_PATH",
    "KAVRO_WS_ALLOWED_ORIGINS", "KAVRO_WS_ALLOWED_CIDRS", "KAVRO_HTTP_ALLOWED_CIDRS",
    "KAVRO_OUTPUT_MODE", "KAVRO_PAIR_GLOBAL_MAX_ATTEMPTS", "KAVRO_AUDIT_FIELD_MAX_BYTES",
    "KAVRO_AUTH_WINDOW_SEC", "KAVRO_AUTH_AUDIT_MAX", "KAVRO_AUTH_AUDIT_TOTAL_MAX",
    "KAVRO_AUTH_MAX_FAILURES",
    "KAVRO_AUTH_MAX_ADDRESSES", "KAVRO_TMUX_TIMEOUT_MS", "KAVRO_REPLAY_PANE_MB",
    "KAVRO_OUTPUT_WAKE", "KAVRO_TMUX_CHANNEL", "KAVRO_SAFETY_PASS_MS",
    "KAVRO_REPLAY_TOTAL_MB", "KAVRO_REPLAY_GONE_PANES", "KAVRO_WS_MAX_SUBSCRIPTIONS",
    "KAVRO_PANE_ID_MAX_BYTES", "KAVRO_WEB_UI", "KAVRO_MAX_CONNECTIONS",
    "KAVRO_MAX_CONNECTIONS_PER_ADDR", "KAVRO_HTTP_IDLE_SEC", "KAVRO_HTTP_BODY_SEC",
    "KAVRO_HTTP_WORKERS", "KAVRO_WS_AUTH_SEC", "KAVRO_WS_SEND_SEC", "KAVRO_WS_SEND_QUEUE_MB",
    "KAVRO_WS_REPLY_QUEUE_KB", "HOME"};

// Sets exactly the given variables (all others of the agent unset) for one
// test and restores the environment afterwards.
class ConfigTest : public ::testing::Test {
 protected:
  // Saves each value before unsetting it, so TearDown can restore only the variables that existed.
  // HOME is then pinned so that the default paths are predictable.
  void SetUp() override {
    for (const char* v : kVars) {
      if (const char* old = std::getenv(v)) saved_[v] = old;
      unsetenv(v);
    }
    setenv("HOME", "/Users/a", 1);
  }
  // Unsets everything first so that values a test set do not outlive it, then restores the saved
  // ones.
  void TearDown() override {
    for (const char* v : kVars) unsetenv(v);
    for (const auto& [k, v] : saved_) setenv(k.c_str(), v.c_str(), 1);
  }
  std::map<std::string, std::string> saved_;
};

TEST_F(ConfigTest, DefaultsWithNothingSet) {
  auto c = Load();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->addr, "0.0.0.0:8787");
  // With HOME=/Users/a, the data directory is HOME plus /.kavro-agent and the policy file sits
  // inside it.
  EXPECT_EQ(c->data_dir, "/Users/a/.kavro-agent");
  EXPECT_EQ(c->policy_path, "/Users/a/.kavro-agent/policy.yaml");
  EXPECT_EQ(c->read_interval_ms, 500);
  EXPECT_EQ(c->capture_lines, 2000);
  EXPECT_EQ(c->pair_window_s, 60);
  EXPECT_EQ(c->pair_max_tries, 10);
  EXPECT_EQ(c->audit_max_mb, 10);
  EXPECT_EQ(c->audit_max_files, 5);
  EXPECT_EQ(c->output_mode, "snapshot");
  EXPECT_EQ(c->tmux_timeout_ms, 10000);
  EXPECT_EQ(c->output_wake, "auto");
  EXPECT_EQ(c->tmux_channel, "auto");
  EXPECT_EQ(c->safety_pass_ms, 10000);
  EXPECT_EQ(c->pair_code, "");
  EXPECT_EQ(c->watch_pair_code, "");
  EXPECT_EQ(c->admin_token, "");
  EXPECT_EQ(c->tls_cert_path, "");
  EXPECT_EQ(c->tls_key_path, "");
  EXPECT_FALSE(c->ws_origins);
  EXPECT_FALSE(c->ws_cidrs);
  EXPECT_FALSE(c->http_cidrs);
  EXPECT_EQ(c->replay_pane_mb, 8);
  EXPECT_EQ(c->replay_total_mb, 64);
  EXPECT_EQ(c->replay_gone_panes, 4096);
  EXPECT_EQ(c->ws_max_subscriptions, 64);
  EXPECT_EQ(c->pane_id_max_bytes, 256);
  EXPECT_TRUE(c->web_ui);
}

// 0 is raised to the minimum (1 MiB per pane, 32 bytes of pane id). An out-of-range or non-numeric
// value falls back to the default, and 12 is taken as given.
TEST_F(ConfigTest, HubBoundsFollowTheIntegerRule) {
  setenv("KAVRO_REPLAY_PANE_MB", "0", 1);
  setenv("KAVRO_REPLAY_TOTAL_MB", "9999999999999999999", 1);
  setenv("KAVRO_REPLAY_GONE_PANES", "12", 1);
  setenv("KAVRO_WS_MAX_SUBSCRIPTIONS", "many", 1);
  setenv("KAVRO_PANE_ID_MAX_BYTES", "8", 1);
  auto c = Load();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->replay_pane_mb, 1);
  EXPECT_EQ(c->replay_total_mb, 64);
  EXPECT_EQ(c->replay_gone_panes, 12);
  EXPECT_EQ(c->ws_max_subscriptions, 64);
  EXPECT_EQ(c->pane_id_max_bytes, 32);
  // The integer rule accepts the largest int64, so the loader must lower it. Shifting the megabyte
  // count 20 bits left and back must give the same value, meaning the byte count fits in int64.
  setenv("KAVRO_REPLAY_TOTAL_MB", "9223372036854775807", 1);
  c = Load();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->replay_total_mb << 20 >> 20, c->replay_total_mb);
}

// The bounds against guessing and audit flooding: default when unset or
// malformed, raised to the minimum, taken as given otherwise.
TEST_F(ConfigTest, GuessingAndAuditBounds) {
  // field is a pointer to member, so one loop checks every bound the same way.
  struct Case {
    const char* var;
    int64_t Config::*field;
    int64_t def, min;
  } cases[] = {
      {"KAVRO_PAIR_GLOBAL_MAX_ATTEMPTS", &Config::pair_global_max_tries, 60, 1},
      {"KAVRO_AUDIT_FIELD_MAX_BYTES", &Config::audit_field_max, 4096, 64},
      {"KAVRO_AUTH_WINDOW_SEC", &Config::auth_window_s, 60, 1},
      {"KAVRO_AUTH_AUDIT_MAX", &Config::auth_audit_max, 5, 1},
      {"KAVRO_AUTH_AUDIT_TOTAL_MAX", &Config::auth_audit_total_max, 100, 1},
      {"KAVRO_AUTH_MAX_FAILURES", &Config::auth_max_failures, 30, 1},
      {"KAVRO_AUTH_MAX_ADDRESSES", &Config::auth_max_addresses, 4096, 16},
  };
  // Each variable goes through unset, malformed, zero and large, and is unset again at the end so
  // the next case starts from defaults.
  for (const auto& c : cases) {
    unsetenv(c.var);
    EXPECT_EQ(Load().value().*c.field, c.def) << c.var;
    setenv(c.var, "x", 1);
    EXPECT_EQ(Load().value().*c.field, c.def) << c.var;
    setenv(c.var, "0", 1);
    EXPECT_EQ(Load().value().*c.field, c.min) << c.var;
    setenv(c.var, "100000", 1);
    EXPECT_EQ(Load().value().*c.field, 100000) << c.var;
    unsetenv(c.var);
  }
}

// The HTTP layer's bounds: default when unset or malformed, raised to the
// minimum, lowered to the maximum (waits to a day, so that they stay timer
// durations; threads and queues to what a host can hold).
TEST_F(ConfigTest, ConnectionAndWebSocketBounds) {
  // Serves as the maximum where a field has no upper bound, so the largest input passes through
  // unchanged.
  constexpr int64_t kNone = INT64_MAX;
  struct Case {
    const char* var;
    int64_t Config::*field;
    int64_t def, min, max;
  } cases[] = {
      {"KAVRO_MAX_CONNECTIONS", &Config::max_connections, 1024, 16, kNone},
      {"KAVRO_MAX_CONNECTIONS_PER_ADDR", &Config::max_connections_per_addr, 64, 1, kNone},
      {"KAVRO_HTTP_IDLE_SEC", &Config::http_idle_s, 60, 1, 86400},
      {"KAVRO_HTTP_BODY_SEC", &Config::http_body_s, 30, 1, 86400},
      {"KAVRO_HTTP_WORKERS", &Config::http_workers, 8, 1, 256},
      {"KAVRO_WS_AUTH_SEC", &Config::ws_auth_s, 30, 1, 86400},
      {"KAVRO_WS_SEND_SEC", &Config::ws_send_s, 10, 1, 86400},
      {"KAVRO_WS_SEND_QUEUE_MB", &Config::ws_send_queue_mb, 8, 1, 4096},
      {"KAVRO_WS_REPLY_QUEUE_KB", &Config::ws_reply_queue_kb, 1024, 64, 4 << 20},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Load().value().*c.field, c.def) << c.var << " unset";
    // Empty text, letters, trailing junk and a lone sign all count as malformed.
    for (const char* malformed : {"", "abc", "12x", "-"}) {
      setenv(c.var, malformed, 1);
      EXPECT_EQ(Load().value().*c.field, c.def) << c.var << "=" << malformed;
    }
    setenv(c.var, "0", 1);
    EXPECT_EQ(Load().value().*c.field, c.min) << c.var;
    setenv(c.var, "77", 1);
    // 77 is above every minimum in this table, so each field keeps it; std::max would cover a
    // minimum above 77.
    EXPECT_EQ(Load().value().*c.field, std::max<int64_t>(77, c.min)) << c.var;
    setenv(c.var, "9223372036854775807", 1);
    // The largest int64 is lowered to the maximum, for example 256 workers or 4<<20 = 4194304 KiB
    // of reply queue.
    EXPECT_EQ(Load().value().*c.field, c.max) << c.var;
    unsetenv(c.var);
  }
}

// KAVRO_DATA_DIR is stored as written, but the derived policy path is normalized, so rel//dir/
// gives rel/dir/policy.yaml. An explicit KAVRO_POLICY_PATH wins and keeps even its leading space.
TEST_F(ConfigTest, DataDirIsVerbatimAndPolicyFollowsIt) {
  setenv("KAVRO_DATA_DIR", "/srv/k", 1);
  auto c = Load();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->policy_path, "/srv/k/policy.yaml");
  setenv("KAVRO_DATA_DIR", "rel//dir/", 1);
  c = Load();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->data_dir, "rel//dir/");
  EXPECT_EQ(c->policy_path, "rel/dir/policy.yaml");
  setenv("KAVRO_POLICY_PATH", " p.yaml", 1);
  c = Load();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->policy_path, " p.yaml");
}

// An empty HOME fails Load even when the data directory is set explicitly.
TEST_F(ConfigTest, NoHomeFailsEvenWithDataDir) {
  setenv("KAVRO_DATA_DIR", "/srv/k", 1);
  setenv("HOME", "", 1);
  EXPECT_FALSE(Load());
}

// ParseIntMin(value, def, min) gives def for unset, empty or non-decimal text and for values
// beyond int64. A value below min gives min (-3 with min 50 gives 50), and any other value is
// returned as is. A leading + is accepted and leading zeros are plain decimal (007 is 7), while
// surrounding spaces, underscores and hex are malformed.
TEST(IntegerRule, Table) {
  struct Case {
    const char* value;
    int64_t def, min, want;
  } cases[] = {
      {nullptr, 2000, 50, 2000},
      {"", 5, 1, 5},
      {"10", 2000, 50, 50},
      {"-3", 2000, 50, 50},
      {"+300", 2000, 50, 300},
      {" 300", 2000, 50, 2000},
      {"300 ", 2000, 50, 2000},
      {"abc", 500, 100, 500},
      {"0", 500, 100, 100},
      {"0", 60, 1, 1},
      {"1_000", 500, 100, 500},
      {"0x10", 500, 100, 500},
      {"+", 500, 100, 500},
      {"-", 500, 100, 500},
      {"9223372036854775807", 5, 1, 9223372036854775807},
      {"9223372036854775808", 5, 1, 5},
      {"-9223372036854775808", 5, 1, 1},
      {"-9223372036854775809", 5, 1, 5},
      {"99999999999999999999999", 5, 1, 5},
      {"007", 5, 1, 7},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseIntMin(c.value, c.def, c.min), c.want) << (c.value ? c.value : "(unset)");
  }
}

// ParseList splits on commas, trims spaces and drops empty entries, and gives nullopt rather than
// an empty vector when nothing remains. Entries are neither validated nor deduplicated.
TEST(ListRule, Table) {
  using V = std::vector<std::string>;
  struct Case {
    const char* value;
    List want;
  } cases[] = {
      {"", std::nullopt},
      {" , ,, ", std::nullopt},
      {" https://a.example , ,https://b.example:8443,", V{"https://a.example", "https://b.example:8443"}},
      {"10.0.0.0/8,10.0.0.0/8", V{"10.0.0.0/8", "10.0.0.0/8"}},
      {"not a cidr", V{"not a cidr"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseList(c.value), c.want) << c.value;
}

// ParseSwitch recognizes exactly on and off. Any other text, including OFF, a padded off, 0 or no,
// leaves the default, as do unset and empty values.
TEST(SwitchRule, Table) {
  const struct {
    const char* value;
    bool def;
    bool want;
  } cases[] = {
      {nullptr, true, true}, {nullptr, false, false}, {"", true, true},
      {"on", false, true},   {"off", true, false},    {"OFF", true, true},
      {" off", true, true},  {"0", true, true},       {"no", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseSwitch(c.value, c.def), c.want) << (c.value ? c.value : "(unset)");
  }
}

TEST_F(ConfigTest, TheWebUISwitch) {
  setenv("KAVRO_WEB_UI", "off", 1);
  EXPECT_FALSE(Load()->web_ui);
  setenv("KAVRO_WEB_UI", "disabled", 1);
  EXPECT_TRUE(Load()->web_ui);
}

// Text values are taken verbatim: the pair code keeps its spaces and Delta keeps its case. Numbers
// obey their minimums, so a pair window of 0 becomes 1, a timeout of 5 becomes 100 and a safety
// pass of 10 becomes 1000, while an empty audit file count falls back to 5.
TEST_F(ConfigTest, VariablesReachTheirFields) {
  setenv("KAVRO_ADDR", ":9000", 1);
  setenv("KAVRO_PAIR_CODE", " code ", 1);
  setenv("KAVRO_WATCH_PAIR_CODE", "watch code", 1);
  setenv("KAVRO_PAIR_WINDOW_SEC", "0", 1);
  setenv("KAVRO_AUDIT_MAX_FILES", "", 1);
  setenv("KAVRO_OUTPUT_MODE", "Delta", 1);
  setenv("KAVRO_TMUX_TIMEOUT_MS", "5", 1);
  setenv("KAVRO_OUTPUT_WAKE", "poll", 1);
  setenv("KAVRO_TMUX_CHANNEL", "off", 1);
  setenv("KAVRO_SAFETY_PASS_MS", "10", 1);
  setenv("KAVRO_WS_ALLOWED_ORIGINS", " https://x , ,https://y,", 1);
  setenv("KAVRO_HTTP_ALLOWED_CIDRS", ",,", 1);
  auto c = Load();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->addr, "0.0.0.0:9000");
  EXPECT_EQ(c->pair_code, " code ");
  EXPECT_EQ(c->watch_pair_code, "watch code");
  EXPECT_EQ(c->pair_window_s, 1);
  EXPECT_EQ(c->audit_max_files, 5);
  EXPECT_EQ(c->output_mode, "Delta");
  EXPECT_EQ(c->tmux_timeout_ms, 100);
  EXPECT_EQ(c->output_wake, "poll");
  EXPECT_EQ(c->tmux_channel, "off");
  EXPECT_EQ(c->safety_pass_ms, 1000);
  EXPECT_EQ(c->ws_origins, (std::vector<std::string>{"https://x", "https://y"}));
  EXPECT_FALSE(c->http_cidrs);
}

TEST(AddressRule, Table) {
  EXPECT_EQ(ApplyAddressRule(":8787"), "0.0.0.0:8787");
  EXPECT_EQ(ApplyAddressRule(":0"), "0.0.0.0:0");
  EXPECT_EQ(ApplyAddressRule("localhost:8787"), "localhost:8787");
  EXPECT_EQ(ApplyAddressRule("[::1]:8787"), "[::1]:8787");
  EXPECT_EQ(ApplyAddressRule(" :1"), " :1");
}

}  // namespace
}  // namespace kavro::config
