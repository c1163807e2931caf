// Command lines for tmux's command parser: how one argument is written so
// that the parser hands the command exactly these bytes, and how an argument
// vector becomes one line. Used where commands go to tmux as text (the
// command channel, tmux/channel.h) rather than as a child's argv.
#ifndef KAVRO_TMUX_QUOTE_H_
#define KAVRO_TMUX_QUOTE_H_

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace kavro::tmux {

// `arg` in double quotes: '\\', '"', '$' and '~' behind a backslash, every
// byte below 0x20, 0x7f and every byte from 0x80 on as a three-digit octal
// escape, so that nothing in it is a separator, an expansion or a line end.
// tmux's parser turns the result back into `arg` byte for byte. An argument
// holding a NUL byte cannot reach tmux either way: error "argument holds a
// NUL byte", carrying std::errc::invalid_argument.
common::Result<std::string> QuoteArgument(std::string_view arg);

// One command line for `args`, each argument quoted, except that an
// argument that is exactly ";" stays tmux's separator between commands, as
// it is in argv. `commands` is set to the number of commands on the line.
// Errors: those of QuoteArgument; "empty command" when a command has no
// argument.
common::Result<std::string> CommandLine(const std::vector<std::string>& args, int& commands);

// `arg` as an element of a tmux child's argv: tmux takes an argument that
// ends with ';' as the end of a command (dropping the ';'), unless a
// backslash stands before it, which it drops instead; so a backslash goes
// before the final ';' of every such argument but the lone ";" separator.
std::string ArgvArgument(std::string arg);

}  // namespace kavro::tmux

#endif  // KAVRO_TMUX_QUOTE_H_
