// The device registry against real files in a fresh temporary directory.
#include "auth/store.h"

#include <openssl/sha.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "common/file.h"
#include "support/temp_dir.h"

namespace kavro::auth {
namespace {

namespace fs = std::filesystem;

// The 64 characters of unpadded base64url. Every issued token must consist only of these.
constexpr char kTokenAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Computes a lower-hex SHA-256 with OpenSSL directly, so the stored token_hash is checked without
// going through the store's own HashToken.
std::string Sha256Hex(std::string_view s) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
  std::string out;
  for (unsigned char c : md) out += fmt::format("{:02x}", c);
  return out;
}

// Accepts only a lowercase version-4 UUID: the version nibble is 4 and the variant nibble is 8, 9,
// a or b. regex_match requires the whole string to match.
bool IsUUIDv4(const std::string& s) {
  static const std::regex kRe(
      "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(s, kRe);
}

// A SHA-256 digest as exactly 64 lowercase hex characters.
bool IsHexDigest(const std::string& s) {
  static const std::regex kRe("[0-9a-f]{64}");
  return std::regex_match(s, kRe);
}

// Each test gets a fresh scratch directory with the registry at data/devices.json inside it. A
// test may reassign dir_ and file_ before calling Open, because the helpers read the members each
// time they are called.
class StoreTest : public ::testing::Test {
 protected:

  // Opens a store on dir_ with the default interval. A failure is recorded as a test failure and
  // yields null, so callers follow with ASSERT_TRUE.
  std::unique_ptr<Store> Open() {
    auto s = NewStore(dir_);
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }
  // Puts raw text in place as the registry, creating the directory first, so tests can load
  // hand-written or malformed files.
  void WriteRegistry(std::string_view content) {
    ASSERT_TRUE(common::MkdirAll(dir_, 0700));
    ASSERT_TRUE(common::WriteFileAtomic(file_, content, 0600, false));
  }
  std::string ReadRegistry() {
    auto data = common::ReadFile(file_);
    EXPECT_TRUE(data) << data.error().message();
    return data ? *data : "";
  }
  // Names in the data directory, used to show that no temporary or stray files remain after saves.
  std::vector<std::string> DirEntries() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }
  // Returns a copy of the listed device with that id. If there is none, it returns a default
  // Device and records a non-fatal failure.
  static Device Find(Store& s, const std::string& id) {
    for (auto& d : s.ListDevices()) {
      if (d.device_id == id) return d;
    }
    ADD_FAILURE() << "no device " << id;
    return {};
  }

  // Declared before root_, dir_ and file_ because their initializers read it, and members are
  // initialized in declaration order.
  kavro::testing::TempDir scratch_;
  std::string root_ = scratch_.path();
  std::string dir_ = root_ + "/data";
  std::string file_ = dir_ + "/devices.json";
};

// These are the published SHA-256 values of "abc" and of the empty string.
TEST(TokenTest, DigestIsLowerHexSha256OfTheText) {
  EXPECT_EQ(HashToken("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HashToken(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// 32 random bytes are 256 bits, and at 6 bits per character that rounds up to 43 characters
// without padding; 1 byte (8 bits) needs 2. Collecting 200 tokens in a set shows none repeat.
TEST(TokenTest, RandomTokensAreUnpaddedBase64URL) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto t = RandomToken(32);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->size(), 43u);
    EXPECT_EQ(t->find_first_not_of(kTokenAlphabet), std::string::npos) << *t;
    seen.insert(*t);
  }
  EXPECT_EQ(seen.size(), 200u);
  auto one = RandomToken(1);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 2u);
}

