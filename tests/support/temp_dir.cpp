#include "support/temp_dir.h"

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace kavro::testing {
namespace {

namespace fs = std::filesystem;

// Gives the owner every permission on `dir` and the directories below it,
// so that what a test made unreadable or unwritable can be removed.
void OpenUp(const fs::path& dir) {
  std::error_code ec;
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.is_directory(ec) && !entry.is_symlink(ec)) OpenUp(entry.path());
  }
}

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                     "/kavro-test-XXXXXX";
  // Without its directory a test would write wherever an empty path leads.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror(("mkdtemp " + tmpl).c_str());
    std::abort();
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  OpenUp(path_);
  std::error_code ec;  // best effort: a leftover scratch directory is harmless
  fs::remove_all(path_, ec);
}

}  // namespace kavro::testing
