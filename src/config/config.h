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
  std::string Addr;
  std::string PairCode;
  std::string AdminToken;
  std::string DataDir;
  std::string PolicyPath;
  int64_t ReadInterval = 0;
  int64_t CaptureLines = 0;
  int64_t PairWindowS = 0;
  int64_t PairMaxTries = 0;
  int64_t PairGlobalMaxTries = 0;
  int64_t AuditMaxMB = 0;
  int64_t AuditMaxFile = 0;
  int64_t AuditFieldMax = 0;
  int64_t AuthWindowS = 0;
  int64_t AuthAuditMax = 0;
  int64_t AuthAuditTotalMax = 0;
  int64_t AuthMaxFailures = 0;
  int64_t AuthMaxAddresses = 0;
  std::string TLSCertPath;
  std::string TLSKeyPath;
  List WSOrigins;
  List WSCIDRs;
  List HTTPCIDRs;
  std::string OutputMode;
  std::string OutputWake;
  int64_t SafetyPassMs = 0;
  int64_t TmuxTimeoutMs = 0;
  int64_t ReplayPaneMB = 0;
  int64_t ReplayTotalMB = 0;
  int64_t ReplayGonePanes = 0;
  int64_t WSMaxSubscriptions = 0;
  int64_t PaneIDMaxBytes = 0;
  bool WebUI = true;
  // The HTTP layer's bounds (http::Limits, http::WebSocketLimits), in the
  // units of their variables; the agent hands them over as values.
  int64_t MaxConnections = 0;
  int64_t MaxConnectionsPerAddr = 0;
  int64_t HTTPIdleS = 0;
  int64_t HTTPBodyS = 0;
  int64_t HTTPWorkers = 0;
  int64_t WSAuthS = 0;
  int64_t WSSendS = 0;
  int64_t WSSendQueueMB = 0;
  int64_t WSReplyQueueKB = 0;
};

// Reads every setting. Fails only when the home directory cannot be found,
// with that lookup's own error.
common::Result<Config> Load();

// The text rule: the variable's value when set and non-empty, else fallback.
std::string envOr(const char* name, const std::string& fallback);
// The integer rule: unset, empty or malformed gives `def`; a value below
// `min` gives `min`.
int64_t envIntMin(const char* name, int64_t def, int64_t min);
// The list rule: split at commas, items trimmed, empty items dropped; absent
// when nothing is left.
List envList(const char* name);
// The switch rule: "on" or "off" exactly; unset or anything else gives `def`.
bool envSwitch(const char* name, bool def);

// The rules on values rather than variables (shared with the fuzzers).
int64_t parseIntMin(const char* value, int64_t def, int64_t min);
List parseList(std::string_view value);
bool parseSwitch(const char* value, bool def);
std::string applyAddressRule(std::string addr);

// The user's home directory: HOME, or the user database when HOME is unset.
common::Result<std::string> HomeDir();

}  // namespace kavro::config

#endif  // KAVRO_CONFIG_CONFIG_H_
