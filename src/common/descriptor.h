// Descriptors made close-on-exec from their creation. Any descriptor a child
// inherits stays open as long as the child runs: a client connection held by
// a tmux child outlives the agent's close of it, and a pipe's write end held
// by another child keeps its reader waiting. Where the system offers the
// flags (Linux, the BSDs) a descriptor never exists without close-on-exec;
// elsewhere (macOS) it is set at once, and children are started so that they
// get only their own descriptors anyway (tmux/spawn.h).
#ifndef KAVRO_COMMON_DESCRIPTOR_H_
#define KAVRO_COMMON_DESCRIPTOR_H_

#include "common/error.h"

namespace kavro::common {

// pipe(2) with both ends close-on-exec, and non-blocking when asked.
// Errors carry the errno code (Error::Is).
Status OpenPipe(int fds[2], bool nonblocking = false);

// socket(2), close-on-exec. Errors carry the errno code.
Result<int> OpenSocket(int family, int type, int protocol);

// accept(2) on `listener`, the connection close-on-exec. Errors carry the
// errno code: EAGAIN when none is waiting on a non-blocking listener,
// EMFILE/ENFILE when descriptors ran out.
Result<int> AcceptConnection(int listener);

}  // namespace kavro::common

#endif  // KAVRO_COMMON_DESCRIPTOR_H_
