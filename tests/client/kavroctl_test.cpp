// kavroctl as a user runs it, against what needs no agent: an unreachable
// address, missing or unusable credentials, and TLS servers (openssl
// s_server) whose certificates do or do not verify. Every failure is one
// line on standard error, a non-zero exit, and no credentials written.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace kavro::testing {
namespace {

using std::chrono::milliseconds;

// Config and HOME are separate temporary directories, and the admin token is empty, so nothing
// from the runner's account affects kavroctl.
class KavroctlTest : public ::testing::Test {
 protected:
  std::map<std::string, std::string> Env() {
    return {{"XDG_CONFIG_HOME", config_.path()},
            {"HOME", home_.path()},
            {"KAVRO_ADMIN_TOKEN", ""}};
  }
  ChildResult Kavroctl(std::vector<std::string> args, const std::string& stdin_data = "") {
    args.insert(args.begin(), KavroctlBinary());
    return RunChild(args, Env(), stdin_data);
  }
  std::string CredentialsFile() const { return config_.path() + "/kavro/credentials.json"; }
  // True only when the kavro directory does not exist at all, so any write, even an empty
  // directory, counts as "not empty".
  bool ConfigDirEmpty() const {
    struct stat st;
    return stat((config_.path() + "/kavro").c_str(), &st) != 0;
  }
  // The JSON is written by hand. extra is placed inside the object and must start with a comma,
  // for example ,"cacert":"FILE". The mkdir result is ignored, so an existing directory is fine.
  void WriteCredentials(const std::string& url, const std::string& extra = "") {
    mkdir((config_.path() + "/kavro").c_str(), 0700);
    std::ofstream(CredentialsFile()) << "{\"url\":\"" << url
                                     << "\",\"device_id\":\"d1\",\"device_token\":\"t1\"" << extra
                                     << "}";
  }

