// Waiting in tests for what another thread or process makes true: a server
// that has closed its connections, a counter that has moved, a line in a
// log. Callers pass bounds wide enough for a loaded machine under a
// sanitizer; a condition that holds returns at once.
#ifndef KAVRO_TESTS_SUPPORT_WAIT_H_
#define KAVRO_TESTS_SUPPORT_WAIT_H_

#include <chrono>
#include <thread>

namespace kavro::testing {

// Polls `done` until it returns true or `timeout` has passed, pausing
// `every` between checks (longer where one check costs a process or a
// request); asks once more after the last pause, so a condition met just at
// the bound still counts. Returns the last answer.
template <class Pred>
bool WaitUntil(Pred&& done, std::chrono::milliseconds timeout = std::chrono::seconds(10),
               std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(every);
  }
}

}  // namespace kavro::testing

#endif  // KAVRO_TESTS_SUPPORT_WAIT_H_
