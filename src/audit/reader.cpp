// The backward reader: walks one audit file from a byte position towards its
// start in 64 KiB chunks and decodes each line into an entry, newest first,
// remembering where each line began so that a later call continues there.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include <boost/json/basic_parser_impl.hpp>

#include "audit/files.h"
#include "audit/logger.h"
#include "common/file.h"
#include "common/text.h"

namespace kavro::audit {
namespace {

constexpr int64_t kChunk = 65536;
constexpr int kDefaultMaxEntries = 100;
constexpr int kMostEntries = 2000;

// ---- decoding one line ---------------------------------------------------

// Parser events straight into an Entry, without building a JSON tree: the
// line must be one object; its members named like the entry's keys must be
// strings and fill the entry (the last of duplicates wins); other members,
// whatever they hold, are ignored.
class EntryHandler {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  using error_code = boost::json::error_code;
  using string_view = boost::json::string_view;

  void Start(Entry* e) {
    entry_ = e;
    depth_ = 0;
    target_ = nullptr;
    key_.clear();
  }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_object_begin(error_code& ec) {
    if (depth_ == 1 && target_ != nullptr) return fail(ec);
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t, error_code&) {
    --depth_;
    return true;
  }
  bool on_array_begin(error_code& ec) {
    if (depth_ == 0 || (depth_ == 1 && target_ != nullptr)) return fail(ec);
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, error_code&) {
    --depth_;
    return true;
  }

  bool on_key_part(string_view s, std::size_t, error_code&) {
    if (depth_ == 1) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code&) {
    if (depth_ != 1) return true;
    if (key_.empty()) {
      target_ = field({s.data(), s.size()});
    } else {
      key_.append(s.data(), s.size());
      target_ = field(key_);
      key_.clear();
    }
    if (target_ != nullptr) target_->clear();
    return true;
  }

  bool on_string_part(string_view s, std::size_t, error_code& ec) {
    if (depth_ == 0) return fail(ec);
    if (depth_ == 1 && target_ != nullptr) target_->append(s.data(), s.size());
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code& ec) {
    if (depth_ == 0) return fail(ec);
    if (depth_ == 1 && target_ != nullptr) {
      target_->append(s.data(), s.size());
      target_ = nullptr;
    }
    return true;
  }

  bool on_number_part(string_view, error_code&) { return true; }
  bool on_int64(int64_t, string_view, error_code& ec) { return scalar(ec); }
  bool on_uint64(uint64_t, string_view, error_code& ec) { return scalar(ec); }
  bool on_double(double, string_view, error_code& ec) { return scalar(ec); }
  bool on_bool(bool, error_code& ec) { return scalar(ec); }
  bool on_null(error_code& ec) { return scalar(ec); }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

 private:
  static bool fail(error_code& ec) {
    ec = boost::json::error::syntax;
    return false;
  }
  // A number, boolean or null: wrong as the whole line or for an entry key.
  bool scalar(error_code& ec) {
    if (depth_ == 0 || (depth_ == 1 && target_ != nullptr)) return fail(ec);
    return true;
  }

  std::string* field(std::string_view k) {
    switch (k.size()) {
      case 2:
        if (k == "ts") return &entry_->Timestamp;
        break;
      case 4:
        if (k == "rule") return &entry_->Rule;
        break;
      case 5:
        if (k == "error") return &entry_->Error;
        break;
      case 6:
        if (k == "source") return &entry_->Source;
        if (k == "action") return &entry_->Action;
        if (k == "result") return &entry_->Result;
        break;
      case 7:
        if (k == "command") return &entry_->Command;
        break;
      case 9:
        if (k == "device_id") return &entry_->DeviceID;
        break;
      case 10:
        if (k == "session_id") return &entry_->SessionID;
        break;
    }
    return nullptr;
  }

  Entry* entry_ = nullptr;
  int depth_ = 0;
  std::string* target_ = nullptr;  // the entry field the next value fills
  std::string key_;                // a key delivered in parts
};

boost::json::parse_options lineOptions() {
  boost::json::parse_options opt;
  // Lines come from this writer, which never writes invalid UTF-8; a line
  // altered by hand still decodes, and is re-encoded with U+FFFD on output.
  opt.allow_invalid_utf8 = true;
  return opt;
}

// One parser for a whole read; it keeps its internal stack between lines.
class LineDecoder {
 public:
  LineDecoder() : parser_(lineOptions()) {}

  // Fills `e` from `line` (already trimmed); false when the line is not one
  // JSON object of the entry's shape (then `e` holds partial data).
  bool Decode(std::string_view line, Entry* e) {
    parser_.reset();
    parser_.handler().Start(e);
    boost::json::error_code ec;
    size_t used = parser_.write_some(false, line.data(), line.size(), ec);
    return !ec && parser_.done() && used == line.size();
  }

