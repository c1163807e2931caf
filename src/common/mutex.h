// Mutexes that Clang's -Wthread-safety understands. Every lock says what it
// guards with GUARDED_BY on the members, and functions that expect the caller
// to hold it (the *Locked ones) say so with REQUIRES.
#ifndef KAVRO_COMMON_MUTEX_H_
#define KAVRO_COMMON_MUTEX_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
// Only Clang gets the attributes; under other compilers every annotation below expands to nothing,
// so the code still builds but nothing is checked.
#define KAVRO_TSA(x) __attribute__((x))
#else
#define KAVRO_TSA(x)
#endif

#define CAPABILITY(x) KAVRO_TSA(capability(x))
#define SCOPED_CAPABILITY KAVRO_TSA(scoped_lockable)
#define GUARDED_BY(x) KAVRO_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) KAVRO_TSA(pt_guarded_by(x))
#define REQUIRES(...) KAVRO_TSA(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) KAVRO_TSA(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) KAVRO_TSA(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) KAVRO_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) KAVRO_TSA(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) KAVRO_TSA(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) KAVRO_TSA(release_generic_capability(__VA_ARGS__))
#define EXCLUDES(...) KAVRO_TSA(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS KAVRO_TSA(no_thread_safety_analysis)

namespace kavro::common {

// A non-copyable std::mutex whose Lock and Unlock the analysis tracks as acquiring and releasing
// this capability, so GUARDED_BY members touched without it warn.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;
  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  void LockShared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void UnlockShared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds `mu` from construction to the end of the enclosing scope; the analysis knows the
// capability is held exactly that long.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() { mu_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~WriterLock() RELEASE() { mu_.Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) {
    mu_.LockShared();
  }
  // RELEASE_GENERIC because the destructor gives up a shared hold taken in the constructor, not an
  // exclusive one.
  ~ReaderLock() RELEASE_GENERIC() { mu_.UnlockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// A condition variable whose waits release and retake a Mutex the caller
// holds.
class CondVar {
 public:
  void Wait(Mutex& mu) REQUIRES(mu) {
    Held held{mu};
    // The wait unlocks `mu` while blocked and relocks it before returning, so the caller holds it
    // again afterwards; a return may come without a notify, so the awaited condition must be
    // rechecked.
    cv_.wait(held);
  }
  // False when `deadline` came first.
  bool WaitUntil(Mutex& mu, std::chrono::steady_clock::time_point deadline) REQUIRES(mu) {
    Held held{mu};
    // True for a notify or a spurious wake-up, false only when the deadline passed; `mu` is held
    // again either way.
    return cv_.wait_until(held, deadline) == std::cv_status::no_timeout;
  }
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  // What the standard wait wants: lock() and unlock() of the held mutex.
  struct Held {
    Mutex& mu;
    // Excluded from the analysis because the wait unlocks and relocks a mutex the caller already
    // holds, which the analysis cannot follow.
    void lock() NO_THREAD_SAFETY_ANALYSIS { mu.Lock(); }
    void unlock() NO_THREAD_SAFETY_ANALYSIS { mu.Unlock(); }
  };
  // condition_variable_any accepts any type with lock() and unlock(), such as Held;
  // std::condition_variable would need std::unique_lock<std::mutex>.
  std::condition_variable_any cv_;
};

}  // namespace kavro::common

#endif  // KAVRO_COMMON_MUTEX_H_
