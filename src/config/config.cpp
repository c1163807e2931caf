/*
 * Builds the Config from KAVRO_ environment variables, one rule per value kind: text falls back
 * when unset or empty, integers fall back when malformed and are raised to a floor, lists are
 * split at commas, switches take only "on" or "off". Integers that feed nanosecond, byte or timer
 * arithmetic are then capped. The home directory is the only source of failure and must be found
 * first, since the default data and policy paths derive from it.
 */
#include "config/config.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>

#include "common/file.h"
#include "common/text.h"

namespace kavro::config {
namespace {

// Largest values whose derived quantities (nanoseconds, bytes) still fit a
// signed 64-bit integer; larger ones are clamped here.
constexpr int64_t kMaxIntervalMs = std::numeric_limits<int64_t>::max() / 1000000;
// Windows in seconds are capped so their nanoseconds fit.
constexpr int64_t kMaxWindowS = std::numeric_limits<int64_t>::max() / 1000000000;
// Sizes in MB are capped so their bytes fit.
constexpr int64_t kMaxMB = std::numeric_limits<int64_t>::max() >> 20;
// A day at most for the HTTP layer's waits: they become timer durations.
constexpr int64_t kMaxWaitS = 86400;

}  // namespace

std::string EnvOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  // Set but empty counts as unset.
  if (v == nullptr || *v == '\0') return fallback;
  return v;
}

int64_t ParseIntMin(const char* value, int64_t def, int64_t min) {
  if (value == nullptr || *value == '\0') return def;
  std::string_view s(value);
  bool neg = false;
  // At most one sign is taken; "+" or "-" alone falls to def below.
  if (s.front() == '+' || s.front() == '-') {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return def;
  // Accumulate as a negative number so that INT64_MIN parses too.
  int64_t acc = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return def;
    int d = c - '0';
    // (min + d) / 10 truncates toward zero, which for this negative value is the ceiling, so an
    // acc below it would make acc * 10 - d pass INT64_MIN; such input gives def.
    if (acc < (std::numeric_limits<int64_t>::min() + d) / 10) return def;
    acc = acc * 10 - d;
  }
  if (!neg) {
    // "9223372036854775808" reaches INT64_MIN but has no positive counterpart, so it gives def.
    if (acc == std::numeric_limits<int64_t>::min()) return def;
    acc = -acc;
  }
  // A floor, not an error: "-5" with min 1 gives 1.
  return acc < min ? min : acc;
}

int64_t EnvIntMin(const char* name, int64_t def, int64_t min) {
  return ParseIntMin(std::getenv(name), def, min);
}

List ParseList(std::string_view value) {
  // " a, ,b ," gives ["a", "b"]; "," or all white space gives nullopt.
  value = common::TrimASCIISpace(value);
  if (value.empty()) return std::nullopt;
  std::vector<std::string> items;
  size_t start = 0;
  for (;;) {
    size_t comma = value.find(',', start);
    // Without a further comma the item runs to the end of the value.
    const size_t len = comma == std::string_view::npos ? std::string_view::npos : comma - start;
    std::string_view item = common::TrimASCIISpace(value.substr(start, len));
    if (!item.empty()) items.emplace_back(item);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (items.empty()) return std::nullopt;
  return items;
}

List EnvList(const char* name) {
  const char* v = std::getenv(name);
  return ParseList(v == nullptr ? std::string_view{} : std::string_view(v));
}

bool ParseSwitch(const char* value, bool def) {
  // Only exact lower case counts: "ON" or "" gives def.
  if (value == nullptr) return def;
  const std::string_view v(value);
  if (v == "on") return true;
  if (v == "off") return false;
  return def;
}

bool EnvSwitch(const char* name, bool def) { return ParseSwitch(std::getenv(name), def); }

std::string ApplyAddressRule(std::string addr) {
  if (!addr.empty() && addr.front() == ':') addr.insert(0, "0.0.0.0");
  return addr;
}

common::Result<std::string> HomeDir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr) {
    // A set but empty HOME is an error and does not fall back to the user database.
    if (*home == '\0') return common::Error::New("$HOME is not defined");
    return std::string(home);
  }
  // Without HOME, ask the user database (Linux; macOS always sets HOME).
  struct passwd pw;
  struct passwd* found = nullptr;
  // If the entry does not fit in 16 KiB, getpwuid_r fails with ERANGE and the lookup reports the
  // same error as a missing HOME.
  std::vector<char> buf(16384);
  int err = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found);
  if (err == 0 && found != nullptr && found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return std::string(found->pw_dir);
  }
  return common::Error::New("$HOME is not defined");
}