  TempDir config_;
  TempDir home_;
};

// Exactly one line, starting with "kavroctl: ".
void ExpectOneLine(const ChildResult& r, const std::string& want) {
  EXPECT_NE(r.exit_code, 0);
  EXPECT_EQ(r.err.rfind("kavroctl: ", 0), 0u) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_NE(r.err.find(want), std::string::npos) << r.err;
}

TEST_F(KavroctlTest, UnreachableAgentNamesTheUrlAndTheCause) {
  // FreePort gives a port with no listener, so connecting is refused.
  int port = FreePort();
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  auto admin = Kavroctl({"--url", url, "--admin-token", "x", "metrics"});
  ExpectOneLine(admin, "cannot connect to " + url + ": Connection refused");

  auto pair = Kavroctl({"pair", url, "--code", "1234"});
  ExpectOneLine(pair, "cannot connect to " + url + ": Connection refused");
  EXPECT_TRUE(ConfigDirEmpty());

  // With credentials stored, commands that use them report the same refusal, and watch exits 1.
  WriteCredentials(url);
  auto panes = Kavroctl({"panes"});
  ExpectOneLine(panes, "cannot connect to " + url + ": Connection refused");
  auto watch = Kavroctl({"watch", "main:0.0"});
  ExpectOneLine(watch, "cannot connect to " + url + ": Connection refused");
  EXPECT_EQ(watch.exit_code, 1);
}

TEST_F(KavroctlTest, MissingOrUnusableCredentials) {
  auto missing = Kavroctl({"panes"});
  ExpectOneLine(missing, "no credentials in " + CredentialsFile() +
                             ": pair this device first with `kavroctl pair URL`");
  EXPECT_EQ(missing.exit_code, 1);

  mkdir((config_.path() + "/kavro").c_str(), 0700);
  // A directory where the credentials file should be makes reading fail with the system's error
  // text; it is removed before the next case.
  mkdir(CredentialsFile().c_str(), 0700);
  ExpectOneLine(Kavroctl({"watch", "main:0.0"}),
                "cannot read credentials " + CredentialsFile() + ": Is a directory");
  rmdir(CredentialsFile().c_str());

  // A truncated JSON object makes the file "damaged" rather than missing.
  std::ofstream(CredentialsFile()) << "{\"url\":";
  ExpectOneLine(Kavroctl({"send", "main:0.0", "ls"}),
                "credentials file " + CredentialsFile() + " is damaged");
}

TEST_F(KavroctlTest, AdminCommandsNeedATokenAndAnAgent) {
  auto no_token = Kavroctl({"devices", "--url", "http://127.0.0.1:1"});
  ExpectOneLine(no_token, "no admin token: pass --admin-token TOKEN or set KAVRO_ADMIN_TOKEN");
  // A missing admin token is a usage error (exit 2), unlike the connection failures, which exit 1.
  EXPECT_EQ(no_token.exit_code, 2);
  auto no_url = Kavroctl({"devices", "--admin-token", "x"});
  ExpectOneLine(no_url, "no agent URL: pass --url URL");
}

TEST_F(KavroctlTest, PairCodeIsNeverAskedWithoutATerminal) {
  // Without a terminal and without --code, kavroctl does not prompt. It fails before writing
  // anything.
  auto r = Kavroctl({"pair", "http://127.0.0.1:1"});
  ExpectOneLine(r, "no terminal to ask for the pair code on: pass --code CODE or --code -");
  EXPECT_TRUE(ConfigDirEmpty());
  auto empty_stdin = Kavroctl({"pair", "http://127.0.0.1:1", "--code", "-"});
  ExpectOneLine(empty_stdin, "no pair code on standard input");
}

TEST_F(KavroctlTest, BadUsageIsRefusedBeforeAnythingIsSent) {
  // A URL without a scheme is refused, as are close without --confirm and split without a pane
  // (both exit 2), while --help exits 0.
  ExpectOneLine(Kavroctl({"pair", "127.0.0.1:8787", "--code", "x"}), "invalid agent URL");
  auto close = Kavroctl({"close", "main:0.0"});
  ExpectOneLine(close, "repeat with --confirm");
  EXPECT_EQ(close.exit_code, 2);
  auto usage = Kavroctl({"split"});
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_NE(usage.err.find("PANE is required"), std::string::npos) << usage.err;
  auto help = Kavroctl({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("Subcommands:"), std::string::npos);
}

TEST_F(KavroctlTest, PlainHttpToAnotherHostIsWarnedAbout) {
  // 192.0.2.0/24 is reserved for documentation: nothing answers there, and
  // the warning comes before the attempt.
  auto r = RunChild({KavroctlBinary(), "pair", "http://192.0.2.1:9", "--code", "x"}, Env(), "",
               milliseconds(60000));
  EXPECT_NE(r.err.find("warning: http://192.0.2.1:9 is plain HTTP"), std::string::npos) << r.err;
  EXPECT_NE(r.exit_code, 0);
  EXPECT_TRUE(ConfigDirEmpty());
}

// An HTTPS server with a certificate made for the test.
class TlsServer {
 public:
  // Creates a one-day self-signed certificate for name with the given subjectAltName, and serves
  // it from openssl s_server on a free port. It then probes with s_client up to 200 times, 50 ms
  // apart. ok() is true only if the certificate was made and a probe printed CONNECTED.
  TlsServer(const std::string& dir, const std::string& name, const std::string& san) {
    cert_ = dir + "/" + name + ".pem";
    std::string key = dir + "/" + name + "-key.pem";
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + key + " -out " +
                      cert_ + " -days 1 -subj /CN=" + name + " -addext subjectAltName=" + san +
                      " >/dev/null 2>&1";
    ok_ = std::system(cmd.c_str()) == 0;
    port_ = FreePort();
    server_ = Child::Start({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port_),
                            "-cert", cert_, "-key", key, "-www", "-quiet"});
    // s_server prints nothing with -quiet; wait until the port answers.
    for (int i = 0; i < 200 && ok_; ++i) {
      auto probe = RunChild({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port_)},
                       {}, "", milliseconds(5000));
      if (probe.out.find("CONNECTED") != std::string::npos) return;
      std::this_thread::sleep_for(milliseconds(50));
    }
    ok_ = false;
  }
  bool ok() const { return ok_; }
  std::string cert() const { return cert_; }
  // The host is chosen per call, so one server can be reached by a name or an IP that its
  // certificate may not list.
  std::string Url(const std::string& host) const {
    return "https://" + host + ":" + std::to_string(port_);
  }

