// Starting a tmux child: the one place that knows how the agent's tmux
// children are set up (standard streams, signals, process group).
#ifndef KAVRO_TMUX_SPAWN_H_
#define KAVRO_TMUX_SPAWN_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "common/error.h"

namespace kavro::tmux {

// Starts "tmux" (PATH searched now) with `args`, its stdin from `stdin_fd`
// (the null device when -1) and its stdout and stderr on `out_fd`, in a
// process group of its own, with no blocked signals and SIGPIPE at its
// default. The child gets no other descriptor of this process: the rest are
// closed in the child where the system offers it (glibc 2.34+, FreeBSD
// 13.1+, macOS); elsewhere the agent's own descriptors are all close-on-exec.
// A failed start reads "exec: "tmux": executable file not found in $PATH"
// for a missing program, "fork/exec tmux: <reason>" otherwise.
common::Result<pid_t> SpawnTmux(const std::vector<std::string>& args, int stdin_fd, int out_fd);

}  // namespace kavro::tmux

#endif  // KAVRO_TMUX_SPAWN_H_
