// A stand-in for the tmux program, for tests that need to see exactly which
// argument vectors the agent passes to tmux or to make tmux fail on cue.
//
// FakeTmux writes a small shell script named "tmux" into a fresh temporary
// directory and puts that directory first on PATH (in this process's
// environment, so child processes such as a spawned agent find it too). Each
// invocation records its arguments, prints the configured output on its
// standard output and exits with the configured status. The destructor puts
// PATH back and removes the directory.
//
//   FakeTmux fake;
//   fake.SetResult("|main:0.0|main|zsh|host|\n");
//   ... call the code under test ...
//   EXPECT_EQ(fake.Calls(), (FakeTmux::CallList{{"-u", "list-panes", "-a", ...}}));
//
// In the output of a call that passes a pane format ("-F"), every '|' stands
// for that format's separator (the call's own random one), so pane records
// are written as "|id|session|window|title|\n".
//
// Calls are numbered from 0 in the order they start; concurrent calls each
// get their own number. Only one FakeTmux may exist at a time.
#ifndef KAVRO_TESTS_SUPPORT_FAKE_TMUX_H_
#define KAVRO_TESTS_SUPPORT_FAKE_TMUX_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kavro::testing {

class FakeTmux {
 public:
  using Args = std::vector<std::string>;
  using CallList = std::vector<Args>;

  // Installs the stand-in; every call prints nothing and exits with 0 until
  // told otherwise.
  FakeTmux();
  ~FakeTmux();
  FakeTmux(const FakeTmux&) = delete;
  FakeTmux& operator=(const FakeTmux&) = delete;

  // What every call prints (exactly these bytes, on stdout) and its exit
  // status, unless SetCallResult says otherwise for that call.
  void SetResult(std::string_view output, int exit_status = 0);
  // The same for call number `call` only (counted from 0 since the last
  // ClearCalls).
  void SetCallResult(int call, std::string_view output, int exit_status = 0);
  // Shell code run by every call after it printed its output and before it
  // exits, e.g. "echo oops >&2" or "kill -KILL $$". Empty removes it.
  void SetScript(std::string_view shell);

  // The argument vectors (program name excluded) of every call so far, in
  // call order.
  CallList Calls() const;
  // Forgets the recorded calls and the per-call results; numbering restarts.
  void ClearCalls();

  // The directory that holds the stand-in "tmux".
  const std::string& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::optional<ScopedEnv> path_;
};

}  // namespace kavro::testing

#endif  // KAVRO_TESTS_SUPPORT_FAKE_TMUX_H_
