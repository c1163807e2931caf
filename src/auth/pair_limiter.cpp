#include "auth/pair_limiter.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <system_error>
#include <vector>

#include <boost/json/value.hpp>

#include "common/file.h"
#include "common/json.h"

namespace kavro::auth {

PairLimiter::PairLimiter(std::chrono::nanoseconds window, int64_t max_attempts,
                         int64_t global_max_attempts, std::string store_path, Clock clock)
    : window_(window),
      max_attempts_(max_attempts),
      global_max_attempts_(global_max_attempts),
      store_path_(std::move(store_path)),
      clock_(clock ? std::move(clock) : Clock(common::Now)) {}

std::unique_ptr<PairLimiter> NewPairLimiter(std::chrono::nanoseconds window,
                                            int64_t max_attempts, int64_t global_max_attempts,
                                            std::string store_path, PairLimiter::Clock clock) {
  if (window.count() <= 0) window = std::chrono::seconds(60);
  if (max_attempts <= 0) max_attempts = 5;
  if (global_max_attempts < 0) global_max_attempts = 0;
  std::unique_ptr<PairLimiter> l(new PairLimiter(window, max_attempts, global_max_attempts,
                                                 std::move(store_path), std::move(clock)));
  if (!l->store_path_.empty()) common::RemoveStaleTemporaries(l->store_path_);
  (void)l->Load();  // no usable file: no history
  return l;
}

bool PairLimiter::Allow(std::string_view address, std::chrono::seconds* retry_after) {
  const std::string key = common::ReplaceInvalidUtf8(address);
  const common::Time now = clock_();
  const common::Time cutoff = now.AddNanos(-window_.count());

  common::MutexLock lock(mu_);
  // Every client's attempts that left the window are dropped, and clients
  // with none left forgotten: otherwise each address ever seen would stay in
  // memory and in every save for good.
  int64_t total = 0;
  std::optional<common::Time> oldest;
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    std::vector<common::Time>& times = it->second;
    // Exactly one window old no longer counts.
    std::erase_if(times, [&](const common::Time& t) { return !(t > cutoff); });
    total += static_cast<int64_t>(times.size());
    for (const common::Time& t : times) {
      if (!oldest || t < *oldest) oldest = t;
    }
    it = times.empty() ? buckets_.erase(it) : std::next(it);
  }
  auto found = buckets_.find(key);
  const int64_t own = found == buckets_.end() ? 0 : static_cast<int64_t>(found->second.size());
  const bool own_full = own >= max_attempts_;
  const bool all_full = global_max_attempts_ > 0 && total >= global_max_attempts_;
  if (!own_full && !all_full) {
    buckets_[key].push_back(now);
    (void)SaveLocked();  // a failed save changes no answer
    return true;
  }
  if (retry_after != nullptr) {
    // When the attempt that blocks the way leaves the window (the client's
    // own oldest is never older than the oldest of all).
    const common::Time until = own_full ? found->second.front() : *oldest;
    const int64_t ns = until.AddNanos(window_.count()).UnixNano() - now.UnixNano();
    *retry_after = std::max<std::chrono::seconds>(
        std::chrono::ceil<std::chrono::seconds>(std::chrono::nanoseconds(ns)),
        std::chrono::seconds(1));
  }
  return false;
}

common::Status PairLimiter::Load() {
  if (store_path_.empty()) return {};
  auto data = common::ReadFile(store_path_);
  if (!data) {
    if (data.error().Is(std::make_error_code(std::errc::no_such_file_or_directory))) return {};
    return data.error();
  }
  auto parsed = common::ParseJsonValue(*data);
  if (!parsed) return parsed.error();
  const boost::json::value& root = *parsed;
  std::map<std::string, std::vector<common::Time>> loaded;
  if (!root.is_null()) {
    if (!root.is_object()) return common::Error::New("pair limiter file: not an object");
    const boost::json::value* b = common::FindKeyFold(root.get_object(), "buckets");
    if (b != nullptr && !b->is_null()) {
      if (!b->is_object()) return common::Error::New("pair limiter file: buckets not an object");
      for (const auto& m : b->get_object()) {
        std::vector<common::Time> times;
        const boost::json::value& list = m.value();
        if (!list.is_null()) {
          if (!list.is_array()) return common::Error::New("pair limiter file: times not a list");
          for (const auto& t : list.get_array()) {
            if (!t.is_string()) return common::Error::New("pair limiter file: time not a text");
            // A text that is not a time is dropped; the others stay.
            if (auto parsed_time = common::ParseRFC3339(std::string_view(t.get_string()))) {
              times.push_back(*parsed_time);
            }
          }
        }
        // Keys are kept as the file writes them (invalid bytes replaced), so
        // that two addresses the save would merge are one bucket already.
        loaded[common::ReplaceInvalidUtf8(m.key())] = std::move(times);
      }
    }
  }
  common::MutexLock lock(mu_);
  buckets_ = std::move(loaded);
  return {};
}

common::Status PairLimiter::SaveLocked() {
  if (store_path_.empty()) return {};
  if (auto st = common::MkdirAll(common::DirName(store_path_), 0700); !st) return st;
  std::string out;
  common::JsonWriter w(out);
  w.BeginObject().Key("buckets").BeginObject();
  for (const auto& [addr, times] : buckets_) {  // std::map: keys in byte order
    if (times.empty()) continue;
    w.Key(addr).BeginArray();
    for (const common::Time& t : times) w.String(common::FormatRFC3339Nano(t));
    w.EndArray();
  }
  w.EndObject().EndObject();
  // Written aside and renamed over the old file, so a crash mid-write never
  // leaves a torn file that would wipe the history at the next start.
  return common::WriteFileAtomic(store_path_, out, 0600, /*sync=*/false);
}

}  // namespace kavro::auth
