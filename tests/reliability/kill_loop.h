// A child process that changes a state file in a loop and reports each step
// on a pipe, killed with SIGKILL at a random moment: the harness of the
// crash-safety tests.
#ifndef KAVRO_TESTS_RELIABILITY_KILL_LOOP_H_
#define KAVRO_TESTS_RELIABILITY_KILL_LOOP_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::reliability {

// What the child may do: report one line to the parent (written with a
// single write, so a kill never leaves half a line but the last).
class Reporter {
 public:
  explicit Reporter(int fd) : fd_(fd) {}
  void Line(std::string_view text);

 private:
  int fd_;
};

struct KillResult {
  // The complete lines the child reported, in order; a line the kill cut
  // short is dropped.
  std::vector<std::string> lines;
  bool killed = false;  // ended by our SIGKILL (not on its own)
  int status = 0;       // waitpid status
};

// Forks; the child runs `body` (which should loop until killed; returning
// or failing ends the child with status 3). Once the child has reported
// "ready", the parent waits `delay` and kills it.
KillResult RunAndKill(const std::function<void(Reporter&)>& body,
                      std::chrono::microseconds delay);

// The names in `dir`, sorted.
std::vector<std::string> ListDir(const std::string& dir);

// The first word of a reported line, and the rest.
std::string_view Word(std::string_view line, size_t index);

}  // namespace kavro::reliability

#endif  // KAVRO_TESTS_RELIABILITY_KILL_LOOP_H_
