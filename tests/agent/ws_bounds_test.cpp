// The live channel against clients that send but do not read, end to end: a
// real agent, a real tmux server, raw and real WebSocket clients. What a
// session may have queued is bounded, its own replies and replays included,
// and a client that takes nothing is cut; one that reads, however slowly,
// gets a large replay whole.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "agent/ws_fixture.h"
#include "support/proc_status.h"
#include "support/sanitizers.h"
#include "support/wait.h"

namespace kavro::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

// A WebSocket connection opened by hand, so that the test can send without
// ever reading and without waiting: a small receive buffer (set before
// connecting) makes the agent's writes stall soon; the socket is left
// non-blocking once the handshake is answered. -1 on failure.
int RawConnection(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string hello =
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
      ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size())) {
    ::close(fd);
    return -1;
  }
  // The answer to the handshake, byte by byte so that nothing after it is
  // taken.
  std::string answer;
  char c;
  while (answer.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) answer += c;
  if (answer.rfind("HTTP/1.1 101", 0) != 0) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// `n` client frames of `text`, masked with a zero key as clients must mask.
std::string Frames(std::string_view text, int n) {
  std::string one = {'\x81', static_cast<char>(0x80 | text.size()), 0, 0, 0, 0};
  one += text;
  std::string out;
  for (int i = 0; i < n; ++i) out += one;
  return out;
}

// Four strangers send pings as fast as the agent takes them and never read
// the pongs. Each session stops being read once its replies pass their
// bound, so the agent's memory stays put; each is cut once its client has
// taken nothing for the send bound (10 s) after the socket buffers filled,
// or at the latest by the authentication bound (30 s).
TEST_F(WsEndToEnd, PingFloodsThatNeverReadAreHeldToTheirBoundAndCut) {
  constexpr auto kAuthBound = seconds(30);
  StartAgent({{"KAVRO_WS_REPLY_QUEUE_KB", "256"}});
  ASSERT_EQ(Get(agent_->HostPort(), "/healthz").status, 200);
  const int64_t before = ResidentKiB(agent_->pid());

  constexpr int kClients = 4;
  std::vector<int> fds;
  for (int i = 0; i < kClients; ++i) {
    fds.push_back(RawConnection(agent_->port()));
    ASSERT_GE(fds.back(), 0);
  }
  // Whole frames end to end: sending on from any offset keeps the framing.
  const std::string batch = Frames(R"({"type":"ping"})", 4096);
  std::vector<size_t> offset(kClients, 0);
  std::vector<bool> ended(kClients, false);
  // The sessions end in the agent: its count is what tells (a socket the
  // agent closed may live on in a child that inherited it).
  auto sessions_open = [&] {
    return Metrics().find("kavro_ws_connections_current 0\n") == std::string::npos;
  };
  const auto start = Clock::now();
  Clock::time_point cut = Clock::time_point::max();
  int64_t peak = before;
  auto last_look = start;
  while (Clock::now() < start + 2 * kAuthBound) {
    std::vector<pollfd> watch;
    for (int i = 0; i < kClients; ++i) {
      if (ended[i]) continue;
      ssize_t n = ::send(fds[i], batch.data() + offset[i], batch.size() - offset[i],
                         MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        offset[i] = (offset[i] + static_cast<size_t>(n)) % batch.size();
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        ended[i] = true;
        continue;
      }
      watch.push_back({fds[i], POLLOUT, 0});
    }
    if (!watch.empty()) ::poll(watch.data(), watch.size(), 20);
    if (Clock::now() - last_look > std::chrono::milliseconds(100)) {
      last_look = Clock::now();
      peak = std::max(peak, ResidentKiB(agent_->pid()));
      if (!sessions_open()) {
        cut = Clock::now();
        break;
      }
    }
  }
  for (int fd : fds) ::close(fd);
  std::printf("ping flood: agent RSS %lld KiB before, %lld KiB at most (+%lld KiB); "
              "cut after %lld ms\n",
              static_cast<long long>(before), static_cast<long long>(peak),
              static_cast<long long>(peak - before),
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(cut - start).count()));
  ASSERT_NE(cut, Clock::time_point::max()) << "the connections were never cut";
  EXPECT_LT(cut - start, kAuthBound + seconds(15));
  if (!kMemoryFiguresMeaningless) {
    // Four sessions held at 256 KiB of replies each; unbounded, the pongs
    // took tens of MiB in the same time.
    EXPECT_LT(peak - before, 8 * 1024) << before << " KiB before, " << peak << " at most";
  }
  EXPECT_EQ(Get(agent_->HostPort(), "/healthz").status, 200);
}

