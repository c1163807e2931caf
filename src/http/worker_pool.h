// The threads that run HTTP handlers, which may block (tmux, files), so
// that the I/O threads never do. A fixed number of workers take jobs in
// the order they were posted.
#ifndef KAVRO_HTTP_WORKER_POOL_H_
#define KAVRO_HTTP_WORKER_POOL_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <thread>
#include <vector>

#include "common/mutex.h"
#include "http/burst_log.h"

namespace kavro::http {

class WorkerPool {
 public:
  // Starts up to `size` workers; a thread that cannot be started is logged
  // and the pool runs with fewer.
  explicit WorkerPool(int64_t size);
  // Stops taking jobs, drops the queued ones and joins every thread (so it
  // waits for running jobs to return).
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Workers running now.
  int64_t Size() const EXCLUDES(mu_);

  // Queues a job. False (the job is dropped) when the pool has no worker
  // or is stopping.
  bool Post(std::function<void()> job) EXCLUDES(mu_);

 private:
  struct Worker;
  // Starts one worker thread; false when the system refused one.
  bool StartWorkerLocked() REQUIRES(mu_);
  void Run() EXCLUDES(mu_);

  mutable common::Mutex mu_;
  common::CondVar wake_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
  std::list<std::unique_ptr<Worker>> workers_ GUARDED_BY(mu_);
  int64_t running_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  BurstLog thread_failures_;
};

}  // namespace kavro::http

#endif  // KAVRO_HTTP_WORKER_POOL_H_
