// The device registry behind pairing, the device guard, WebSocket
// authentication and device administration. Tokens exist in the clear only in
// the answer of CreateDevice; the registry and "devices.json" hold their
// SHA-256 digests.
#include "auth/store.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <system_error>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "common/file.h"
#include "common/log.h"

namespace kavro::auth {
namespace {

constexpr char kFileName[] = "devices.json";
constexpr char kHex[] = "0123456789abcdef";
constexpr size_t kTokenBytes = 32;

std::string OpenSSLErrorText() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

common::Status RandomBytes(unsigned char* buf, size_t n) {
  if (RAND_bytes(buf, static_cast<int>(n)) != 1) {
    return common::Errorf("random source: {}", OpenSSLErrorText());
  }
  return {};
}

// A random version-4 UUID in canonical lower-case form.
common::Result<std::string> NewUUID() {
  std::array<unsigned char, 16> b;
  if (auto st = RandomBytes(b.data(), b.size()); !st) return st.error();
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC variant
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0f]);
  }
  return out;
}

std::string Base64URL(const unsigned char* data, size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data,
                            static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

common::Error FormatError(std::string_view what) {
  return common::Errorf("parse {}: {}", kFileName, what);
}

common::Status ReadString(const boost::json::value& v, std::string_view key,
                          std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return FormatError(fmt::format("{} is not a string", key));
  // Invalid UTF-8 is kept as the save will write it, or a hand-edited
  // identifier would change at the next start.
  out = common::ReplaceInvalidUtf8(v.get_string());
  return {};
}

common::Status ReadInstant(const boost::json::value& v, std::string_view key,
                           common::Time& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return FormatError(fmt::format("{} is not a string", key));
  auto t = common::ParseRFC3339(v.get_string());
  if (!t) {
    return FormatError(fmt::format("{} is not an RFC 3339 time: {}", key,
                                   common::Quote(v.get_string())));
  }
  out = *t;
  return {};
}

// One record of the file. Unknown keys are skipped; a missing key, or a null
// one, leaves the zero value.
common::Result<Device> DecodeDevice(const boost::json::value& v) {
  if (!v.is_object()) return FormatError("a device is not a JSON object");
  Device d;
  std::optional<std::string> unknown_role;
  for (const auto& m : v.get_object()) {
    std::string_view k = m.key();
    common::Status st;
    if (k == "device_id") {
      st = ReadString(m.value(), k, d.device_id);
    } else if (k == "token_hash") {
      st = ReadString(m.value(), k, d.token_hash);
    } else if (k == "created_at") {
      st = ReadInstant(m.value(), k, d.created_at);
    } else if (k == "last_seen_at") {
      st = ReadInstant(m.value(), k, d.last_seen_at);
    } else if (k == "role") {
      // A role this agent does not know grants the least it knows: a file
      // from a newer agent, or edited by hand, never makes a device drive.
      const std::optional<Role> role =
          m.value().is_string() ? ParseRole(m.value().get_string()) : std::nullopt;
      if (!m.value().is_null()) d.role = role.value_or(Role::kWatch);
      if (!m.value().is_null() && !role) unknown_role = boost::json::serialize(m.value());
    } else if (k == "revoked") {
      if (m.value().is_bool()) {
        d.revoked = m.value().get_bool();
      } else if (!m.value().is_null()) {
        st = FormatError("revoked is not a boolean");
      }
    }
    if (!st) return st.error();
  }
  if (unknown_role) {
    common::Logf("{}: device {} has the unknown role {}: loaded as watch", kFileName,
                 common::Quote(d.device_id), *unknown_role);
  }
  return d;
}

}  // namespace

std::string_view RoleName(Role role) { return role == Role::kWatch ? "watch" : "drive"; }

std::optional<Role> ParseRole(std::string_view name) {
  if (name == "drive") return Role::kDrive;
  if (name == "watch") return Role::kWatch;
  return std::nullopt;
}

