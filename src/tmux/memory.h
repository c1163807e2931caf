// The in-memory tmux: panes and their texts held in a map, for the unit
// tests, benchmarks and fuzz targets that need a tmux they can set up, look
// into and make fail on cue, without a tmux server or a child process. It
// follows the rules the tmux program shows through the seam: a pane that is
// not there "can't be found", typed text lands in the pane's text, new
// panes and windows get the next free number, a killed pane is gone.
//
// Every primitive call is recorded (its operation name and arguments), in
// call order, so that tests can see what reached tmux. The operation names
// are those of the primitives: "CheckAvailable", "ListPanes", "Capture",
// "TypeText" (pane, text, "enter" or ""), "PressEnter", "Resize",
// "NewWindow" (session, name), "Split" (pane, "v" or "h"), "ListActivity",
// "RenameWindow" (window target, name), "Kill" and "CaptureStyled" (pane,
// lines).
#ifndef KAVRO_TMUX_MEMORY_H_
#define KAVRO_TMUX_MEMORY_H_

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "tmux/tmux.h"

namespace kavro::tmux {

class MemoryTmux final : public Tmux {
 public:
  struct Call {
    std::string op;
    std::vector<std::string> args;
    bool operator==(const Call&) const = default;
  };

  MemoryTmux() = default;
  MemoryTmux(const MemoryTmux&) = delete;
  MemoryTmux& operator=(const MemoryTmux&) = delete;

  // Adds the pane (listed after those already there) or replaces the one
  // with its identifier, keeping its text.
  void AddPane(Pane pane, std::string text = "") EXCLUDES(mu_);
  void RemovePane(std::string_view pane_id) EXCLUDES(mu_);
  // Forgets every pane, failure and recorded call.
  void Reset() EXCLUDES(mu_);
  // The pane's whole text, as a capture returns it.
  void SetText(std::string_view pane_id, std::string text) EXCLUDES(mu_);
  std::optional<std::string> Text(std::string_view pane_id) const EXCLUDES(mu_);
  // The pane's whole text with its style, as a styled capture returns it;
  // the plain capture then returns it without the style (PlainFromStyled).
  // Without one (SetText clears it) a styled capture returns the plain text.
  void SetStyledText(std::string_view pane_id, std::string styled) EXCLUDES(mu_);
  // What a styled capture reports of the screen beside its text (the
  // alternate screen is SetAlternateScreen's); 80x24, the cursor shown at
  // 0,0 when added.
  void SetScreen(std::string_view pane_id, ScreenFacts facts) EXCLUDES(mu_);
  // Whether the pane shows the alternate screen (false when added).
  void SetAlternateScreen(std::string_view pane_id, bool on) EXCLUDES(mu_);
  // From now on every call of primitive `op` (on `target` only, when not
  // empty: its first argument) fails with `error`; nullopt heals it.
  void Fail(std::string_view op, std::optional<common::Error> error,
            std::string_view target = "") EXCLUDES(mu_);

  // Announces to the watching sink, as tmux's own events would, that the
  // pane printed, that the layout changed, or which panes are watched.
  // Nothing happens while no sink watches. Not to be called while Unwatch
  // runs: the sink is called outside the lock.
  void AnnounceOutput(std::string_view pane_id) EXCLUDES(mu_);
  void AnnounceLayout() EXCLUDES(mu_);
  void AnnounceWatched(std::vector<std::string> pane_ids) EXCLUDES(mu_);

  std::vector<Call> Calls() const EXCLUDES(mu_);
  int64_t CallCount(std::string_view op) const EXCLUDES(mu_);
  void ClearCalls() EXCLUDES(mu_);

  Status CheckAvailable() override EXCLUDES(mu_);
  Result<std::vector<Pane>> ListPanes() override EXCLUDES(mu_);
  // Each pane's signature is a digest of its text.
  Result<std::vector<PaneActivity>> ListActivity() override EXCLUDES(mu_);
  void Shutdown() override EXCLUDES(mu_);
  // Succeeds unless a failure of "Watch" is set; the sink then hears what
  // the Announce calls say.
  Status Watch(EventSink& sink) override EXCLUDES(mu_);
  void Unwatch() override EXCLUDES(mu_);

 protected:
  Result<std::string> Capture(std::string_view pane_id, int64_t lines) override EXCLUDES(mu_);
  Result<StyledCapture> CaptureWithStyle(std::string_view pane_id, int64_t lines) override
      EXCLUDES(mu_);
  Status TypeText(std::string_view pane_id, std::string_view text, bool enter) override
      EXCLUDES(mu_);
  Status PressEnter(std::string_view pane_id) override EXCLUDES(mu_);
  // Records "SendKeys" with the pane and each step ("text:..." or
  // "key:..."); texts are appended to the pane's text, Enter and C-m as
  // line breaks, other keys leave it as it is.
  Status PressKeys(std::string_view pane_id, const std::vector<KeyInput>& keys) override
      EXCLUDES(mu_);
  Result<bool> AlternateScreen(std::string_view pane_id) override EXCLUDES(mu_);
  Status Resize(std::string_view pane_id, int64_t cols, int64_t rows) override EXCLUDES(mu_);
  Result<Pane> NewWindow(std::string_view session, std::string_view name) override
      EXCLUDES(mu_);
  Result<Pane> Split(std::string_view pane_id, bool vertical) override EXCLUDES(mu_);
  Status RenameWindow(std::string_view window_target, std::string_view name) override
      EXCLUDES(mu_);
  Status Kill(std::string_view pane_id) override EXCLUDES(mu_);

 private:
  struct PaneState {
    Pane pane;
    std::string text;
    bool alternate_screen = false;
    std::optional<std::string> styled{};
    ScreenFacts screen{80, 24, 0, 0, true, false};
    // Typed text lands in both forms of the text.
    void Append(std::string_view typed) {
      text.append(typed);
      if (styled) styled->append(typed);
    }
  };

  // Records the call; the error it must fail with, if any.
  std::optional<common::Error> BeginLocked(std::string op, std::vector<std::string> args)
      REQUIRES(mu_);
  // The pane, or the error tmux gives for a target it does not know.
  Result<PaneState*> FindLocked(std::string_view op, std::string_view pane_id) REQUIRES(mu_);

  mutable common::Mutex mu_;
  std::vector<PaneState> panes_ GUARDED_BY(mu_);  // in listing order
  // By operation and target ("" for every target).
  std::map<std::pair<std::string, std::string>, common::Error> failures_ GUARDED_BY(mu_);
  std::vector<Call> calls_ GUARDED_BY(mu_);
  bool shut_down_ GUARDED_BY(mu_) = false;
  EventSink* sink_ GUARDED_BY(mu_) = nullptr;
};

}  // namespace kavro::tmux

#endif  // KAVRO_TMUX_MEMORY_H_
