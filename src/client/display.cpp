#include "client/display.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <errno.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace kavro::client {

std::string SanitizeForTerminal(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (size_t i = 0; i < line.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      out += '?';
    } else if (c == 0xc2 && i + 1 < line.size() &&
               static_cast<unsigned char>(line[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(line[i + 1]) <= 0x9f) {
      out += '?';  // U+0080..U+009F, the C1 controls
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

namespace {

// The SGR state a line inherits: the codes in force since the last reset,
// the latest of each kind (a colour replaces the colour before it), in the
// order they came. Bounded by the kinds there are.
class SgrCarry {
 public:
  // Takes in the parameters of one SGR escape, e.g. "1;38;5;200".
  void Apply(std::string_view params) {
    std::vector<std::string_view> tokens;
    for (;;) {
      const size_t semi = params.find(';');
      tokens.push_back(params.substr(0, semi));
      if (semi == std::string_view::npos) break;
      params.remove_prefix(semi + 1);
    }
    for (size_t i = 0; i < tokens.size(); ++i) {
      int code = 0;
      for (char c : tokens[i]) {
        if (c < '0' || c > '9' || code > 1000) break;
        code = code * 10 + (c - '0');
      }
      if (code == 0) {
        codes_.clear();
        continue;
      }
      std::string group(tokens[i]);
      // 38;5;N and 38;2;R;G;B (and 48, 58) hold their colour in the
      // parameters after them.
      if ((code == 38 || code == 48 || code == 58) && i + 1 < tokens.size() &&
          tokens[i].find(':') == std::string_view::npos) {
        const size_t more = tokens[i + 1] == "5" ? 2 : tokens[i + 1] == "2" ? 4 : 0;
        for (size_t k = 0; k < more && i + 1 < tokens.size(); ++k) {
          group += ';';
          group += tokens[++i];
        }
      }
      int kind = code;
      if ((code >= 30 && code <= 39) || (code >= 90 && code <= 97)) kind = 30;
      if ((code >= 40 && code <= 49) || (code >= 100 && code <= 107)) kind = 40;
      if (code == 58 || code == 59) kind = 58;
      // What a code that turns something off cancels; it is carried no
      // further itself.
      int off[2] = {-1, -1};
      if (code == 39 || code == 49 || code == 59) {
        off[0] = kind;
      } else if (code == 22) {  // neither bold nor dim
        off[0] = 1;
        off[1] = 2;
      } else if (code == 24) {  // no underline, single or double
        off[0] = 4;
        off[1] = 21;
      } else if (code == 25) {  // no blinking, slow or fast
        off[0] = 5;
        off[1] = 6;
      } else if (code == 23 || (code >= 27 && code <= 29)) {
        off[0] = code - 20;  // italic, reverse, hidden, strikethrough
      } else if (code == 55) {
        off[0] = 53;  // overline
      }
      if (off[0] >= 0) {
        std::erase_if(codes_,
                      [&off](const auto& c) { return c.first == off[0] || c.first == off[1]; });
        continue;
      }
      std::erase_if(codes_, [kind](const auto& c) { return c.first == kind; });
      codes_.emplace_back(kind, std::move(group));
    }
  }
  // The escapes that set the state again ("" at the default).
  std::string Restore() const {
    std::string out;
    for (const auto& c : codes_) out += fmt::format("\x1b[{}m", c.second);
    return out;
  }

 private:
  std::vector<std::pair<int, std::string>> codes_;  // kind, parameters
};

// The length of the SGR escape at the start of `s` (0 when there is none).
size_t SgrLength(std::string_view s) {
  if (s.size() < 3 || s[0] != '\x1b' || s[1] != '[') return 0;
  size_t end = 2;
  while (end < s.size() && s[end] >= 0x30 && s[end] <= 0x3f) ++end;
  return end < s.size() && s[end] == 'm' ? end + 1 : 0;
}

class LockedFile {
 public:
  explicit LockedFile(std::FILE* f) : f_(f) {}
  bool Write(std::string_view s) {
    if (s.empty()) return true;
    if (std::fwrite(s.data(), 1, s.size(), f_) != s.size()) return false;
    return std::fflush(f_) == 0;
  }

 private:
  std::FILE* f_;
};

class TextDisplayBase : public Display {
 public:
  TextDisplayBase(std::FILE* out, std::FILE* err) : out_(out), err_(err) {}

  void Notice(std::string_view text) override EXCLUDES(mu_) {
    common::MutexLock lock(mu_);
    LockedFile(err_).Write(fmt::format("kavroctl: {}\n", SanitizeForTerminal(text)));
  }
  bool Healthy() const override { return healthy_.load(); }

 protected:
  void WriteOut(std::string_view s) EXCLUDES(mu_) {
    common::MutexLock lock(mu_);
    if (!LockedFile(out_).Write(s)) healthy_ = false;
  }

 private:
  common::Mutex mu_;
  std::FILE* out_;
  std::FILE* err_;
  std::atomic<bool> healthy_{true};
};

class PlainDisplay final : public TextDisplayBase {
 public:
  PlainDisplay(std::FILE* out, std::FILE* err, std::string pane, bool styled)
      : TextDisplayBase(out, err), pane_(std::move(pane)), styled_(styled) {}

  void Output(const PaneText& model, const PaneText::Change& change,
              std::string_view raw) override {
    // Styled lines are compared as they are printed, each with its state:
    // a line whose colours changed is a changed line.
    std::string text = styled_ ? StyledForTerminal(model.text()) : model.text();
    LineDiff diff = DiffLines(shown_, text);
    std::string chunk;
    if (diff.redraw) chunk += fmt::format("--- {} redrawn ---\n", SanitizeForTerminal(pane_));
    for (std::string_view line : diff.lines) {
      chunk += styled_ ? std::string(line) : SanitizeForTerminal(line);
      chunk += '\n';
    }
    shown_ = std::move(text);
    WriteOut(chunk);
  }

 private:
  std::string pane_;
  const bool styled_;
  std::string shown_;  // the text as printed so far (connection thread only)
};

class JsonDisplay final : public TextDisplayBase {
 public:
  using TextDisplayBase::TextDisplayBase;
  void Output(const PaneText&, const PaneText::Change&, std::string_view raw) override {
    Print(raw);
  }
  void Event(std::string_view raw) override { Print(raw); }

 private:
  void Print(std::string_view raw) {
    std::string line(raw);
    if (line.empty() || line.back() != '\n') line += '\n';
    WriteOut(line);
  }
};

// Screen layout, top to bottom: the pane's last lines, a status row in
// reverse video, and (with input) the row the user types in. The pane area
// is a scroll region, so the line feed of a typed line neither scrolls the
// pane nor the status row away.
class TerminalDisplay final : public Display {
 public:
  TerminalDisplay(int fd, std::string pane, bool input_row, bool styled)
      : fd_(fd), pane_(std::move(pane)), input_row_(input_row), styled_(styled) {}

  void Begin() override EXCLUDES(mu_) {
    common::MutexLock lock(mu_);
    std::string s = "\x1b[?1049h";  // alternate screen: the shell's screen comes back at the end
    if (!input_row_) s += "\x1b[?25l";  // no cursor when nothing is typed
    Write(s);
    ReadSizeLocked();
    SetupLocked();
    DrawLocked();
  }

  void Output(const PaneText& model, const PaneText::Change&, std::string_view) override
      EXCLUDES(mu_) {
    common::MutexLock lock(mu_);
    text_ = styled_ ? StyledForTerminal(model.text()) : model.text();
    seq_ = model.last_seq();
    // A replay after a reconnect can bring thousands of changes at once;
    // the screen shows at most one of them per frame, the rest on Tick.
    auto now = std::chrono::steady_clock::now();
    if (now - last_draw_ >= kFrame) {
      DrawLocked();
    } else {
      dirty_ = true;
    }
  }

  void Notice(std::string_view text) override EXCLUDES(mu_) {
    common::MutexLock lock(mu_);
    notice_ = SanitizeForTerminal(text);
    DrawLocked();
  }

  void State(std::string_view text) override EXCLUDES(mu_) {
    common::MutexLock lock(mu_);
    state_ = std::string(text);
    DrawLocked();
  }

  void InputLineDone() override EXCLUDES(mu_) {
    common::MutexLock lock(mu_);
    Write(fmt::format("\x1b[{};1H\x1b[2K", rows_));
  }

  void Tick() override EXCLUDES(mu_) {
    common::MutexLock lock(mu_);
    int old_rows = rows_, old_cols = cols_;
    ReadSizeLocked();
    if (rows_ != old_rows || cols_ != old_cols) {
      SetupLocked();
      DrawLocked();
    } else if (dirty_) {
      DrawLocked();
    }
  }

  void End() override EXCLUDES(mu_) {
    common::MutexLock lock(mu_);
    if (dirty_) DrawLocked();
    Write("\x1b[r\x1b[?25h\x1b[?1049l");
  }

 private:
  static constexpr auto kFrame = std::chrono::milliseconds(50);

  int PaneRows() const REQUIRES(mu_) { return std::max(1, rows_ - (input_row_ ? 2 : 1)); }

  void ReadSizeLocked() REQUIRES(mu_) {
    winsize ws{};
    if (::ioctl(fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) {
      rows_ = ws.ws_row;
      cols_ = ws.ws_col;
    }
  }

  void SetupLocked() REQUIRES(mu_) {
    std::string s = fmt::format("\x1b[1;{}r\x1b[2J", PaneRows());
    if (input_row_) s += fmt::format("\x1b[{};1H", rows_);
    Write(s);
  }

  // The first `cols_` characters of a sanitized line (tabs as spaces).
  std::string Fit(std::string_view line) const REQUIRES(mu_) {
    std::string clean = SanitizeForTerminal(line);
    std::replace(clean.begin(), clean.end(), '\t', ' ');
    int count = 0;
    size_t i = 0;
    for (; i < clean.size(); ++i) {
      if ((static_cast<unsigned char>(clean[i]) & 0xc0) != 0x80) {
        if (count == cols_) break;
        ++count;
      }
    }
    return clean.substr(0, i);
  }

  // The same for a line of StyledForTerminal: its SGR escapes take no
  // column, and a line cut short still ends reset.
  std::string FitStyled(std::string_view line) const REQUIRES(mu_) {
    std::string out;
    int count = 0;
    for (size_t i = 0; i < line.size();) {
      if (const size_t sgr = SgrLength(line.substr(i)); sgr > 0) {
        out.append(line.substr(i, sgr));
        i += sgr;
        continue;
      }
      if ((static_cast<unsigned char>(line[i]) & 0xc0) != 0x80) {
        if (count == cols_) {
          out += "\x1b[0m";
          break;
        }
        ++count;
      }
      out.push_back(line[i] == '\t' ? ' ' : line[i]);
      ++i;
    }
    return out;
  }

  void DrawLocked() REQUIRES(mu_) {
    std::vector<std::string_view> lines = SplitLines(text_);
    int area = PaneRows();
    size_t first = lines.size() > static_cast<size_t>(area) ? lines.size() - area : 0;
    std::string s = "\x1b" "7";  // keep the cursor where the user types
    for (int row = 0; row < area; ++row) {
      s += fmt::format("\x1b[{};1H", row + 1);
      size_t idx = first + static_cast<size_t>(row);
      if (idx < lines.size()) s += styled_ ? FitStyled(lines[idx]) : Fit(lines[idx]);
      s += "\x1b[K";
    }
    std::string status = fmt::format(" {}  seq {}  {}", pane_, seq_, state_);
    if (!notice_.empty()) status += "  | " + notice_;
    s += fmt::format("\x1b[{};1H\x1b[7m{}\x1b[K\x1b[0m", area + 1, Fit(status));
    s += "\x1b" "8";
    Write(s);
    dirty_ = false;
    last_draw_ = std::chrono::steady_clock::now();
  }

  void Write(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::write(fd_, s.data(), s.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        healthy_ = false;
        return;
      }
      s.remove_prefix(static_cast<size_t>(n));
    }
  }

  bool Healthy() const override { return healthy_.load(); }

  common::Mutex mu_;
  const int fd_;
  const std::string pane_;
  const bool input_row_;
  const bool styled_;  // text_ holds StyledForTerminal's lines
  int rows_ GUARDED_BY(mu_) = 24;
  int cols_ GUARDED_BY(mu_) = 80;
  std::string text_ GUARDED_BY(mu_);
  uint64_t seq_ GUARDED_BY(mu_) = 0;
  std::string state_ GUARDED_BY(mu_);
  std::string notice_ GUARDED_BY(mu_);
  bool dirty_ GUARDED_BY(mu_) = false;
  std::chrono::steady_clock::time_point last_draw_ GUARDED_BY(mu_);
  std::atomic<bool> healthy_{true};
};

}  // namespace

std::string StyledForTerminal(std::string_view styled) {
  std::string out;
  out.reserve(styled.size() + styled.size() / 8);
  SgrCarry carry;
  while (!styled.empty()) {
    const size_t eol = styled.find('\n');
    std::string_view line = styled.substr(0, eol);
    std::string shown = carry.Restore();
    bool any_style = !shown.empty();
    bool any_text = false;
    std::string run;  // text since the last escape, sanitized as a whole
    const auto flush = [&] {
      if (run.empty()) return;
      shown += SanitizeForTerminal(run);
      any_text = true;
      run.clear();
    };
    for (size_t i = 0; i < line.size();) {
      if (const size_t sgr = SgrLength(line.substr(i)); sgr > 0) {
        flush();
        carry.Apply(line.substr(i + 2, sgr - 3));
        shown.append(line.substr(i, sgr));
        any_style = true;
        i += sgr;
      } else {
        if (line[i] != '\x0e' && line[i] != '\x0f') run.push_back(line[i]);
        ++i;
      }
    }
    flush();
    if (any_text) {
      out += shown;
      if (any_style) out += "\x1b[0m";
    }
    if (eol == std::string_view::npos) break;
    out.push_back('\n');
    styled.remove_prefix(eol + 1);
  }
  return out;
}

std::unique_ptr<Display> NewPlainDisplay(std::FILE* out, std::FILE* err, std::string pane,
                                         bool styled) {
  return std::make_unique<PlainDisplay>(out, err, std::move(pane), styled);
}

std::unique_ptr<Display> NewJsonDisplay(std::FILE* out, std::FILE* err) {
  return std::make_unique<JsonDisplay>(out, err);
}

std::unique_ptr<Display> NewTerminalDisplay(int fd, std::string pane, bool input_row,
                                            bool styled) {
  return std::make_unique<TerminalDisplay>(fd, std::move(pane), input_row, styled);
}

}  // namespace kavro::client
