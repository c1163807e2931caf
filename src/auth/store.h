// The device registry: paired devices with the SHA-256 digests of their
// bearer tokens, persisted as "devices.json" in the data directory. One Store
// per process; every operation may be called from any thread.
#ifndef KAVRO_AUTH_STORE_H_
#define KAVRO_AUTH_STORE_H_

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/mutex.h"
#include "common/time.h"

namespace kavro::auth {

struct Device {
  std::string DeviceID;
  std::string TokenHash;
  common::Time CreatedAt;
  common::Time LastSeenAt;
  bool Revoked = false;
};

// Appends the JSON object of a device (keys device_id, token_hash,
// created_at, last_seen_at, revoked in that order). Used for "devices.json"
// and for the device list of the admin API.
void AppendDeviceJson(common::JsonWriter& w, const Device& d);

struct Credentials {
  std::string DeviceID;
  std::string Token;
};


class Store {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  common::Result<Credentials> CreateDevice() EXCLUDES(mu_);
  bool Validate(std::string_view device_id, std::string_view token) EXCLUDES(mu_);
  std::vector<Device> ListDevices() EXCLUDES(mu_);
  // found, or an error (then found is false).
  common::Result<bool> Revoke(std::string_view device_id) EXCLUDES(mu_);

 private:
  friend common::Result<std::unique_ptr<Store>> NewStore(const std::string& data_dir);
  explicit Store(std::string path) : path_(std::move(path)) {}
  common::Status load() EXCLUDES(mu_);
  common::Status saveLocked(bool sync) REQUIRES(mu_);

  common::SharedMutex mu_;
  const std::string path_;
  std::map<std::string, Device, std::less<>> devices_ GUARDED_BY(mu_);
};

common::Result<std::unique_ptr<Store>> NewStore(const std::string& data_dir);

// SHA-256 of the token text as 64 lower-case hex digits.
std::string hashToken(std::string_view token);
// `n` bytes from the CSPRNG as unpadded base64url.
common::Result<std::string> randomToken(size_t n);

}  // namespace kavro::auth

#endif  // KAVRO_AUTH_STORE_H_
