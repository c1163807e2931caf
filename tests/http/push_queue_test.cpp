// The push queue of an I/O thread: jobs from other threads run on the
// context's thread in the order each thread added them, what a job sets off
// on that thread runs before the next job, and jobs never run are released
// with the context.
#include "http/push_queue.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

namespace kavro::http {
namespace {

namespace asio = boost::asio;

// As the server makes them: one thread per context, each connection on a
// strand of it.
PushQueue& QueueOf(asio::io_context& context) {
  return PushQueue::Of(asio::any_io_executor(asio::make_strand(context)));
}

TEST(PushQueueTest, JobsFromOtherThreadsRunInOrderOnTheContextThread) {
  asio::io_context context(1);
  PushQueue& queue = QueueOf(context);
  EXPECT_EQ(&queue, &QueueOf(context));
  constexpr int kAdders = 3, kJobs = 2000;
  // Written only on the context's thread.
  std::vector<std::vector<int>> ran(kAdders);
  std::thread::id runner;
  bool elsewhere = false;
  int left = kAdders * kJobs;
  auto guard = asio::make_work_guard(context);
  std::thread run([&] {
    runner = std::this_thread::get_id();
    context.run();
  });
  std::vector<std::thread> adders;
  for (int a = 0; a < kAdders; ++a) {
    adders.emplace_back([&, a] {
      for (int i = 0; i < kJobs; ++i) {
        queue.Add([&, a, i] {
          elsewhere = elsewhere || std::this_thread::get_id() != runner;
          ran[a].push_back(i);
          if (--left == 0) guard.reset();
        });
      }
    });
  }
  for (auto& t : adders) t.join();
  run.join();
  EXPECT_FALSE(elsewhere);
  for (int a = 0; a < kAdders; ++a) {
    ASSERT_EQ(ran[a].size(), static_cast<size_t>(kJobs)) << a;
    for (int i = 0; i < kJobs; ++i) ASSERT_EQ(ran[a][i], i) << a;
  }
}

// A write to a socket goes out in steps (64 KiB, or a TLS record, at a
// time), each the completion of the one before, queued on the thread. The
// next job waits for the step its predecessor queued, so that one connection's
// frame is out whole before the next one's starts.
TEST(PushQueueTest, WhatAJobSetsOffRunsBeforeTheNextJob) {
  asio::io_context context(1);
  PushQueue& queue = QueueOf(context);
  std::vector<std::string> order;
  for (const char* name : {"a", "b", "c"}) {
    queue.Add([&, name] {
      order.push_back(name);
      asio::post(context, [&, name] { order.push_back(std::string(name) + " continued"); });
    });
  }
  context.run();
  EXPECT_EQ(order, (std::vector<std::string>{"a", "a continued", "b", "b continued", "c",
                                             "c continued"}));
}

TEST(PushQueueTest, JobsNeverRunAreReleasedWithTheContext) {
  auto connection = std::make_shared<int>(0);
  {
    asio::io_context context(1);
    PushQueue& queue = QueueOf(context);
    for (int i = 0; i < 3; ++i) queue.Add([connection] { ++*connection; });
    EXPECT_EQ(connection.use_count(), 4);
  }
  EXPECT_EQ(*connection, 0);
  EXPECT_EQ(connection.use_count(), 1);
}

}  // namespace
}  // namespace kavro::http
