/*
 * Reads one line of input either from a descriptor as given or from the controlling terminal with
 * echo off. ReadSecretFromTerminal opens /dev/tty, saves its settings into the file-level globals,
 * installs RestoreAndReraise for SIGINT, SIGTERM and SIGHUP, and then turns echo off and reads
 * with ReadLineFrom. Afterwards it puts back the settings, the old handlers and the globals in
 * that order, so that a signal arriving during the read still leaves the terminal as it was.
 */
#include "client/prompt.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

namespace kavro::client {

namespace {

// The terminal as it was, for the signal handler to put back.
int g_tty_fd = -1;
termios g_saved;

// Writes a line feed because the typed line was not echoed. It then restores the default action
// and raises the signal again, so the process ends the way it would have without the handler.
void RestoreAndReraise(int sig) {
  if (g_tty_fd >= 0) {
    ::tcsetattr(g_tty_fd, TCSAFLUSH, &g_saved);
    (void)!::write(g_tty_fd, "\n", 1);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

common::Result<std::string> ReadLineFrom(int fd) {
  std::string line;
  char c;
  for (;;) {
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::ErrnoError(errno, "read");
    }
    if (n == 0) {
      // A read of zero bytes with nothing collected means end of input. If some bytes were
      // collected, they form a last line that has no line feed.
      if (line.empty()) return common::Error::New("end of input");
      break;
    }
    if (c == '\n') break;
    line += c;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

common::Result<std::string> ReadSecretFromTerminal(const std::string& prompt) {
  int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    return common::Error::New("no terminal to ask for the pair code on: pass --code CODE or --code -");
  }
  termios saved;
  if (::tcgetattr(fd, &saved) != 0) {
    ::close(fd);
    return common::Error::New("cannot set up the terminal: pass --code CODE or --code -");
  }
  // The globals are set before the handlers go in, so a signal that arrives right away already
  // finds the saved settings.
  g_saved = saved;
  g_tty_fd = fd;
  struct sigaction sa {}, old_int{}, old_term{}, old_hup{};
  sa.sa_handler = RestoreAndReraise;
  ::sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, &old_int);
  ::sigaction(SIGTERM, &sa, &old_term);
  ::sigaction(SIGHUP, &sa, &old_hup);

  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // With ECHO off, ECHONL still echoes the Enter key's line feed, so later output starts on a
  // fresh line.
  quiet.c_lflag |= ECHONL;
  (void)!::write(fd, prompt.data(), prompt.size());
  ::tcsetattr(fd, TCSAFLUSH, &quiet);
  auto line = ReadLineFrom(fd);
  ::tcsetattr(fd, TCSAFLUSH, &saved);

  ::sigaction(SIGINT, &old_int, nullptr);
  ::sigaction(SIGTERM, &old_term, nullptr);
  ::sigaction(SIGHUP, &old_hup, nullptr);
  g_tty_fd = -1;
  ::close(fd);
  if (!line) return common::Error::New("no pair code entered");
  return line;
}

}  // namespace kavro::client
