// A private tmux server for one test.
//
// TmuxServer makes a fresh directory under /tmp, points TMUX_TMPDIR of this
// process at it and unsets TMUX (so a test run from inside tmux never touches
// the user's server). From then on every tmux client started by this process
// or its children, a spawned agent included, talks to the private server.
// Start() launches the server with one detached session whose panes run
// /bin/sh with the prompt "$ "; the destructor kills the server (and, should
// it not leave within a few seconds, its process), restores the environment
// and removes the directory. A server whose test process ends without
// running the destructor is ended by the guard of support/reaper.h. The
// server carries the user option @kavro_test_run set to $KAVRO_TEST_RUN (the
// build directory, under ctest), by which the check after the tests finds
// servers left behind.
//
//   class PaneTest : public ::testing::Test {
//    protected:
//     void SetUp() override { ASSERT_TRUE(tmux_.Start()); }
//     kavro::testing::TmuxServer tmux_;
//   };
//   ... tmux_.Tmux({"send-keys", "-t", "main:0.0", "echo hi", "C-m"});
//   ... EXPECT_TRUE(tmux_.WaitForText("main:0.0", "hi"));
//
// The helpers run the tmux program found on PATH when the TmuxServer was
// made, so a FakeTmux installed later does not get in their way.
#ifndef KAVRO_TESTS_SUPPORT_TMUX_SERVER_H_
#define KAVRO_TESTS_SUPPORT_TMUX_SERVER_H_

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kavro::testing {

// What one command printed (stdout and stderr together) and its exit status
// (-1 when it could not be started or did not exit normally).
struct CommandResult {
  int exit_status = -1;
  std::string output;
  bool ok() const { return exit_status == 0; }
};

// Runs `argv` (argv[0] searched on PATH unless it holds a slash) with stdin
// from /dev/null and stdout and stderr captured together; past `timeout` it
// is killed (exit status -1).
CommandResult RunCommand(const std::vector<std::string>& argv,
                         std::chrono::milliseconds timeout = std::chrono::minutes(5));

class TmuxServer {
 public:
  struct Options {
    std::string session = "main";
    int cols = 120;
    int rows = 40;
  };

  // Sets up the private socket directory and the environment; no server yet.
  TmuxServer();
  // Kills the server, restores TMUX_TMPDIR and TMUX, removes the directory.
  ~TmuxServer();
  TmuxServer(const TmuxServer&) = delete;
  TmuxServer& operator=(const TmuxServer&) = delete;

  // Starts the server with one detached session and waits for the shell
  // prompt of its first pane ("<session>:0.0").
  ::testing::AssertionResult Start() { return Start(Options{}); }
  ::testing::AssertionResult Start(const Options& options);

  // Runs the real tmux client with `args` against the private server.
  CommandResult Tmux(const std::vector<std::string>& args) const;
  // The same, failing the current test when tmux exits non-zero.
  std::string TmuxOrFail(const std::vector<std::string>& args) const;

  // Polls "capture-pane -p -t <pane>" until its text contains `text`; on
  // timeout the failure message carries the last capture.
  ::testing::AssertionResult WaitForText(
      std::string_view pane_id, std::string_view text,
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // The first pane of the session, e.g. "main:0.0".
  std::string FirstPane() const { return session_ + ":0.0"; }
  // The private TMUX_TMPDIR.
  const std::string& dir() const { return dir_.path(); }
  // The absolute path of the real tmux program.
  const std::string& program() const { return program_; }

 private:
  TempDir dir_;
  ScopedEnv tmpdir_env_;
  ScopedEnv tmux_env_;
  std::string program_;
  std::string session_;
  bool started_ = false;
  pid_t pid_ = -1;      // the server last started, when it said
  int reaper_id_ = 0;    // its entry on the guard's list
};

}  // namespace kavro::testing

#endif  // KAVRO_TESTS_SUPPORT_TMUX_SERVER_H_
