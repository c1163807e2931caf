// Soak tests against a running agent (a real process on a loopback port, a
// private tmux server): WebSocket sessions opened and torn down by the
// thousand, many of them abruptly and in the middle of a frame; malformed
// HTTP requests of every kind; a subscriber that stops reading among fifty
// that read. Afterwards the agent still answers, no WebSocket connection is
// counted, its open descriptors and threads are back where they started and
// its resident memory has not grown beyond what its replay buffers hold.
//
// Sizes come from the environment so that scripts/soak.sh can run large
// ones: KAVRO_SOAK_WS_CYCLES, KAVRO_SOAK_HTTP_REQUESTS, KAVRO_SOAK_SUBSCRIBERS.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/agent_process.h"
#include "support/http_client.h"
#include "support/sanitizers.h"
#include "support/tmux_server.h"
#include "support/wait.h"
#include "support/ws_client.h"

namespace kavro::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kPairCode = "soak-pair";
constexpr const char* kAdminToken = "soak-admin";

int64_t EnvInt(const char* name, int64_t def) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return def;
  return std::strtoll(v, nullptr, 10);
}

// ---- the agent's resources ------------------------------------------------

size_t CountEntries(const std::string& dir) {
  size_t n = 0;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

struct Resources {
  size_t fds = 0;
  size_t threads = 0;
  int64_t rss_kib = 0;
};

Resources Sample(pid_t pid) {
  Resources r;
  r.fds = CountEntries(fmt::format("/proc/{}/fd", pid));
  r.threads = CountEntries(fmt::format("/proc/{}/task", pid));
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) r.rss_kib = std::strtoll(line.c_str() + 6, nullptr, 10);
  }
  return r;
}

std::string Show(const Resources& r) {
  return fmt::format("{} fds, {} threads, {} KiB resident", r.fds, r.threads, r.rss_kib);
}

