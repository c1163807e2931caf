// The agent process from the outside: its listening line, its fatal start-up
// errors, TLS, and shutdown on a signal.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "support/agent_process.h"
#include "support/http_client.h"

namespace kavro::testing {
namespace {

using std::chrono::milliseconds;

class AgentTest : public ::testing::Test {
 protected:
  AgentProcess::Options Opts(std::map<std::string, std::string> extra = {}) {
    AgentProcess::Options o;
    o.env = {{"HOME", home_.path()},
             {"KAVRO_DATA_DIR", DataDir()},
             {"KAVRO_ADDR", "127.0.0.1:0"},
             {"TMUX_TMPDIR", tmux_dir_.path()}};
    for (auto& [k, v] : extra) o.env[k] = v;
    return o;
  }
  std::string DataDir() const { return home_.path() + "/data"; }
  bool DataDirExists() const {
    struct stat st;
    return stat(DataDir().c_str(), &st) == 0;
  }

  TempDir home_;
  TempDir tmux_dir_;
};

TEST_F(AgentTest, LogsListeningLineAndStopsOnSigterm) {
  auto agent = AgentProcess::Start(Opts());
  ASSERT_NE(agent, nullptr);
  ASSERT_GT(agent->port(), 0) << agent->Log();
  // The first log line must hold a date and time, the address exactly as given (port 0), then the
  // bound address in parentheses; capture group 1 is that bound port, which must equal the port
  // the harness found.
  std::regex line(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} kavro-agent listening on 127\.0\.0\.1:0 \(tcp 127\.0\.0\.1:(\d+)\)$)");
  std::smatch m;
  std::string log = agent->Log();
  // Only the first line is matched; when the log has no newline, find returns npos and substr
  // keeps the whole log.
  std::string first = log.substr(0, log.find('\n'));
  ASSERT_TRUE(std::regex_match(first, m, line)) << log;
  EXPECT_EQ(std::stoi(m[1]), agent->port());

  auto health = Get(agent->HostPort(), "/healthz");
  EXPECT_EQ(health.status, 200) << health.error;

