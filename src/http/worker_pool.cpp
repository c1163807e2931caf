#include "http/worker_pool.h"

#include <system_error>

namespace kavro::http {

struct WorkerPool::Worker {
  std::thread thread;
  // Set when the thread was handed off: it leaves after its job.
  bool leaving = false;
  // Set by the thread as it leaves; a finished thread is joined by the next
  // hand-off or by the destructor.
  bool finished = false;
};

namespace {

thread_local void* current_worker = nullptr;

// Lets a condition variable release and retake a common::Mutex.
class LockAdapter {
 public:
  explicit LockAdapter(common::Mutex& mu) : mu_(mu) {}
  void lock() NO_THREAD_SAFETY_ANALYSIS { mu_.Lock(); }
  void unlock() NO_THREAD_SAFETY_ANALYSIS { mu_.Unlock(); }

 private:
  common::Mutex& mu_;
};

}  // namespace

WorkerPool::WorkerPool(int64_t size) {
  common::MutexLock lock(mu_);
  for (int64_t i = 0; i < size; ++i) {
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
  wake_.notify_all();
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
  Worker* raw = w.get();
  try {
    w->thread = std::thread([this, raw] { Run(raw); });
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
  wake_.notify_one();
  return true;
}

bool WorkerPool::HandOffCurrentThread() {
  auto* self = static_cast<Worker*>(current_worker);
  if (self == nullptr) return false;
  std::vector<std::unique_ptr<Worker>> done;
  {
    common::MutexLock lock(mu_);
    if (stopping_ || self->leaving) return false;
    if (!StartWorkerLocked()) return false;
    self->leaving = true;
    --running_;
    for (auto it = workers_.begin(); it != workers_.end();) {
      if ((*it)->finished) {
        done.push_back(std::move(*it));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& w : done) w->thread.join();
  return true;
}

void WorkerPool::Run(Worker* self) {
  current_worker = self;
  for (;;) {
    std::function<void()> job;
    {
      common::MutexLock lock(mu_);
      LockAdapter held(mu_);
      while (!stopping_ && jobs_.empty()) wake_.wait(held);
      if (stopping_) break;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
    job = nullptr;
    common::MutexLock lock(mu_);
    if (self->leaving) break;
  }
  common::MutexLock lock(mu_);
  self->finished = true;
}

}  // namespace kavro::http