// ---- raw connections --------------------------------------------------------

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until the peer closes or `quiet` passes without data.
std::string ReadFor(int fd, std::chrono::milliseconds quiet) {
  std::string out;
  char buf[16384];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// ---- the fixture ----------------------------------------------------------

class SoakTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A wide, tall pane: each change of its screen is tens of kilobytes, so
    // a reader that stops reading fills its buffers quickly.
    TmuxServer::Options big;
    big.cols = 400;
    big.rows = 100;
    ASSERT_TRUE(tmux_.Start(big));
    AgentProcess::Options o;
    o.env = LoopbackAgentEnv(home_.path(), kPairCode, kAdminToken);
    o.env["KAVRO_CAPTURE_LINES"] = "100";
    // Every WebSocket attempt of the soak comes from one address.
    o.env["KAVRO_PAIR_MAX_ATTEMPTS"] = "1000000";
    agent_ = AgentProcess::Start(o);
    ASSERT_NE(agent_, nullptr);
    ASSERT_GT(agent_->port(), 0) << agent_->Log();
    addr_ = agent_->HostPort();
    auto res = Post(addr_, "/api/v1/pair/start",
                    std::string(R"({"pair_code":")") + kPairCode + "\"}");
    ASSERT_EQ(res.status, 200) << res.body << res.error;
    auto v = json::parse(res.body);
    device_id_ = std::string(v.at("device_id").as_string());
    token_ = std::string(v.at("device_token").as_string());
  }

  void TearDown() override {
    if (agent_) agent_->Stop(SIGTERM);
  }

  std::string AuthMessage() const {
    return fmt::format(R"({{"type":"auth","payload":{{"device_id":"{}","device_token":"{}"}}}})",
                       device_id_, token_);
  }
  std::string SubscribeMessage(uint64_t from = 0) const {
    return fmt::format(R"({{"type":"subscribe","payload":{{"session_id":"{}","from_seq":{}}}}})",
                       tmux_.FirstPane(), from);
  }

  // An unlabelled metric from /metrics, or -1.
  int64_t Metric(const std::string& name) {
    auto res = Get(addr_, "/metrics", {{"Authorization", std::string("Bearer ") + kAdminToken}});
    std::smatch m;
    const std::regex re("\n" + name + R"( (-?\d+))");
    if (res.status != 200 || !std::regex_search(res.body, m, re)) return -1;
    return std::stoll(m[1]);
  }
  int64_t WSCurrent() { return Metric("kavro_ws_connections_current"); }

  // One complete, orderly session: the warm-up before the first sample.
  void OneCleanConnection() {
    auto d = WsClient::Dial(addr_);
    ASSERT_TRUE(d.client) << d.error;
    ASSERT_TRUE(d.client->SendText(AuthMessage()));
    ASSERT_TRUE(d.client->Read(5s));  // auth_ok
    ASSERT_TRUE(d.client->SendText(SubscribeMessage()));
    d.client->Read(500ms);
    d.client->Close();
  }

  // The agent at rest: no WebSocket connection counted, and descriptors and
  // threads unchanged over a few samples (the connection of the last request
  // ends asynchronously). Used for the sample before a soak.
  Resources Quiet(std::chrono::seconds limit = 20s) {
    auto deadline = Clock::now() + limit;
    while (WSCurrent() != 0 && Clock::now() < deadline) std::this_thread::sleep_for(100ms);
    Resources last = Sample(agent_->pid());
    int same = 0;
    while (same < 5 && Clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
      Resources now = Sample(agent_->pid());
      same = now.fds == last.fds && now.threads == last.threads ? same + 1 : 0;
      last = now;
    }
    return last;
  }

  // After a soak: waits until no WebSocket connection is counted and the
  // descriptors and threads are back at `base` (or the time is up).
  Resources Settle(const Resources& base, std::chrono::seconds limit = 20s) {
    auto deadline = Clock::now() + limit;
    int64_t ws = -1;
    do {
      ws = WSCurrent();
      if (ws != 0) std::this_thread::sleep_for(100ms);
    } while (ws != 0 && Clock::now() < deadline);
    EXPECT_EQ(ws, 0) << "WebSocket connections still counted";
    Resources now;
    do {
      std::this_thread::sleep_for(100ms);
      now = Sample(agent_->pid());
    } while ((now.fds > base.fds || now.threads > base.threads) && Clock::now() < deadline);
    return now;
  }

  // The checks after a soak: answers, nothing left open, memory bounded.
  void CheckAfter(const char* what, const Resources& before, const Resources& after,
                  int64_t allowance_kib) {
    auto health = Get(addr_, "/healthz");
    EXPECT_EQ(health.status, 200) << "the agent no longer answers: " << health.error;
    EXPECT_LE(after.fds, before.fds) << what << ": descriptors left open";
    EXPECT_LE(after.threads, before.threads) << what << ": threads left running";
    // The optimised build checks memory; see kMemoryFiguresMeaningless.
    if (!kMemoryFiguresMeaningless) {
      EXPECT_LE(after.rss_kib, before.rss_kib + allowance_kib) << what << ": resident memory grew";
    }
    std::printf("%s: before %s; after %s\n", what, Show(before).c_str(), Show(after).c_str());
    std::fflush(stdout);
  }

  TmuxServer tmux_;
  TempDir home_;
  std::unique_ptr<AgentProcess> agent_;
  std::string addr_;
  std::string device_id_, token_;
};

// Memory the agent may keep beyond its starting point: the replay buffer of
// the one pane (a few hundred small captures here), allocator caches that
// threads leave behind, and the audit and device files' page cache is not
// counted. 24 MiB is far below what a leak per session would show after
// thousands of sessions.
constexpr int64_t kMemoryAllowanceKiB = 24 * 1024;

// ---- WebSocket sessions ----------------------------------------------------

TEST_F(SoakTest, WebSocketConnectionsEndCleanlyHoweverTheClientLeaves) {
  const int64_t cycles = EnvInt("KAVRO_SOAK_WS_CYCLES", 300);
  ASSERT_NO_FATAL_FAILURE(OneCleanConnection());
  const Resources before = Quiet();
  const std::string auth = AuthMessage();
  const std::string sub = SubscribeMessage();
  // A masked client text frame header promising 200 bytes, for cutting a
  // frame short.
  const std::string half_frame = std::string("\x81\xfe\x00\xc8", 4) + "abcd" + "{\"type\":\"au";

  int64_t failed_dials = 0;
  for (int64_t i = 0; i < cycles; ++i) {
    const int how = static_cast<int>(i % 6);
    if (how == 5) {
      // Gone in the middle of the handshake.
      int fd = Connect(agent_->port());
      ASSERT_GE(fd, 0);
      SendAll(fd, "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgr");
      ::close(fd);
      continue;
    }
    auto d = WsClient::Dial(addr_);
    if (!d.client) {
      ++failed_dials;
      continue;
    }
    WsClient& c = *d.client;
    c.SendText(auth);
    if (how != 4) c.Read(2s);  // auth_ok
    c.SendText(sub);
    switch (how) {
      case 0:  // orderly close
        c.Close();
        break;
      case 1:  // the connection dropped without a close frame
        c.Drop();
        break;
      case 2:  // dropped in the middle of a frame
        c.WriteRaw(half_frame);
        c.Drop();
        break;
      case 3:  // a ping, half a frame, then gone
        c.SendPing();
        c.WriteRaw(half_frame.substr(0, 3));
        c.Drop();
        break;
      case 4:  // gone without reading anything the agent sent
        c.Drop();
        break;
    }
  }
  EXPECT_EQ(failed_dials, 0);
  const Resources after = Settle(before);
  CheckAfter(fmt::format("{} WebSocket cycles", cycles).c_str(), before, after,
             kMemoryAllowanceKiB);
}

