// Asking for a secret on the controlling terminal without echoing it.
#ifndef KAVRO_CLIENT_PROMPT_H_
#define KAVRO_CLIENT_PROMPT_H_

#include <string>

#include "common/error.h"

namespace kavro::client {

// Writes `prompt` to /dev/tty, reads one line there with echo off and
// restores the terminal (also when interrupted with Ctrl-C). Fails when the
// process has no terminal.
common::Result<std::string> ReadSecretFromTerminal(const std::string& prompt);

// One line from `fd` (without its line feed); for "--code -".
common::Result<std::string> ReadLineFrom(int fd);

}  // namespace kavro::client

#endif  // KAVRO_CLIENT_PROMPT_H_
