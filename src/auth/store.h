// The device registry: paired devices with the SHA-256 digests of their
// bearer tokens, persisted as "devices.json" in the data directory. One Store
// per process; every operation may be called from any thread. Creation and
// revocation are saved and flushed before they return; last-seen times are
// current in memory at once and written by the store's own timer at most
// once per interval.
#ifndef KAVRO_AUTH_STORE_H_
#define KAVRO_AUTH_STORE_H_

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/mutex.h"
#include "common/time.h"

namespace kavro::auth {

// What a device may do: watch panes only (list, subscribe, read output,
// revoke itself), or drive them as well (every pane action).
enum class Role { kDrive, kWatch };

// "drive" or "watch".
std::string_view RoleName(Role role);
// The role named exactly "drive" or "watch"; none for anything else.
std::optional<Role> ParseRole(std::string_view name);

struct Device {
  std::string device_id;
  std::string token_hash;
  common::Time created_at;
  common::Time last_seen_at;
  bool revoked = false;
  // A record written before roles existed has none: it drives, as it did.
  Role role = Role::kDrive;
};

// Appends the JSON object of a device (keys device_id, token_hash,
// created_at, last_seen_at, revoked, role in that order). Used for
// "devices.json" and for the device list of the admin API.
void AppendDeviceJson(common::JsonWriter& w, const Device& d);

struct Credentials {
  std::string device_id;
  std::string token;
};


// How often pending last-seen times are written.
inline constexpr std::chrono::milliseconds kLastSeenInterval = std::chrono::minutes(1);

class Store {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  // Stops the timer and writes the last-seen times still pending.
  ~Store();

  common::Result<Credentials> CreateDevice(Role role = Role::kDrive) EXCLUDES(mu_, seen_mu_);
  // Never writes the registry: a success only notes the time in memory.
  bool Validate(std::string_view device_id, std::string_view token) EXCLUDES(mu_, seen_mu_);
  // With current last-seen times, written or not.
  std::vector<Device> ListDevices() EXCLUDES(mu_, seen_mu_);
  // found, or an error (then found is false).
  common::Result<bool> Revoke(std::string_view device_id) EXCLUDES(mu_, seen_mu_);
  enum class SetRoleOutcome { kSet, kNotFound, kRevoked };
  // Changes the role of a device that is not revoked; saved and flushed
  // before it returns, and in force at once even when the save fails.
  common::Result<SetRoleOutcome> SetRole(std::string_view device_id, Role role)
      EXCLUDES(mu_, seen_mu_);
  // The device's current role; watch for a device that is unknown or
  // revoked, so that a lookup racing a revocation never lets it drive.
  Role RoleOf(std::string_view device_id) EXCLUDES(mu_, seen_mu_);

 private:
  friend common::Result<std::unique_ptr<Store>> NewStore(const std::string& data_dir,
                                                         std::chrono::milliseconds last_seen_every);
  Store(std::string path, std::chrono::milliseconds last_seen_every)
      : path_(std::move(path)), last_seen_every_(last_seen_every) {}
  common::Status Load() EXCLUDES(mu_);
  common::Status SaveLocked(bool sync) REQUIRES(mu_);
  // The timer: writes pending last-seen times once per interval until stopped.
  void WriteLastSeenLoop(std::stop_token stop) EXCLUDES(mu_, seen_mu_);
  // Moves the pending last-seen times into the registry and saves it when
  // anything changed since the last save.
  void WriteLastSeen() EXCLUDES(mu_, seen_mu_);

  // Constant after construction.
  const std::string path_;
  const std::chrono::milliseconds last_seen_every_;

  common::SharedMutex mu_;
  // Last-seen times here are those written to the file (or about to be).
  std::map<std::string, Device, std::less<>> devices_ GUARDED_BY(mu_);
  // The registry differs from the file (a save failed).
  bool unsaved_ GUARDED_BY(mu_) = false;

  // Taken without mu_ held, and mu_ is never taken while holding it.
  common::Mutex seen_mu_;
  // Last-seen times newer than the registry's, by device.
  std::map<std::string, common::Time, std::less<>> seen_ GUARDED_BY(seen_mu_);

  std::mutex sleep_mu_;  // only for the timer's wait
  std::condition_variable_any sleeper_;
  std::jthread timer_;  // last, so it stops before the rest goes
};

// Opens the registry in `data_dir` and starts its last-seen timer.
common::Result<std::unique_ptr<Store>> NewStore(
    const std::string& data_dir, std::chrono::milliseconds last_seen_every = kLastSeenInterval);

// SHA-256 of the token text as 64 lower-case hex digits.
std::string HashToken(std::string_view token);
// `n` bytes from the CSPRNG as unpadded base64url.
common::Result<std::string> RandomToken(size_t n);

}  // namespace kavro::auth

#endif  // KAVRO_AUTH_STORE_H_
