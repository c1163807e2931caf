/*
 * Runs posted jobs on a fixed set of threads started by the constructor. Each thread loops in Run,
 * waits on the condition variable until a job is queued or the pool is stopping, and runs the
 * front job outside the lock. Post appends under the same mutex and wakes one worker. The
 * destructor sets stopping_, drops queued jobs, wakes all workers and joins them.
 */
#include "http/worker_pool.h"

#include <system_error>

namespace kavro::http {

struct WorkerPool::Worker {
  std::thread thread;
};

WorkerPool::WorkerPool(int64_t size) {
  common::MutexLock lock(mu_);
  for (int64_t i = 0; i < size; ++i) {
    // Stops at the first refused thread, so Size may be below `size`; with zero workers Post
    // refuses every job.
    if (!StartWorkerLocked()) break;
  }
}

WorkerPool::~WorkerPool() {
  std::list<std::unique_ptr<Worker>> all;
  {
    common::MutexLock lock(mu_);
    stopping_ = true;
    jobs_.clear();
  }
  wake_.NotifyAll();
  {
    common::MutexLock lock(mu_);
    all.swap(workers_);
  }
  // Threads only touch their own Worker after taking the lock, and every
  // one of them sees stopping_ there; joining outside the lock lets them.
  for (auto& w : all) {
    if (w->thread.joinable()) w->thread.join();
  }
}

int64_t WorkerPool::Size() const {
  common::MutexLock lock(mu_);
  return running_;
}

bool WorkerPool::StartWorkerLocked() {
  auto w = std::make_unique<Worker>();
  try {
    w->thread = std::thread([this] { Run(); });
  } catch (const std::system_error& e) {
    thread_failures_.Failure(std::string("http: cannot start a worker thread: ") + e.what());
    return false;
  }
  workers_.push_back(std::move(w));
  ++running_;
  return true;
}

bool WorkerPool::Post(std::function<void()> job) {
  {
    common::MutexLock lock(mu_);
    if (stopping_ || running_ == 0) return false;
    jobs_.push_back(std::move(job));
  }
  wake_.NotifyOne();
  return true;
}

void WorkerPool::Run() {
  for (;;) {
    std::function<void()> job;
    {
      common::MutexLock lock(mu_);
      while (!stopping_ && jobs_.empty()) wake_.Wait(mu_);
      // Checked before a job is taken, so once stopping_ is set no queued job starts.
      if (stopping_) break;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace kavro::http
