/*
 * Lists a directory for rotated audit files, whose names are the active base name, a dot and a
 * decimal number, and returns them sorted by that number, largest first. Names are matched
 * literally. Each suffix is parsed strictly, so a stray file such as "audit.log.old" or
 * "audit.log.1x" is ignored.
 */
#include "audit/files.h"

#include <dirent.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "common/file.h"

namespace kavro::audit {

std::string_view StringsTrimPrefix(std::string_view s, std::string_view prefix) {
  if (s.substr(0, prefix.size()) == prefix) s.remove_prefix(prefix.size());
  return s;
}

std::optional<int64_t> ParseRotatedSuffix(std::string_view s) {
  // from_chars takes a '-' itself but no '+'; after a '+' a digit must follow.
  size_t digits = 0;
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
  } else if (!s.empty() && s.front() == '-') {
    digits = 1;
  }
  // Rejects an empty rest, a lone '-', or a '+' followed by '-' such as "+-5", which from_chars
  // would otherwise accept after the '+' is stripped.
  if (digits >= s.size() || s[digits] < '0' || s[digits] > '9') return std::nullopt;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // Trailing bytes ("12x") and values outside int64_t both yield nullopt.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::vector<RotatedFile> FindRotatedNewestFirst(const std::string& dir,
                                                std::string_view active_base,
                                                bool full_path) {
  std::vector<RotatedFile> out;
  // closedir runs on every return path.
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return out;
  std::string prefix(active_base);
  prefix += '.';
  while (const dirent* ent = ::readdir(d.get())) {
    std::string_view name = ent->d_name;
    // Also skips "audit.log." with an empty suffix and the active file itself.
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) continue;
    auto suf = ParseRotatedSuffix(StringsTrimPrefix(name, prefix));
    if (!suf) continue;
    out.push_back({full_path ? common::JoinPath(dir, name) : std::string(name), *suf});
  }
  // std::sort is not stable, so names with equal numbers, such as "audit.log.5" and
  // "audit.log.05", come out in no fixed order.
  std::sort(out.begin(), out.end(),
            [](const RotatedFile& a, const RotatedFile& b) { return a.suf > b.suf; });
  return out;
}

}  // namespace kavro::audit