// None of a, a/b or a/b/data exists yet. Every level NewStore creates must be 0700, and opening
// alone must not create the registry file.
TEST_F(StoreTest, NewStoreMakesPrivateDirectoriesAndWritesNothing) {
  dir_ = root_ + "/a/b/data";
  file_ = dir_ + "/devices.json";
  auto s = Open();
  ASSERT_TRUE(s);
  struct stat st;
  for (const std::string& d : {root_ + "/a", root_ + "/a/b", dir_}) {
    ASSERT_EQ(stat(d.c_str(), &st), 0) << d;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
  EXPECT_TRUE(DirEntries().empty());
  EXPECT_TRUE(s->ListDevices().empty());

  // The first creation writes devices.json with mode 0600 and leaves it as the only entry in the
  // directory.
  ASSERT_TRUE(s->CreateDevice());
  ASSERT_EQ(stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(DirEntries(), std::vector<std::string>{"devices.json"});

  // An existing file keeps the mode its owner gave it.
  ASSERT_EQ(chmod(file_.c_str(), 0640), 0);
  ASSERT_TRUE(s->CreateDevice());
  ASSERT_EQ(stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(StoreTest, ExistingDirectoryKeepsItsMode) {
  // The mode is set again after mkdir because the umask may have cleared bits. Opening the store
  // must not tighten an existing directory.
  ASSERT_EQ(mkdir(dir_.c_str(), 0755), 0);
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  ASSERT_TRUE(Open());
  struct stat st;
  ASSERT_EQ(stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(StoreTest, CreatedDeviceSurvivesARestart) {
  auto s = Open();
  ASSERT_TRUE(s);
  auto c = s->CreateDevice();
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE(IsUUIDv4(c->device_id)) << c->device_id;
  EXPECT_EQ(c->token.size(), 43u);
  EXPECT_EQ(c->token.find_first_not_of(kTokenAlphabet), std::string::npos);

  Device d = Find(*s, c->device_id);
  // The stored hash equals an independent SHA-256 of the issued token. The following check on the
  // file shows that only the hash is persisted.
  EXPECT_EQ(d.token_hash, Sha256Hex(c->token));
  EXPECT_TRUE(IsHexDigest(d.token_hash));
  // A new device's last-seen time starts equal to its creation time.
  EXPECT_EQ(d.created_at, d.last_seen_at);
  EXPECT_FALSE(d.created_at.IsZero());
  EXPECT_FALSE(d.revoked);
  EXPECT_EQ(ReadRegistry().find(c->token), std::string::npos)
      << "the token itself must never reach the file";
  s.reset();

  auto again = Open();
  ASSERT_TRUE(again);
  Device reloaded = Find(*again, c->device_id);
  EXPECT_EQ(reloaded.token_hash, d.token_hash);
  EXPECT_EQ(reloaded.created_at, d.created_at);
  EXPECT_EQ(reloaded.last_seen_at, d.last_seen_at);
  EXPECT_TRUE(again->Validate(c->device_id, c->token));
}

TEST_F(StoreTest, OnlyTheExactTokenOfAnActiveDeviceValidates) {
  auto s = Open();
  ASSERT_TRUE(s);
  auto c = s->CreateDevice();
  auto other = s->CreateDevice();
  ASSERT_TRUE(c && other);
  const std::string& tok = c->token;

  std::vector<std::pair<std::string, std::string>> refused;  // id, token
  // Positions 0, 21 and 42 are the first, a middle and the last of the 43 characters. Each is
  // swapped between 'A' and 'B', so the character always changes.
  for (size_t i : {size_t{0}, size_t{21}, size_t{42}}) {
    std::string t = tok;
    t[i] = t[i] == 'A' ? 'B' : 'A';
    refused.emplace_back(c->device_id, t);
  }
  size_t letter = tok.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
  ASSERT_NE(letter, std::string::npos);
  std::string flipped = tok;
  // XOR with 0x20 switches an ASCII letter's case, which shows that token comparison is
  // case-sensitive.
  flipped[letter] ^= 0x20;  // same letter, other case
  refused.emplace_back(c->device_id, flipped);
  refused.emplace_back(c->device_id, tok.substr(0, 42));
  refused.emplace_back(c->device_id, tok + "A");
  refused.emplace_back(c->device_id, "");
  // The digest kept in the registry must not itself work as a token.
  refused.emplace_back(c->device_id, Find(*s, c->device_id).token_hash);  // the digest itself
  refused.emplace_back(other->device_id, tok);
  refused.emplace_back("", tok);
  refused.emplace_back("no-such-device", tok);
  std::string upper_id = c->device_id;
  // Upper-casing the UUID's hex letters shows that device identifiers must match exactly too.
  for (char& ch : upper_id) ch = static_cast<char>(std::toupper(ch));
  refused.emplace_back(upper_id, tok);

  // Taken before the refusals, so the check afterwards shows that none of them saved anything.
  const std::string before = ReadRegistry();
  for (const auto& [id, t] : refused) {
    EXPECT_FALSE(s->Validate(id, t)) << "id=" << id << " token=" << t;
  }
  EXPECT_EQ(ReadRegistry(), before) << "a refused validation must not write";
  EXPECT_TRUE(s->Validate(c->device_id, tok));
  EXPECT_TRUE(s->Validate(other->device_id, other->token));
}

TEST_F(StoreTest, RevokedDeviceNeverValidatesAgain) {
  auto s = Open();
  ASSERT_TRUE(s);
  auto c = s->CreateDevice();
  ASSERT_TRUE(c);
  ASSERT_TRUE(s->Validate(c->device_id, c->token));
  // Revoke returns an expected bool. Here true means a device with that id was found.
  auto r = s->Revoke(c->device_id);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_FALSE(s->Validate(c->device_id, c->token));
  EXPECT_TRUE(Find(*s, c->device_id).revoked) << "revoked records stay listed";
  s.reset();
  auto again = Open();
  ASSERT_TRUE(again);
  EXPECT_TRUE(Find(*again, c->device_id).revoked);
  EXPECT_FALSE(again->Validate(c->device_id, c->token));
}

// The timer, at a short interval, writes the time a validation noted.
TEST_F(StoreTest, ValidateMovesLastSeenAndTheTimerWritesItKeepingCreatedAt) {
  // The timer interval is 100 ms. The 2 ms sleep lets the validation's time land after creation's,
  // which the test requires to be strictly later.
  auto opened = NewStore(dir_, std::chrono::milliseconds(100));
  ASSERT_TRUE(opened);
  auto s = std::move(*opened);
  auto c = s->CreateDevice();
  ASSERT_TRUE(c);
  const Device created = Find(*s, c->device_id);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(s->Validate(c->device_id, c->token));
  const Device seen = Find(*s, c->device_id);
  EXPECT_EQ(seen.created_at, created.created_at);
  EXPECT_GT(seen.last_seen_at, created.last_seen_at);

  // Expected text in the file's own layout: key, colon and space, then the RFC 3339 time with
  // nanoseconds as FormatRFC3339Nano renders it.
  const std::string want =
      "\"last_seen_at\": \"" + common::FormatRFC3339Nano(seen.last_seen_at) + "\"";
  // Polls every 20 ms for up to 10 seconds for the timer's save instead of sleeping for a fixed
  // time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ReadRegistry().find(want) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string text = ReadRegistry();
  EXPECT_NE(text.find(want), std::string::npos) << text;
  EXPECT_NE(text.find("\"created_at\": \"" + common::FormatRFC3339Nano(created.created_at) + "\""),
            std::string::npos)
      << text;
  s.reset();
  auto again = Open();
  ASSERT_TRUE(again);
  const Device reloaded = Find(*again, c->device_id);
  EXPECT_EQ(reloaded.created_at, created.created_at);
  EXPECT_EQ(reloaded.last_seen_at, seen.last_seen_at);
}

// Between ticks validations write nothing, while creation and revocation are
// on disk when they return; the store's end writes what is pending.
TEST_F(StoreTest, LastSeenIsCurrentInTheListingButWrittenOnlyByTheTimer) {
  // An hour-long interval, so the timer cannot fire during the test and any write must come from
  // another path.
  auto opened = NewStore(dir_, std::chrono::hours(1));
  ASSERT_TRUE(opened);
  auto s = std::move(*opened);
  auto c = s->CreateDevice();
  auto other = s->CreateDevice();
  ASSERT_TRUE(c && other);
  const std::string after_create = ReadRegistry();
  EXPECT_NE(after_create.find(other->device_id), std::string::npos);
  // The inode is recorded so that a save that replaces the file would show as a changed inode even
  // if the content came out the same.
  struct stat before {};
  ASSERT_EQ(::stat(file_.c_str(), &before), 0);

  common::Time last = Find(*s, c->device_id).last_seen_at;
  // Across 200 validations, the listed last-seen time never moves backward.
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(s->Validate(c->device_id, c->token));
    const common::Time now = Find(*s, c->device_id).last_seen_at;
    ASSERT_GE(now, last);
    last = now;
  }
  EXPECT_GT(last, Find(*s, other->device_id).last_seen_at);
  struct stat after {};
  ASSERT_EQ(::stat(file_.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "a validation rewrote devices.json";
  EXPECT_EQ(ReadRegistry(), after_create);

  auto revoked = s->Revoke(other->device_id);
  ASSERT_TRUE(revoked && *revoked);
  EXPECT_NE(ReadRegistry(), after_create);
  {
    auto reread = Open();
    ASSERT_TRUE(reread);
    EXPECT_TRUE(Find(*reread, other->device_id).revoked);
    // A second store opened on the file sees the revocation but still the older last-seen time,
    // since validations were not saved.
    EXPECT_LT(Find(*reread, c->device_id).last_seen_at, last);
  }

  // Destroying the store writes the pending last-seen time, which the next open then reads back
  // exactly.
  s.reset();
  auto again = Open();
  ASSERT_TRUE(again);
  EXPECT_EQ(Find(*again, c->device_id).last_seen_at, last);
  EXPECT_TRUE(Find(*again, other->device_id).revoked);
}

TEST_F(StoreTest, FileLayoutIsExact) {
  // Written by hand: compact, an unknown key, a time with an offset.
  WriteRegistry(
      R"([{"device_id":"0f8fad5b-d9cb-469f-a165-70867728950e","extra":[1,{"x":2}],)"
      R"("token_hash":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",)"
      R"("created_at":"2025-03-01T10:15:02.314150000+01:00",)"
      R"("last_seen_at":"2025-03-01T09:20:00.000Z","revoked":false}])");
  auto s = Open();
  ASSERT_TRUE(s);
  auto r = s->Revoke("0f8fad5b-d9cb-469f-a165-70867728950e");
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r);
  // The saved form differs from the input in these ways: the +01:00 time becomes 09:15:02.31415Z,
  // in UTC with trailing fraction zeros dropped; ".000Z" loses its fraction; the unknown "extra"
  // key is gone; and a missing role is written as "drive". Output uses two-space indentation and
  // has no final newline.
  EXPECT_EQ(ReadRegistry(),
            "[\n"
            "  {\n"
            "    \"device_id\": \"0f8fad5b-d9cb-469f-a165-70867728950e\",\n"
            "    \"token_hash\": "
            "\"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\",\n"
            "    \"created_at\": \"2025-03-01T09:15:02.31415Z\",\n"
            "    \"last_seen_at\": \"2025-03-01T09:20:00Z\",\n"
            "    \"revoked\": true,\n"
            "    \"role\": \"drive\"\n"
            "  }\n"
            "]");
}

// An indented writer still renders an empty array as "[]" with no line breaks. A default Device
// writes empty strings, the zero instant as 0001-01-01T00:00:00Z, and role "drive".
TEST(DeviceJsonTest, MissingInstantsAreTheZeroInstant) {
  std::string out;
  common::JsonWriter w(out, "  ");
  w.BeginArray().EndArray();
  EXPECT_EQ(out, "[]");
  out.clear();
  common::JsonWriter compact(out);
  AppendDeviceJson(compact, Device{});
  EXPECT_EQ(out,
            R"({"device_id":"","token_hash":"","created_at":"0001-01-01T00:00:00Z",)"
            R"("last_seen_at":"0001-01-01T00:00:00Z","revoked":false,"role":"drive"})");
}

TEST_F(StoreTest, LoadingAcceptsOnlyAnArrayOfDeviceObjects) {
  struct Case {
    const char* name;
    std::string content;
    bool ok;
    size_t devices;
  };
  // A file of null or [] is an empty registry, but an empty or whitespace-only file is an error.
  // Missing or null members load as zero values, while a member of the wrong JSON type rejects the
  // whole file. Every accepted case holds only device "d1" with zero values.
  const Case cases[] = {
      {"null", "null", true, 0},
      {"null with white space", " \n null \n", true, 0},
      {"empty array", "[]", true, 0},
      {"missing keys give zero values", R"([{"device_id":"d1"}])", true, 1},
      {"null members give zero values",
       R"([{"device_id":"d1","token_hash":null,"created_at":null,"revoked":null}])", true, 1},
      {"unknown keys ignored", R"([{"device_id":"d1","name":"phone","n":1}])", true, 1},
      {"empty file", "", false, 0},
      {"only white space", " \n", false, 0},
      {"object instead of array", R"({"device_id":"d1"})", false, 0},
      {"truncated", R"([{"device_id":"d1")", false, 0},
      {"not JSON", "devices", false, 0},
      {"trailing garbage", "[] []", false, 0},
      {"number element", "[1]", false, 0},
      {"null element", "[null]", false, 0},
      {"string element", R"(["d1"])", false, 0},
      {"numeric id", R"([{"device_id":5}])", false, 0},
      {"numeric hash", R"([{"device_id":"d1","token_hash":7}])", false, 0},
      {"revoked as text", R"([{"device_id":"d1","revoked":"true"}])", false, 0},
      {"time that is not RFC 3339", R"([{"device_id":"d1","created_at":"yesterday"}])",
       false, 0},
      {"time as a number", R"([{"device_id":"d1","last_seen_at":1700000000}])", false, 0},
      // Its save would write "-001-12-31T23:00:00Z", which no start could read.
      {"time before year 0 in UTC",
       R"([{"device_id":"d1","created_at":"0000-01-01T00:00:00+01:00"}])", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rewritten each round, so every case starts from its own content and never from a previous
    // case's.
    WriteRegistry(c.content);
    auto s = NewStore(dir_);
    EXPECT_EQ(static_cast<bool>(s), c.ok) << (s ? "" : s.error().message());
    if (s && c.ok) {
      auto list = (*s)->ListDevices();
      EXPECT_EQ(list.size(), c.devices);
      for (const auto& d : list) {
        EXPECT_EQ(d.device_id, "d1");
        EXPECT_EQ(d.token_hash, "");
        EXPECT_TRUE(d.created_at.IsZero());
        EXPECT_TRUE(d.last_seen_at.IsZero());
        EXPECT_FALSE(d.revoked);
      }
    }
    if (!s) {
      EXPECT_FALSE(s.error().message().empty());
    }
    // A store that failed to open never touches the file.
    EXPECT_EQ(ReadRegistry(), c.content);
    // Also shows that opening left no temporary file beside the registry.
    EXPECT_EQ(DirEntries(), std::vector<std::string>{"devices.json"});
  }
}

// A directory where the registry belongs makes reading fail, and NewStore reports that as an error
// rather than starting empty.
TEST_F(StoreTest, UnreadableRegistryIsAnError) {
  ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(file_.c_str(), 0700), 0);  // a directory where the file belongs
  EXPECT_FALSE(NewStore(dir_));
  ASSERT_EQ(rmdir(file_.c_str()), 0);
  // A data directory path that is a file cannot be created.
  const std::string blocker = root_ + "/blocker";
  ASSERT_TRUE(common::WriteFileAtomic(blocker, "x", 0600, false));
  EXPECT_FALSE(NewStore(blocker + "/data"));
}

// Two records share the id "dup". The later one's hash and created_at win, so only token_b
// validates and two devices are listed. After the save, "dup" appears once, carrying 2024-06-01.
TEST_F(StoreTest, LaterDuplicateWinsAndIsSavedOnce) {
  const std::string token_a = "first-token", token_b = "second-token";
  WriteRegistry(fmt::format(
      R"([{{"device_id":"dup","token_hash":"{}","created_at":"2024-01-01T00:00:00Z"}},)"
      R"({{"device_id":"other","token_hash":"{}"}},)"
      R"({{"device_id":"dup","token_hash":"{}","created_at":"2024-06-01T00:00:00Z"}}])",
      HashToken(token_a), HashToken("x"), HashToken(token_b)));
  auto s = Open();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ListDevices().size(), 2u);
  EXPECT_FALSE(s->Validate("dup", token_a));
  EXPECT_TRUE(s->Validate("dup", token_b));
  s.reset();  // writes the pending last-seen time, so the whole registry
  const std::string text = ReadRegistry();
  size_t first = text.find("\"dup\"");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(text.find("\"dup\"", first + 1), std::string::npos) << text;
  EXPECT_NE(text.find("2024-06-01T00:00:00Z"), std::string::npos);
  EXPECT_EQ(text.find("2024-01-01T00:00:00Z"), std::string::npos);
}

TEST_F(StoreTest, InvalidUtf8InTheFileIsHeldAsItWillBeSaved) {
  // A hand-edited identifier with a stray byte: the save writes U+FFFD for
  // it, so the registry must hold that too, or the device would change its
  // identifier at the next start.
  WriteRegistry(fmt::format("[{{\"device_id\":\"d\xff" "1\",\"token_hash\":\"{}\"}}]",
                            HashToken("token")));
  auto s = Open();
  ASSERT_TRUE(s);
  // "\xef\xbf\xbd" is the UTF-8 encoding of U+FFFD, the replacement character.
  const std::string replaced = "d\xef\xbf\xbd" "1";
  ASSERT_EQ(s->ListDevices().size(), 1u);
  EXPECT_EQ(s->ListDevices()[0].device_id, replaced);
  EXPECT_TRUE(s->Validate(replaced, "token"));  // saves
  // A second store is opened while the first is still alive, so it reads exactly what the
  // validation saved.
  auto again = Open();
  ASSERT_TRUE(again);
  ASSERT_EQ(again->ListDevices().size(), 1u);
  EXPECT_EQ(again->ListDevices()[0].device_id, replaced);
  EXPECT_TRUE(again->Validate(replaced, "token"));
}

// Revoking an unknown id returns false. Revoking an already revoked device returns true but must
// leave the hand-written text byte for byte, so only an actual change triggers a save.
TEST_F(StoreTest, RevokeWritesOnlyWhenItChangesSomething) {
  // Compact, hand-written content: any save would reformat it.
  const std::string content = fmt::format(
      R"([{{"device_id":"active","token_hash":"{}","created_at":"2024-01-01T00:00:00Z",)"
      R"("last_seen_at":"2024-01-01T00:00:00Z","revoked":false}},)"
      R"({{"device_id":"gone","token_hash":"{}","created_at":"2024-01-01T00:00:00Z",)"
      R"("last_seen_at":"2024-01-01T00:00:00Z","revoked":true}}])",
      HashToken("a"), HashToken("g"));
  WriteRegistry(content);
  auto s = Open();
  ASSERT_TRUE(s);

  auto unknown = s->Revoke("nobody");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
  auto again = s->Revoke("gone");
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
  EXPECT_FALSE(s->Validate("gone", "g"));
  EXPECT_EQ(ReadRegistry(), content);

  auto first = s->Revoke("active");
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  EXPECT_NE(ReadRegistry(), content);
  EXPECT_FALSE(s->Validate("active", "a"));
}

// Runs `body` in a child process whose files may not grow beyond `limit`
// bytes, so every save fails the way it would on a full disk. The child's
// exit status is 0 when `body` returned an empty text, else 1 after printing it.
void RunWithFileSizeLimit(rlim_t limit, const std::function<std::string()>& body) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);  // writes past the limit fail with EFBIG instead
    rlimit rl{limit, limit};
    // Exit status 2 means the limit could not be set, and the parent reports it as a non-zero
    // status.
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(2);
    std::string failure = body();
    if (!failure.empty()) {
      fprintf(stderr, "child: %s\n", failure.c_str());
      _exit(1);
    }
    // _exit ends the child without running atexit handlers or the test framework's teardown in the
    // forked copy.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A crash or signal in the child fails here, because only a normal exit with status 0 passes.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Two devices are saved without a limit. Then, in a child limited to 64 bytes (far less than the
// existing file), every save fails. In memory, the failed creation is still listed, validation
// still passes, and the failed revocation still refuses the device.
TEST_F(StoreTest, FailedSavesLeaveThePreviousFileIntact) {
  Credentials a, b;
  {
    auto s = Open();
    ASSERT_TRUE(s);
    auto ca = s->CreateDevice();
    auto cb = s->CreateDevice();
    ASSERT_TRUE(ca && cb);
    a = *ca;
    b = *cb;
  }
  const std::string before = ReadRegistry();
  RunWithFileSizeLimit(64, [&]() -> std::string {
    auto s = NewStore(dir_);
    if (!s) return "open: " + s.error().message();
    Store& store = **s;
    auto c = store.CreateDevice();
    if (c) return "CreateDevice succeeded past the size limit";
    if (store.ListDevices().size() != 3) return "the unsaved record is not listed";
    // A failed last-seen save does not refuse the device.
    if (!store.Validate(a.device_id, a.token)) return "Validate refused after a failed save";
    auto r = store.Revoke(b.device_id);
    if (r) return "Revoke succeeded past the size limit";
    if (store.Validate(b.device_id, b.token)) return "device validates after a failed revoke";
    return "";
  });
  // The parent then finds the file byte-identical, and reopening gives back the two saved devices
  // with b still active.
  EXPECT_EQ(ReadRegistry(), before);
  EXPECT_EQ(DirEntries(), std::vector<std::string>{"devices.json"})
      << "failed saves must not leave temporary files";
  auto s = Open();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ListDevices().size(), 2u);
  EXPECT_TRUE(s->Validate(b.device_id, b.token));
}

// Over 40 rounds, a child loops creating, validating and revoking devices, and the parent kills it
// at a random moment up to 30 ms after its first save. Each reload must succeed and list more
// devices than the round before, because the child signals only after CreateDevice has returned.
TEST_F(StoreTest, KilledInTheMiddleOfSavesTheFileStillLoads) {
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> delay_us(0, 30000);
  size_t last_count = 0;
  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      auto s = NewStore(dir_);
      if (!s) _exit(3);
      for (bool first = true;; first = false) {
        auto c = (*s)->CreateDevice();
        if (!c) _exit(4);
        // The parent starts its random wait once the child is saving.
        if (first && ::write(ready[1], "x", 1) != 1) _exit(5);
        (*s)->Validate(c->device_id, c->token);
        (*s)->Revoke(c->device_id);
      }
    }
    ::close(ready[1]);
    char byte;
    // Blocks until the child writes its byte or exits. got != 1 means the child ended before its
    // first save.
    ssize_t got = ::read(ready[0], &byte, 1);
    ::close(ready[0]);
    if (got == 1) std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    // SIGKILL cannot be caught, so no destructor or final save runs in the child.
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_EQ(got, 1) << "child failed before its first save, status " << status;
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);

    auto s = NewStore(dir_);
    ASSERT_TRUE(s) << "round " << round << ": " << s.error().message();
    auto list = (*s)->ListDevices();
    EXPECT_GT(list.size(), last_count) << "round " << round;
    last_count = list.size();
    for (const auto& d : list) {
      ASSERT_TRUE(IsUUIDv4(d.device_id)) << d.device_id;
      ASSERT_TRUE(IsHexDigest(d.token_hash)) << d.token_hash;
      ASSERT_FALSE(d.created_at.IsZero());
      // No surviving record may have a last-seen time earlier than its creation time.
      ASSERT_GE(d.last_seen_at, d.created_at);
    }
  }
}

