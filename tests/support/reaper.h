// What a test started ends with the test process, whatever way that
// process ends. Fixtures end their tmux servers and children in their
// destructors; this covers the ways no destructor runs (a crash, an abort,
// SIGKILL at a ctest timeout). A guard process (reaper.sh), detached from the
// test process so that nothing killing the test kills it too, holds the list
// and ends whatever is still on it once the test process is gone.
#ifndef KAVRO_TESTS_SUPPORT_REAPER_H_
#define KAVRO_TESTS_SUPPORT_REAPER_H_

#include <sys/types.h>

#include <string>

namespace kavro::testing {

// Puts on the list a process and its process group, or a tmux server and
// its socket directory; the number to take it off again (0 when no guard
// could be started: nothing is then on any list).
int EndWithThisProcess(pid_t pid);
int EndWithThisProcess(pid_t tmux_server, const std::string& socket_dir);
// Takes `id` off the list: the test has ended it itself.
void Forget(int id);

}  // namespace kavro::testing

#endif  // KAVRO_TESTS_SUPPORT_REAPER_H_
