// See paneformat.h.
#include "tmux/paneformat.h"

#include <random>

namespace kavro::tmux {

PaneFormat PaneFormat::Fresh() {
  // std::random_device reads the system's entropy source (getrandom or
  // /dev/urandom on Linux, arc4random on macOS); a fresh one per call keeps
  // it free of shared state between threads.
  std::random_device random;
  static constexpr char kHex[] = "0123456789abcdef";
  // '<' and '>' occur once each, at the ends: the separator cannot overlap
  // itself, so text before it can never complete a false one.
  std::string separator = "<";
  for (int word = 0; word < 4; ++word) {
    uint32_t bits = random();
    for (int nibble = 0; nibble < 8; ++nibble, bits >>= 4) separator.push_back(kHex[bits & 0xf]);
  }
  separator.push_back('>');
  return PaneFormat(std::move(separator));
}

PaneFormat::PaneFormat(std::string separator) : separator_(std::move(separator)) {
  const std::string& s = separator_;
  text_ = s + "#{session_name}:#{window_index}.#{pane_index}" + s + "#{session_name}" + s +
          "#{window_name}" + s + "#{pane_title}" + s;
}

std::vector<std::vector<std::string>> SplitRecords(std::string_view output,
                                                   std::string_view separator, size_t fields) {
  std::vector<std::vector<std::string>> records;
  if (separator.empty()) return records;
  size_t at = output.find(separator);
  while (at != std::string_view::npos) {
    at += separator.size();
    std::vector<std::string> record;
    record.reserve(fields);
    for (size_t i = 0; i < fields; ++i) {
      const size_t end = output.find(separator, at);
      if (end == std::string_view::npos) return records;
      record.emplace_back(output.substr(at, end - at));
      at = end + separator.size();
    }
    records.push_back(std::move(record));
    // `at` is past the record's closing separator; the next record opens
    // with the next one.
    at = output.find(separator, at);
  }
  return records;
}

std::vector<Pane> PaneFormat::Parse(std::string_view output) const {
  std::vector<Pane> panes;
  for (std::vector<std::string>& f : SplitRecords(output, separator_, 4)) {
    panes.push_back({std::move(f[0]), std::move(f[1]), std::move(f[2]), std::move(f[3])});
  }
  return panes;
}

}  // namespace kavro::tmux