// Four threads each run 25 iterations; thread 0 also creates a device at i = 0, 5, 10, 15 and 20.
// With the four made up front, that makes nine devices, which must all survive the reset and
// reopen.
TEST_F(StoreTest, ConcurrentCallersSeeAConsistentRegistry) {
  auto s = Open();
  ASSERT_TRUE(s);
  std::vector<Credentials> creds;
  for (int i = 0; i < 4; ++i) {
    auto c = s->CreateDevice();
    ASSERT_TRUE(c);
    creds.push_back(*c);
  }
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        if (!s->Validate(creds[t].device_id, creds[t].token)) ++failures;
        if (s->ListDevices().size() < 4) ++failures;
        if (t == 0 && i % 5 == 0 && !s->CreateDevice()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  s.reset();
  auto again = Open();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ListDevices().size(), 9u);
}

}  // namespace
}  // namespace kavro::auth

namespace kavro::auth {
namespace {

TEST_F(StoreTest, RolesLoadSaveAndChange) {
  // Records as older agents, newer ones and hands write them.
  const std::string record =
      R"({{"device_id":"{}","token_hash":"{}","created_at":"2024-01-01T00:00:00Z",)"
      R"("last_seen_at":"2024-01-01T00:00:00Z","revoked":{}{}}})";
  struct Case {
    const char* id;
    const char* role_member;  // appended to the record as it stands
    bool revoked;
    Role loaded;
  };
  // A missing or null role loads as drive, and "drive" as drive. Anything else, including "DRIVE"
  // (the match is case-sensitive) and a number, loads as watch. A revoked device keeps the role it
  // stored.
  const Case cases[] = {
      {"old", "", false, Role::kDrive},
      {"null", R"(,"role":null)", false, Role::kDrive},
      {"drive", R"(,"role":"drive")", false, Role::kDrive},
      {"watch", R"(,"role":"watch")", false, Role::kWatch},
      {"upper", R"(,"role":"DRIVE")", false, Role::kWatch},
      {"unknown", R"(,"role":"admin")", false, Role::kWatch},
      {"number", R"(,"role":1)", false, Role::kWatch},
      {"revoked", R"(,"role":"drive")", true, Role::kDrive},
  };
  std::string content = "[";
  for (const Case& c : cases) {
    // "[" is one character, so a comma goes before every record except the first.
    if (content.size() > 1) content += ',';
    content += fmt::format(fmt::runtime(record), c.id, HashToken(c.id), c.revoked ? "true" : "false",
                           c.role_member);
  }
  content += "]";
  WriteRegistry(content);
  auto s = Open();
  ASSERT_TRUE(s);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(Find(*s, c.id).role, c.loaded);
    // A revoked or unknown device never counts as driving.
    EXPECT_EQ(s->RoleOf(c.id), c.revoked ? Role::kWatch : c.loaded);
  }
  EXPECT_EQ(s->RoleOf("nobody"), Role::kWatch);

