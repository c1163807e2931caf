// The credentials file: where it lives, its modes, and that a failure never
// leaves a half-written or new file behind.
#include "client/credentials.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "common/file.h"
#include "support/agent_process.h"

namespace kavro::client {
namespace {

using kavro::testing::TempDir;

// The lambda captures the map by value, so the lookup stays valid after the case that built it is
// gone. A name absent from the map yields nullopt, which is how the cases tell an unset variable
// from one set to "".
EnvLookup Env(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type
// bits. For example, a regular file with st_mode 0100600 gives 0600.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  // Sorted, so the comparison does not depend on the order in which the directory is iterated.
  std::sort(names.begin(), names.end());
  return names;
}

// cacert is left empty; TokenIsWrittenOnlyInItsField shows that an empty cacert is left out of the
// encoded text.
Credentials Sample() {
  return {"http://127.0.0.1:8787", "dev-1", "tok-secret", "2026-03-01T10:15:30Z", ""};
}

// The cases show the order. A non-empty absolute XDG_CONFIG_HOME wins. An empty or relative one
// falls back to HOME plus /.config, and a trailing slash on HOME is not doubled. An unset or empty
// HOME is an error.
TEST(CredentialsPathTest, FollowsXdgThenHome) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* want;  // nullptr: an error
  };
  const Case cases[] = {
      {{{"XDG_CONFIG_HOME", "/x/cfg"}, {"HOME", "/home/a"}}, "/x/cfg/kavro/credentials.json"},
      {{{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/a"}}, "/home/a/.config/kavro/credentials.json"},
      {{{"XDG_CONFIG_HOME", "relative"}, {"HOME", "/home/a/"}},
       "/home/a/.config/kavro/credentials.json"},
      {{{"HOME", "/home/a"}}, "/home/a/.config/kavro/credentials.json"},
      {{}, nullptr},
      {{{"HOME", ""}}, nullptr},
  };
  for (const Case& c : cases) {
    auto p = CredentialsPath(Env(c.env));
    if (c.want == nullptr) {
      EXPECT_FALSE(p);
    } else {
      // ASSERT ends the test here if the path is missing, so *p is never read from an error;
      // streaming c.want names the failing case.
      ASSERT_TRUE(p) << c.want;
      EXPECT_EQ(*p, c.want);
    }
  }
}

TEST(CredentialsTest, SavedFileIsPrivateAndReadsBack) {
  TempDir dir;
  std::string path = dir.path() + "/cfg/kavro/credentials.json";
  Credentials c = Sample();
  c.cacert = "/etc/agent.pem";
  // cfg/kavro does not exist yet, so this save also has to create both directories, and the next
  // check shows the last one gets 0700.
  ASSERT_TRUE(SaveCredentials(path, c));
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(dir.path() + "/cfg/kavro"), 0700u);
  auto back = LoadCredentials(path);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->url, c.url);
  EXPECT_EQ(back->device_id, c.device_id);
  EXPECT_EQ(back->device_token, c.device_token);
  EXPECT_EQ(back->expires_at, c.expires_at);
  EXPECT_EQ(back->cacert, c.cacert);
  // No temporary file is left beside it.
  EXPECT_EQ(Listing(dir.path() + "/cfg/kavro"), std::vector<std::string>{"credentials.json"});
}

// The directory (0755) and the file (0644) already exist with looser modes, so this checks that a
// save tightens existing modes rather than setting them only on creation.
TEST(CredentialsTest, LooserExistingModesAreTightened) {
  TempDir dir;
  std::string kavro = dir.path() + "/kavro";
  ASSERT_EQ(::mkdir(kavro.c_str(), 0755), 0);
  std::string path = kavro + "/credentials.json";
  // The "{}" content is never loaded; only its mode matters before the save replaces it.
  std::ofstream(path) << "{}";
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(SaveCredentials(path, Sample()));
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(kavro), 0700u);
  EXPECT_EQ(LoadCredentials(path)->device_id, "dev-1");
}

