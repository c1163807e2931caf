/*
 * Installs a shell script named tmux in a temporary directory and puts that directory first on
 * PATH while the object lives, so programs under test run the script in place of tmux. Each run
 * records its arguments under calls/<n>. It answers with the output and exit status from
 * results/<n>, or from results/default when no result was set for that call, then sources extra.sh
 * if it exists. Calls reads the recorded argument lists back in call order. ClearCalls resets the
 * numbering and the per-call results but keeps the default.
 */
#include "support/fake_tmux.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace kavro::testing {
namespace {

namespace fs = std::filesystem;

// A write failure is reported as a test failure, not thrown.
void WriteFile(const fs::path& path, std::string_view data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!f) ADD_FAILURE() << "cannot write " << path;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// A call with a pane format (-F) prints its output with every '|' replaced by
// the format's separator, the text before the format's first '#'.
// Records the arguments NUL-separated (so spaces and line feeds inside one
// argument stay unambiguous) in calls/<n>/args. mkdir claims the number
// atomically, so concurrent calls never share one; calls/next is only a hint
// where to start looking.
constexpr std::string_view kScript = R"sh(#!/bin/sh
d='@DIR@'
i=$(cat "$d/calls/next" 2>/dev/null)
i=${i:-0}
while ! mkdir "$d/calls/$i" 2>/dev/null; do i=$((i+1)); done
echo $((i+1)) > "$d/calls/next"
for a in "$@"; do printf '%s\0' "$a"; done > "$d/calls/$i/args"
r="$d/results/$i"
[ -d "$r" ] || r="$d/results/default"
fmt=; prev=
for a in "$@"; do [ "$prev" = "-F" ] && fmt=$a; prev=$a; done
if [ -n "$fmt" ]; then
  sep=${fmt%%#*}
  rest=$(cat "$r/output"; echo x)
  rest=${rest%x}
  out=
  while :; do
    case $rest in
      *'|'*) out=$out${rest%%'|'*}$sep; rest=${rest#*'|'} ;;
      *) break ;;
    esac
  done
  printf '%s' "$out$rest"
else
  cat "$r/output"
fi
[ -f "$d/extra.sh" ] && . "$d/extra.sh"
exit "$(cat "$r/status")"
)sh";

// The script prints output and exits with status. Directories are created as needed, so a result
// can be set for a call that has not happened yet.
void WriteResult(const fs::path& dir, std::string_view output, int exit_status) {
  fs::create_directories(dir);
  WriteFile(dir / "output", output);
  WriteFile(dir / "status", std::to_string(exit_status));
}

}  // namespace

FakeTmux::FakeTmux() {
  const fs::path dir = dir_.path();
  fs::create_directories(dir / "calls");
  // Until SetResult is called, every call prints nothing and exits 0.
  WriteResult(dir / "results" / "default", "", 0);
  std::string script(kScript);
  // The directory path is pasted into a single-quoted shell assignment, so it must not contain a
  // single quote.
  script.replace(script.find("@DIR@"), 5, dir_.path());
  WriteFile(dir / "tmux", script);
  // The owner can read, write and run the script; others can read and run it.
  fs::permissions(dir / "tmux", fs::perms(0755));
  const char* old = getenv("PATH");
  std::string path = dir_.path();
  // The fake's directory comes first in the search path; when PATH is missing or empty, the path
  // holds only that directory.
  if (old != nullptr && *old != '\0') path += std::string(":") + old;
  path_.emplace("PATH", path);
}

// path_ is released in the destructor body, so before any member, the directory included, is
// destroyed.
FakeTmux::~FakeTmux() { path_.reset(); }

void FakeTmux::SetResult(std::string_view output, int exit_status) {
  WriteResult(fs::path(dir_.path()) / "results" / "default", output, exit_status);
}

// Call numbers count from 0, as the script assigns them.
void FakeTmux::SetCallResult(int call, std::string_view output, int exit_status) {
  WriteResult(fs::path(dir_.path()) / "results" / std::to_string(call), output, exit_status);
}

// An empty script removes extra.sh, so later calls run nothing extra. Otherwise the shell text is
// sourced in the fake's own shell after its output and before its exit, so it sees d, r and the
// arguments.
void FakeTmux::SetScript(std::string_view shell) {
  const fs::path extra = fs::path(dir_.path()) / "extra.sh";
  if (shell.empty()) {
    std::error_code ec;
    fs::remove(extra, ec);
  } else {
    WriteFile(extra, std::string(shell) + "\n");
  }
}

FakeTmux::CallList FakeTmux::Calls() const {
  CallList calls;
  // The loop stops at the first missing call number. Each argument is the text before a NUL, since
  // the script ends every argument with one.
  for (int i = 0;; ++i) {
    const fs::path file = fs::path(dir_.path()) / "calls" / std::to_string(i) / "args";
    if (!fs::exists(file.parent_path())) break;
    std::string data = ReadFile(file);
    Args args;
    size_t start = 0;
    for (size_t at; (at = data.find('\0', start)) != std::string::npos; start = at + 1) {
      args.push_back(data.substr(start, at - start));
    }
    calls.push_back(std::move(args));
  }
  return calls;
}

void FakeTmux::ClearCalls() {
  const fs::path dir = dir_.path();
  // Removing calls also removes the next hint, so numbering restarts at 0. Per-call results are
  // dropped because their numbers would now refer to new calls.
  fs::remove_all(dir / "calls");
  fs::create_directories(dir / "calls");
  for (const auto& entry : fs::directory_iterator(dir / "results")) {
    if (entry.path().filename() != "default") fs::remove_all(entry.path());
  }
}

}  // namespace kavro::testing
