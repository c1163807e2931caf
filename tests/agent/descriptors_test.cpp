// What the agent's tmux children inherit, end to end: a real agent beside a
// real tmux server, real client connections held open while a control-mode
// client starts (a new tmux session makes the agent start one). A child
// holding a connection keeps it open after the agent has closed it: the
// client then never sees the end, and its next request gets no answer.
// Linux only: the children and their descriptors are read from /proc.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "common/descriptor.h"
#include "support/agent_process.h"
#include "support/temp_dir.h"
#include "support/tmux_server.h"
#include "support/wait.h"

namespace kavro::testing {
namespace {

namespace bhttp = boost::beast::http;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Processes and their descriptors, from /proc.

std::string ReadProc(pid_t pid, const std::string& entry) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + entry);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The process's arguments, separated by spaces.
std::string CommandLine(pid_t pid) {
  std::string args = ReadProc(pid, "cmdline");
  for (char& c : args) {
    if (c == '\0') c = ' ';
  }
  return args;
}

std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  if (d == nullptr) return out;
  while (struct dirent* e = readdir(d)) {
    const pid_t pid = static_cast<pid_t>(atoi(e->d_name));
    if (pid <= 0) continue;
    // "pid (comm) state ppid ...": the name may hold anything but ends at
    // the last parenthesis.
    const std::string stat = ReadProc(pid, "stat");
    const size_t end = stat.rfind(')');
    if (end == std::string::npos) continue;
    std::istringstream rest(stat.substr(end + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) out.push_back(pid);
  }
  closedir(d);
  return out;
}

// Descriptor number → what it refers to ("socket:[123]", "pipe:[45]", a
// path).
using Descriptors = std::map<int, std::string>;

Descriptors DescriptorsOf(pid_t pid) {
  Descriptors out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[4096];
    const ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target);
    if (n > 0) out[atoi(e->d_name)] = std::string(target, static_cast<size_t>(n));
  }
  closedir(d);
  return out;
}

std::string Describe(const Descriptors& fds) {
  std::string out;
  for (const auto& [fd, target] : fds) out += " " + std::to_string(fd) + "=" + target;
  return out;
}

// A tmux child of the agent, seen after its exec (its name is tmux then, or
// "tmux: client" once tmux has named itself; before, it is the agent's).
struct TmuxChild {
  pid_t pid = 0;
  std::string command;
  Descriptors fds;
};

std::vector<TmuxChild> TmuxChildrenOf(pid_t agent) {
  std::vector<TmuxChild> out;
  for (pid_t pid : ChildrenOf(agent)) {
    if (ReadProc(pid, "comm").rfind("tmux", 0) != 0) continue;
    TmuxChild c{pid, CommandLine(pid), DescriptorsOf(pid)};
    // Gone in between: nothing to judge.
    if (c.fds.empty() || c.command.empty()) continue;
    out.push_back(std::move(c));
  }
  return out;
}

