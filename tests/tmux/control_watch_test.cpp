// The order in which the watcher attaches and lets go of control clients,
// seen from the clients themselves. A stand-in for tmux on PATH lists the
// sessions named in a file and plays each control client: it logs when it
// starts, when it answers its attach and when it ends. No real tmux server
// is involved, so no attach here can take one down; what is checked is that
// the watcher never gives one the chance.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "tmux/process.h"

namespace kavro::tmux {
namespace {

namespace kt = kavro::testing;
using std::chrono::milliseconds;

// Sessions are the lines of DIR/sessions ("N" for session $N, one pane
// each). A control client answers after DIR/delay seconds, or never while
// DIR/mute-N exists; it leaves when its standard input ends.
constexpr std::string_view kStandIn = R"sh(#!/bin/sh
d='@DIR@'
now() { date +%s%N; }
case "$1" in
  -V) echo "tmux 3.7"; exit 0 ;;
  -C)
    s=${4#\$}
    echo "begin $$ $s $(now)" >> "$d/log"
    [ -e "$d/mute-$s" ] && exec sleep 600
    sleep "$(cat "$d/delay")"
    echo "answer $$ $s $(now)" >> "$d/log"
    printf '%%begin 1 1 0\n%%end 1 1 0\n'
    cat > /dev/null
    echo "end $$ $s $(now)" >> "$d/log"
    exit 0 ;;
esac
fmt=; prev=
for a in "$@"; do [ "$prev" = "-F" ] && fmt=$a; prev=$a; done
sep=${fmt%%#*}
while read -r n; do
  printf '%s%%%s%s$%s%soff%ss%s:0.0%s\n' "$sep" "$n" "$sep" "$n" "$sep" "$sep" "$n" "$sep"
done < "$d/sessions"
)sh";

class Sink : public EventSink {
 public:
  void PaneOutput(std::string_view) override {}
  void LayoutChanged() override {}
  void Watched(std::vector<std::string>) override {}
};

struct Entry {
  std::string what;  // begin, answer, end
  pid_t pid;
  std::string session;
};

class ControlWatchTest : public ::testing::Test {
 protected:
  ControlWatchTest() : path_("PATH", dir_.path() + ":" + getenv("PATH")) {
    std::string script(kStandIn);
    script.replace(script.find("@DIR@"), 5, dir_.path());
    Write("tmux", script);
    EXPECT_EQ(::chmod((dir_ / "tmux").c_str(), 0755), 0);
    Write("delay", "0.1\n");
    Write("log", "");
  }

  void Write(const std::string& name, const std::string& data) {
    std::ofstream(dir_ / name, std::ios::trunc) << data;
  }
  void Sessions(const std::vector<int>& ids) {
    std::string s;
    for (int id : ids) s += std::to_string(id) + "\n";
    Write("sessions", s);
  }

  std::vector<Entry> Log() {
    std::ifstream in(dir_ / "log");
    std::vector<Entry> out;
    std::string what, session, at;
    pid_t pid;
    while (in >> what >> pid >> session >> at) out.push_back({what, pid, session});
    return out;
  }
  size_t Count(const std::string& what) {
    size_t n = 0;
    for (const Entry& e : Log()) n += e.what == what;
    return n;
  }

  kt::TempDir dir_;
  kt::ScopedEnv path_;
  Sink sink_;
};

TEST_F(ControlWatchTest, AttachesOneAtATimeEachAfterThePreviousAnswered) {
  Sessions({1, 2, 3, 4, 5, 6});
  ProcessTmux tmux(std::chrono::seconds(5));
  ASSERT_TRUE(tmux.Watch(sink_));
  ASSERT_TRUE(kt::WaitUntil([&] { return Count("answer") == 6; }, std::chrono::seconds(30)))
      << Count("answer") << " answered";
  tmux.Unwatch();

  std::set<std::string> attached;
  int in_flight = 0;
  for (const Entry& e : Log()) {
    if (e.what == "begin") {
      EXPECT_EQ(in_flight, 0) << "session " << e.session << " began while another attached";
      ++in_flight;
      attached.insert(e.session);
    } else if (e.what == "answer") {
      --in_flight;
    }
  }
  EXPECT_EQ(attached, (std::set<std::string>{"1", "2", "3", "4", "5", "6"}));
  // Unwatch let every client go.
  EXPECT_TRUE(kt::WaitUntil([&] { return Count("end") == 6; }));
}

TEST_F(ControlWatchTest, AClientThatNeverAnswersIsNeitherKilledNorOverlapped) {
  Write("mute-1", "");
  Sessions({1});
  ProcessTmux tmux(milliseconds(1000));
  ASSERT_TRUE(tmux.Watch(sink_));
  ASSERT_TRUE(kt::WaitUntil([&] { return Count("begin") == 1; }));
  const pid_t mute = Log().at(0).pid;
  // A session that comes meanwhile waits: its attach would overlap the one
  // still in flight, past the attach bound too.
  Sessions({1, 2});
  std::this_thread::sleep_for(milliseconds(3000));
  EXPECT_EQ(Count("begin"), 1u);
  EXPECT_EQ(::kill(mute, 0), 0) << "the client that never answered was killed";

  // Once it has gone (by itself, as far as the watcher knows), the next
  // attach starts.
  ::unlink((dir_ / "mute-1").c_str());
  ASSERT_EQ(::kill(mute, SIGKILL), 0);
  ASSERT_TRUE(kt::WaitUntil([&] { return Count("answer") == 2; }, std::chrono::seconds(15)));
  tmux.Unwatch();
  EXPECT_EQ(Log().at(1).what, "begin");
  EXPECT_EQ(Log().at(1).session, "2");
}

TEST_F(ControlWatchTest, AStopNeverKillsAClientStillAttaching) {
  Write("mute-1", "");
  Sessions({1});
  {
    ProcessTmux tmux(std::chrono::seconds(5));
    ASSERT_TRUE(tmux.Watch(sink_));
    ASSERT_TRUE(kt::WaitUntil([&] { return Count("begin") == 1; }));
    tmux.Unwatch();
  }
  const pid_t mute = Log().at(0).pid;
  EXPECT_EQ(::kill(mute, 0), 0) << "the stop killed a client that had not answered";
  ::kill(mute, SIGKILL);
  int status;
  ::waitpid(mute, &status, 0);
}

}  // namespace
}  // namespace kavro::tmux