common::Result<Config> Load() {
  auto home = HomeDir();
  if (!home) return home.error();
  Config c;
  // data_dir is set before policy_path, whose default lies inside it.
  c.data_dir = EnvOr("KAVRO_DATA_DIR", common::JoinPath(*home, ".kavro-agent"));
  c.policy_path = EnvOr("KAVRO_POLICY_PATH", common::JoinPath(c.data_dir, "policy.yaml"));
  // The floor of 100 is applied first, then the cap.
  c.read_interval_ms = std::min(EnvIntMin("KAVRO_READ_INTERVAL_MS", 500, 100), kMaxIntervalMs);
  c.capture_lines = EnvIntMin("KAVRO_CAPTURE_LINES", 2000, 50);
  c.addr = ApplyAddressRule(EnvOr("KAVRO_ADDR", ":8787"));
  c.pair_code = EnvOr("KAVRO_PAIR_CODE", "");
  c.watch_pair_code = EnvOr("KAVRO_WATCH_PAIR_CODE", "");
  c.admin_token = EnvOr("KAVRO_ADMIN_TOKEN", "");
  c.pair_window_s = std::min(EnvIntMin("KAVRO_PAIR_WINDOW_SEC", 60, 1), kMaxWindowS);
  c.pair_max_tries = EnvIntMin("KAVRO_PAIR_MAX_ATTEMPTS", 10, 1);
  c.pair_global_max_tries = EnvIntMin("KAVRO_PAIR_GLOBAL_MAX_ATTEMPTS", 60, 1);
  c.audit_max_mb = std::min(EnvIntMin("KAVRO_AUDIT_MAX_MB", 10, 1), kMaxMB);
  c.audit_max_files = EnvIntMin("KAVRO_AUDIT_MAX_FILES", 5, 1);
  c.audit_field_max = EnvIntMin("KAVRO_AUDIT_FIELD_MAX_BYTES", 4096, 64);
  c.auth_window_s = std::min(EnvIntMin("KAVRO_AUTH_WINDOW_SEC", 60, 1), kMaxWindowS);
  c.auth_audit_max = EnvIntMin("KAVRO_AUTH_AUDIT_MAX", 5, 1);
  c.auth_audit_total_max = EnvIntMin("KAVRO_AUTH_AUDIT_TOTAL_MAX", 100, 1);
  c.auth_max_failures = EnvIntMin("KAVRO_AUTH_MAX_FAILURES", 30, 1);
  c.auth_max_addresses = EnvIntMin("KAVRO_AUTH_MAX_ADDRESSES", 4096, 16);
  c.tls_cert_path = EnvOr("KAVRO_TLS_CERT_PATH", "");
  c.tls_key_path = EnvOr("KAVRO_TLS_KEY_PATH", "");
  c.ws_origins = EnvList("KAVRO_WS_ALLOWED_ORIGINS");
  c.ws_cidrs = EnvList("KAVRO_WS_ALLOWED_CIDRS");
  c.http_cidrs = EnvList("KAVRO_HTTP_ALLOWED_CIDRS");
  c.output_mode = EnvOr("KAVRO_OUTPUT_MODE", "snapshot");
  c.output_wake = EnvOr("KAVRO_OUTPUT_WAKE", "auto");
  c.tmux_channel = EnvOr("KAVRO_TMUX_CHANNEL", "auto");
  c.safety_pass_ms = std::min(EnvIntMin("KAVRO_SAFETY_PASS_MS", 10000, 1000), kMaxIntervalMs);
  c.tmux_timeout_ms = std::min(EnvIntMin("KAVRO_TMUX_TIMEOUT_MS", 10000, 100), kMaxIntervalMs);
  c.replay_pane_mb = std::min(EnvIntMin("KAVRO_REPLAY_PANE_MB", 8, 1), kMaxMB);
  c.replay_total_mb = std::min(EnvIntMin("KAVRO_REPLAY_TOTAL_MB", 64, 1), kMaxMB);
  c.replay_gone_panes = EnvIntMin("KAVRO_REPLAY_GONE_PANES", 4096, 1);
  c.ws_max_subscriptions = EnvIntMin("KAVRO_WS_MAX_SUBSCRIPTIONS", 64, 1);
  c.pane_id_max_bytes = EnvIntMin("KAVRO_PANE_ID_MAX_BYTES", 256, 32);
  c.web_ui = EnvSwitch("KAVRO_WEB_UI", true);
  c.max_connections = EnvIntMin("KAVRO_MAX_CONNECTIONS", 1024, 16);
  c.max_connections_per_addr = EnvIntMin("KAVRO_MAX_CONNECTIONS_PER_ADDR", 64, 1);
  c.http_idle_s = std::min(EnvIntMin("KAVRO_HTTP_IDLE_SEC", 60, 1), kMaxWaitS);
  c.http_body_s = std::min(EnvIntMin("KAVRO_HTTP_BODY_SEC", 30, 1), kMaxWaitS);
  // Worker threads are capped at 256.
  c.http_workers = std::min<int64_t>(EnvIntMin("KAVRO_HTTP_WORKERS", 8, 1), 256);
  c.ws_auth_s = std::min(EnvIntMin("KAVRO_WS_AUTH_SEC", 30, 1), kMaxWaitS);
  c.ws_send_s = std::min(EnvIntMin("KAVRO_WS_SEND_SEC", 10, 1), kMaxWaitS);
  c.ws_send_queue_mb = std::min<int64_t>(EnvIntMin("KAVRO_WS_SEND_QUEUE_MB", 8, 1), 4096);
  // 4 << 20 KB caps the reply queue at 4 GiB.
  c.ws_reply_queue_kb = std::min<int64_t>(EnvIntMin("KAVRO_WS_REPLY_QUEUE_KB", 1024, 64), 4 << 20);
  return c;
}

}  // namespace kavro::config
