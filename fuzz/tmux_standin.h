// A recording stand-in for the tmux adapter, linked into the fuzz targets in
// place of the real one: no process is started; every pane operation is
// recorded with its arguments, and a pane identifier that contains "fail"
// makes the operation fail the way tmux would.
#ifndef KAVRO_FUZZ_TMUX_STANDIN_H_
#define KAVRO_FUZZ_TMUX_STANDIN_H_

#include <string>
#include <vector>

namespace kavro::fuzz {

struct TmuxCall {
  std::string op;  // "SendInput", "ResizePane", "SendCommand", ...
  std::vector<std::string> args;
};

// The calls made since the last ClearTmuxCalls, in order.
std::vector<TmuxCall>& TmuxCalls();
void ClearTmuxCalls();

}  // namespace kavro::fuzz

#endif  // KAVRO_FUZZ_TMUX_STANDIN_H_
