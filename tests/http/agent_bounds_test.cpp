// The agent under many connections, end to end on loopback: idle clients
// cost it no threads, and with a low descriptor limit a flood of them is
// refused while it keeps running and gives every descriptor back; held-back
// bodies and silent WebSocket connections are cut at their bounds.
#include <dirent.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "support/agent_process.h"
#include "support/http_client.h"
#include "support/proc_status.h"
#include "support/sanitizers.h"
#include "support/wait.h"
#include "support/ws_client.h"

namespace kavro::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The agent is another process, slow to answer on a loaded machine; each
// check reads its /proc entries, thousands of descriptors at times.
constexpr milliseconds kSettle(30000);
constexpr milliseconds kEvery(50);

template <class Pred>
bool Settles(Pred&& done) {
  return WaitUntil(std::forward<Pred>(done), kSettle, kEvery);
}

// Linux only: the figures come from /proc.
int DescriptorsOf(pid_t pid) {
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return -1;
  int n = 0;
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

// The agent's own descriptors once its start-up is over (its thread count
// holds still), without the pipe a tmux call holds for a few milliseconds
// now and then: the least count over a short while.
int SteadyDescriptorsOf(pid_t pid) {
  for (int tries = 0, last = -1; tries < 50; ++tries) {
    const int now = ThreadsOf(pid);
    if (now == last) break;
    last = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  int least = DescriptorsOf(pid);
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    least = std::min(least, DescriptorsOf(pid));
  }
  return least;
}

class AgentBoundsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    struct stat st;
    if (stat("/proc/self/fd", &st) != 0) GTEST_SKIP() << "needs /proc";
  }
  AgentProcess::Options Opts() {
    AgentProcess::Options o;
    o.env = {{"HOME", home_.path()},
             {"KAVRO_DATA_DIR", home_.path() + "/data"},
             {"KAVRO_ADDR", "127.0.0.1:0"},
             {"TMUX_TMPDIR", tmux_dir_.path()}};
    return o;
  }
  // Connects `n` idle clients (fewer if connecting fails).
  std::vector<tcp::socket> Open(int port, int n) {
    std::vector<tcp::socket> out;
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    for (int i = 0; i < n; ++i) {
      tcp::socket s(ioc_);
      boost::system::error_code ec;
      s.connect(ep, ec);
      if (ec) break;
      out.push_back(std::move(s));
    }
    return out;
  }

  TempDir home_;
  TempDir tmux_dir_;
  asio::io_context ioc_;
};

TEST_F(AgentBoundsTest, IdleConnectionsCostNoThreads) {
  auto agent = AgentProcess::Start(Opts());
  ASSERT_GT(agent->port(), 0) << agent->Log();
  ASSERT_EQ(Get(agent->HostPort(), "/healthz").status, 200);
  const int descriptors = SteadyDescriptorsOf(agent->pid());
  const int threads = ThreadsOf(agent->pid());
  ASSERT_GT(threads, 0);

  auto held = Open(agent->port(), 300);
  ASSERT_EQ(held.size(), 300u);
  // Wait for exactly what is asserted next: the agent holds them all.
  ASSERT_TRUE(Settles([&] { return DescriptorsOf(agent->pid()) >= descriptors + 300; }));
  auto t0 = Clock::now();
  EXPECT_EQ(Get(agent->HostPort(), "/healthz").status, 200);
  EXPECT_LT(Clock::now() - t0, milliseconds(5000));
  EXPECT_EQ(ThreadsOf(agent->pid()), threads);
  held.clear();
  EXPECT_TRUE(Settles([&] { return DescriptorsOf(agent->pid()) == descriptors; }))
      << DescriptorsOf(agent->pid()) << " descriptors, " << descriptors << " before";
  EXPECT_EQ(agent->Stop(SIGTERM), 0);
}

