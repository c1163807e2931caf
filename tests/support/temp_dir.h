// A scratch directory for one test: made fresh under $TMPDIR (or /tmp) and
// removed with everything in it, even where the test took permissions away.
#ifndef KAVRO_TESTS_SUPPORT_TEMP_DIR_H_
#define KAVRO_TESTS_SUPPORT_TEMP_DIR_H_

#include <string>

namespace kavro::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` inside the directory.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace kavro::testing

#endif  // KAVRO_TESTS_SUPPORT_TEMP_DIR_H_