TEST(CredentialsTest, FailedSaveWritesNothing) {
  TempDir dir;
  // The directory cannot be made: a file stands where it would go.
  std::string blocker = dir.path() + "/kavro";
  // A regular file stands where the directory would be created, so creating the directory fails
  // before anything is written.
  std::ofstream(blocker) << "not a directory";
  std::string path = blocker + "/credentials.json";
  auto st = SaveCredentials(path, Sample());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("cannot create"), std::string::npos)
      << st.error().message();
  // The blocking file keeps its content, so the failed save neither removed nor overwrote it.
  EXPECT_EQ(*common::ReadFile(blocker), "not a directory");
}

TEST(CredentialsTest, FailedSaveKeepsThePreviousFile) {
  TempDir dir;
  std::string path = dir.path() + "/kavro/credentials.json";
  ASSERT_TRUE(SaveCredentials(path, Sample()));
  std::string before = *common::ReadFile(path);
  // The replacement cannot be renamed over a directory.
  std::string dir_path = dir.path() + "/kavro/credentials.json.d";
  Credentials other = Sample();
  other.device_id = "dev-2";
  ASSERT_EQ(::mkdir(dir_path.c_str(), 0700), 0);
  // This save aims at another name in the same directory, so the earlier credentials.json must
  // come out byte for byte the same.
  ASSERT_FALSE(SaveCredentials(dir_path, other));
  EXPECT_EQ(*common::ReadFile(path), before);
  // No temporary file is left behind either.
  EXPECT_EQ(Listing(dir.path() + "/kavro"),
            (std::vector<std::string>{"credentials.json", "credentials.json.d"}));
}

// Every message is checked for three things: its expected phrase, the full path, and that it is
// one line with no newline.
TEST(CredentialsTest, LoadErrorsSayWhatToDo) {
  TempDir dir;
  struct Case {
    const char* name;
    const char* content;  // nullptr: missing; "<dir>": a directory
    const char* want;
  };
  const Case cases[] = {
      {"missing.json", nullptr, "no credentials in "},
      {"dir.json", "<dir>", "cannot read credentials "},
      {"garbage.json", "{\"url\": ", "is damaged"},
      {"array.json", "[]", "is damaged (not a JSON object)"},
      {"notoken.json", "{\"url\":\"http://h:1\",\"device_id\":\"d\"}",
       "is damaged (no \"device_token\")"},
      {"wrongtype.json", "{\"url\":\"http://h:1\",\"device_id\":7,\"device_token\":\"t\"}",
       "is damaged (\"device_id\" is not a string)"},
  };
  for (const Case& c : cases) {
    std::string path = dir.path() + "/" + c.name;
    // The "<dir>" marker makes a directory, which gives a read error different from a missing
    // file.
    if (c.content != nullptr && std::string(c.content) == "<dir>") {
      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    } else if (c.content != nullptr) {
      // The temporary ofstream is closed at the end of the statement, so the file is complete
      // before LoadCredentials reads it.
      std::ofstream(path) << c.content;
    }
    auto r = LoadCredentials(path);
    ASSERT_FALSE(r) << c.name;
    std::string msg = r.error().message();
    EXPECT_NE(msg.find(c.want), std::string::npos) << c.name << ": " << common::Quote(msg);
    EXPECT_NE(msg.find(path), std::string::npos) << msg;
    EXPECT_EQ(msg.find('\n'), std::string::npos) << msg;
  }
  auto missing = LoadCredentials(dir.path() + "/missing.json");
  // The missing-file message also names the command that creates the file.
  EXPECT_NE(missing.error().message().find("kavroctl pair URL"), std::string::npos);
}

TEST(CredentialsTest, TokenIsWrittenOnlyInItsField) {
  std::string text = EncodeCredentials(Sample());
  // The encoding is exact: a fixed key order, two-space indent and a trailing newline. It has no
  // cacert key, because Sample leaves cacert empty.
  EXPECT_EQ(text,
            "{\n"
            "  \"url\": \"http://127.0.0.1:8787\",\n"
            "  \"device_id\": \"dev-1\",\n"
            "  \"device_token\": \"tok-secret\",\n"
            "  \"expires_at\": \"2026-03-01T10:15:30Z\"\n"
            "}\n");
  auto back = DecodeCredentials(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->device_token, "tok-secret");
}

}  // namespace
}  // namespace kavro::client
