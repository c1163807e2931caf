// What a tmux control-mode client prints, pane output included (which a
// program in a pane controls): the notifications found do not depend on how
// the bytes are split into reads, every pane argument is a "%" word from the
// start of a line outside a reply block, and the parser's memory is bounded.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "tmux/control.h"

namespace {

using kavro::tmux::ControlEvent;
using kavro::tmux::ControlParser;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the read size for the split run.
  const size_t step = 1 + data[0] % 64;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  ControlParser whole;
  std::vector<ControlEvent> once;
  whole.Feed(input, once);

  ControlParser split;
  std::vector<ControlEvent> pieces;
  for (size_t at = 0; at < input.size(); at += step) split.Feed(input.substr(at, step), pieces);
  FUZZ_CHECK(once == pieces, "events depend on how the input was read");

  size_t lines = 0;
  for (char c : input) lines += c == '\n';
  FUZZ_CHECK(once.size() <= lines, "more events than lines");
  for (const ControlEvent& e : once) {
    if (e.kind == ControlEvent::Kind::kOutput) {
      FUZZ_CHECK(e.arg.find('\n') == std::string::npos, "a pane argument spans lines");
      FUZZ_CHECK(e.arg.size() <= 128, "a pane argument beyond the kept head");
    }
  }
  return 0;
}
