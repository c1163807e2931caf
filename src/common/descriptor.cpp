// See descriptor.h. KAVRO_HAVE_PIPE2 and KAVRO_HAVE_ACCEPT4 come from the
// build's checks of the system's headers.
#include "common/descriptor.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kavro::common {
namespace {

// For systems without the atomic flags: set right after creation.
[[maybe_unused]] void MarkCloseOnExec(int fd) {
  ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

}  // namespace

// fds is filled only by the pipe call. On failure the errno error is returned before any flag is
// touched.
Status OpenPipe(int fds[2], bool nonblocking) {
#if defined(KAVRO_HAVE_PIPE2)
  if (::pipe2(fds, O_CLOEXEC | (nonblocking ? O_NONBLOCK : 0)) != 0) {
    return ErrnoError(errno, "pipe");
  }
#else
  if (::pipe(fds) != 0) return ErrnoError(errno, "pipe");
  for (int i = 0; i < 2; ++i) {
    MarkCloseOnExec(fds[i]);
    // O_NONBLOCK is a file status flag set through F_SETFL, while FD_CLOEXEC is a descriptor flag
    // set through F_SETFD, so each end gets both by separate calls.
    if (nonblocking) ::fcntl(fds[i], F_SETFL, ::fcntl(fds[i], F_GETFL) | O_NONBLOCK);
  }
#endif
  return {};
}

Result<int> OpenSocket(int family, int type, int protocol) {
#if defined(SOCK_CLOEXEC)
  // SOCK_CLOEXEC is ORed into the type argument, so the caller's type may already carry other
  // SOCK_ flags.
  const int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) return ErrnoError(errno, "socket");
#else
  const int fd = ::socket(family, type, protocol);
  if (fd < 0) return ErrnoError(errno, "socket");
  MarkCloseOnExec(fd);
#endif
  return fd;
}

Result<int> AcceptConnection(int listener) {
  int fd;
  // Only EINTR retries. errno is read in the loop condition right after the call; EAGAIN and every
  // other error fall through to the error return below.
  do {
#if defined(KAVRO_HAVE_ACCEPT4)
    fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
#else
    fd = ::accept(listener, nullptr, nullptr);
#endif
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return ErrnoError(errno, "accept");
#if !defined(KAVRO_HAVE_ACCEPT4)
  MarkCloseOnExec(fd);
#endif
  return fd;
}

}  // namespace kavro::common
