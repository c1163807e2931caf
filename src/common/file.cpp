#include "common/file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <vector>

namespace kavro::common {

Status MkdirAll(const std::string& dir, mode_t mode) {
  if (dir.empty()) return ErrnoError(ENOENT, "mkdir \"\"");
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return ErrnoError(ENOTDIR, "mkdir " + dir);
  }
  // The last slash is found, then moved back over any run of slashes, so "a//b" recurses on "a"
  // rather than "a/". A slash at index 0 means the parent is the root, which is not recursed into.
  // For "a/b/" the recursion itself creates "a/b", and the final mkdir then gets EEXIST, which the
  // check below accepts.
  size_t slash = dir.find_last_of('/');
  while (slash != std::string::npos && slash > 0 && dir[slash - 1] == '/') --slash;
  if (slash != std::string::npos && slash > 0) {
    auto parent = MkdirAll(dir.substr(0, slash), mode);
    if (!parent) return parent;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    // errno is saved before the stat below can overwrite it.
    int err = errno;
    // Another process may have made it in between.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return {};
    }
    return ErrnoError(err, "mkdir " + dir);
  }
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoError(errno, "open " + path);
  std::string data;
  // Reads in 64 KiB chunks until read returns 0; an EINTR repeats the same read.
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return ErrnoError(err, "read " + path);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

namespace {

Status WriteAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    // write may take fewer bytes than asked, and the next turn of the loop sends the rest.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError(errno, "write " + name);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Temporary files of a save are named <file>.tmp-<pid>-<n>.
constexpr std::string_view kTmpInfix = ".tmp-";

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view data,
                       mode_t new_mode, bool sync) {
  // The counter is shared by every call in the process, so two saves of the same path get
  // different temporary names. O_EXCL turns any clash into an error rather than a shared file.
  static std::atomic<uint64_t> counter{0};
  mode_t mode = new_mode;
  struct stat st;
  // Only the permission bits of an existing file are kept. For example, an existing 0640 file
  // stays 0640 even when new_mode is 0600.
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  std::string tmp = path + std::string(kTmpInfix) + std::to_string(::getpid()) + "-" +
                    std::to_string(counter.fetch_add(1));
  // The temporary file starts at 0600 and receives its final mode only through fchmod, after its
  // data is written.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return ErrnoError(errno, "open " + tmp);
  Status st_write = WriteAll(fd, data, tmp);
  if (st_write && ::fchmod(fd, mode) != 0) st_write = ErrnoError(errno, "chmod " + tmp);
  if (st_write && sync && ::fsync(fd) != 0) st_write = ErrnoError(errno, "sync " + tmp);
  // close runs even after an earlier failure so the descriptor is released. Its error is reported
  // only when nothing failed before it.
  if (::close(fd) != 0 && st_write) st_write = ErrnoError(errno, "close " + tmp);
  if (!st_write) {
    ::unlink(tmp.c_str());
    return st_write;
  }
  // On failure the temporary file is unlinked so that it does not stay beside the target.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return ErrnoError(err, "rename " + tmp);
  }
  if (sync) {
    // Syncing the directory makes the rename itself durable. A failure to open the directory is
    // ignored, because the new content is already in place.
    int dfd = ::open(DirName(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }
  return {};
}

void RemoveStaleTemporaries(const std::string& path) {
  const std::string dir = DirName(path);
  // For "/s/state.json" the prefix is "state.json.tmp-". When the path has no slash, npos+1 wraps
  // to 0, so the whole path is the name.
  const std::string prefix = path.substr(path.find_last_of('/') + 1) + std::string(kTmpInfix);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name.substr(0, prefix.size()) != prefix) continue;
    std::string_view rest = name.substr(prefix.size());
    size_t dash = rest.find('-');
    // "state.json.tmp-123-4" leaves rest "123-4" with pid digits "123". An empty pid or a missing
    // second dash skips the name.
    if (dash == 0 || dash == std::string_view::npos) continue;
    pid_t pid = 0;
    bool digits = true;
    for (char c : rest.substr(0, dash)) {
      // The bound stops the value before pid can overflow; a longer digit run counts as not a pid,
      // and that file is kept.
      if (c < '0' || c > '9' || pid > 100000000) {
        digits = false;
        break;
      }
      pid = pid * 10 + (c - '0');
    }
    // kill with signal 0 only probes. Success, or any errno other than ESRCH, keeps the file;
    // files carrying this process's own pid are always removed.
    if (!digits) continue;
    // A save of a process that still runs may be under way.
    if (pid != ::getpid() && (::kill(pid, 0) == 0 || errno != ESRCH)) continue;
    ::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

// "a/../../b/./" splits into a, .., .., b, ".", "". The first .. pops a; the second finds parts
// empty in a relative path and is kept, giving "../b". In the rooted "/../x" the .. is dropped,
// giving "/x".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  // A rooted path starts with "/", so a path that cleans to nothing stays "/". Only a relative
  // path can end up empty and become ".".
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return CleanPath(name);
  if (name.empty()) return CleanPath(dir);
  std::string joined(dir);
  joined += '/';
  joined += name;
  return CleanPath(joined);
}

std::string DirName(std::string_view path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept in the substring so that "/x" gives "/" rather than "."; "a/b" gives "a".
  return CleanPath(path.substr(0, slash + 1));
}

}  // namespace kavro::common
