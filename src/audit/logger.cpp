// The audit writer: one JSON line per entry appended to "audit.log", which is
// opened and closed for every entry and moved aside by size before the entry
// that would make it too long.
#include "audit/logger.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "audit/files.h"
#include "common/file.h"
#include "common/json.h"
#include "common/time.h"

namespace kavro::audit {
namespace {

constexpr int64_t kDefaultMaxBytes = 10485760;
constexpr int64_t kDefaultMaxFiles = 5;

// One write(2), retried only when a signal interrupted it before anything
// was written; a short or failed write is left as it is.
void WriteOnce(int fd, const char* data, size_t n) {
  while (::write(fd, data, n) < 0 && errno == EINTR) {
  }
}

}  // namespace

void AppendEntryJson(std::string& out, const Entry& e) {
  common::JsonWriter w(out);
  w.BeginObject();
  w.Key("ts").String(e.timestamp);
  w.Key("source").String(e.source);
  if (!e.device_id.empty()) w.Key("device_id").String(e.device_id);
  if (!e.pane_id.empty()) w.Key("session_id").String(e.pane_id);
  w.Key("action").String(e.action);
  if (!e.command.empty()) w.Key("command").String(e.command);
  w.Key("result").String(e.result);
  if (!e.rule.empty()) w.Key("rule").String(e.rule);
  if (!e.error.empty()) w.Key("error").String(e.error);
  w.EndObject();
}

std::string EncodeEntry(const Entry& e) {
  std::string out;
  out.reserve(96 + e.timestamp.size() + e.source.size() + e.device_id.size() +
              e.pane_id.size() + e.action.size() + e.command.size() +
              e.result.size() + e.rule.size() + e.error.size());
  AppendEntryJson(out, e);
  return out;
}

common::Result<std::unique_ptr<Logger>> NewLogger(const std::string& data_dir,
                                                  int64_t max_bytes, int64_t max_files,
                                                  size_t max_field_bytes) {
  if (auto st = common::MkdirAll(data_dir, 0700); !st) return st.error();
  if (max_bytes <= 0) max_bytes = kDefaultMaxBytes;
  if (max_files <= 0) max_files = kDefaultMaxFiles;
  return std::unique_ptr<Logger>(
      new Logger(common::JoinPath(data_dir, kActiveName), max_bytes, max_files,
                 std::max(max_field_bytes, kMinFieldBytes)));
}

void Logger::Write(Entry e) {
  e.timestamp = common::NowText();
  // Every field, not only those known to come from clients: an error text
  // may quote what a client sent, and the fixed ones are far below the bound.
  for (std::string* f : {&e.source, &e.device_id, &e.pane_id, &e.action, &e.command,
                         &e.result, &e.rule, &e.error}) {
    if (f->size() > max_field_bytes_) *f = BoundField(*f, max_field_bytes_);
  }
  const std::string line = EncodeEntry(e);

  common::MutexLock lock(mu_);
  if (!RotateIfNeeded(static_cast<int64_t>(line.size()) + 1)) return;
  bool readable = true;
  int fd = ::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EACCES) {
    readable = false;  // a write-only file: no look at its last byte
    fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  }
  if (fd < 0) return;
  std::string out;
  out.reserve(line.size() + 2);
  // A process killed in the middle of a write leaves a line without its line
  // feed. It is ended here, so that it stays a (malformed) line of its own
  // instead of swallowing this entry.
  struct stat st;
  char last = '\n';
  if (readable && ::fstat(fd, &st) == 0 && st.st_size > 0 &&
      ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') {
    out.push_back('\n');
  }
  // Line and line feed in one write, so that a kill rarely splits them.
  out += line;
  out.push_back('\n');
  WriteOnce(fd, out.data(), out.size());
  ::close(fd);
}

common::Status Logger::RotateIfNeeded(int64_t incoming) {
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return common::ErrnoError(errno, "stat " + path_);
  }
  if (static_cast<int64_t>(st.st_size) + incoming <= max_bytes_) return {};
  std::string rotated_path = fmt::format("{}.{}", path_, common::Now().UnixNano());
  if (::rename(path_.c_str(), rotated_path.c_str()) != 0) {
    return common::ErrnoError(errno, "rename " + path_);
  }
  return CleanupRotatedLocked();
}

common::Status Logger::CleanupRotatedLocked() {
  std::vector<RotatedFile> files =
      FindRotatedNewestFirst(common::DirName(path_), kActiveName, /*full_path=*/true);
  // Oldest first, so that a crash in the middle leaves the kept files one
  // unbroken stretch of the trail. A file that cannot be removed stays and
  // is tried at the next rotation.
  for (size_t i = files.size(); i > static_cast<size_t>(max_files_); --i) {
    ::unlink(files[i - 1].name.c_str());
  }
  return {};
}

}  // namespace kavro::audit