TEST_F(AgentBoundsTest, AFloodBeyondTheDescriptorLimitIsRefusedAndGivenBack) {
  // This process needs room for 2,000 clients; the agent gets 1,024 in all.
  struct rlimit rl;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < 2200) GTEST_SKIP() << "hard limit too low";
  struct rlimit want = rl;
  want.rlim_cur = rl.rlim_max == RLIM_INFINITY ? 4096 : std::min<rlim_t>(rl.rlim_max, 4096);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &want), 0);

  // A wrapper that lowers both limits before the agent starts (the agent
  // raises its soft limit to the hard one, so both must be low).
  const std::string wrapper = home_.path() + "/low-limit-agent";
  {
    std::ofstream w(wrapper);
    w << "#!/bin/sh\nulimit -S -n 1024 && ulimit -H -n 1024 && exec '" << AgentBinary() << "'\n";
  }
  ASSERT_EQ(chmod(wrapper.c_str(), 0755), 0);
  const std::string saved = AgentBinary();
  setenv("KAVRO_AGENT_BIN", wrapper.c_str(), 1);
  auto opts = Opts();
  opts.env["KAVRO_HTTP_IDLE_SEC"] = "5";
  auto agent = AgentProcess::Start(opts);
  setenv("KAVRO_AGENT_BIN", saved.c_str(), 1);
  ASSERT_GT(agent->port(), 0) << agent->Log();
  // The cap was lowered to fit, and said so once.
  EXPECT_NE(agent->Log().find("connections (descriptor limit 1024)"), std::string::npos)
      << agent->Log();
  ASSERT_EQ(Get(agent->HostPort(), "/healthz").status, 200);
  const int descriptors = SteadyDescriptorsOf(agent->pid());

  auto held = Open(agent->port(), 2000);
  EXPECT_EQ(held.size(), 2000u);
  // Past its cap the agent closes what it accepts; it keeps running.
  std::this_thread::sleep_for(milliseconds(1000));
  EXPECT_TRUE(agent->Running()) << agent->Log();
  EXPECT_LT(DescriptorsOf(agent->pid()), 1024);
  held.clear();
  EXPECT_TRUE(Settles([&] { return DescriptorsOf(agent->pid()) == descriptors; }))
      << DescriptorsOf(agent->pid()) << " descriptors, " << descriptors << " before";
  EXPECT_EQ(Get(agent->HostPort(), "/healthz").status, 200);

  // Held open until the idle bound closes them: the same end.
  held = Open(agent->port(), 2000);
  EXPECT_EQ(held.size(), 2000u);
  EXPECT_TRUE(Settles([&] { return DescriptorsOf(agent->pid()) == descriptors; }))
      << DescriptorsOf(agent->pid()) << " descriptors, " << descriptors << " before";
  EXPECT_EQ(Get(agent->HostPort(), "/healthz").status, 200);
  EXPECT_TRUE(agent->Running());
  held.clear();
  EXPECT_EQ(agent->Stop(SIGTERM), 0);
  setrlimit(RLIMIT_NOFILE, &rl);
}

// Bodies held back just short of their end: each connection is cut once the
// body bound has passed, and the memory their bytes took is given back.
TEST_F(AgentBoundsTest, HeldBackBodiesAreCutAtTheirBoundAndTheirMemoryComesBack) {
  // Long enough for all the bodies to be sent and weighed before the first
  // is cut, on a loaded machine (2 s was not).
  auto opts = Opts();
  opts.env["KAVRO_HTTP_BODY_SEC"] = "6";
  auto agent = AgentProcess::Start(opts);
  ASSERT_GT(agent->port(), 0) << agent->Log();
  ASSERT_EQ(Get(agent->HostPort(), "/healthz").status, 200);
  const int64_t before = ResidentKiB(agent->pid());

  constexpr int kClients = 20;
  constexpr size_t kBody = 8 << 20;
  const std::string header = "POST /api/v1/pair/start HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                             std::to_string(kBody) + "\r\n\r\n";
  const std::string body(kBody - 1, '{');  // all but the last byte
  auto held = Open(agent->port(), kClients);
  ASSERT_EQ(held.size(), size_t{kClients});
  for (auto& s : held) {
    boost::system::error_code ec;
    asio::write(s, asio::buffer(header), ec);
    asio::write(s, asio::buffer(body), ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  // The agent reads what it is sent (checked before the bound cuts it).
  int64_t loaded = 0;
  WaitUntil(
      [&] {
        loaded = std::max(loaded, ResidentKiB(agent->pid()));
        return loaded - before > 64 * 1024;
      },
      milliseconds(4000));
  // Every connection ends from the agent's side within its bound.
  for (auto& s : held) {
    s.non_blocking(false);
    struct timeval tv {15, 0};
    setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    boost::system::error_code ec;
    while (!ec) s.read_some(asio::buffer(buf), ec);
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  }
  held.clear();
  EXPECT_EQ(Get(agent->HostPort(), "/healthz").status, 200);
  if (!kMemoryFiguresMeaningless) {
    // Held, the bodies took well over 64 MiB; cut, they are given back.
    EXPECT_GT(loaded - before, 64 * 1024) << before << " KiB before, " << loaded << " loaded";
    EXPECT_TRUE(Settles([&] { return ResidentKiB(agent->pid()) < before + 32 * 1024; }))
        << ResidentKiB(agent->pid()) << " KiB now, " << before << " before";
  }
  EXPECT_EQ(agent->Stop(SIGTERM), 0);
}

// A WebSocket connection that never authenticates ends at KAVRO_WS_AUTH_SEC.
TEST_F(AgentBoundsTest, UnauthenticatedWebSocketConnectionsEndAtTheirBound) {
  auto opts = Opts();
  opts.env["KAVRO_WS_AUTH_SEC"] = "1";
  auto agent = AgentProcess::Start(opts);
  ASSERT_GT(agent->port(), 0) << agent->Log();
  auto dial = WsClient::Dial(agent->HostPort());
  ASSERT_TRUE(dial.client) << dial.status << " " << dial.error;
  ASSERT_TRUE(dial.client->SendText(R"({"type":"ping"})"));
  ASSERT_TRUE(dial.client->Read(milliseconds(5000)));  // answered meanwhile
  EXPECT_TRUE(dial.client->WaitEnded(milliseconds(15000)));
  EXPECT_EQ(dial.client->CloseCode(), 1008) << dial.client->EndReason();
  EXPECT_EQ(agent->Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace kavro::testing
