#include "support/agent_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <set>
#include <string_view>

#include <gtest/gtest.h>

extern char** environ;

namespace kavro::testing {

std::string AgentBinary() {
  const char* bin = std::getenv("KAVRO_AGENT_BIN");
  return bin != nullptr ? bin : "kavro-agent";
}

std::map<std::string, std::string> LoopbackAgentEnv(const std::string& home,
                                                     const std::string& pairCode,
                                                     const std::string& adminToken) {
  return {{"HOME", home},
          {"KAVRO_DATA_DIR", home + "/data"},
          {"KAVRO_ADDR", "127.0.0.1:0"},
          {"KAVRO_PAIR_CODE", pairCode},
          {"KAVRO_ADMIN_TOKEN", adminToken},
          {"KAVRO_READ_INTERVAL_MS", "100"}};
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/kavro-test-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) std::abort();
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::string cmd = "rm -rf '" + path_ + "'";
  if (std::system(cmd.c_str()) != 0) {
    // Best effort: a leftover temp dir is harmless.
  }
}

std::unique_ptr<AgentProcess> AgentProcess::Start(Options opts) {
  std::unique_ptr<AgentProcess> p(new AgentProcess());
  std::vector<std::string> env_strings;
  std::set<std::string> skip(opts.unset.begin(), opts.unset.end());
  for (const auto& [k, v] : opts.env) skip.insert(k);
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    std::string key = kv.substr(0, kv.find('='));
    if (skip.count(key) == 0) env_strings.push_back(kv);
  }
  for (const auto& [k, v] : opts.env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return nullptr;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  std::string bin = AgentBinary();
  char* argv[] = {bin.data(), nullptr};
  int rc = posix_spawn(&p->pid_, bin.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(pipefd[1]);
  if (rc != 0) {
    close(pipefd[0]);
    return nullptr;
  }
  int fd = pipefd[0];
  p->reader_ = std::thread([raw = p.get(), fd] { raw->ReadLog(fd); });
  if (opts.wait_listening) {
    auto deadline = std::chrono::steady_clock::now() + opts.timeout;
    static const std::regex kListening(R"(kavro-agent listening on \S* \(\S+ \S*:(\d+)\))");
    while (std::chrono::steady_clock::now() < deadline) {
      std::smatch m;
      std::string log = p->Log();
      if (std::regex_search(log, m, kListening)) {
        p->port_ = std::stoi(m[1]);
        break;
      }
      if (!p->Running()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return p;
}

void AgentProcess::ReadLog(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard<std::mutex> lock(mu_);
    log_.append(buf, static_cast<size_t>(n));
  }
  close(fd);
}

AgentProcess::~AgentProcess() {
  if (Running()) Stop(SIGKILL);
  if (reader_.joinable()) reader_.join();
  // A sanitizer report in a child that is then stopped with a signal shows in
  // no exit status; its log is the only place to see it.
  std::string report = SanitizerReport(Log());
  if (!report.empty()) ADD_FAILURE() << "the agent's log holds a sanitizer report:\n" << report;
}

std::string SanitizerReport(const std::string& log) {
  static constexpr std::string_view kMarkers[] = {
      "WARNING: ThreadSanitizer:", "ERROR: AddressSanitizer:", "ERROR: LeakSanitizer:",
      "runtime error:"};
  size_t first = std::string::npos;
  for (auto marker : kMarkers) first = std::min(first, log.find(marker));
  if (first == std::string::npos) return "";
  size_t start = log.rfind('\n', first);
  start = start == std::string::npos ? 0 : start + 1;
  return log.substr(start, 8192);
}

std::string AgentProcess::HostPort() const { return "127.0.0.1:" + std::to_string(port_); }

std::string AgentProcess::Log() const {
  std::lock_guard<std::mutex> lock(mu_);
  return log_;
}

bool AgentProcess::WaitForLog(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Log().find(text) != std::string::npos;
}

bool AgentProcess::Running() {
  if (status_) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return r == 0;
}

int AgentProcess::WaitExit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (reader_.joinable()) reader_.join();
  return *status_;
}

int AgentProcess::Stop(int sig, std::chrono::milliseconds timeout) {
  if (Running()) kill(pid_, sig);
  return WaitExit(timeout);
}

}  // namespace kavro::testing
