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

std::vector<Pane> PaneFormat::Parse(std::string_view output) const {
  std::vector<Pane> panes;
  if (separator_.empty()) return panes;
  // The text between one separator and the next, from `at` (just past a
  // separator); false when no separator follows.
  auto field = [&](size_t& at, std::string& into) {
    const size_t end = output.find(separator_, at);
    if (end == std::string_view::npos) return false;
    into.assign(output.substr(at, end - at));
    at = end + separator_.size();
    return true;
  };
  size_t at = output.find(separator_);
  while (at != std::string_view::npos) {
    at += separator_.size();
    Pane pane;
    if (!field(at, pane.ID) || !field(at, pane.SessionName) || !field(at, pane.WindowName) ||
        !field(at, pane.PaneTitle)) {
      break;
    }
    panes.push_back(std::move(pane));
    // `at` is past the record's closing separator; the next record opens
    // with the next one.
    at = output.find(separator_, at);
  }
  return panes;
}

}  // namespace kavro::tmux