void AppendDeviceJson(common::JsonWriter& w, const Device& d) {
  w.BeginObject();
  w.Key("device_id").String(d.device_id);
  w.Key("token_hash").String(d.token_hash);
  w.Key("created_at").String(common::FormatRFC3339Nano(d.created_at));
  w.Key("last_seen_at").String(common::FormatRFC3339Nano(d.last_seen_at));
  w.Key("revoked").Bool(d.revoked);
  w.Key("role").String(RoleName(d.role));
  w.EndObject();
}

std::string HashToken(std::string_view token) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // SHA-256 over a memory buffer cannot fail short of an allocation failure
  // inside OpenSSL; an empty digest then matches no stored one.
  if (EVP_Digest(token.data(), token.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    ERR_clear_error();
    return {};
  }
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0x0f]);
  }
  return out;
}

common::Result<std::string> RandomToken(size_t n) {
  std::string raw(n, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(raw.data());
  if (auto st = RandomBytes(bytes, n); !st) return st.error();
  std::string token = Base64URL(bytes, n);
  OPENSSL_cleanse(raw.data(), raw.size());
  return token;
}

common::Result<std::unique_ptr<Store>> NewStore(const std::string& data_dir,
                                                std::chrono::milliseconds last_seen_every) {
  if (auto st = common::MkdirAll(data_dir, 0700); !st) return st.error();
  std::unique_ptr<Store> store(new Store(common::JoinPath(data_dir, kFileName), last_seen_every));
  // Saves cut short by a crash leave their temporary files behind.
  common::RemoveStaleTemporaries(store->path_);
  if (auto st = store->Load(); !st) return st.error();
  store->timer_ = std::jthread([s = store.get()](std::stop_token stop) { s->WriteLastSeenLoop(stop); });
  return store;
}

Store::~Store() {
  if (timer_.joinable()) {
    timer_.request_stop();
    timer_.join();
  }
  WriteLastSeen();
}

void Store::WriteLastSeenLoop(std::stop_token stop) {
  for (;;) {
    {
      std::unique_lock<std::mutex> lk(sleep_mu_);
      sleeper_.wait_for(lk, stop, last_seen_every_, [] { return false; });
    }
    if (stop.stop_requested()) return;
    WriteLastSeen();
  }
}

void Store::WriteLastSeen() {
  // Copied, not taken: until the registry holds them, the listing still
  // finds them here.
  std::map<std::string, common::Time, std::less<>> pending;
  {
    common::MutexLock lock(seen_mu_);
    pending = seen_;
  }
  if (pending.empty()) {
    common::ReaderLock lock(mu_);
    if (!unsaved_) return;
  }
  {
    common::WriterLock lock(mu_);
    for (const auto& [id, t] : pending) {
      auto it = devices_.find(id);
      if (it == devices_.end() || t <= it->second.last_seen_at) continue;
      it->second.last_seen_at = t;
      unsaved_ = true;
    }
    // Losing a last-seen time in a crash costs nothing, so this write skips
    // the flush; a failed one is tried again at the next tick.
    if (unsaved_) (void)SaveLocked(/*sync=*/false);
  }
  common::MutexLock lock(seen_mu_);
  for (const auto& [id, t] : pending) {
    auto it = seen_.find(id);
    if (it != seen_.end() && it->second <= t) seen_.erase(it);
  }
}

common::Status Store::Load() {
  auto data = common::ReadFile(path_);
  if (!data) {
    if (data.error().Is(std::make_error_code(std::errc::no_such_file_or_directory))) {
      return {};
    }
    return data.error();
  }
  auto parsed = common::ParseJsonValue(*data);
  if (!parsed) {
    return common::Error::Wrap(fmt::format("parse {}: {}", kFileName, parsed.error()),
                               parsed.error());
  }
  if (parsed->is_null()) return {};
  if (!parsed->is_array()) return FormatError("content is not a JSON array");
  std::map<std::string, Device, std::less<>> devices;
  for (const auto& v : parsed->get_array()) {
    auto d = DecodeDevice(v);
    if (!d) return d.error();
    // A later record with the same identifier replaces the earlier one.
    devices.insert_or_assign(d->device_id, std::move(*d));
  }
  common::WriterLock lock(mu_);
  devices_ = std::move(devices);
  return {};
}

common::Status Store::SaveLocked(bool sync) {
  std::string out;
  common::JsonWriter w(out, "  ");
  w.BeginArray();
  for (const auto& [id, d] : devices_) AppendDeviceJson(w, d);
  w.EndArray();
  // A temporary file renamed over the registry, so that a crash or a full
  // disk in the middle of a save leaves the previous registry readable.
  auto st = common::WriteFileAtomic(path_, out, 0600, sync);
  unsaved_ = !st;
  return st;
}

common::Result<Credentials> Store::CreateDevice(Role role) {
  common::WriterLock lock(mu_);
  auto id = NewUUID();
  if (!id) return id.error();
  auto token = RandomToken(kTokenBytes);
  if (!token) return token.error();
  Device d;
  d.device_id = *id;
  d.token_hash = HashToken(*token);
  d.created_at = common::Now();
  d.last_seen_at = d.created_at;
  d.role = role;
  devices_.insert_or_assign(d.device_id, d);
  if (auto st = SaveLocked(/*sync=*/true); !st) return st.error();
  return Credentials{std::move(*id), std::move(*token)};
}

bool Store::Validate(std::string_view device_id, std::string_view token) {
  {
    common::ReaderLock lock(mu_);
    auto it = devices_.find(device_id);
    if (it == devices_.end() || it->second.revoked) return false;
    const std::string digest = HashToken(token);
    const std::string& stored = it->second.token_hash;
    if (digest.empty() || digest.size() != stored.size() ||
        CRYPTO_memcmp(digest.data(), stored.data(), digest.size()) != 0) {
      return false;
    }
  }
  const common::Time now = common::Now();
  common::MutexLock lock(seen_mu_);
  auto it = seen_.find(device_id);
  if (it == seen_.end()) {
    seen_.emplace(std::string(device_id), now);
  } else if (it->second < now) {
    it->second = now;
  }
  return true;
}

std::vector<Device> Store::ListDevices() {
  std::vector<Device> out;
  {
    common::ReaderLock lock(mu_);
    out.reserve(devices_.size());
    for (const auto& [id, d] : devices_) out.push_back(d);
  }
  common::MutexLock lock(seen_mu_);
  for (Device& d : out) {
    auto it = seen_.find(d.device_id);
    if (it != seen_.end() && d.last_seen_at < it->second) d.last_seen_at = it->second;
  }
  return out;
}

common::Result<bool> Store::Revoke(std::string_view device_id) {
  common::WriterLock lock(mu_);
  auto it = devices_.find(device_id);
  if (it == devices_.end()) return false;
  if (it->second.revoked) return true;
  // Revoked in memory first: even when the save fails the device is refused
  // from now on.
  it->second.revoked = true;
  if (auto st = SaveLocked(/*sync=*/true); !st) return st.error();
  return true;
}

common::Result<Store::SetRoleOutcome> Store::SetRole(std::string_view device_id, Role role) {
  common::WriterLock lock(mu_);
  auto it = devices_.find(device_id);
  if (it == devices_.end()) return SetRoleOutcome::kNotFound;
  if (it->second.revoked) return SetRoleOutcome::kRevoked;
  if (it->second.role == role) return SetRoleOutcome::kSet;
  it->second.role = role;
  if (auto st = SaveLocked(/*sync=*/true); !st) return st.error();
  return SetRoleOutcome::kSet;
}

Role Store::RoleOf(std::string_view device_id) {
  common::ReaderLock lock(mu_);
  auto it = devices_.find(device_id);
  if (it == devices_.end() || it->second.revoked) return Role::kWatch;
  return it->second.role;
}

}  // namespace kavro::auth
