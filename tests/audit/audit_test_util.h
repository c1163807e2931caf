// Helpers shared by the audit tests: small file utilities, and the scratch
// directory of every test.
#ifndef KAVRO_TESTS_AUDIT_AUDIT_TEST_UTIL_H_
#define KAVRO_TESTS_AUDIT_AUDIT_TEST_UTIL_H_

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace kavro::audit {

using kavro::testing::TempDir;

inline std::string ReadAll(const std::string& path) {
  // Binary mode keeps the bytes as they are; a missing or unreadable file reads as an empty
  // string.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteAll(const std::string& path, const std::string& data) {
  // Creates the file or truncates it, so the old contents are gone even when data is shorter.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

inline bool Exists(const std::string& path) {
  // Any entry that stat succeeds on counts, directories included; symlinks are followed.
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

inline std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> out;
  // Only the names of direct entries, not recursive; throws filesystem_error if dir does not
  // exist.
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.insert(e.path().filename().string());
  }
  return out;
}

inline std::vector<std::string> SplitLines(const std::string& data) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < data.size()) {
    // A final newline adds no empty last line: "a\n\nb\n" gives {"a", "", "b"}, and "" gives an
    // empty vector.
    size_t j = data.find('\n', i);
    if (j == std::string::npos) j = data.size();
    out.push_back(data.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace kavro::audit

#endif  // KAVRO_TESTS_AUDIT_AUDIT_TEST_UTIL_H_
