// The audit trail: JSON-lines "audit.log" in the data directory, rotated by
// size into "audit.log.<unix-nanos>" files of which the newest max_files are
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
  std::string timestamp;  // set by Write
  std::string source;
  std::string device_id;
  std::string pane_id;
  std::string action;
  std::string command;
  std::string result;
  std::string rule;
  std::string error;
  bool operator==(const Entry&) const = default;
};

// The entry's line without its line feed: compact, keys in order, the
// optional keys left out when empty, the system's escaping rules.
std::string EncodeEntry(const Entry& e);
// Appends the same JSON object to `out` (used by the audit listing).
void AppendEntryJson(std::string& out, const Entry& e);

struct PositionedEntry {
  audit::Entry entry;
  std::string file;  // base name of the file it came from
  int64_t offset = 0;  // first byte of its line
};

struct BackwardPage {
  std::vector<PositionedEntry> entries;  // newest first
  int64_t next_before = 0;
  bool at_start = false;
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
  common::Result<BackwardPage> ReadEntriesBackward(const std::string& file_base,
                                                   int64_t before_offset,
                                                   int max_entries) EXCLUDES(mu_);

  const std::string& path() const { return path_; }

 private:
  friend common::Result<std::unique_ptr<Logger>> NewLogger(const std::string& data_dir,
                                                           int64_t max_bytes,
                                                           int64_t max_files,
                                                           size_t max_field_bytes);
  friend class LoggerTestPeer;  // drives RotateIfNeeded at exact sizes
  Logger(std::string path, int64_t max_bytes, int64_t max_files, size_t max_field_bytes)
      : path_(std::move(path)),
        max_bytes_(max_bytes),
        max_files_(max_files),
        max_field_bytes_(max_field_bytes) {}
  common::Status RotateIfNeeded(int64_t incoming) REQUIRES(mu_);
  common::Status CleanupRotatedLocked() REQUIRES(mu_);
  common::Result<std::vector<std::string>> ListFilesNewestFirstLocked() REQUIRES(mu_);

  common::Mutex mu_;
  const std::string path_;
  const int64_t max_bytes_;
  const int64_t max_files_;
  const size_t max_field_bytes_;
};

// A field bound below kMinFieldBytes counts as kMinFieldBytes.
common::Result<std::unique_ptr<Logger>> NewLogger(const std::string& data_dir,
                                                  int64_t max_bytes, int64_t max_files,
                                                  size_t max_field_bytes = kDefaultFieldBytes);

}  // namespace kavro::audit

#endif  // KAVRO_AUDIT_LOGGER_H_