// ---- malformed HTTP -----------------------------------------------------------

std::vector<std::string> MalformedRequests() {
  const std::string long_line(100 * 1024, 'a');
  std::string many_headers = "GET /healthz HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 2000; ++i) many_headers += fmt::format("X-H{}: {}\r\n", i, i);
  many_headers += "\r\n";
  return {
      // truncated headers
      "GET /healthz HTTP/1.1\r\nHost: x\r\n",
      "GET /healthz HTT",
      "POST /api/v1/pair/start HTTP/1.1\r\nHost: x\r\nContent-Le",
      // oversized header lines and too many headers
      "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Long: " + long_line + "\r\n\r\n",
      "GET /" + long_line + " HTTP/1.1\r\nHost: x\r\n\r\n",
      many_headers,
      // bad chunked bodies
      "POST /api/v1/pair/start HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nZZ\r\n{}\r\n0\r\n\r\n",
      "POST /api/v1/pair/start HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "fffffffffffffffffff\r\n{}\r\n0\r\n\r\n",
      "POST /api/v1/pair/start HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"pa",
      "POST /api/v1/pair/start HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
      "Content-Length: 4\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
      "POST /api/v1/pair/start HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
      // bodies shorter or longer than announced
      "POST /api/v1/pair/start HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"pair_code\":",
      "POST /api/v1/pair/start HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999\r\n\r\n{}",
      "POST /api/v1/pair/start HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n{}",
      "POST /api/v1/pair/start HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}",
      // garbage methods and request lines
      "G@T /healthz HTTP/1.1\r\nHost: x\r\n\r\n",
      std::string("\x00\x01\x02\xff\r\n\r\n", 8),
      "GET\r\n\r\n",
      "GET /healthz HTTP/9.9\r\nHost: x\r\n\r\n",
      "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
      "\r\n\r\n\r\n",
      "GET /healthz HTTP/1.1\nHost: x\n\n",
      // ".." and encoded slashes in paths
      "GET /api/v1/../../../etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /%2e%2e/%2e%2e/etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n",
      "POST /api/v1/panes/a%2F..%2F..%2Fb/split HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}",
      "GET /api/v1/devices/..%2F..%2Fadmin/revoke HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET //api//v1//audit/../audit?cursor=%00 HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /ws/../ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
      // a good request followed by a broken one on the same connection
      "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\nGET /he\x01lthz HTTP/1.1\r\n\r\n",
      // an upgrade with nonsense in it
      "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: !!!\r\nSec-WebSocket-Version: 99\r\n\r\n",
  };
}