  using Outcome = Store::SetRoleOutcome;
  // SetRole gives kSet for an active device, kRevoked for a revoked one and kNotFound for an
  // unknown id. None of these is an error.
  auto set = s->SetRole("old", Role::kWatch);
  ASSERT_TRUE(set);
  EXPECT_EQ(*set, Outcome::kSet);
  EXPECT_EQ(s->RoleOf("old"), Role::kWatch);
  set = s->SetRole("unknown", Role::kDrive);
  ASSERT_TRUE(set);
  EXPECT_EQ(*set, Outcome::kSet);
  set = s->SetRole("revoked", Role::kWatch);
  ASSERT_TRUE(set);
  EXPECT_EQ(*set, Outcome::kRevoked);
  set = s->SetRole("nobody", Role::kWatch);
  ASSERT_TRUE(set);
  EXPECT_EQ(*set, Outcome::kNotFound);
  auto made = s->CreateDevice(Role::kWatch);
  ASSERT_TRUE(made);
  EXPECT_EQ(s->RoleOf(made->device_id), Role::kWatch);

  // Every role is written out and read back as it was left.
  s.reset();
  auto again = Open();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->RoleOf("old"), Role::kWatch);
  EXPECT_EQ(again->RoleOf("unknown"), Role::kDrive);
  EXPECT_EQ(again->RoleOf("watch"), Role::kWatch);
  // The revoked device still stores "drive" after the reload, since SetRole refused to change it.
  EXPECT_EQ(Find(*again, "revoked").role, Role::kDrive);
  EXPECT_EQ(again->RoleOf(made->device_id), Role::kWatch);
  // The saved file uses the same spaced layout, with the role written as "watch".
  EXPECT_NE(ReadRegistry().find("\"role\": \"watch\""), std::string::npos);
}

}  // namespace
}  // namespace kavro::auth
