/*
 * Starts the agent binary as a Child with its standard output and error merged and its standard
 * input closed. It can then poll the collected log for the listening line, which gives the port
 * the agent bound. The other methods forward to that Child, so log reads, waits and stops all use
 * its one output buffer and its cached exit status.
 */
#include "support/agent_process.h"

#include <cstdlib>
#include <regex>

#include "support/wait.h"

namespace kavro::testing {

// When the variable is unset, the bare name is looked up on PATH at spawn time.
std::string AgentBinary() {
  const char* bin = std::getenv("KAVRO_AGENT_BIN");
  return bin != nullptr ? bin : "kavro-agent";
}

std::map<std::string, std::string> LoopbackAgentEnv(const std::string& home,
                                                     const std::string& pair_code,
                                                     const std::string& admin_token) {
  // Port 0 lets the agent choose a free port, which Start then reads back from the listening line
  // in the log.
  return {{"HOME", home},
          {"KAVRO_DATA_DIR", home + "/data"},
          {"KAVRO_ADDR", "127.0.0.1:0"},
          {"KAVRO_PAIR_CODE", pair_code},
          {"KAVRO_ADMIN_TOKEN", admin_token},
          {"KAVRO_READ_INTERVAL_MS", "100"}};
}

std::unique_ptr<AgentProcess> AgentProcess::Start(Options opts) {
  Child::Options child;
  child.env = std::move(opts.env);
  child.unset = std::move(opts.unset);
  child.merge_output = true;
  std::unique_ptr<Child> c = Child::Start({AgentBinary()}, std::move(child));
  if (!c) return nullptr;
  c->CloseStdin();  // the agent reads nothing from it
  std::unique_ptr<AgentProcess> p(new AgentProcess(std::move(c)));
  if (opts.wait_listening) {
    // The capture group is the run of digits after the last colon inside the parentheses, so the
    // port is found whatever the address in front of it.
    static const std::regex kListening(R"(kavro-agent listening on \S* \(\S+ \S*:(\d+)\))");
    WaitUntil(
        [&] {
          std::smatch m;
          std::string log = p->Log();
          if (std::regex_search(log, m, kListening)) {
            p->port_ = std::stoi(m[1]);
            return true;
          }
          // Ends the wait early once the agent has exited, so a failed start returns at once with
          // port_ still 0 instead of using up the whole timeout.
          return !p->Running();
        },
        opts.timeout);
  }
  return p;
}

std::string AgentProcess::HostPort() const { return "127.0.0.1:" + std::to_string(port_); }

std::string AgentProcess::Log() const { return child_->Out(); }

bool AgentProcess::WaitForLog(const std::string& text, std::chrono::milliseconds timeout) {
  return child_->WaitForOut(text, timeout);
}

bool AgentProcess::Running() { return child_->Running(); }

int AgentProcess::WaitExit(std::chrono::milliseconds timeout) { return child_->Wait(timeout); }

int AgentProcess::Stop(int sig, std::chrono::milliseconds timeout) {
  return child_->Stop(sig, timeout);
}

}  // namespace kavro::testing
