// Names of the audit files: the active "audit.log" and its rotations
// "audit.log.<unix-nanos>". Shared by the rotation cleanup and the backward
// reader so that both agree on which names count as rotated files.
#ifndef KAVRO_AUDIT_FILES_H_
#define KAVRO_AUDIT_FILES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::audit {

inline constexpr std::string_view kActiveName = "audit.log";

// One rotated file for sorting: `name` is the full path or the base name,
// as the caller asked; `suf` is the number after "audit.log.".
struct RotatedFile {
  std::string name;
  int64_t suf = 0;
};

// `s` without `prefix` when it begins with it, else `s` unchanged.
std::string_view StringsTrimPrefix(std::string_view s, std::string_view prefix);

// The number of a rotated file's suffix: a signed 64-bit decimal with an
// optional leading '+' or '-' and nothing else.
std::optional<int64_t> ParseRotatedSuffix(std::string_view s);

// The rotated files of the active file `active_base` in `dir`, newest
// (largest number) first. The directory is listed and names are compared
// literally, so characters such as '*' or '[' in the directory's path have no
// special meaning. A directory that cannot be read has no rotated files.
std::vector<RotatedFile> FindRotatedNewestFirst(const std::string& dir,
                                                std::string_view active_base,
                                                bool full_path);

}  // namespace kavro::audit

#endif  // KAVRO_AUDIT_FILES_H_
