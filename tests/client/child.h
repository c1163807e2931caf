// Programs run as child processes by the kavroctl tests: kavroctl itself,
// openssl s_server. Standard output and standard error are collected
// separately; standard input is a pipe the test can write to and close.
#ifndef KAVRO_TESTS_CLIENT_CHILD_H_
#define KAVRO_TESTS_CLIENT_CHILD_H_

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

struct ChildResult {
  int exit_code = -1;  // 128+signal when killed, -1 on timeout
  std::string out;
  std::string err;
};

class Child {
 public:
  // Starts `argv` (argv[0] looked up on PATH) with this process's
  // environment plus `env` (an empty value removes the variable), in a
  // session of its own: it has no controlling terminal.
  static std::unique_ptr<Child> Start(const std::vector<std::string>& argv,
                                      const std::map<std::string, std::string>& env = {});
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
  // Exit status (128+signal when killed), or -1 on timeout.
  int Wait(std::chrono::milliseconds timeout);
  int Stop(int sig, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
  bool Running();
  pid_t pid() const { return pid_; }

 private:
  Child() = default;
  void Read(int fd, std::string* into);

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::optional<int> status_;
  mutable std::mutex mu_;
  std::string out_, err_;
  std::thread out_reader_, err_reader_;
};

// Runs a program to its end (or kills it after `timeout`).
ChildResult RunChild(const std::vector<std::string>& argv,
                const std::map<std::string, std::string>& env = {},
                const std::string& stdin_data = "",
                std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

}  // namespace kavro::testing

#endif  // KAVRO_TESTS_CLIENT_CHILD_H_
