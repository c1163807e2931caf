#include "client/pane_model.h"

#include <algorithm>

namespace kavro::client {

PaneText::Change PaneText::Apply(uint64_t seq, bool full, std::string_view data) {
  Change change;
  bool fresh = fresh_connection_;
  fresh_connection_ = false;
  if (seq <= last_seq_) {
    // On a new connection the agent sends only changes after the number we
    // subscribed with; a lower one means its numbering began again.
    if (!fresh || seq == 0) return change;
    change.renumbered = true;
    last_seq_ = 0;
  }
  if (full) {
    text_.assign(data);
    change.outcome = Outcome::kReplaced;
  } else {
    change.gap = seq != last_seq_ + 1;
    text_.append(data);
    change.outcome = Outcome::kAppended;
  }
  last_seq_ = seq;
  return change;
}

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    lines.push_back(text.substr(i, j - i));
    i = j + 1;
  }
  while (!lines.empty() &&
         lines.back().find_first_not_of(" \t\r") == std::string_view::npos) {
    lines.pop_back();
  }
  return lines;
}

LineDiff DiffLines(std::string_view before, std::string_view after) {
  std::vector<std::string_view> old_lines = SplitLines(before);
  std::vector<std::string_view> new_lines = SplitLines(after);
  LineDiff diff;
  size_t n = old_lines.size();
  // Try the alignments from "nothing scrolled" (d = 0) to "all old lines
  // scrolled away" and take the first under which the rest of the old text
  // reappears at the top of the new one, its last line possibly changed.
  for (size_t d = 0; d < n; ++d) {
    size_t remaining = n - d;
    size_t limit = std::min(remaining, new_lines.size());
    size_t common = 0;
    while (common < limit && old_lines[d + common] == new_lines[common]) ++common;
    bool all_kept = common == remaining;
    bool last_changed = common + 1 == remaining && common < new_lines.size();
    if ((all_kept || last_changed) && (d == 0 || common > 0)) {
      diff.lines.assign(new_lines.begin() + static_cast<std::ptrdiff_t>(common), new_lines.end());
      return diff;
    }
  }
  diff.redraw = n > 0;
  diff.lines = std::move(new_lines);
  return diff;
}

}  // namespace kavro::client
