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
    if (depth_ == 1 && target_ != nullptr) return Fail(ec);
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t, error_code&) {
    --depth_;
    return true;
  }
  bool on_array_begin(error_code& ec) {
    if (depth_ == 0 || (depth_ == 1 && target_ != nullptr)) return Fail(ec);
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
      target_ = Field({s.data(), s.size()});
    } else {
      key_.append(s.data(), s.size());
      target_ = Field(key_);
      key_.clear();
    }
    if (target_ != nullptr) target_->clear();
    return true;
  }

  bool on_string_part(string_view s, std::size_t, error_code& ec) {
    if (depth_ == 0) return Fail(ec);
    if (depth_ == 1 && target_ != nullptr) target_->append(s.data(), s.size());
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code& ec) {
    if (depth_ == 0) return Fail(ec);
    if (depth_ == 1 && target_ != nullptr) {
      target_->append(s.data(), s.size());
      target_ = nullptr;
    }
    return true;
  }

  bool on_number_part(string_view, error_code&) { return true; }
  bool on_int64(int64_t, string_view, error_code& ec) { return Scalar(ec); }
  bool on_uint64(uint64_t, string_view, error_code& ec) { return Scalar(ec); }
  bool on_double(double, string_view, error_code& ec) { return Scalar(ec); }
  bool on_bool(bool, error_code& ec) { return Scalar(ec); }
  bool on_null(error_code& ec) { return Scalar(ec); }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

 private:
  static bool Fail(error_code& ec) {
    ec = boost::json::error::syntax;
    return false;
  }
  // A number, boolean or null: wrong as the whole line or for an entry key.
  bool Scalar(error_code& ec) {
    if (depth_ == 0 || (depth_ == 1 && target_ != nullptr)) return Fail(ec);
    return true;
  }

  std::string* Field(std::string_view k) {
    switch (k.size()) {
      case 2:
        if (k == "ts") return &entry_->timestamp;
        break;
      case 4:
        if (k == "rule") return &entry_->rule;
        break;
      case 5:
        if (k == "error") return &entry_->error;
        break;
      case 6:
        if (k == "source") return &entry_->source;
        if (k == "action") return &entry_->action;
        if (k == "result") return &entry_->result;
        break;
      case 7:
        if (k == "command") return &entry_->command;
        break;
      case 9:
        if (k == "device_id") return &entry_->device_id;
        break;
      case 10:
        if (k == "session_id") return &entry_->pane_id;
        break;
    }
    return nullptr;
  }

  Entry* entry_ = nullptr;
  int depth_ = 0;
  std::string* target_ = nullptr;  // the entry field the next value fills
  std::string key_;                // a key delivered in parts
};

boost::json::parse_options LineOptions() {
  boost::json::parse_options opt;
  // Lines come from this writer, which never writes invalid UTF-8; a line
  // altered by hand still decodes, and is re-encoded with U+FFFD on output.
  opt.allow_invalid_utf8 = true;
  return opt;
}

// One parser for a whole read; it keeps its internal stack between lines.
class LineDecoder {
 public:
  LineDecoder() : parser_(LineOptions()) {}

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
common::Status ReadAt(int fd, char* dst, size_t n, int64_t off, const std::string& name) {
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
  return ListFilesNewestFirstLocked();
}

common::Result<std::vector<std::string>> Logger::ListFilesNewestFirstLocked() {
  std::vector<std::string> out{std::string(kActiveName)};
  std::vector<RotatedFile> files =
      FindRotatedNewestFirst(common::DirName(path_), kActiveName, /*full_path=*/false);
  out.reserve(files.size() + 1);
  for (auto& f : files) out.push_back(std::move(f.name));
  return out;
}

common::Result<BackwardPage> Logger::ReadEntriesBackward(const std::string& file_base,
                                                         int64_t before_offset,
                                                         int max_entries) {
  if (max_entries <= 0) {
    max_entries = kDefaultMaxEntries;
  } else if (max_entries > kMostEntries) {
    max_entries = kMostEntries;
  }
  const size_t limit = static_cast<size_t>(max_entries);

  common::MutexLock lock(mu_);
  const std::string name = common::JoinPath(common::DirName(path_), file_base);
  Fd fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return common::ErrnoError(errno, "open " + name);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return common::ErrnoError(errno, "stat " + name);
  const int64_t size = st.st_size;
  const int64_t end = (before_offset >= 0 && before_offset <= size) ? before_offset : size;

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
    if (!decoder.Decode(line, &pe.entry)) {
      entries.pop_back();
      return;
    }
    pe.file = file_base;
    pe.offset = offset;
  };

  BackBuffer buf;
  int64_t pos = end;
  while (pos > 0 && entries.size() < limit) {
    const int64_t start = std::max<int64_t>(pos - kChunk, 0);
    const size_t n = static_cast<size_t>(pos - start);
    if (auto r = ReadAt(fd.get(), buf.Prepend(n), n, start, name); !r) return r.error();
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
  bool first_line_taken = false;
  if (pos == 0 && entries.size() < limit) {
    // What is left is the file's first line.
    take(std::string_view(buf.begin(), buf.end() - buf.begin()), 0);
    first_line_taken = true;
  }
  page.next_before = entries.empty() ? 0 : entries.back().offset;
  page.at_start = pos == 0 && (first_line_taken || buf.empty());
  return page;
}

}  // namespace kavro::audit