TEST_F(SoakTest, MalformedRequestsOfEveryKindLeaveNothingBehind) {
  const int64_t total = EnvInt("KAVRO_SOAK_HTTP_REQUESTS", 300);
  const std::vector<std::string> kinds = MalformedRequests();
  ASSERT_EQ(Get(addr_, "/healthz").status, 200);
  const Resources before = Quiet();

  // A few clients at once; each request on its own connection, which the
  // client half-closes (or drops) after sending.
  std::atomic<int64_t> next{0}, refused{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&] {
      for (int64_t i; (i = next.fetch_add(1)) < total;) {
        const std::string& req = kinds[static_cast<size_t>(i) % kinds.size()];
        int fd = Connect(agent_->port());
        if (fd < 0) {
          ++refused;
          continue;
        }
        SendAll(fd, req);
        if (i % 3 == 0) {
          ::close(fd);  // gone at once
          continue;
        }
        ::shutdown(fd, SHUT_WR);
        ReadFor(fd, 3000ms);
        ::close(fd);
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(refused.load(), 0) << "connections refused";
  const Resources after = Settle(before);
  CheckAfter(fmt::format("{} malformed requests", total).c_str(), before, after,
             kMemoryAllowanceKiB);
}

// ---- a stalled reader -----------------------------------------------------------

TEST_F(SoakTest, AStalledReaderDoesNotHoldUpFiftySubscribers) {
  const int64_t n = EnvInt("KAVRO_SOAK_SUBSCRIBERS", 50);
  ASSERT_NO_FATAL_FAILURE(OneCleanConnection());
  const Resources before = Quiet();

  // One subscriber with a tiny receive buffer that never reads.
  WsDialOptions small;
  small.receive_buffer = 4096;
  auto stalled = WsClient::Dial(addr_, small);
  ASSERT_TRUE(stalled.client) << stalled.error;
  ASSERT_TRUE(stalled.client->SendText(AuthMessage()));
  ASSERT_TRUE(stalled.client->SendText(SubscribeMessage()));

  std::vector<std::unique_ptr<WsClient>> readers;
  for (int64_t i = 0; i < n; ++i) {
    auto d = WsClient::Dial(addr_);
    ASSERT_TRUE(d.client) << "subscriber " << i << ": " << d.error;
    ASSERT_TRUE(d.client->SendText(AuthMessage()));
    ASSERT_TRUE(d.client->SendText(SubscribeMessage()));
    readers.push_back(std::move(d.client));
  }

  // The pane's output keeps changing; large screens fill the stalled
  // reader's buffers quickly.
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i) {
      tmux_.Tmux({"send-keys", "-t", tmux_.FirstPane(),
                  fmt::format("printf 'line {} %0300d\\n%0300d\\n%0300d\\n' 0 0 0", i), "C-m"});
      std::this_thread::sleep_for(50ms);
    }
  });

  // Every reader reads all the time on a thread of its own and keeps the
  // highest output number it has seen.
  std::vector<std::atomic<int64_t>> seqs(readers.size());
  std::vector<std::thread> reader_threads;
  for (size_t i = 0; i < readers.size(); ++i) {
    seqs[i] = -1;
    reader_threads.emplace_back([&, i] {
      while (!stop.load()) {
        auto m = readers[i]->Read(200ms);
        if (!m) {
          if (readers[i]->Ended()) return;
          continue;
        }
        json::error_code ec;
        auto v = json::parse(m->data, ec);
        if (!ec && v.is_object() && v.as_object().contains("type") && v.at("type") == "output") {
          int64_t seq = v.at("payload").at("seq").to_number<int64_t>();
          if (seq > seqs[i].load()) seqs[i] = seq;
        }
      }
    });
  }

  // The agent cuts the stalled reader off once a write to it has waited too
  // long (the gauge drops to the readers alone) ... A session is counted
  // once it runs, which may be after its client has read the 101: the total
  // (warm-up session, stalled reader, readers) shows that none is missing
  // from the gauge.
  WaitUntil([&] { return WSCurrent() == n && Metric("kavro_ws_connections_total") == n + 2; },
            60s, 200ms);
  EXPECT_EQ(WSCurrent(), n) << "the stalled reader is still connected";
  EXPECT_EQ(Metric("kavro_ws_connections_total"), n + 2);
  // ... and from then on every reader keeps receiving output.
  std::vector<int64_t> first(readers.size());
  for (size_t i = 0; i < readers.size(); ++i) first[i] = seqs[i].load();
  std::this_thread::sleep_for(3s);
  size_t moving = 0;
  for (size_t i = 0; i < readers.size(); ++i) moving += seqs[i].load() > first[i];
  stop = true;
  writer.join();
  for (auto& t : reader_threads) t.join();
  EXPECT_EQ(moving, readers.size()) << "subscribers stopped receiving output";
  size_t ended = 0;
  for (auto& r : readers) ended += r->Ended();
  EXPECT_EQ(ended, 0u) << "readers that kept reading were disconnected";
  // What the stalled reader was sent before the cut, then the end.
  EXPECT_TRUE(stalled.client->WaitEnded(10s)) << "the stalled reader was never cut off";

  for (auto& r : readers) r->Close();
  stalled.client.reset();
  readers.clear();
  const Resources after = Settle(before);
  CheckAfter(fmt::format("{} subscribers and a stalled reader", n).c_str(), before, after,
             kMemoryAllowanceKiB);
}

}  // namespace
}  // namespace kavro::testing
