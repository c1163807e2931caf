#include "ws/hub.h"

#include <algorithm>
#include <utility>

#include "common/json.h"
#include "common/time.h"
#include "metrics/metrics.h"

namespace kavro::ws {
namespace {

// Every pane keeps this many changes for replay.
constexpr int64_t kBufferItems = 5000;

// Lets a condition variable release and retake the hub lock while it waits.
class lockAdapter {
 public:
  explicit lockAdapter(common::Mutex& mu) : mu_(mu) {}
  void lock() NO_THREAD_SAFETY_ANALYSIS { mu_.Lock(); }
  void unlock() NO_THREAD_SAFETY_ANALYSIS { mu_.Unlock(); }

 private:
  common::Mutex& mu_;
};

// Writes the envelope around whatever `payload` writes (nothing: no key).
template <typename WritePayload>
Frame encodeWith(std::string_view type, std::string_view ts, std::string_view sessionID,
                 size_t sizeHint, WritePayload payload) {
  auto out = std::make_shared<std::string>();
  out->reserve(sizeHint + 96 + ts.size() + sessionID.size());
  common::JsonWriter w(*out);
  w.BeginObject().Key("type").String(type).Key("ts").String(ts);
  if (!sessionID.empty()) w.Key("session_id").String(sessionID);
  payload(w);
  w.EndObject();
  out->push_back('\n');
  return out;
}

}  // namespace

std::string now() { return common::NowText(); }

Frame encodeEvent(const Event& e) {
  return encodeWith(e.Type, e.Timestamp, e.SessionID, e.Payload.size(),
                    [&](common::JsonWriter& w) {
                      if (!e.Payload.empty()) w.Key("payload").Raw(e.Payload);
                    });
}

Frame encodeOutputEvent(std::string_view ts, std::string_view paneID,
                        const OutputPayload& payload) {
  // Escaping grows pane text a little (a line feed takes two bytes), so ask
  // for some slack up front rather than reallocating a large string.
  const size_t hint = payload.Data.size() + payload.Data.size() / 16 + 64;
  return encodeWith("output", ts, paneID, hint, [&](common::JsonWriter& w) {
    w.Key("payload")
        .BeginObject()
        .Key("data")
        .String(payload.Data)
        .Key("seq")
        .Uint(payload.Seq)
        .Key("full")
        .Bool(payload.Full)
        .EndObject();
  });
}

std::optional<std::string_view> suffixDelta(std::string_view prev, std::string_view next) {
  if (prev.empty()) return next;
  if (next.size() >= prev.size() && next.compare(0, prev.size(), prev) == 0) {
    return next.substr(prev.size());
  }
  return std::nullopt;
}

buffer::buffer(int64_t maxItems) : maxItems_(maxItems) {}

buffer newBuffer(int64_t maxItems) { return buffer(maxItems); }

BufferedOutput buffer::add(BufferedOutput item) {
  if (maxItems_ <= 0) return item;
  const size_t cap = static_cast<size_t>(maxItems_);
  if (items_.size() < cap) {
    // Grow by doubling but never past the capacity, so a full buffer holds
    // exactly maxItems slots.
    if (items_.size() == items_.capacity()) {
      items_.reserve(std::min(cap, std::max<size_t>(16, items_.capacity() * 2)));
    }
    items_.push_back(std::move(item));
    return {};
  }
  BufferedOutput dropped = std::exchange(items_[head_], std::move(item));
  head_ = (head_ + 1) % cap;
  return dropped;
}

std::vector<BufferedOutput> buffer::after(uint64_t seq) const {
  // Numbers rise from the oldest change to the newest: find the first one
  // above `seq` by bisection.
  size_t lo = 0, hi = items_.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (at(mid).Seq <= seq) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  std::vector<BufferedOutput> out;
  out.reserve(items_.size() - lo);
  for (size_t i = lo; i < items_.size(); ++i) out.push_back(at(i));
  return out;
}

ticker::ticker(Clock::time_point start, Clock::duration interval)
    : start_(start),
      interval_(interval > Clock::duration::zero() ? interval : Clock::duration(1)),
      taken_(start) {}

ticker::Clock::time_point ticker::next(Clock::time_point now) {
  const auto due = start_ + ((taken_ - start_) / interval_ + 1) * interval_;
  taken_ = due <= now ? now : due;
  return taken_;
}

std::unique_ptr<Hub> newHubWithSource(int64_t readIntervalMs, int64_t captureLines,
                                      metrics::Collector* metrics, std::string outputMode,
                                      PaneSource source) {
  std::unique_ptr<Hub> h(new Hub());
  h->readTick_ = std::chrono::milliseconds(readIntervalMs);
  h->captureLines_ = captureLines <= 0 ? 1 : captureLines;
  h->metrics_ = metrics;
  h->outputMode_ = outputMode.empty() ? "snapshot" : std::move(outputMode);
  h->source_ = std::move(source);
  return h;
}

std::unique_ptr<Hub> NewHub(int64_t readIntervalMs, int64_t captureLines,
                            metrics::Collector* metrics, std::string outputMode) {
  return newHubWithSource(readIntervalMs, captureLines, metrics, std::move(outputMode),
                          PaneSource{&tmux::ListPanes, &tmux::CapturePaneLines});
}

Hub::~Hub() = default;

void Hub::Start() { pollLoop(std::stop_token()); }

void Hub::pollLoop(std::stop_token stop) {
  ticker tick(ticker::Clock::now(), readTick_);
  std::mutex sleepMu;
  std::condition_variable_any sleeper;
  for (;;) {
    const auto due = tick.next(ticker::Clock::now());
    {
      std::unique_lock<std::mutex> lk(sleepMu);
      sleeper.wait_until(lk, stop, due, [] { return false; });
    }
    if (stop.stop_requested()) return;
    pollOnce();
  }
}

void Hub::pollOnce() {
  if (metrics_ != nullptr) metrics_->IncTmuxPollCycle();
  auto panes = source_.ListPanes();
  if (!panes) {
    if (metrics_ != nullptr) metrics_->IncTmuxPollError();
    return;
  }
  for (const tmux::Pane& pane : *panes) {
    auto text = source_.CapturePaneLines(pane.ID, captureLines_);
    if (!text) {
      if (metrics_ != nullptr) metrics_->IncTmuxCaptureError();
      continue;
    }
    pushIfChanged(pane.ID, std::move(*text));
  }
}

void Hub::Register(Session* s) {
  common::MutexLock lock(mu_);
  conns_.insert(s);
}

void Hub::Unregister(Session* s) {
  common::MutexLock lock(mu_);
  conns_.erase(s);
  if (auto it = subscribed_.find(s); it != subscribed_.end()) {
    for (const std::string& pane : it->second) {
      auto subs = subscribers_.find(pane);
      if (subs == subscribers_.end()) continue;
      subs->second.erase(s);
      if (subs->second.empty()) subscribers_.erase(subs);
    }
    subscribed_.erase(it);
  }
  // Nothing can pin the session any more; wait out the calls already running.
  auto pin = pinned_.find(s);
  if (pin == pinned_.end()) return;
  lockAdapter held(mu_);
  while (pin->second > 0) {
    ++waiting_;
    unpinned_.wait(held);
    --waiting_;
    pin = pinned_.find(s);
  }
  pinned_.erase(pin);
}

void Hub::pinLocked(const std::vector<Session*>& sessions) {
  for (Session* s : sessions) ++pinned_[s];
}

void Hub::unpin(Session* s) {
  common::MutexLock lock(mu_);
  if (--pinned_[s] == 0 && waiting_ > 0) unpinned_.notify_all();
}

void Hub::Subscribe(Session* s, const std::string& paneID, uint64_t fromSeq) {
  std::vector<BufferedOutput> replay;
  {
    common::MutexLock lock(mu_);
    subscribers_[paneID].insert(s);
    subscribed_[s].insert(paneID);
    if (auto it = buffers_.find(paneID); it != buffers_.end()) {
      replay = it->second.after(fromSeq);
    }
  }
  for (const BufferedOutput& item : replay) {
    s->SendFrame(encodeOutputEvent(now(), paneID, {*item.Data, item.Seq, item.Full}));
  }
}

void Hub::pushIfChanged(const std::string& paneID, std::string text) {
  BufferedOutput change;
  std::vector<Session*> targets;
  // Texts that this change makes unreachable; freed after the lock is released.
  std::shared_ptr<const std::string> replaced;
  BufferedOutput dropped;
  {
    common::MutexLock lock(mu_);
    auto last = lastCapture_.find(paneID);
    const std::string_view prev =
        last != lastCapture_.end() ? std::string_view(*last->second) : std::string_view();
    if (prev == text) return;

    auto next = std::make_shared<const std::string>(std::move(text));
    change.Seq = ++seqByPane_[paneID];
    change.Data = next;
    change.Full = true;
    if (outputMode_ == "delta") {
      auto tail = suffixDelta(prev, *next);
      if (tail && !tail->empty() && tail->size() < next->size()) {
        change.Data = std::make_shared<const std::string>(*tail);
        change.Full = false;
      }
    }
    // `prev` points into the old capture: replace it only now.
    if (last != lastCapture_.end()) {
      replaced = std::exchange(last->second, std::move(next));
    } else {
      lastCapture_.emplace(paneID, std::move(next));
    }

    auto buf = buffers_.find(paneID);
    if (buf == buffers_.end()) buf = buffers_.emplace(paneID, newBuffer(kBufferItems)).first;
    dropped = buf->second.add(change);

    if (auto subs = subscribers_.find(paneID); subs != subscribers_.end()) {
      targets.assign(subs->second.begin(), subs->second.end());
      pinLocked(targets);
    }
  }
  if (targets.empty()) return;
  // One time stamp and one encoding for every recipient of this change.
  const Frame frame = encodeOutputEvent(now(), paneID, {*change.Data, change.Seq, change.Full});
  for (Session* s : targets) {
    s->SendFrame(frame);
    unpin(s);
  }
}

void Hub::CloseDevice(std::string_view deviceID) {
  if (deviceID.empty()) return;
  std::vector<Session*> sessions;
  {
    common::MutexLock lock(mu_);
    sessions.assign(conns_.begin(), conns_.end());
    pinLocked(sessions);
  }
  // A session's device is asked outside the hub lock: the session guards it
  // with a lock of its own.
  for (Session* s : sessions) {
    if (s->DeviceID() == deviceID) s->Close();
    unpin(s);
  }
}

}  // namespace kavro::ws
