// The agent's settings, read once from the KAVRO_ environment variables at
// start-up and never changed afterwards.
#ifndef KAVRO_CONFIG_CONFIG_H_
#define KAVRO_CONFIG_CONFIG_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace kavro::config {

// An absent list: no item survived the list rule.
using List = std::optional<std::vector<std::string>>;

struct Config {
  std::string addr;
  std::string pair_code;
  std::string watch_pair_code;
  std::string admin_token;
  std::string data_dir;
  std::string policy_path;
  int64_t read_interval_ms = 0;
  int64_t capture_lines = 0;
  int64_t pair_window_s = 0;
  int64_t pair_max_tries = 0;
  int64_t pair_global_max_tries = 0;
  int64_t audit_max_mb = 0;
  int64_t audit_max_files = 0;
  int64_t audit_field_max = 0;
  int64_t auth_window_s = 0;
  int64_t auth_audit_max = 0;
  int64_t auth_audit_total_max = 0;
  int64_t auth_max_failures = 0;
  int64_t auth_max_addresses = 0;
  std::string tls_cert_path;
  std::string tls_key_path;
  List ws_origins;
  List ws_cidrs;
  List http_cidrs;
  std::string output_mode;
  std::string output_wake;
  // "off", "auto" or anything else ("on"): see agent.cpp.
  std::string tmux_channel;
  int64_t safety_pass_ms = 0;
  int64_t tmux_timeout_ms = 0;
  int64_t replay_pane_mb = 0;
  int64_t replay_total_mb = 0;
  int64_t replay_gone_panes = 0;
  int64_t ws_max_subscriptions = 0;
  int64_t pane_id_max_bytes = 0;
  bool web_ui = true;
  // The HTTP layer's bounds (http::Limits, http::WebSocketLimits), in the
  // units of their variables; the agent hands them over as values.
  int64_t max_connections = 0;
  int64_t max_connections_per_addr = 0;
  int64_t http_idle_s = 0;
  int64_t http_body_s = 0;
  int64_t http_workers = 0;
  int64_t ws_auth_s = 0;
  int64_t ws_send_s = 0;
  int64_t ws_send_queue_mb = 0;
  int64_t ws_reply_queue_kb = 0;
};

// Reads every setting. Fails only when the home directory cannot be found,
// with that lookup's own error.
common::Result<Config> Load();

// The text rule: the variable's value when set and non-empty, else fallback.
std::string EnvOr(const char* name, const std::string& fallback);
// The integer rule: unset, empty or malformed gives `def`; a value below
// `min` gives `min`.
int64_t EnvIntMin(const char* name, int64_t def, int64_t min);
// The list rule: split at commas, items trimmed, empty items dropped; absent
// when nothing is left.
List EnvList(const char* name);
// The switch rule: "on" or "off" exactly; unset or anything else gives `def`.
bool EnvSwitch(const char* name, bool def);

// The rules on values rather than variables (shared with the fuzzers).
int64_t ParseIntMin(const char* value, int64_t def, int64_t min);
List ParseList(std::string_view value);
bool ParseSwitch(const char* value, bool def);
std::string ApplyAddressRule(std::string addr);

// The user's home directory: HOME, or the user database when HOME is unset.
common::Result<std::string> HomeDir();

}  // namespace kavro::config

#endif  // KAVRO_CONFIG_CONFIG_H_
