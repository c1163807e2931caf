// File-system helpers shared by the components that keep state files.
#ifndef KAVRO_COMMON_FILE_H_
#define KAVRO_COMMON_FILE_H_

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/error.h"

namespace kavro::common {

// Creates `dir` and its missing parents with `mode`; an existing directory is
// left as it is. Errors carry the errno code (Error::Is).
Status MkdirAll(const std::string& dir, mode_t mode);

// The whole content of `path`. A missing file fails with an error for which
// Is(std::errc::no_such_file_or_directory) holds.
Result<std::string> ReadFile(const std::string& path);

// Replaces the content of `path` so that a crash at any moment leaves either
// the old or the new content: the data goes to a temporary file in the same
// directory, which is then renamed over `path`. An existing file keeps its
// mode; a new one gets `new_mode`. With `sync` the temporary file is flushed
// to disk before the rename, and the directory after it.
Status WriteFileAtomic(const std::string& path, std::string_view data,
                       mode_t new_mode, bool sync);

// Removes the temporary files that WriteFileAtomic calls for `path` left
// behind when their process died in the middle of a save (those of processes
// that still run are kept). Called when a state file is first loaded.
void RemoveStaleTemporaries(const std::string& path);

// `dir` joined with `name` by one "/" and cleaned as CleanPath does; an empty
// part is left out.
std::string JoinPath(std::string_view dir, std::string_view name);
// The shortest path naming the same file by lexical rules alone, without
// looking at the file system: repeated separators become one, "." elements
// go, ".." removes the element before it (at the root it goes; at the start
// of a relative path it stays), and no separator trails but the root "/".
// An empty result is ".".
std::string CleanPath(std::string_view path);
// The directory part of `path` ("." when it has none).
std::string DirName(std::string_view path);

}  // namespace kavro::common

#endif  // KAVRO_COMMON_FILE_H_
