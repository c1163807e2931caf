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
void writeOnce(int fd, const char* data, size_t n) {
  while (::write(fd, data, n) < 0 && errno == EINTR) {
  }
}

}  // namespace

void AppendEntryJson(std::string& out, const Entry& e) {
  common::JsonWriter w(out);
  w.BeginObject();
  w.Key("ts").String(e.Timestamp);
  w.Key("source").String(e.Source);
  if (!e.DeviceID.empty()) w.Key("device_id").String(e.DeviceID);
  if (!e.SessionID.empty()) w.Key("session_id").String(e.SessionID);
  w.Key("action").String(e.Action);
  if (!e.Command.empty()) w.Key("command").String(e.Command);
  w.Key("result").String(e.Result);
  if (!e.Rule.empty()) w.Key("rule").String(e.Rule);
  if (!e.Error.empty()) w.Key("error").String(e.Error);
  w.EndObject();
}

std::string EncodeEntry(const Entry& e) {
  std::string out;
  out.reserve(96 + e.Timestamp.size() + e.Source.size() + e.DeviceID.size() +
              e.SessionID.size() + e.Action.size() + e.Command.size() +
              e.Result.size() + e.Rule.size() + e.Error.size());
  AppendEntryJson(out, e);
  return out;
}

common::Result<std::unique_ptr<Logger>> NewLogger(const std::string& dataDir,
                                                  int64_t maxBytes, int64_t maxFiles,
                                                  size_t maxFieldBytes) {
  if (auto st = common::MkdirAll(dataDir, 0700); !st) return st.error();
  if (maxBytes <= 0) maxBytes = kDefaultMaxBytes;
  if (maxFiles <= 0) maxFiles = kDefaultMaxFiles;
  return std::unique_ptr<Logger>(
      new Logger(common::JoinPath(dataDir, kActiveName), maxBytes, maxFiles,
                 std::max(maxFieldBytes, kMinFieldBytes)));
}

void Logger::Write(Entry e) {
  e.Timestamp = common::NowText();
  // Every field, not only those known to come from clients: an error text
  // may quote what a client sent, and the fixed ones are far below the bound.
  for (std::string* f : {&e.Source, &e.DeviceID, &e.SessionID, &e.Action, &e.Command,
                         &e.Result, &e.Rule, &e.Error}) {
    if (f->size() > maxFieldBytes_) *f = BoundField(*f, maxFieldBytes_);
  }
  const std::string line = EncodeEntry(e);

  common::MutexLock lock(mu_);
  if (!rotateIfNeeded(static_cast<int64_t>(line.size()) + 1)) return;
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
  writeOnce(fd, out.data(), out.size());
  ::close(fd);
}

common::Status Logger::rotateIfNeeded(int64_t incoming) {
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return common::ErrnoError(errno, "stat " + path_);
  }
  if (static_cast<int64_t>(st.st_size) + incoming <= maxBytes_) return {};
  std::string rotatedPath = fmt::format("{}.{}", path_, common::Now().UnixNano());
  if (::rename(path_.c_str(), rotatedPath.c_str()) != 0) {
    return common::ErrnoError(errno, "rename " + path_);
  }
  return cleanupRotatedLocked();
}

common::Status Logger::cleanupRotatedLocked() {
  std::vector<RotatedFile> files =
      findRotatedNewestFirst(common::DirName(path_), kActiveName, /*fullPath=*/true);
  // Oldest first, so that a crash in the middle leaves the kept files one
  // unbroken stretch of the trail. A file that cannot be removed stays and
  // is tried at the next rotation.
  for (size_t i = files.size(); i > static_cast<size_t>(maxFiles_); --i) {
    ::unlink(files[i - 1].name.c_str());
  }
  return {};
}

}  // namespace kavro::audit