 private:
  boost::json::basic_parser<EntryHandler> parser_;
};

// ---- reading backwards ---------------------------------------------------

// The bytes still to be split into lines: each chunk is read directly in
// front of the bytes kept from the later chunk, so a line that spans chunks
// is contiguous without copying the chunk. Room is made geometrically, so a
// line longer than many chunks costs linear time.
class BackBuffer {
 public:
  // n writable bytes directly before the kept bytes; they become part of
  // the kept bytes.
  char* Prepend(size_t n) {
    if (lo_ < n) {
      size_t len = hi_ - lo_;
      size_t need = len + n;
      if (need * 2 <= cap_) {
        std::memmove(data_.get() + cap_ - len, data_.get() + lo_, len);
      } else {
        size_t cap = std::max(need * 2, cap_ * 2);
        std::unique_ptr<char[]> data(new char[cap]);
        if (len > 0) std::memcpy(data.get() + cap - len, data_.get() + lo_, len);
        data_ = std::move(data);
        cap_ = cap;
      }
      hi_ = cap_;
      lo_ = cap_ - len;
    }
    lo_ -= n;
    return data_.get() + lo_;
  }
  const char* begin() const { return data_.get() + lo_; }
  const char* end() const { return data_.get() + hi_; }
  // Drops the bytes from `p` on.
  void Cut(const char* p) { hi_ = static_cast<size_t>(p - data_.get()); }
  bool empty() const { return lo_ == hi_; }

 private:
  std::unique_ptr<char[]> data_;
  size_t cap_ = 0;
  size_t lo_ = 0;
  size_t hi_ = 0;
};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Exactly n bytes at `off`; the file ending first is an error.
common::Status readAt(int fd, char* dst, size_t n, int64_t off, const std::string& name) {
  while (n > 0) {
    ssize_t r = ::pread(fd, dst, n, off);
    if (r < 0) {
      if (errno == EINTR) continue;
      return common::ErrnoError(errno, "read " + name);
    }
    if (r == 0) return common::Errorf("read {}: unexpected end of file", name);
    dst += r;
    n -= static_cast<size_t>(r);
    off += r;
  }
  return {};
}

}  // namespace

common::Result<std::vector<std::string>> Logger::ListFilesNewestFirst() {
  common::MutexLock lock(mu_);
  return listFilesNewestFirstLocked();
}

common::Result<std::vector<std::string>> Logger::listFilesNewestFirstLocked() {
  std::vector<std::string> out{std::string(kActiveName)};
  std::vector<RotatedFile> files =
      findRotatedNewestFirst(common::DirName(path_), kActiveName, /*fullPath=*/false);
  out.reserve(files.size() + 1);
  for (auto& f : files) out.push_back(std::move(f.name));
  return out;
}

common::Result<BackwardPage> Logger::ReadEntriesBackward(const std::string& fileBase,
                                                         int64_t beforeOffset,
                                                         int maxEntries) {
  if (maxEntries <= 0) {
    maxEntries = kDefaultMaxEntries;
  } else if (maxEntries > kMostEntries) {
    maxEntries = kMostEntries;
  }
  const size_t limit = static_cast<size_t>(maxEntries);

  common::MutexLock lock(mu_);
  const std::string name = common::JoinPath(common::DirName(path_), fileBase);
  Fd fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return common::ErrnoError(errno, "open " + name);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return common::ErrnoError(errno, "stat " + name);
  const int64_t size = st.st_size;
  const int64_t end = (beforeOffset >= 0 && beforeOffset <= size) ? beforeOffset : size;

  BackwardPage page;
  std::vector<PositionedEntry>& entries = page.entries;
  entries.reserve(limit);
  LineDecoder decoder;
  // Blank and undecodable lines are skipped; offsets stay those of the raw
  // lines.
  const auto take = [&](std::string_view raw, int64_t offset) {
    std::string_view line = common::TrimSpace(raw);
    if (line.empty()) return;
    PositionedEntry& pe = entries.emplace_back();
    if (!decoder.Decode(line, &pe.Entry)) {
      entries.pop_back();
      return;
    }
    pe.File = fileBase;
    pe.Offset = offset;
  };

  BackBuffer buf;
  int64_t pos = end;
  while (pos > 0 && entries.size() < limit) {
    const int64_t start = std::max<int64_t>(pos - kChunk, 0);
    const size_t n = static_cast<size_t>(pos - start);
    if (auto r = readAt(fd.get(), buf.Prepend(n), n, start, name); !r) return r.error();
    while (entries.size() < limit) {
      const char* lo = buf.begin();
      const char* hi = buf.end();
      const char* lf = static_cast<const char*>(::memrchr(lo, '\n', hi - lo));
      if (lf == nullptr) break;
      take(std::string_view(lf + 1, hi - lf - 1), start + (lf - lo) + 1);
      buf.Cut(lf);
    }
    pos = start;
  }
  bool firstLineTaken = false;
  if (pos == 0 && entries.size() < limit) {
    // What is left is the file's first line.
    take(std::string_view(buf.begin(), buf.end() - buf.begin()), 0);
    firstLineTaken = true;
  }
  page.nextBefore = entries.empty() ? 0 : entries.back().Offset;
  page.atStart = pos == 0 && (firstLineTaken || buf.empty());
  return page;
}

}  // namespace kavro::audit