  // A SIGTERM stop is expected to end with exit status 0 and to log the shutdown line.
  EXPECT_EQ(agent->Stop(SIGTERM), 0);
  EXPECT_NE(agent->Log().find(" shutting down\n"), std::string::npos);
}

TEST_F(AgentTest, SigintWithARequestInProgressExitsAtOnce) {
  auto agent = AgentProcess::Start(Opts());
  ASSERT_GT(agent->port(), 0) << agent->Log();
  // A request whose header never completes keeps its connection busy (for
  // 30 s from the client's side, 5 s at most from the agent's).
  std::thread slow(
      [&] { RawExchange(agent->HostPort(), "GET /healthz HTTP/1.1\r\nHost: x\r\n", 30000); });
  // The pause gives the thread time to connect and send its unfinished header before the signal
  // arrives.
  std::this_thread::sleep_for(milliseconds(200));
  // At once is well under a second; a stop that waits for the request waits
  // 5 s or more.
  EXPECT_EQ(agent->Stop(SIGINT, milliseconds(4000)), 0);
  EXPECT_NE(agent->Log().find("shutting down"), std::string::npos);
  // The thread's exchange ends either when its 30 s client timeout passes or, sooner, once the
  // connection is closed; join waits for whichever comes first.
  slow.join();
}

TEST_F(AgentTest, TmuxMissingIsFatalBeforeTheDataDirExists) {
  // With PATH naming a directory that does not exist, tmux cannot be found. The agent never
  // listens, so waiting for the listening line is turned off.
  auto opts = Opts({{"PATH", "/nonexistent"}});
  opts.wait_listening = false;
  auto agent = AgentProcess::Start(opts);
  ASSERT_NE(agent, nullptr);
  EXPECT_EQ(agent->WaitExit(milliseconds(10000)), 1);
  EXPECT_NE(agent->Log().find("startup check failed: tmux not available: "), std::string::npos)
      << agent->Log();
  // The tmux check fails before anything is written under the data directory.
  EXPECT_FALSE(DataDirExists());
}

TEST_F(AgentTest, AddressInUseIsFatal) {
  // The port is left at 0, so the kernel picks one, and getsockname reads back which. The socket
  // keeps listening until the close at the end of the test, so the agent's bind to the same
  // address fails.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  auto opts = Opts({{"KAVRO_ADDR", addr}});
  opts.wait_listening = false;
  auto agent = AgentProcess::Start(opts);
  EXPECT_EQ(agent->WaitExit(milliseconds(10000)), 1);
  EXPECT_NE(agent->Log().find("listen: listen tcp " + addr + ": bind: address already in use"),
            std::string::npos)
      << agent->Log();
  close(fd);
}

TEST_F(AgentTest, Ipv6AddressFallsBackToUnrestrictedListen) {
  auto agent = AgentProcess::Start(Opts({{"KAVRO_ADDR", "[::1]:0"}}));
  // The test is skipped only when no port was found and the log shows a listen error; any other
  // failure falls through to the checks below.
  if (agent->port() == 0 && agent->Log().find("listen: ") != std::string::npos) {
    GTEST_SKIP() << "no IPv6 loopback here: " << agent->Log();
  }
  EXPECT_NE(agent->Log().find("kavro-agent listening on [::1]:0 (tcp [::1]:"), std::string::npos)
      << agent->Log();
  EXPECT_EQ(agent->Stop(SIGTERM), 0);
}

// The certificate and key are written into the test's own home directory, so each test gets fresh
// files.
class TlsTest : public AgentTest {
 protected:
  void MakeCertificate() {
    // This makes a 2048-bit RSA key with no passphrase (-nodes) and a self-signed certificate for
    // CN=localhost, valid for one day. Output is discarded; system returns 0 only if openssl
    // succeeded.
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + Key() + " -out " +
                      Cert() + " -days 1 -subj /CN=localhost >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string Cert() const { return home_.path() + "/cert.pem"; }
  std::string Key() const { return home_.path() + "/key.pem"; }
};

TEST_F(TlsTest, ServesHttpsWithAValidCertificate) {
  MakeCertificate();
  auto agent = AgentProcess::Start(
      Opts({{"KAVRO_TLS_CERT_PATH", Cert()}, {"KAVRO_TLS_KEY_PATH", Key()}}));
  ASSERT_GT(agent->port(), 0) << agent->Log();
  HttpRequest req;
  req.target = "/healthz";
  req.tls = true;
  auto res = Http(agent->HostPort(), req);
  EXPECT_EQ(res.status, 200) << res.error;
  // The body is compared byte for byte, trailing newline included.
  EXPECT_EQ(res.body, "{\"status\":\"ok\"}\n");
  // Plain HTTP on the TLS port gets no HTTP answer.
  EXPECT_EQ(Get(agent->HostPort(), "/healthz").status, 0);
  EXPECT_EQ(agent->Stop(SIGTERM), 0);
}

TEST_F(TlsTest, MissingCertificateIsFatalAfterTheListeningLine) {
  auto opts = Opts({{"KAVRO_TLS_CERT_PATH", home_.path() + "/missing.pem"},
                    {"KAVRO_TLS_KEY_PATH", home_.path() + "/missing-key.pem"}});
  auto agent = AgentProcess::Start(opts);
  EXPECT_EQ(agent->WaitExit(milliseconds(10000)), 1);
  std::string log = agent->Log();
  size_t listening = log.find("kavro-agent listening on ");
  size_t fatal = log.find("serve tls: ");
  ASSERT_NE(listening, std::string::npos) << log;
  ASSERT_NE(fatal, std::string::npos) << log;
  // The listening line comes before the TLS error, so the listener opens before the certificate is
  // loaded.
  EXPECT_LT(listening, fatal);
}

TEST_F(TlsTest, OnlyTheCertificatePathMeansPlainHttp) {
  // Only the certificate path is set, and it points to a missing file. With no key path, TLS stays
  // off and the missing file is never read.
  auto agent = AgentProcess::Start(Opts({{"KAVRO_TLS_CERT_PATH", home_.path() + "/missing.pem"}}));
  ASSERT_GT(agent->port(), 0) << agent->Log();
  EXPECT_EQ(Get(agent->HostPort(), "/healthz").status, 200);
  EXPECT_EQ(agent->Stop(SIGTERM), 0);
}

TEST_F(AgentTest, CorruptDeviceRegistryStopsStartAndIsKept) {
  // mkdir succeeds because the home directory is new for each test; the agent finds an existing
  // data directory.
  ASSERT_EQ(mkdir(DataDir().c_str(), 0700), 0);
  std::string path = DataDir() + "/devices.json";
  // The registry is truncated JSON: an object that opens but never ends.
  std::ofstream(path) << "[{\"device_id\": ";
  auto opts = Opts();
  opts.wait_listening = false;
  auto agent = AgentProcess::Start(opts);
  EXPECT_EQ(agent->WaitExit(milliseconds(10000)), 1);
  EXPECT_NE(agent->Log().find("auth store: "), std::string::npos) << agent->Log();
  std::ifstream in(path);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The corrupt file is left exactly as it was written, neither replaced nor emptied.
  EXPECT_EQ(content, "[{\"device_id\": ");
}

TEST_F(AgentTest, BadPolicyPatternStopsStartAfterStoreAndAudit) {
  std::string policy = home_.path() + "/policy.yaml";
  // The pattern "(" opens a regex group that is never closed, so the denylist cannot compile.
  std::ofstream(policy) << "denylist:\n  - \"(\"\n";
  auto opts = Opts({{"KAVRO_POLICY_PATH", policy}});
  opts.wait_listening = false;
  auto agent = AgentProcess::Start(opts);
  EXPECT_EQ(agent->WaitExit(milliseconds(10000)), 1);
  EXPECT_NE(agent->Log().find("load policy: invalid denylist: "), std::string::npos)
      << agent->Log();
  // The data directory exists, so the store and audit set-up ran before the policy failed to load.
  EXPECT_TRUE(DataDirExists());
}

}  // namespace
}  // namespace kavro::testing
