// The small parts of the HTTP layer in-process: the connection gate with
// injected peer addresses, the worker pool, the burst log, the connection
// cap that fits a descriptor limit and the response recorder.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include "http/burst_log.h"
#include "http/gate.h"
#include "http/limits.h"
#include "http/recorder.h"
#include "http/worker_pool.h"

namespace kavro::http {
namespace {

using boost::asio::ip::make_address;
using Verdict = ConnectionGate::Verdict;

TEST(ConnectionGateTest, CapsEachAddressAndTheTotal) {
  ConnectionGate gate(/*max_total=*/6, /*max_per_address=*/2);
  std::vector<ConnectionGate::Ticket> held;
  struct Step {
    const char* peer;
    Verdict want;
  } steps[] = {
      {"10.0.0.1", Verdict::kAdmitted},
      {"10.0.0.1", Verdict::kAdmitted},
      {"10.0.0.1", Verdict::kOverAddress},
      // The IPv4-mapped form is the same address.
      {"::ffff:10.0.0.1", Verdict::kOverAddress},
      {"fd00::1", Verdict::kAdmitted},
      {"fd00::1", Verdict::kAdmitted},
      {"fd00::1", Verdict::kOverAddress},
      // Loopback is exempt from the per-address cap, not from the total.
      {"127.0.0.1", Verdict::kAdmitted},
      {"::1", Verdict::kAdmitted},
      {"10.0.0.2", Verdict::kOverTotal},
      {"127.0.0.1", Verdict::kOverTotal},
  };
  for (const auto& s : steps) {
    ConnectionGate::Ticket t;
    // Admit fills the ticket passed by reference and returns the verdict. Only admitted tickets
    // are moved into held, so Open() must equal held.size().
    EXPECT_EQ(gate.Admit(make_address(s.peer), t), s.want) << s.peer;
    if (s.want == Verdict::kAdmitted) held.push_back(std::move(t));
  }
  EXPECT_EQ(gate.Open(), 6);
  EXPECT_EQ(gate.OpenFrom(make_address("10.0.0.1")), 2);
  // Places come back as connections end.
  held.erase(held.begin());
  EXPECT_EQ(gate.Open(), 5);
  EXPECT_EQ(gate.OpenFrom(make_address("10.0.0.1")), 1);
  ConnectionGate::Ticket t;
  EXPECT_EQ(gate.Admit(make_address("10.0.0.1"), t), Verdict::kAdmitted);
  held.push_back(std::move(t));
  // Clearing every ticket, the exempt loopback ones included, must bring both counters back to
  // zero.
  held.clear();
  EXPECT_EQ(gate.Open(), 0);
  EXPECT_EQ(gate.OpenFrom(make_address("fd00::1")), 0);
}

TEST(ConnectionGateTest, CountsStayRightUnderConcurrentUse) {
  ConnectionGate gate(1000, 1000);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&gate, i] {
      auto peer = make_address("192.0.2." + std::to_string(i % 2 + 1));
      for (int n = 0; n < 2000; ++n) {
        ConnectionGate::Ticket t;
        EXPECT_EQ(gate.Admit(peer, t), Verdict::kAdmitted);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(gate.Open(), 0);
}

// With two workers, the first job blocks one of them on released. All ten counting jobs must then
// run on the other worker. The 30-second wait bounds the test if they cannot.
TEST(WorkerPoolTest, RunsJobsOnItsThreadsWhileOthersBlock) {
  WorkerPool pool(2);
  EXPECT_EQ(pool.Size(), 2);
  // One job blocks its worker; the other worker still runs the rest.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(pool.Post([released] { released.wait(); }));
  std::atomic<int> ran{0};
  std::promise<void> all;
  for (int i = 0; i < 10; ++i) {
    // all is set exactly once, by whichever job makes the atomic count reach 10.
    ASSERT_TRUE(pool.Post([&] {
      if (++ran == 10) all.set_value();
    }));
  }
  EXPECT_EQ(all.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // The blocked job is released last. The pool waits for running jobs when destroyed (see the next
  // test), so without this the scope's end would hang.
  release.set_value();
}

TEST(WorkerPoolTest, DestroyingWaitsForRunningJobs) {
  std::atomic<bool> finished{false};
  {
    WorkerPool pool(1);
    std::promise<void> started;
    ASSERT_TRUE(pool.Post([&] {
      started.set_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      finished = true;
    }));
    // Waiting for started makes sure the job is running before the pool is destroyed. The 200 ms
    // sleep then makes a destructor that did not wait leave finished false.
    started.get_future().wait();
  }
  EXPECT_TRUE(finished.load());
}

// With a one-hour quiet period, only the first failure is reported (true) and the repeats return
// false. With a zero period, each failure is reported.
TEST(BurstLogTest, LogsTheFirstFailureOfEachBurst) {
  BurstLog quiet_for_ever(std::chrono::hours(1));
  EXPECT_TRUE(quiet_for_ever.Failure("http: test failure"));
  EXPECT_FALSE(quiet_for_ever.Failure("http: test failure"));
  EXPECT_FALSE(quiet_for_ever.Failure("http: test failure"));
  BurstLog no_quiet(std::chrono::seconds(0));
  EXPECT_TRUE(no_quiet.Failure("http: test failure"));
  EXPECT_TRUE(no_quiet.Failure("http: test failure"));
}

// Once Write has sent the body with 200, a later WriteHeader(500) changes nothing. Upgrade
// succeeds only once, but upgrade_calls counts both calls. upgrade() holds the limits of the
// successful call, here max_message 77.
TEST(ResponseRecorderTest, KeepsTheFirstStatusTheBodyAndOneUpgrade) {
  ResponseRecorder w(/*accept_upgrades=*/true);
  EXPECT_EQ(w.status(), 200);
  w.Header().set("Content-Type", "text/plain");
  w.Write("a");
  w.WriteHeader(500);  // the body went out with 200
  w.Write("b");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "ab");
  EXPECT_EQ(w.headers()["Content-Type"], "text/plain");

  WebSocketLimits limits;
  limits.max_message = 77;
  EXPECT_TRUE(w.Upgrade(nullptr, limits));
  EXPECT_FALSE(w.Upgrade(nullptr, limits));  // once only
  EXPECT_EQ(w.upgrade_calls(), 2);
  ASSERT_TRUE(w.upgrade());
  EXPECT_EQ(w.upgrade()->max_message, 77u);

  // A default-built recorder refuses upgrades with "websocket not supported" and records none. Its
  // first status, 404, is kept even though no body was written.
  ResponseRecorder refusing;
  refusing.WriteHeader(404);
  refusing.WriteHeader(200);
  EXPECT_EQ(refusing.status(), 404);
  auto refused = refusing.Upgrade(nullptr, limits);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "websocket not supported");
  EXPECT_FALSE(refusing.upgrade());
}

TEST(LimitsTest, ConnectionCapFitsTheDescriptorLimit) {
  // A descriptor count of 0 means the limit is unknown, so the wanted cap stands. Otherwise 64 +
  // descriptors/16 are kept back. For 1024 that is 128, leaving 896. For 256 it is 80, leaving
  // 176. A smaller wanted value, such as 512, is kept as it is. For 10 descriptors nothing would
  // be left, and the cap is held at 1.
  struct Case {
    int64_t wanted;
    uint64_t descriptors;
    int64_t cap;
  } cases[] = {
      {1024, 0, 1024},          // unknown limit: the setting
      {1024, 1048576, 1024},    // plenty
      {1024, 1024, 896},        // 64 + 1024/16 kept back
      {512, 1024, 512},
      {1024, 256, 176},
      {1024, 10, 1},            // never zero
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConnectionCapFor(c.wanted, c.descriptors), c.cap)
        << c.wanted << " within " << c.descriptors;
  }
}

}  // namespace
}  // namespace kavro::http