// What a child holds that is the agent's: a standard stream that is neither
// a pipe nor the null device, or any other descriptor the agent holds too,
// unless it is one of the child's standard streams again (tmux copies its
// output). Targets without an identity of their own (epoll and other
// anonymous inodes, the null device) name no particular descriptor and are
// not compared.
std::vector<std::string> AgentsDescriptorsIn(const TmuxChild& child, const Descriptors& agent) {
  std::set<std::string> agents;
  for (const auto& [fd, target] : agent) {
    if (target.rfind("anon_inode:", 0) == 0 || target == "/dev/null") continue;
    agents.insert(target);
  }
  std::set<std::string> own;
  for (const auto& [fd, target] : child.fds) {
    if (fd <= STDERR_FILENO) own.insert(target);
  }
  std::vector<std::string> out;
  for (const auto& [fd, target] : child.fds) {
    const bool standard = fd <= STDERR_FILENO;
    if (standard ? target.rfind("pipe:", 0) != 0 && target != "/dev/null"
                 : agents.count(target) > 0 && own.count(target) == 0) {
      out.push_back(std::to_string(fd) + "=" + target);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// A client connection, read with deadlines (the agent may hold it open for
// ever when the fault is back).

class Connection {
 public:
  enum class Got { kAnswer, kEnd, kNothing };

  static std::unique_ptr<Connection> Open(int port) {
    common::Result<int> fd = common::OpenSocket(AF_INET, SOCK_STREAM, 0);
    if (!fd) return nullptr;
    std::unique_ptr<Connection> c(new Connection(*fd));
    struct sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(*fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return nullptr;
    return c;
  }
  ~Connection() { ::close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // False when the agent has already closed it.
  bool Send(const std::string& bytes) {
    for (size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, 0);
      if (n < 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // The next answer (its status in `status`), or the connection's end, or
  // nothing within `timeout`.
  Got Next(milliseconds timeout, unsigned* status = nullptr) {
    bhttp::response_parser<bhttp::string_body> parser;
    parser.eager(true);
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      if (!unread_.empty()) {
        boost::system::error_code ec;
        const size_t used = parser.put(boost::asio::buffer(unread_), ec);
        unread_.erase(0, used);
        if (parser.is_done()) {
          if (status != nullptr) *status = parser.get().result_int();
          return Got::kAnswer;
        }
        if (ec && ec != bhttp::error::need_more) return Got::kEnd;
      }
      switch (Receive(deadline)) {
        case Got::kEnd:
          return Got::kEnd;
        case Got::kNothing:
          return Got::kNothing;
        case Got::kAnswer:
          break;  // more bytes
      }
    }
  }

  // Waits for the agent to end the connection: kEnd, or kNothing when it is
  // still open at the timeout. Whatever arrives meanwhile is dropped.
  Got WaitEnd(milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      unread_.clear();
      const Got got = Receive(deadline);
      if (got != Got::kAnswer) return got;
    }
  }

  // Open and quiet right now: nothing to read, no end.
  bool StillOpen() {
    char c;
    const ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

 private:
  explicit Connection(int fd) : fd_(fd) {}

  // kAnswer: bytes were added to unread_.
  Got Receive(Clock::time_point deadline) {
    for (;;) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      if (left <= milliseconds(0)) return Got::kNothing;
      struct pollfd p {fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return Got::kNothing;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Got::kEnd;  // end or reset
      unread_.append(buf, static_cast<size_t>(n));
      return Got::kAnswer;
    }
  }

  const int fd_;
  std::string unread_;
};

constexpr char kHealth[] = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
// A request whose body stops one byte short of its length.
constexpr char kHeldBack[] =
    "POST /api/v1/pair/start HTTP/1.1\r\nHost: x\r\nContent-Length: 64\r\n\r\n{\"pair_code\":";

class ChildDescriptorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    struct stat st;
    if (stat("/proc/self/fd", &st) != 0) GTEST_SKIP() << "needs /proc";
    // A request sent on a connection the agent has closed.
    signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(tmux_.Start());
  }
  // An ordered stop, which ends the control clients too.
  void TearDown() override {
    if (agent_ != nullptr && agent_->Running()) {
      EXPECT_EQ(agent_->Stop(SIGTERM), 0);
    }
  }

  // An agent with control-mode clients (off by default on a tmux that can
  // crash while one attaches; these tests make sessions one at a time and
  // wait for each client), with `extra` settings.
  void StartAgent(std::map<std::string, std::string> extra = {}) {
    AgentProcess::Options o;
    o.env = LoopbackAgentEnv(home_.path(), "pair-code-1", "admin-token-1");
    o.env["KAVRO_OUTPUT_WAKE"] = "control";
    for (auto& [k, v] : extra) o.env[k] = v;
    agent_ = AgentProcess::Start(o);
    ASSERT_GT(agent_->port(), 0) << agent_->Log();
  }

  // Waits until the agent's control client for the first session runs: a
  // session made while a client attaches is what tmux itself may not
  // survive, and that is not what these tests are about.
  void WaitForFirstClient() {
    ASSERT_NE(ControlClient(tmux_.TmuxOrFail({"display-message", "-p", "-t", tmux_.FirstPane(),
                                              "#{session_id}"}))
                  .pid,
              0);
    // Its process running is not enough: tmux 3.3a crashes when a session is
    // made while a control client is still identifying, so the tests make
    // theirs only once tmux lists the client.
    EXPECT_TRUE(WaitUntil(
        [&] {
          auto clients = tmux_.Tmux({"list-clients", "-F", "#{client_control_mode}"});
          return clients.ok() && clients.output.find('1') != std::string::npos;
        },
        seconds(30), milliseconds(20)))
        << "the agent's control client never attached";
  }

  // Makes a new tmux session and waits until the agent's control client for
  // it runs; returns that client.
  TmuxChild StartControlClient(const std::string& name) {
    return ControlClient(
        tmux_.TmuxOrFail({"new-session", "-d", "-s", name, "-P", "-F", "#{session_id}"}));
  }

  // The agent's control client for the session `id` (as tmux printed it),
  // once it runs.
  TmuxChild ControlClient(const std::string& id) {
    const std::string attach = "-C attach-session -t " + id.substr(0, id.find('\n')) + " ";
    TmuxChild found;
    EXPECT_TRUE(WaitUntil(
        [&] {
          for (TmuxChild& c : TmuxChildrenOf(agent_->pid())) {
            if (c.command.find(attach) == std::string::npos) continue;
            found = std::move(c);
            return true;
          }
          return false;
        },
        seconds(30), milliseconds(20)))
        << "no control client for " << id << "\n" << agent_->Log();
    return found;
  }

  TmuxServer tmux_;
  TempDir home_;
  std::unique_ptr<AgentProcess> agent_;
};

// A child holds its own pipes and standard streams, never a connection, the
// listener or a file of the agent's, whichever connections were open when
// it started.
TEST_F(ChildDescriptorsTest, TmuxChildrenHoldNoneOfTheAgentsDescriptors) {
  // A busy pane captured as often as allowed: more calls to catch.
  StartAgent({{"KAVRO_READ_INTERVAL_MS", "100"}});
  WaitForFirstClient();
  std::vector<std::unique_ptr<Connection>> held;
  for (int i = 0; i < 5; ++i) {
    // Keep-alive connections that have had their answer.
    auto c = Connection::Open(agent_->port());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send(kHealth));
    unsigned status = 0;
    ASSERT_EQ(c->Next(seconds(10), &status), Connection::Got::kAnswer);
    ASSERT_EQ(status, 200u);
    held.push_back(std::move(c));
    // And connections waiting for the rest of their body.
    auto b = Connection::Open(agent_->port());
    ASSERT_TRUE(b);
    ASSERT_TRUE(b->Send(kHeldBack));
    held.push_back(std::move(b));
  }
  // Output in the first pane, so that the agent's captures run as children
  // now and then beside the control clients.
  tmux_.TmuxOrFail({"send-keys", "-t", tmux_.FirstPane(),
                    "while :; do date +%N; sleep 0.05; done", "Enter"});

  const TmuxChild control = StartControlClient("fresh");
  ASSERT_NE(control.pid, 0);
  std::vector<TmuxChild> seen = {control};
  // Calls live for milliseconds: look until a few have been caught (on a
  // loaded machine under a sanitizer that can take many seconds).
  std::set<pid_t> calls;
  WaitUntil(
      [&] {
        for (TmuxChild& c : TmuxChildrenOf(agent_->pid())) {
          if (c.command.find(" -C ") != std::string::npos) continue;
          calls.insert(c.pid);
          seen.push_back(std::move(c));
        }
        return calls.size() >= 3;
      },
      seconds(90), milliseconds(1));
  EXPECT_FALSE(calls.empty()) << "no tmux call of the agent's seen running";
  for (const TmuxChild& c : TmuxChildrenOf(agent_->pid())) seen.push_back(c);

  const Descriptors agent = DescriptorsOf(agent_->pid());
  ASSERT_FALSE(agent.empty());
  for (const TmuxChild& c : seen) {
    const std::vector<std::string> leaked = AgentsDescriptorsIn(c, agent);
    EXPECT_TRUE(leaked.empty()) << c.command << "(pid " << c.pid << ") holds the agent's"
                                << ::testing::PrintToString(leaked)
                                << "\n  child:" << Describe(c.fds)
                                << "\n  agent:" << Describe(agent);
  }
  RecordProperty("control_client_descriptors", Describe(control.fds));
  RecordProperty("agent_descriptors", Describe(agent));
}

// A keep-alive connection open while a control client starts still ends at
// the idle bound; sent another request after that, it is closed, never left
// without an answer.
TEST_F(ChildDescriptorsTest, AKeepAliveConnectionEndsAtItsIdleBound) {
  constexpr seconds kIdle(5);
  StartAgent({{"KAVRO_HTTP_IDLE_SEC", std::to_string(kIdle.count())}});
  WaitForFirstClient();
  auto c = Connection::Open(agent_->port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send(kHealth));
  ASSERT_EQ(c->Next(seconds(10)), Connection::Got::kAnswer);
  ASSERT_NE(StartControlClient("fresh").pid, 0);
  ASSERT_TRUE(c->StillOpen()) << "the control client started after the idle bound: nothing tested";

  // Mended: closed at 5 s. With the connection inherited by the control
  // client it stays open as long as that client runs.
  EXPECT_EQ(c->WaitEnd(seconds(30)), Connection::Got::kEnd) << "still open after 30 s";
  c->Send(kHealth);
  EXPECT_NE(c->Next(seconds(10)), Connection::Got::kNothing) << "a request left unanswered";
}

// Bodies held back on connections open while a control client starts are
// cut at the body bound all the same.
TEST_F(ChildDescriptorsTest, HeldBackBodiesAreCutAtTheirBound) {
  constexpr seconds kBody(5);
  StartAgent({{"KAVRO_HTTP_BODY_SEC", std::to_string(kBody.count())}});
  WaitForFirstClient();
  std::vector<std::unique_ptr<Connection>> held;
  for (int i = 0; i < 10; ++i) {
    auto c = Connection::Open(agent_->port());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send(kHeldBack));
    held.push_back(std::move(c));
  }
  const auto start = Clock::now();
  ASSERT_NE(StartControlClient("fresh").pid, 0);
  for (auto& c : held) {
    ASSERT_TRUE(c->StillOpen())
        << "the control client started after the body bound: nothing tested";
  }

  // Mended: all cut at 5 s. With the connections inherited by the control
  // client none is cut while it runs.
  int cut = 0;
  for (auto& c : held) {
    const auto left = std::chrono::duration_cast<milliseconds>(start + seconds(30) - Clock::now());
    if (c->WaitEnd(std::max(left, milliseconds(0))) == Connection::Got::kEnd) ++cut;
  }
  EXPECT_EQ(cut, 10) << "cut within 30 s";
}

}  // namespace
}  // namespace kavro::testing
