// The pair limiter: the sliding window, its keys (the client address the
// pairing route passes), and its file.
#include "auth/pair_limiter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/file.h"
#include "common/json.h"
#include "http/netaddr.h"
#include "support/agent_process.h"

namespace kavro::auth {
namespace {

using namespace std::chrono_literals;
using common::Time;

const Time kT0 = *common::ParseRFC3339("2025-03-01T10:15:30.123456789Z");

// A clock the test moves by hand.
struct FakeClock {
  std::atomic<int64_t> offset_ns{0};
  PairLimiter::Clock Fn() {
    return [this] { return kT0.AddNanos(offset_ns.load()); };
  }
  void Set(std::chrono::nanoseconds d) { offset_ns = d.count(); }
};

// The address a request from `remote` (forwarded for `xff`) is limited by,
// as the pairing route takes it.
std::string From(std::string remote, std::string xff = "") {
  http::Request r;
  r.remote_addr = std::move(remote);
  if (!xff.empty()) r.msg.set("X-Forwarded-For", xff);
  return http::ClientAddressText(r);
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(PairLimiterTest, SlidingWindowWithExactBoundary) {
  FakeClock clock;
  auto l = NewPairLimiter(60s, 10, 0, "", clock.Fn());
  const std::string r = From("192.0.2.1:4000");
  for (int i = 0; i < 10; ++i) {
    clock.Set(std::chrono::seconds(i));
    EXPECT_TRUE(l->Allow(r)) << "attempt " << i;
  }
  clock.Set(10s);
  EXPECT_FALSE(l->Allow(r));
  clock.Set(30s);
  EXPECT_FALSE(l->Allow(r));  // refusals are not recorded ...
  clock.Set(60s);
  // ... so the first attempt, now exactly one window old, no longer counts.
  EXPECT_TRUE(l->Allow(r));
  EXPECT_FALSE(l->Allow(r));
  clock.Set(61s);
  EXPECT_TRUE(l->Allow(r));
  clock.Set(61s + 999ms);
  EXPECT_FALSE(l->Allow(r));
}

TEST(PairLimiterTest, DefaultsForNonsenseSettings) {
  FakeClock clock;
  auto l = NewPairLimiter(0s, 0, 0, "", clock.Fn());
  const std::string r = From("192.0.2.1:4000");
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(l->Allow(r));
  EXPECT_FALSE(l->Allow(r));
  clock.Set(59s);
  EXPECT_FALSE(l->Allow(r));
  clock.Set(60s);
  EXPECT_TRUE(l->Allow(r));
}

TEST(PairLimiterTest, KeysByClientAddress) {
  struct Case {
    const char* remote;
    const char* xff;
    const char* key;
  };
  const std::string long_value(60000, 'x');
  const Case cases[] = {
      {"192.0.2.1:4000", "", "192.0.2.1"},
      {"[2001:db8::1]:4000", "", "2001:db8::1"},
      // From any other peer the header is ignored.
      {"192.0.2.1:4000", "203.0.113.9", "192.0.2.1"},
      // Behind a loopback proxy: the entry the proxy appended (the last).
      {"127.0.0.1:4000", "203.0.113.9", "203.0.113.9"},
      {"127.0.0.1:4000", "1.1.1.1, 203.0.113.9", "203.0.113.9"},
      {"[::1]:4000", " spoofed ,  203.0.113.9  ", "203.0.113.9"},
      // Only an address keys: anything else counts as the peer's, and two
      // spellings of one address are one key.
      {"127.0.0.2:4000", "not-an-ip", "127.0.0.2"},
      {"127.0.0.1:4000", long_value.c_str(), "127.0.0.1"},
      {"127.0.0.1:4000", "2001:DB8:0::1", "2001:db8::1"},
      {"127.0.0.1:4000", "::ffff:203.0.113.9", "203.0.113.9"},
      {"127.0.0.1:4000", "203.0.113.9,", "127.0.0.1"},
      {"127.0.0.1:4000", " ", "127.0.0.1"},
      // A remote address without a port is taken whole.
      {"garbage", "203.0.113.9", "garbage"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(From(c.remote, c.xff), c.key) << c.remote << " / " << c.xff;
  }
}

TEST(PairLimiterTest, ClientsHaveTheirOwnBudgets) {
  FakeClock clock;
  auto l = NewPairLimiter(60s, 2, 0, "", clock.Fn());
  EXPECT_TRUE(l->Allow(From("192.0.2.1:1")));
  EXPECT_TRUE(l->Allow(From("192.0.2.1:2")));  // the port is not part of the key
  EXPECT_FALSE(l->Allow(From("192.0.2.1:3")));
  EXPECT_TRUE(l->Allow(From("192.0.2.2:1")));
  // A client behind the loopback proxy cannot pick a fresh key by writing
  // its own header entries.
  EXPECT_TRUE(l->Allow(From("127.0.0.1:9", "1.1.1.1, 198.51.100.7")));
  EXPECT_TRUE(l->Allow(From("127.0.0.1:9", "2.2.2.2, 198.51.100.7")));
  EXPECT_FALSE(l->Allow(From("127.0.0.1:9", "3.3.3.3, 198.51.100.7")));
}

TEST(PairLimiterTest, ConcurrentAttemptsNeverExceedTheLimit) {
  auto l = NewPairLimiter(60s, 7, 0, "");
  std::atomic<int> admitted{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 16; ++i) {
    ts.emplace_back([&] {
      for (int k = 0; k < 4; ++k) admitted += l->Allow(From("192.0.2.9:1")) ? 1 : 0;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(admitted.load(), 7);
}

TEST(PairLimiterFileTest, CompactSortedFileWithNanosecondTimes) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/state/pair_limiter.json";
  FakeClock clock;
  auto l = NewPairLimiter(60s, 10, 0, path, clock.Fn());
  l->Allow(From("192.0.2.2:1"));
  clock.Set(1500ms);
  l->Allow(From("10.0.0.1:1"));
  clock.Set(2s);
  l->Allow(From("192.0.2.2:1"));
  EXPECT_EQ(ReadAll(path),
            R"({"buckets":{"10.0.0.1":["2025-03-01T10:15:31.623456789Z"],)"
            R"("192.0.2.2":["2025-03-01T10:15:30.123456789Z","2025-03-01T10:15:32.123456789Z"]}})");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir.path() + "/state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Nothing else is left in the directory (no temporary files).
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path() + "/state")) {
    (void)e;
    ++n;
  }
  EXPECT_EQ(n, 1);
}

TEST(PairLimiterFileTest, TimesWithoutFractionAndEmptyListsLeftOut) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/pair_limiter.json";
  ASSERT_TRUE(common::WriteFileAtomic(
      path, R"({"buckets":{"a":["garbage"],"b":["2025-03-01T10:15:00Z","nope"],"c":[]}})", 0600,
      false));
  FakeClock clock;
  auto l = NewPairLimiter(60s, 10, 0, path, clock.Fn());
  // Whole-second times carry no fraction; "a" and "c" have nothing left.
  clock.Set(-123456789ns);
  l->Allow(From("d"));
  EXPECT_EQ(ReadAll(path),
            R"({"buckets":{"b":["2025-03-01T10:15:00Z"],"d":["2025-03-01T10:15:30Z"]}})");
}

// Clients whose attempts have all left the window are forgotten at the next
// attempt of anyone, so a stream of new addresses cannot grow the limiter or
// its file for good.
TEST(PairLimiterFileTest, ClientsWithNothingInTheWindowAreForgotten) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/pair_limiter.json";
  FakeClock clock;
  auto l = NewPairLimiter(60s, 10, 0, path, clock.Fn());
  for (int i = 0; i < 100; ++i) l->Allow(From(fmt::format("[2001:db8::{:x}]:1", i)));
  clock.Set(30s);
  l->Allow(From("[2001:db8::1]:1"));
  clock.Set(60s);  // the first hundred are exactly one window old
  l->Allow(From("192.0.2.9:1"));
  EXPECT_EQ(ReadAll(path),
            R"({"buckets":{"192.0.2.9":["2025-03-01T10:16:30.123456789Z"],)"
            R"("2001:db8::1":["2025-03-01T10:16:00.123456789Z"]}})");
}

TEST(PairLimiterFileTest, HistorySurvivesARestart) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/pair_limiter.json";
  FakeClock clock;
  {
    auto l = NewPairLimiter(60s, 3, 0, path, clock.Fn());
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(l->Allow(From("192.0.2.1:1")));
  }
  auto again = NewPairLimiter(60s, 3, 0, path, clock.Fn());
  EXPECT_FALSE(again->Allow(From("192.0.2.1:1")));
  EXPECT_TRUE(again->Allow(From("192.0.2.3:1")));
  clock.Set(60s);
  EXPECT_TRUE(again->Allow(From("192.0.2.1:1")));
}

TEST(PairLimiterFileTest, UnusableFilesGiveAnEmptyHistory) {
  const std::string contents[] = {
      "",
      "not json at all",
      R"({"buckets":{"192.0.2.1":["2025-03-01T10:15:30Z","2025-03-01T10:15:30Z")",  // torn
      R"({"buckets":{"192.0.2.1":[5]}})",
      R"({"buckets":["x"]})",
      R"([1,2,3])",
  };
  for (const std::string& c : contents) {
    testing::TempDir dir;
    const std::string path = dir.path() + "/pair_limiter.json";
    ASSERT_TRUE(common::WriteFileAtomic(path, c, 0600, false));
    FakeClock clock;
    auto l = NewPairLimiter(60s, 1, 0, path, clock.Fn());
    EXPECT_TRUE(l->Allow(From("192.0.2.1:1"))) << c;
    EXPECT_FALSE(l->Allow(From("192.0.2.1:1"))) << c;
  }
}

// Forwarded values that are not addresses count as the peer's; keys of a
// file written by hand can only be written back with invalid bytes
// replaced, so keys that differ only there are one client in memory too and
// the file never holds a key twice.
TEST(PairLimiterFileTest, ForwardedNonAddressesAndInvalidBytesShareOneKey) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/pair_limiter.json";
  FakeClock clock;
  auto l = NewPairLimiter(60s, 2, 0, path, clock.Fn());
  EXPECT_TRUE(l->Allow(From("127.0.0.1:1", "a\xff")));
  EXPECT_TRUE(l->Allow(From("127.0.0.1:1", "a\xfe")));
  EXPECT_FALSE(l->Allow(From("127.0.0.1:1", "a\xef\xbf\xbd")));
  EXPECT_EQ(ReadAll(path), "{\"buckets\":{\"127.0.0.1\":[\"2025-03-01T10:15:30.123456789Z\","
                           "\"2025-03-01T10:15:30.123456789Z\"]}}");

