/*
 * Checks path joining and cleaning, atomic writes and the file modes they leave, removal of
 * temporary files left by dead processes, and missing-file errors together with MkdirAll. The
 * fixture gives each test a fresh scratch directory, and the temporary names follow the pattern
 * path.tmp-pid-counter as the tests build them.
 */
#include "common/file.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace kavro::common {
namespace {

TEST(FileTest, PathsAreJoinedAndCleaned) {
  EXPECT_EQ(JoinPath("/Users/a", ".kavro-agent"), "/Users/a/.kavro-agent");
  EXPECT_EQ(JoinPath("/Users/a/", "policy.yaml"), "/Users/a/policy.yaml");
  EXPECT_EQ(JoinPath("a//b/./c/..", "d"), "a/b/d");
  EXPECT_EQ(JoinPath("", "x"), "x");
  // A ".." at the root stays at the root, while a relative path keeps a leading ".." it cannot
  // cancel.
  EXPECT_EQ(CleanPath("/../x"), "/x");
  EXPECT_EQ(CleanPath("../x/.."), "..");
  EXPECT_EQ(DirName("/a/b/devices.json"), "/a/b");
  EXPECT_EQ(DirName("devices.json"), ".");
}

class TempDir : public ::testing::Test {
 protected:
  kavro::testing::TempDir scratch_;
  // Initialised after scratch_, which is declared first, so scratch_ is built before its path is
  // read.
  const std::string dir_ = scratch_.path();
};

TEST_F(TempDir, AtomicWriteCreatesWithModeAndKeepsExistingMode) {
  std::string path = dir_ + "/state.json";
  ASSERT_TRUE(WriteFileAtomic(path, "one", 0600, true));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  // With false, the mode set by chmod survives the rewrite; only the first write set 0600.
  ASSERT_TRUE(WriteFileAtomic(path, "two", 0600, false));
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  auto data = ReadFile(path);
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, "two");
}

TEST_F(TempDir, StaleTemporariesOfDeadProcessesAreRemoved) {
  const std::string path = dir_ + "/state.json";
  ASSERT_TRUE(WriteFileAtomic(path, "saved", 0600, false));
  pid_t dead = fork();
  ASSERT_GE(dead, 0);
  if (dead == 0) _exit(0);
  ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
  // The child has been reaped, so its pid names a process that is gone, while getppid names the
  // running parent of this test.
  const std::string stale = fmt::format("{}.tmp-{}-0", path, dead);
  const std::string live = fmt::format("{}.tmp-{}-3", path, getppid());
  const std::string other = dir_ + "/other.json.tmp-" + std::to_string(dead) + "-0";
  // A temporary whose pid part is not a number is left alone, as is the temporary of another file.
  const std::string odd = path + ".tmp-x-0";
  for (const auto& p : {stale, live, other, odd}) {
    ASSERT_TRUE(WriteFileAtomic(p, "partial", 0600, false));
  }
  RemoveStaleTemporaries(path);
  struct stat st;
  EXPECT_NE(stat(stale.c_str(), &st), 0) << "the temporary file of a dead process stays";
  EXPECT_EQ(stat(live.c_str(), &st), 0) << "a running process's save was removed";
  EXPECT_EQ(stat(other.c_str(), &st), 0) << "another file's temporary was removed";
  EXPECT_EQ(stat(odd.c_str(), &st), 0);
  auto data = ReadFile(path);
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, "saved");
}

TEST_F(TempDir, MissingFileIsTestableAndMkdirAllMakesParents) {
  auto missing = ReadFile(dir_ + "/nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(std::make_error_code(std::errc::no_such_file_or_directory)));
  std::string deep = dir_ + "/a/b/c";
  ASSERT_TRUE(MkdirAll(deep, 0700));
  struct stat st;
  ASSERT_EQ(stat(deep.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(MkdirAll(deep, 0700));
}

}  // namespace
}  // namespace kavro::common
