// Programs run as child processes by the tests: the agent, kavroctl,
// openssl. Standard output and standard error are collected (apart, or
// together in the order they were written); standard input is a pipe the
// test can write to and close. A child runs in a session of its own, so it
// has no controlling terminal and a signal meant for it never reaches the
// test. A child still running when the test process ends without its
// destructor (a crash, SIGKILL) is killed with its process group by the
// guard of support/reaper.h.
#ifndef KAVRO_TESTS_SUPPORT_CHILD_PROCESS_H_
#define KAVRO_TESTS_SUPPORT_CHILD_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kavro::testing {

// The kavroctl binary (KAVROCTL_BIN, set by the test runner).
std::string KavroctlBinary();

// The first sanitizer report (ThreadSanitizer, AddressSanitizer, UBSan) in a
// log, from its first line on; empty when there is none.
std::string SanitizerReport(const std::string& log);

struct ChildResult {
  int exit_code = -1;  // 128+signal when killed, -1 on timeout
  std::string out;
  std::string err;
};

class Child {
 public:
  struct Options {
    // Variables set for the child on top of this process's environment.
    std::map<std::string, std::string> env;
    // Variables removed from the child's environment.
    std::vector<std::string> unset;
    // Standard error goes where standard output goes: Out() holds both, in
    // the order they were written, and Err() stays empty.
    bool merge_output = false;
    // Standard input and output are a pseudo-terminal of 80x24 (standard
    // error stays apart): WriteStdin types on it, Out() is what the child
    // printed on it.
    bool terminal = false;
  };

  // Starts `argv` (argv[0] looked up on PATH); null when it cannot start.
  static std::unique_ptr<Child> Start(const std::vector<std::string>& argv, Options opts);
  // The same with `env` on top of this process's environment, where an
  // empty value removes the variable.
  static std::unique_ptr<Child> Start(const std::vector<std::string>& argv,
                                      const std::map<std::string, std::string>& env = {});
  // Kills a child still running. Fails the running test when its standard
  // error holds a sanitizer report: a child stopped with a signal shows it
  // in no exit status.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  std::string Out() const;
  std::string Err() const;
  // Waits until standard output (or error) holds `text`.
  bool WaitForOut(const std::string& text, std::chrono::milliseconds timeout);
  bool WaitForErr(const std::string& text, std::chrono::milliseconds timeout);
  void WriteStdin(const std::string& data);
  void CloseStdin();
  // With Options::terminal: whether the terminal reads lines with echo, as
  // a shell leaves it (false in raw mode).
  bool TerminalInLineMode() const;
  // Exit status (128+signal when killed), or -1 on timeout.
  int Wait(std::chrono::milliseconds timeout);
  // Sends `sig` and waits for the exit, as Wait.
  int Stop(int sig, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
  bool Running();
  pid_t pid() const { return pid_; }

 private:
  Child() = default;
  void Read(int fd, std::string* into);

  std::string program_;
  bool merge_output_ = false;
  pid_t pid_ = -1;
  int reaper_id_ = 0;
  int stdin_fd_ = -1;
  std::optional<int> status_;
  mutable std::mutex mu_;
  std::string out_, err_;
  std::thread out_reader_, err_reader_;
};

// Runs a program to its end (or kills it after `timeout`); `env` as for
// Child::Start.
ChildResult RunChild(const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& env = {},
                     const std::string& stdin_data = "",
                     std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));

// A TCP port on 127.0.0.1 that was free a moment ago, for a child to listen
// on.
int FreePort();

}  // namespace kavro::testing

#endif  // KAVRO_TESTS_SUPPORT_CHILD_PROCESS_H_