  // A file written by hand with both spellings loads as one bucket (the
  // later one).
  ASSERT_TRUE(common::WriteFileAtomic(
      path,
      "{\"buckets\":{\"b\xff\":[\"2025-03-01T10:15:00Z\"],\"b\xfe\":[\"2025-03-01T10:15:01Z\"]}}",
      0600, false));
  auto again = NewPairLimiter(60s, 5, 0, path, clock.Fn());
  again->Allow(From("127.0.0.1:1", "c"));
  EXPECT_EQ(ReadAll(path), "{\"buckets\":{\"127.0.0.1\":[\"2025-03-01T10:15:30.123456789Z\"],"
                           "\"b\xef\xbf\xbd\":[\"2025-03-01T10:15:01Z\"]}}");
}

TEST(PairLimiterFileTest, KeyNamesWithoutRegardToCase) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/pair_limiter.json";
  ASSERT_TRUE(common::WriteFileAtomic(
      path, R"({"Buckets":{"192.0.2.1":["2025-03-01T10:15:30Z"]},"extra":1})", 0600, false));
  FakeClock clock;
  auto l = NewPairLimiter(60s, 1, 0, path, clock.Fn());
  EXPECT_FALSE(l->Allow(From("192.0.2.1:1")));
}

TEST(PairLimiterFileTest, MemoryOnlyNeverTouchesTheDisk) {
  testing::TempDir dir;
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  {
    auto l = NewPairLimiter(60s, 1, 0, "");
    EXPECT_TRUE(l->Allow(From("192.0.2.1:1")));
    EXPECT_FALSE(l->Allow(From("192.0.2.1:1")));
  }
  ASSERT_EQ(::chdir(old), 0);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// Readers never see a half-written file: every save replaces the file whole.
TEST(PairLimiterFileTest, ConcurrentReadersNeverSeeATornFile) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/pair_limiter.json";
  auto l = NewPairLimiter(3600s, 1000000, 0, path);
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0}, torn{0};
  std::thread reader([&] {
    while (!stop) {
      auto data = common::ReadFile(path);
      if (!data) continue;
      ++reads;
      if (!common::ParseJsonValue(*data)) ++torn;
    }
  });
  // The reader thread may not have run at all by the 400th save on a busy
  // machine: saving goes on until it has read the file a few times.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (int i = 0; i < 400 || (reads.load() < 10 && std::chrono::steady_clock::now() < deadline);
       ++i) {
    l->Allow(From("192.0.2." + std::to_string(i % 50) + ":1"));
  }
  stop = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(torn.load(), 0);
}

TEST(PairLimiterFileTest, UnwritablePathChangesNoAnswer) {
  testing::TempDir dir;
  const std::string blocker = dir.path() + "/file";
  std::ofstream(blocker) << "x";
  auto l = NewPairLimiter(60s, 1, 0, blocker + "/sub/pair_limiter.json");
  EXPECT_TRUE(l->Allow(From("192.0.2.1:1")));
  EXPECT_FALSE(l->Allow(From("192.0.2.1:1")));
}

}  // namespace
}  // namespace kavro::auth