 private:
  bool ok_ = false;
  int port_ = 0;
  std::string cert_;
  std::unique_ptr<Child> server_;
};

TEST_F(KavroctlTest, CertificatesAreVerifiedUnlessToldOtherwise) {
  TlsServer server(home_.path(), "localhost", "DNS:localhost,IP:127.0.0.1");
  ASSERT_TRUE(server.ok());
  TlsServer other(home_.path(), "other", "DNS:other.example");
  ASSERT_TRUE(other.ok());

  // Without --cacert the self-signed certificate fails, and the message suggests --cacert.
  auto untrusted = Kavroctl({"--url", server.Url("127.0.0.1"), "--admin-token", "x", "metrics"});
  ExpectOneLine(untrusted, "cannot connect to " + server.Url("127.0.0.1") +
                               ": certificate verify failed: self-signed certificate (for an "
                               "agent with its own certificate use --cacert FILE)");

  for (const char* host : {"127.0.0.1", "localhost"}) {
    auto trusted = Kavroctl({"--url", server.Url(host), "--cacert", server.cert(),
                             "--admin-token", "x", "metrics"});
    EXPECT_EQ(trusted.exit_code, 0) << host << ": " << trusted.err;
    // With -www, s_server answers any request with a page that mentions s_server; that page is
    // what metrics prints.
    EXPECT_NE(trusted.out.find("s_server"), std::string::npos) << trusted.out;
  }

  // A certificate for another name, although from a trusted issuer.
  ExpectOneLine(Kavroctl({"--url", other.Url("127.0.0.1"), "--cacert", other.cert(),
                          "--admin-token", "x", "metrics"}),
                "certificate verify failed: IP address mismatch");
  ExpectOneLine(Kavroctl({"--url", other.Url("localhost"), "--cacert", other.cert(),
                          "--admin-token", "x", "metrics"}),
                "certificate verify failed: hostname mismatch");

  // --insecure skips verification, so even the wrong name connects.
  auto insecure = Kavroctl({"--url", other.Url("127.0.0.1"), "--insecure", "--admin-token", "x",
                            "metrics"});
  EXPECT_EQ(insecure.exit_code, 0) << insecure.err;

  ExpectOneLine(Kavroctl({"--url", server.Url("127.0.0.1"), "--cacert", home_.path() + "/none.pem",
                          "--admin-token", "x", "metrics"}),
                "cannot load CA file " + home_.path() + "/none.pem");

  // The stored CA file is used by later commands; a failed check writes
  // nothing and changes nothing.
  WriteCredentials(server.Url("127.0.0.1"), ",\"cacert\":\"" + server.cert() + "\"");
  auto stored = Kavroctl({"--admin-token", "x", "metrics"});
  EXPECT_EQ(stored.exit_code, 0) << stored.err;
  auto watch = Kavroctl({"watch", "main:0.0"});
  ExpectOneLine(watch, "WebSocket upgrade");
}

TEST_F(KavroctlTest, HttpsToAPlainServerSaysSo) {
  TlsServer server(home_.path(), "localhost", "IP:127.0.0.1");
  ASSERT_TRUE(server.ok());
  std::string http = server.Url("127.0.0.1");
  // Replacing the first 5 characters turns "https" into "http", so plain HTTP is sent to the TLS
  // port. Only the message prefix is checked.
  http.replace(0, 5, "http");
  auto r = Kavroctl({"--url", http, "--admin-token", "x", "metrics"});
  ExpectOneLine(r, "cannot connect to " + http + ": ");
}

}  // namespace
}  // namespace kavro::testing