// A wide pane with a long history, some 390 KiB a capture, that prints a few
// dozen captures' worth while the agent watches: its replay from 0 fills the
// per-pane replay bound (8 MiB).
class LargePane : public WsEndToEnd {
 protected:
  static constexpr char kPane[] = "big:0.0";
  void SetUp() override {
    WsEndToEnd::SetUp();
    tmux_.TmuxOrFail({"new-session", "-d", "-s", "big", "-x", "200", "-y", "50"});
  }
  // Once the agent runs.
  void MakeLargePane() {
    tmux_.TmuxOrFail({"send-keys", "-t", kPane,
                      "for i in $(seq 30); do yes $(printf '%0190d' $i) | head -n 2100; "
                      "sleep 0.2; done; echo big-$((6*7))",
                      "C-m"});
    ASSERT_TRUE(tmux_.WaitForText(kPane, "big-42", seconds(60)));
  }
  static uint64_t Seq(const json::object& ev) {
    return ev.at("payload").at("seq").to_number<uint64_t>();
  }
  // Authenticates `c` as the device and subscribes it to the pane from 0.
  void SubscribeFromZero(WsClient& c, const std::pair<std::string, std::string>& device) {
    ASSERT_TRUE(c.SendText(Auth(device.first, device.second)));
    ASSERT_FALSE(NextOf(c, "session_list").empty());
    ASSERT_TRUE(c.SendText(Subscribe(kPane, 0)));
  }
  // Reads the pane's output, each change once and in order, until it stops
  // for `quiet`, pausing `between` after each; the number of changes read.
  static int ReadToTheEnd(WsClient& c, std::chrono::milliseconds between = {},
                          std::chrono::milliseconds quiet = seconds(3)) {
    uint64_t last = 0;
    int frames = 0;
    for (auto ev = NextOf(c, "output", seconds(20)); !ev.empty();
         ev = NextOf(c, "output", quiet)) {
      if (last != 0) {
        EXPECT_EQ(Seq(ev), last + 1) << "in order, each once";
      }
      last = Seq(ev);
      ++frames;
      std::this_thread::sleep_for(between);
    }
    return frames;
  }
};

// Subscribing from 0 to a large pane, with a client that takes the replay
// slowly (many times the send bound in all), is never cut: reading pauses
// while the replay drains, and only a client that takes nothing is cut.
TEST_F(LargePane, ASlowReaderGetsTheWholeReplayFromZero) {
  StartAgent({{"KAVRO_WS_SEND_SEC", "3"}, {"KAVRO_WS_REPLY_QUEUE_KB", "64"}});
  auto device = Pair();
  MakeLargePane();
  // The last captures of the burst.
  std::this_thread::sleep_for(seconds(2));
  auto c = Dial();
  ASSERT_NE(c, nullptr);
  SubscribeFromZero(*c, device);
  // Some 390 KiB a change, one every 400 ms: under 1 MiB/s, and at least
  // twice the send bound in all.
  const auto start = Clock::now();
  EXPECT_GE(ReadToTheEnd(*c, std::chrono::milliseconds(400)), 15);
  EXPECT_GT(Clock::now() - start, seconds(6));
  // Still open, and it still answers.
  ASSERT_FALSE(c->Ended()) << c->EndReason();
  ASSERT_TRUE(c->SendText(R"({"type":"ping"})"));
  EXPECT_FALSE(NextOf(*c, "pong").empty());
  EXPECT_NE(Metrics().find("\nkavro_ws_slow_sessions_closed_total 0\n"), std::string::npos);
}

// A paired device that subscribes to the large pane from 0 again and again
// and reads nothing holds one replay's worth of the agent's memory, not one
// per subscribe, and is cut once it has taken nothing for the send bound.
TEST_F(LargePane, ResubscribingWithoutReadingHoldsOneReplay) {
  StartAgent();
  auto device = Pair();
  MakeLargePane();
  std::this_thread::sleep_for(seconds(2));
  // A reader takes the whole replay once, so that the agent has done that
  // much work before the figure is taken.
  auto reader = Dial();
  ASSERT_NE(reader, nullptr);
  SubscribeFromZero(*reader, device);
  ASSERT_GE(ReadToTheEnd(*reader), 15);
  reader->Close();
  // From now on the pane changes twice a second.
  tmux_.TmuxOrFail({"send-keys", "-t", kPane, "while :; do date +%T.%N; sleep 0.5; done", "C-m"});
  const int64_t before = ResidentKiB(agent_->pid());

  WsDialOptions small;
  small.receive_buffer = 4096;
  auto d = WsClient::Dial(agent_->HostPort(), small);
  ASSERT_TRUE(d.client) << d.error;
  WsClient& stalled = *d.client;
  SubscribeFromZero(stalled, device);
  constexpr int kSubscribes = 16;
  for (int i = 1; i < kSubscribes; ++i) ASSERT_TRUE(stalled.SendText(Subscribe(kPane, 0)));

  int64_t peak = before;
  auto cut = [&] {
    peak = std::max(peak, ResidentKiB(agent_->pid()));
    return Metrics().find("kavro_ws_connections_current 0\n") != std::string::npos;
  };
  // Cut at the send bound (10 s).
  EXPECT_TRUE(WaitUntil(cut, seconds(30), std::chrono::milliseconds(50)));
  std::printf("resubscribes: agent RSS %lld KiB before, %lld KiB at most (+%lld KiB)\n",
              static_cast<long long>(before), static_cast<long long>(peak),
              static_cast<long long>(peak - before));
  if (!kMemoryFiguresMeaningless) {
    // One replay is some 8 MiB; sixteen of them, well over 100.
    EXPECT_LT(peak - before, 40 * 1024) << before << " KiB before, " << peak << " at most";
  }
}

}  // namespace
}  // namespace kavro::testing
