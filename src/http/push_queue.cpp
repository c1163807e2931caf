#include "http/push_queue.h"

#include <utility>

#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace kavro::http {

PushQueue::PushQueue(boost::asio::io_context& context)
    : boost::asio::execution_context::service(context), executor_(context.get_executor()) {}

PushQueue& PushQueue::Of(const boost::asio::any_io_executor& strand) {
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
  return boost::asio::use_service<PushQueue>(
      strand.target<Strand>()->get_inner_executor().context());
}

void PushQueue::Add(std::function<void()> job) {
  {
    common::MutexLock lock(mu_);
    jobs_.push_back(std::move(job));
  }
  Schedule(false);
}

void PushQueue::Schedule(bool deferred) {
  {
    common::MutexLock lock(mu_);
    if (scheduled_ || jobs_.empty()) return;
    scheduled_ = true;
  }
  auto turn = [this] { RunOne(); };
  try {
    // On the thread itself a deferred turn waits behind what the job just
    // set off (the next step of its write); from elsewhere it wakes it.
    if (deferred) {
      boost::asio::defer(executor_, std::move(turn));
    } else {
      boost::asio::post(executor_, std::move(turn));
    }
  } catch (...) {
    // No turn is coming: the next Add asks again.
    common::MutexLock lock(mu_);
    scheduled_ = false;
    throw;
  }
}

void PushQueue::RunOne() {
  std::function<void()> job;
  {
    common::MutexLock lock(mu_);
    scheduled_ = false;
    if (jobs_.empty()) return;
    job = std::move(jobs_.front());
    jobs_.pop_front();
  }
  job();
  Schedule(true);
}

void PushQueue::shutdown() {
  // Freed after the lock is released: a job may hold the last reference to
  // a connection.
  std::deque<std::function<void()>> jobs;
  {
    common::MutexLock lock(mu_);
    jobs.swap(jobs_);
  }
}

}  // namespace kavro::http
