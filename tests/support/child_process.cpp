/*
 * Spawns test programs with posix_spawnp in a session of their own, using pipes or a
 * pseudo-terminal for the standard streams. Each child's environment is this process's, with the
 * overridden and removed names taken out. Two reader threads per child append standard output and
 * standard error to strings under one mutex until the pipes close. Out, Err and the WaitFor
 * methods work on copies of those strings. Running reaps the child with a non-blocking waitpid and
 * caches the status, which Wait and Stop return after joining the readers. The destructor kills a
 * live child, removes it from the reaper, and fails the test when the collected output holds a
 * sanitizer report.
 */
#include "support/child_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <string_view>

#include <gtest/gtest.h>

#include "support/reaper.h"
#include "support/wait.h"

// This process's environment, from which each child's environment is built.
extern char** environ;

namespace kavro::testing {

std::string KavroctlBinary() {
  const char* bin = std::getenv("KAVROCTL_BIN");
  return bin != nullptr ? bin : "kavroctl";
}

// Finds the earliest of the markers, backs up to the start of its line, and returns at most 8192
// bytes from there, so a long report cannot swamp the failure message.
std::string SanitizerReport(const std::string& log) {
  static constexpr std::string_view kMarkers[] = {
      "WARNING: ThreadSanitizer:", "ERROR: AddressSanitizer:", "ERROR: LeakSanitizer:",
      "runtime error:"};
  size_t first = std::string::npos;
  // find returns npos, the largest size_t, for an absent marker, so min keeps the earliest marker
  // that is present.
  for (auto marker : kMarkers) first = std::min(first, log.find(marker));
  if (first == std::string::npos) return "";
  size_t start = log.rfind('\n', first);
  start = start == std::string::npos ? 0 : start + 1;
  return log.substr(start, 8192);
}

namespace {

// A pseudo-terminal laid out as the two pipes would be: the child's side in
// in[0] and out[1] (one descriptor), the test's in in[1] and out[0].
bool OpenTerminal(int in[2], int out[2]) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) return false;
  // Close-on-exec keeps the master out of the child; the child reaches the terminal only through
  // the slave descriptor placed on 0 and 1.
  fcntl(master, F_SETFD, FD_CLOEXEC);
  const char* name = nullptr;
  int child_side = -1;
  if (grantpt(master) == 0 && unlockpt(master) == 0 && (name = ptsname(master)) != nullptr) {
    child_side = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  // A duplicate of the master lets the test close its writing side (in[1]) apart from its reading
  // side (out[0]). The slave fills both in[0] and out[1].
  int writer = child_side < 0 ? -1 : fcntl(master, F_DUPFD_CLOEXEC, 0);
  if (writer < 0) {
    if (child_side >= 0) close(child_side);
    close(master);
    return false;
  }
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 80;
  // Sets the 80x24 size before the child starts, so the child sees it from its first read of the
  // window size.
  ioctl(master, TIOCSWINSZ, &size);
  in[0] = child_side;
  in[1] = writer;
  out[0] = master;
  out[1] = child_side;
  return true;
}

}  // namespace

std::unique_ptr<Child> Child::Start(const std::vector<std::string>& argv,
                                    const std::map<std::string, std::string>& env) {
  Options opts;
  for (const auto& [k, v] : env) {
    // An empty value removes the variable instead of setting it to empty.
    if (v.empty()) {
      opts.unset.push_back(k);
    } else {
      opts.env.emplace(k, v);
    }
  }
  return Start(argv, std::move(opts));
}

std::unique_ptr<Child> Child::Start(const std::vector<std::string>& argv, Options opts) {
  ::signal(SIGPIPE, SIG_IGN);  // a child that stopped reading must not end the test
  std::unique_ptr<Child> c(new Child());
  c->program_ = argv.at(0);
  c->merge_output_ = opts.merge_output;
  // Every overridden or removed name is filtered out of the inherited environment before the
  // overrides are appended, so no name appears twice.
  std::set<std::string> skip(opts.unset.begin(), opts.unset.end());
  for (const auto& [k, v] : opts.env) skip.insert(k);
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    // The name is the text before the first '='.
    if (skip.count(kv.substr(0, kv.find('='))) == 0) env_strings.push_back(kv);
  }
  for (const auto& [k, v] : opts.env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // envp and argp point into env_strings and args, so both vectors must stay unchanged until
  // posix_spawnp has returned.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  int in[2], out[2], err[2];
  if (opts.terminal) {
    if (!OpenTerminal(in, out)) return nullptr;
  } else if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    return nullptr;
  }
  // Standard error always gets its own pipe, even when merged or on a terminal, so the err reader
  // thread always has a descriptor. When merged, the unused write end is closed and that reader
  // sees end of file at once.
  if (pipe2(err, O_CLOEXEC) != 0) return nullptr;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  // With merge_output both streams share one pipe, so Out() keeps them in the order the child
  // wrote them.
  posix_spawn_file_actions_adddup2(&fa, opts.merge_output ? out[1] : err[1], 2);
  // A session of its own: no controlling terminal (so /dev/tty cannot be
  // opened), and a signal meant for the child never reaches the test.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  int rc = posix_spawnp(&c->pid_, argp[0], &fa, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent closes the child's ends so the readers see end of file once the child exits. On a
  // terminal in[0] and out[1] are the same descriptor, so it is closed only once.
  close(in[0]);
  if (out[1] != in[0]) close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    return nullptr;
  }
  c->stdin_fd_ = in[1];
  // Registers the child with the reaper so it is still ended if the test process dies; the
  // destructor deregisters it.
  c->reaper_id_ = EndWithThisProcess(c->pid_);
  // Each reader captures the raw pointer; the destructor joins both threads before the Child is
  // freed.
  c->out_reader_ = std::thread([raw = c.get(), fd = out[0]] { raw->Read(fd, &raw->out_); });
  c->err_reader_ = std::thread([raw = c.get(), fd = err[0]] { raw->Read(fd, &raw->err_); });
  return c;
}

