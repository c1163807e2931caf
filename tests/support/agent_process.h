// The kavro-agent binary run as a child process for end-to-end tests: its
// environment is this process's plus the given KAVRO_ settings, its log is
// collected, and it is stopped with a signal.
#ifndef KAVRO_TESTS_SUPPORT_AGENT_PROCESS_H_
#define KAVRO_TESTS_SUPPORT_AGENT_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace kavro::testing {

// The agent binary (KAVRO_AGENT_BIN, set by the test runner).
std::string AgentBinary();

// The settings of an agent for end-to-end tests: home and data directory
// under `home`, a free loopback port, the given pair code and admin token,
// and a 100 ms read interval so that output shows up quickly.
std::map<std::string, std::string> LoopbackAgentEnv(const std::string& home,
                                                     const std::string& pair_code,
                                                     const std::string& admin_token);

class AgentProcess {
 public:
  struct Options {
    // Variables set for the child on top of this process's environment.
    std::map<std::string, std::string> env;
    // Variables removed from the child's environment.
    std::vector<std::string> unset;
    // Wait for the listening line before Start returns.
    bool wait_listening = true;
    std::chrono::milliseconds timeout{15000};
  };

  // Starts the agent. When wait_listening is set, returns once the listening
  // line was logged (port() is then known) or the process has exited.
  static std::unique_ptr<AgentProcess> Start(Options opts);
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  pid_t pid() const { return child_->pid(); }
  // The port of the listening line ("... (tcp 127.0.0.1:PORT)"), or 0.
  int port() const { return port_; }
  // "127.0.0.1:PORT".
  std::string HostPort() const;
  // Everything the agent logged so far. The destructor kills an agent still
  // running and fails the running test when the log holds a sanitizer
  // report.
  std::string Log() const;
  // Waits until the log contains `text`.
  bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout);
  // Sends `sig` and waits for the exit; returns the exit status (128+signal
  // when killed), or -1 on timeout.
  int Stop(int sig, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
  // Waits for the process to exit on its own; exit status or -1 on timeout.
  int WaitExit(std::chrono::milliseconds timeout);
  bool Running();

 private:
  explicit AgentProcess(std::unique_ptr<Child> child) : child_(std::move(child)) {}

  std::unique_ptr<Child> child_;  // its standard output and error together
  int port_ = 0;
};

}  // namespace kavro::testing

#endif  // KAVRO_TESTS_SUPPORT_AGENT_PROCESS_H_
