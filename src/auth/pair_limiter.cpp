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

PairLimiter::PairLimiter(std::chrono::nanoseconds window, int64_t maxAttempts,
                         int64_t globalMaxAttempts, std::string storePath, Clock clock)
    : window_(window),
      maxAttempts_(maxAttempts),
      globalMaxAttempts_(globalMaxAttempts),
      storePath_(std::move(storePath)),
      clock_(clock ? std::move(clock) : Clock(common::Now)) {}

std::unique_ptr<PairLimiter> NewPairLimiter(std::chrono::nanoseconds window,
                                            int64_t maxAttempts, int64_t globalMaxAttempts,
                                            std::string storePath, PairLimiter::Clock clock) {
  if (window.count() <= 0) window = std::chrono::seconds(60);
  if (maxAttempts <= 0) maxAttempts = 5;
  if (globalMaxAttempts < 0) globalMaxAttempts = 0;
  std::unique_ptr<PairLimiter> l(new PairLimiter(window, maxAttempts, globalMaxAttempts,
                                                 std::move(storePath), std::move(clock)));
  if (!l->storePath_.empty()) common::RemoveStaleTemporaries(l->storePath_);
  (void)l->load();  // no usable file: no history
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
  const bool ownFull = own >= maxAttempts_;
  const bool allFull = globalMaxAttempts_ > 0 && total >= globalMaxAttempts_;
  if (!ownFull && !allFull) {
    buckets_[key].push_back(now);
    (void)saveLocked();  // a failed save changes no answer
    return true;
  }
  if (retry_after != nullptr) {
    // When the attempt that blocks the way leaves the window (the client's
    // own oldest is never older than the oldest of all).
    const common::Time until = ownFull ? found->second.front() : *oldest;
    const int64_t ns = until.AddNanos(window_.count()).UnixNano() - now.UnixNano();
    *retry_after = std::max<std::chrono::seconds>(
        std::chrono::ceil<std::chrono::seconds>(std::chrono::nanoseconds(ns)),
        std::chrono::seconds(1));
  }
  return false;
}

common::Status PairLimiter::load() {
  if (storePath_.empty()) return {};
  auto data = common::ReadFile(storePath_);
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
            if (auto parsedTime = common::ParseRFC3339(std::string_view(t.get_string()))) {
              times.push_back(*parsedTime);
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

common::Status PairLimiter::saveLocked() {
  if (storePath_.empty()) return {};
  if (auto st = common::MkdirAll(common::DirName(storePath_), 0700); !st) return st;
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
  return common::WriteFileAtomic(storePath_, out, 0600, /*sync=*/false);
}

}  // namespace kavro::auth