bool Child::TerminalInLineMode() const {
  termios t{};
  if (stdin_fd_ < 0 || tcgetattr(stdin_fd_, &t) != 0) return false;
  // Line mode means canonical input with echo; raw mode clears these flags.
  return (t.c_lflag & ICANON) != 0 && (t.c_lflag & ECHO) != 0;
}

void Child::Read(int fd, std::string* into) {
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    // A read cut short by a signal is retried. End of file or any other error ends the reader,
    // which then closes its own descriptor.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard<std::mutex> lock(mu_);
    into->append(buf, static_cast<size_t>(n));
  }
  close(fd);
}

Child::~Child() {
  // Killing the child first lets the readers reach end of file, so the joins below can finish.
  if (Running()) Stop(SIGKILL);
  Forget(reaper_id_);
  CloseStdin();
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  // A child's own output on standard output could hold the markers; only
  // what it writes on standard error counts.
  std::string report = SanitizerReport(merge_output_ ? Out() : Err());
  if (!report.empty()) {
    ADD_FAILURE() << "the output of " << program_ << " holds a sanitizer report:\n" << report;
  }
}

std::string Child::Out() const {
  std::lock_guard<std::mutex> lock(mu_);
  return out_;
}

std::string Child::Err() const {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

bool Child::WaitForOut(const std::string& text, std::chrono::milliseconds timeout) {
  return WaitUntil([&] { return Out().find(text) != std::string::npos; }, timeout);
}

bool Child::WaitForErr(const std::string& text, std::chrono::milliseconds timeout) {
  return WaitUntil([&] { return Err().find(text) != std::string::npos; }, timeout);
}

void Child::WriteStdin(const std::string& data) {
  size_t off = 0;
  while (stdin_fd_ >= 0 && off < data.size()) {
    ssize_t n = write(stdin_fd_, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    // A failed write, for example to a child that closed its input (SIGPIPE is ignored), drops the
    // rest of the data.
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

void Child::CloseStdin() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  // Setting -1 makes later closes do nothing and stops WriteStdin.
  stdin_fd_ = -1;
}

bool Child::Running() {
  // Once the child is reaped, the cached status answers, since the pid cannot be waited for a
  // second time.
  if (status_) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    // A death by signal is reported as 128 plus the signal number; for example SIGKILL (9) gives
    // 137.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  // With WNOHANG, zero means the child has not exited yet.
  return r == 0;
}

int Child::Wait(std::chrono::milliseconds timeout) {
  // Polls every 5 ms. On timeout the child is left running and the readers stay unjoined.
  if (!WaitUntil([&] { return !Running(); }, timeout, std::chrono::milliseconds(5))) return -1;
  // The output is complete once the readers have seen the pipes close.
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  return *status_;
}

// A child that has already exited is not signalled; its cached status is returned.
int Child::Stop(int sig, std::chrono::milliseconds timeout) {
  if (Running()) kill(pid_, sig);
  return Wait(timeout);
}

ChildResult RunChild(const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& env,
                     const std::string& stdin_data, std::chrono::milliseconds timeout) {
  ChildResult r;
  auto c = Child::Start(argv, env);
  if (!c) {
    r.err = "cannot start " + argv[0];
    return r;
  }
  c->WriteStdin(stdin_data);
  c->CloseStdin();
  r.exit_code = c->Wait(timeout);
  // A child that outlived the timeout is killed so that its output is complete; exit_code stays
  // -1.
  if (r.exit_code == -1) c->Stop(SIGKILL);
  r.out = c->Out();
  r.err = c->Err();
  return r;
}

// Binds port 0 on loopback so the kernel picks a free port, reads that port back, then closes the
// socket. Another process can take the port before the child binds it.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

}  // namespace kavro::testing
