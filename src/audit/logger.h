// The audit trail: JSON-lines "audit.log" in the data directory, rotated by
// size into "audit.log.<unix-nanos>" files of which the newest maxFiles are
// kept, and the backward reader that pages through them newest first.
#ifndef KAVRO_AUDIT_LOGGER_H_
#define KAVRO_AUDIT_LOGGER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "audit/bound.h"
#include "common/error.h"
#include "common/mutex.h"

namespace kavro::audit {

struct Entry {
  std::string Timestamp;  // set by Write
  std::string Source;
  std::string DeviceID;
  std::string SessionID;
  std::string Action;
  std::string Command;
  std::string Result;
  std::string Rule;
  std::string Error;
  bool operator==(const Entry&) const = default;
};

// The entry's line without its line feed: compact, keys in order, the
// optional keys left out when empty, the system's escaping rules.
std::string EncodeEntry(const Entry& e);
// Appends the same JSON object to `out` (used by the audit listing).
void AppendEntryJson(std::string& out, const Entry& e);

struct PositionedEntry {
  audit::Entry Entry;
  std::string File;  // base name of the file it came from
  int64_t Offset = 0;  // first byte of its line
};

struct BackwardPage {
  std::vector<PositionedEntry> entries;  // newest first
  int64_t nextBefore = 0;
  bool atStart = false;
};

class Logger {
 public:
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Appends one entry, stamped with the current time, each field bounded by
  // BoundField; failures drop it.
  void Write(Entry e) EXCLUDES(mu_);

  // "audit.log" first, then the rotated files, newest first.
  common::Result<std::vector<std::string>> ListFilesNewestFirst() EXCLUDES(mu_);
  common::Result<BackwardPage> ReadEntriesBackward(const std::string& fileBase,
                                                   int64_t beforeOffset,
                                                   int maxEntries) EXCLUDES(mu_);

  const std::string& path() const { return path_; }

 private:
  friend common::Result<std::unique_ptr<Logger>> NewLogger(const std::string& dataDir,
                                                           int64_t maxBytes,
                                                           int64_t maxFiles,
                                                           size_t maxFieldBytes);
  friend class LoggerTestPeer;  // drives rotateIfNeeded at exact sizes
  Logger(std::string path, int64_t maxBytes, int64_t maxFiles, size_t maxFieldBytes)
      : path_(std::move(path)),
        maxBytes_(maxBytes),
        maxFiles_(maxFiles),
        maxFieldBytes_(maxFieldBytes) {}
  common::Status rotateIfNeeded(int64_t incoming) REQUIRES(mu_);
  common::Status cleanupRotatedLocked() REQUIRES(mu_);
  common::Result<std::vector<std::string>> listFilesNewestFirstLocked() REQUIRES(mu_);

  common::Mutex mu_;
  const std::string path_;
  const int64_t maxBytes_;
  const int64_t maxFiles_;
  const size_t maxFieldBytes_;
};

// A field bound below kMinFieldBytes counts as kMinFieldBytes.
common::Result<std::unique_ptr<Logger>> NewLogger(const std::string& dataDir,
                                                  int64_t maxBytes, int64_t maxFiles,
                                                  size_t maxFieldBytes = kDefaultFieldBytes);

}  // namespace kavro::audit

#endif  // KAVRO_AUDIT_LOGGER_H_
