#include "ws/hub.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <unordered_set>
#include <utility>

#include "common/log.h"
#include "common/time.h"
#include "metrics/metrics.h"

namespace kavro::ws {
namespace {

// Every pane keeps this many changes for replay.
constexpr int64_t kBufferItems = 5000;

// While polling, a pane typed into is captured this long after its last
// input: for the echo, then for what the program answers. Keys typed
// faster than the first delay share its capture.
constexpr std::chrono::milliseconds kAfterTyped[] = {std::chrono::milliseconds(15),
                                                     std::chrono::milliseconds(150)};

}  // namespace

std::unique_ptr<Hub> NewHub(tmux::Tmux& tmux, int64_t read_interval_ms, int64_t capture_lines,
                            metrics::Collector* metrics, std::string output_mode,
                            ReplayBounds bounds, Wake wake) {
  std::unique_ptr<Hub> h(new Hub(tmux, bounds));
  h->wake_ = wake;
  h->read_tick_ = std::chrono::milliseconds(read_interval_ms);
  h->capture_lines_ = capture_lines <= 0 ? 1 : capture_lines;
  h->metrics_ = metrics;
  h->output_mode_ = output_mode.empty() ? "snapshot" : std::move(output_mode);
  return h;
}

Hub::Hub(tmux::Tmux& tmux, ReplayBounds bounds)
    : plain_(static_cast<size_t>(std::max<int64_t>(bounds.gone_panes, 0))),
      styled_(static_cast<size_t>(std::max<int64_t>(bounds.gone_panes, 0))),
      bounds_(bounds),
      tmux_(tmux) {}

Hub::~Hub() { Stop(); }

void Hub::Start() {
  if (!wake_.events) {
    // Input typed from now on is followed up, not only once the thread runs.
    common::MutexLock lock(wake_mu_);
    polling_ = true;
  }
  common::MutexLock lock(poller_mu_);
  if (poller_.joinable()) return;
  poller_ = std::jthread([this](std::stop_token stop) {
    if (wake_.events) {
      EventLoop(stop);
    } else {
      PollLoop(stop);
    }
  });
}

void Hub::Stop() {
  std::jthread poller;
  {
    common::MutexLock lock(poller_mu_);
    poller = std::move(poller_);
  }
  if (poller.joinable()) {
    poller.request_stop();
    poller.join();
  }
}

void Hub::PollLoop(std::stop_token stop) {
  {
    common::MutexLock lock(wake_mu_);
    stopping_ = false;
    polling_ = true;
  }
  std::stop_callback wake_on_stop(stop, [this] {
    {
      common::MutexLock lock(wake_mu_);
      stopping_ = true;
    }
    woken_.NotifyAll();
  });
  Ticker tick(Ticker::Clock::now(), read_tick_);
  std::vector<std::string> typed;
  for (;;) {
    const auto due = tick.Next(Ticker::Clock::now());
    // Until the tick, the typed panes' captures as they fall due.
    while (NextTyped(due, typed)) {
      if (typed.empty()) break;
      for (const std::string& id : typed) Capture(id);
    }
    if (stop.stop_requested()) break;
    PollOnce(stop);
  }
  common::MutexLock lock(wake_mu_);
  polling_ = false;
  typed_.clear();
}

bool Hub::NextTyped(Ticker::Clock::time_point until, std::vector<std::string>& due) {
  due.clear();
  common::MutexLock lock(wake_mu_);
  for (;;) {
    if (stopping_) return false;
    const auto now = Ticker::Clock::now();
    auto wake = until;
    for (auto it = typed_.begin(); it != typed_.end();) {
      TypedPane& t = it->second;
      const auto when = t.at + kAfterTyped[t.done];
      if (when > now) {
        wake = std::min(wake, when);
        ++it;
        continue;
      }
      due.push_back(it->first);
      if (++t.done == std::size(kAfterTyped)) {
        it = typed_.erase(it);
      } else {
        ++it;
      }
    }
    if (!due.empty() || now >= until) return true;
    woken_.WaitUntil(wake_mu_, wake);
  }
}

void Hub::Typed(const std::string& pane_id) {
  {
    common::MutexLock lock(wake_mu_);
    // Only the poll loop takes these; bounded by the panes there are, as
    // the input that names one went to tmux.
    if (!polling_) return;
    typed_[pane_id] = TypedPane{Ticker::Clock::now(), 0};
  }
  woken_.NotifyAll();
}

void Hub::PollOnce(std::stop_token stop) {
  if (metrics_ != nullptr) metrics_->IncTmuxPollCycle();
  auto panes = tmux_.ListPanes();
  if (!panes) {
    if (metrics_ != nullptr) metrics_->IncTmuxPollError();
    return;
  }
  std::vector<std::string> ids;
  ids.reserve(panes->size());
  for (tmux::Pane& pane : *panes) ids.push_back(std::move(pane.pane_id));
  ForgetDeparted(ids);
  for (const std::string& id : ids) {
    if (stop.stop_requested()) return;
    Capture(id);
  }
}

void Hub::Capture(const std::string& pane_id) {
  bool styled;
  {
    common::MutexLock lock(mu_);
    styled = styled_.subscribers.count(pane_id) > 0;
  }
  if (styled) {
    auto capture = tmux_.CaptureStyled(pane_id, capture_lines_);
    if (!capture) {
      if (metrics_ != nullptr) metrics_->IncTmuxCaptureError();
      return;
    }
    PushStyledIfChanged(pane_id, std::move(*capture));
    return;
  }
  auto text = tmux_.CapturePaneLines(pane_id, capture_lines_);
  if (!text) {
    if (metrics_ != nullptr) metrics_->IncTmuxCaptureError();
    return;
  }
  PushIfChanged(pane_id, std::move(*text));
  // A styled subscriber who came while this capture ran found no capture of
  // the pane to follow up (Subscribe): it is taken now.
  {
    common::MutexLock lock(mu_);
    styled = styled_.subscribers.count(pane_id) > 0 && styled_.last.count(pane_id) == 0;
  }
  if (styled) CaptureSoon(pane_id);
}

void Hub::CaptureSoon(const std::string& pane_id) {
  {
    common::MutexLock lock(wake_mu_);
    if (polling_) {
      typed_[pane_id] = TypedPane{Ticker::Clock::now(), 0};
    } else {
      // The event loop takes it as output of the pane; bounded by the panes
      // there are, as only captured panes are asked for.
      printed_.try_emplace(pane_id, std::chrono::steady_clock::now());
    }
  }
  woken_.NotifyAll();
}

void Hub::Events::PaneOutput(std::string_view pane_id) {
  {
    common::MutexLock lock(hub_.wake_mu_);
    // Bounded by the panes there are; an unknown one makes the poller list.
    hub_.printed_.try_emplace(std::string(pane_id), std::chrono::steady_clock::now());
  }
  hub_.woken_.NotifyAll();
}

void Hub::Events::LayoutChanged() {
  {
    common::MutexLock lock(hub_.wake_mu_);
    hub_.layout_changed_ = true;
  }
  hub_.woken_.NotifyAll();
}

void Hub::Events::Watched(std::vector<std::string> pane_ids) {
  {
    common::MutexLock lock(hub_.wake_mu_);
    hub_.watched_ = std::move(pane_ids);
  }
  hub_.woken_.NotifyAll();
}

void Hub::EventLoop(std::stop_token stop) {
  if (common::Status watching = tmux_.Watch(events_); !watching) {
    common::Logf("tmux events unavailable ({}); capturing every pane every {} ms",
                 watching.error().message(), read_tick_.count());
    PollLoop(stop);
    return;
  }
  {
    common::MutexLock lock(wake_mu_);
    stopping_ = false;
  }
  std::stop_callback wake_on_stop(stop, [this] {
    {
      common::MutexLock lock(wake_mu_);
      stopping_ = true;
    }
    woken_.NotifyAll();
  });
  using Clock = CaptureSchedule::Clock;
  CaptureSchedule schedule(read_tick_, wake_.safety_pass, Clock::now());
  std::vector<std::string> watched;  // the last watched set heard of
  // Each pane's signature at the last safety pass.
  std::unordered_map<std::string, std::string> signatures;
  for (;;) {
    std::unordered_map<std::string, Clock::time_point> printed;
    bool layout = false;
    std::optional<std::vector<std::string>> now_watched;
    {
      common::MutexLock lock(wake_mu_);
      const Clock::time_point wake = schedule.NextWake(Clock::now());
      while (!stopping_ && printed_.empty() && !layout_changed_ && !watched_ &&
             Clock::now() < wake) {
        woken_.WaitUntil(wake_mu_, wake);
      }
      if (stopping_) break;
      printed.swap(printed_);
      layout = std::exchange(layout_changed_, false);
      now_watched = std::exchange(watched_, std::nullopt);
    }
    Clock::time_point now = Clock::now();
    bool list = layout;
    if (now_watched) {
      watched = std::move(*now_watched);
      list = !schedule.Watched(watched, now) || list;
    }
    for (const auto& [id, at] : printed) list = !schedule.Output(id, at) || list;
    if (list || schedule.ListDue(now)) {
      // One listing either way; only the safety pass's (and the first)
      // compares signatures.
      const bool safety = schedule.SafetyDue(now) || signatures.empty();
      if (metrics_ != nullptr) metrics_->IncTmuxPollCycle();
      auto panes = tmux_.ListActivity();
      if (!panes) {
        if (metrics_ != nullptr) metrics_->IncTmuxPollError();
      } else {
        std::vector<std::string> ids;
        ids.reserve(panes->size());
        for (const tmux::PaneActivity& p : *panes) ids.push_back(p.pane_id);
        ForgetDeparted(ids);
        now = Clock::now();
        schedule.Listed(ids, now);
        schedule.Watched(watched, now);
        if (safety) {
          std::unordered_map<std::string, std::string> seen;
          for (tmux::PaneActivity& p : *panes) {
            auto was = signatures.find(p.pane_id);
            if (p.signature.empty() || was == signatures.end() || was->second != p.signature) {
              schedule.Moved(p.pane_id, now);
            }
            seen.emplace(std::move(p.pane_id), std::move(p.signature));
          }
          signatures.swap(seen);
        }
      }
    }
    for (const std::string& id : schedule.Due(Clock::now())) {
      if (stop.stop_requested()) break;
      Capture(id);
      schedule.Captured(id, Clock::now());
    }
  }
  tmux_.Unwatch();
}

void Hub::ForgetDeparted(const std::vector<std::string>& listed) {
  const std::unordered_set<std::string_view> present(listed.begin(), listed.end());
  // Freed after the lock is released.
  std::vector<ReplayBuffer> buffers;
  std::vector<Last> captures;
  common::MutexLock lock(mu_);
  // A pane with styled state has a plain last capture too: the plain text
  // of every styled capture goes first.
  for (auto it = plain_.last.begin(); it != plain_.last.end();) {
    if (present.count(it->first) > 0) {
      ++it;
      continue;
    }
    plain_.numbers.Depart(it->first);
    styled_.numbers.Depart(it->first);
    DropStyledLocked(it->first, buffers, captures);
    if (auto buf = plain_.buffers.find(it->first); buf != plain_.buffers.end()) {
      replay_bytes_ -= buf->second.bytes();
      buffers.push_back(std::move(buf->second));
      plain_.buffers.erase(buf);
    }
    captures.push_back(std::move(it->second));
    it = plain_.last.erase(it);
  }
}

void Hub::DropStyledLocked(const std::string& pane_id, std::vector<ReplayBuffer>& freed,
                           std::vector<Last>& freed_last) {
  if (auto buf = styled_.buffers.find(pane_id); buf != styled_.buffers.end()) {
    replay_bytes_ -= buf->second.bytes();
    freed.push_back(std::move(buf->second));
    styled_.buffers.erase(buf);
  }
  if (auto last = styled_.last.find(pane_id); last != styled_.last.end()) {
    freed_last.push_back(std::move(last->second));
    styled_.last.erase(last);
  }
}

void Hub::TrimTotalLocked(std::vector<BufferedOutput>& dropped) {
  // Styled changes go first: a plain subscriber has no other copy, and a
  // styled one resumes from the next whole styled text.
  for (Feed* feed : {&styled_, &plain_}) {
    while (replay_bytes_ > bounds_.total_bytes) {
      ReplayBuffer* largest = nullptr;
      for (auto& [pane, buf] : feed->buffers) {
        if (buf.size() > 1 && (largest == nullptr || buf.bytes() > largest->bytes())) {
          largest = &buf;
        }
      }
      // Every buffer is down to its newest change, which is always kept.
      if (largest == nullptr) break;
      const int64_t before = largest->bytes();
      largest->DropOldest(dropped);
      replay_bytes_ += largest->bytes() - before;
    }
  }
}

void Hub::Register(Subscriber* s) {
  common::MutexLock lock(mu_);
  conns_.insert(s);
}

void Hub::Unregister(Subscriber* s) {
  // Styled state of panes left without a styled subscriber; freed after the
  // lock is released.
  std::vector<ReplayBuffer> buffers;
  std::vector<Last> captures;
  common::MutexLock lock(mu_);
  conns_.erase(s);
  if (auto it = subscribed_.find(s); it != subscribed_.end()) {
    for (const auto& [pane, styled] : it->second) {
      Feed& feed = styled ? styled_ : plain_;
      auto subs = feed.subscribers.find(pane);
      if (subs == feed.subscribers.end()) continue;
      subs->second.erase(s);
      if (!subs->second.empty()) continue;
      feed.subscribers.erase(subs);
      if (styled) DropStyledLocked(pane, buffers, captures);
    }
    subscribed_.erase(it);
  }
  // Nothing can pin the subscriber any more; wait out the calls already
  // running.
  auto pin = pinned_.find(s);
  if (pin == pinned_.end()) return;
  while (pin->second > 0) {
    ++waiting_;
    unpinned_.Wait(mu_);
    --waiting_;
    pin = pinned_.find(s);
  }
  pinned_.erase(pin);
}

void Hub::PinLocked(const std::vector<Subscriber*>& subscribers) {
  for (Subscriber* s : subscribers) ++pinned_[s];
}

void Hub::Unpin(const std::vector<Subscriber*>& subscribers) {
  common::MutexLock lock(mu_);
  bool released = false;
  for (Subscriber* s : subscribers) released = --pinned_[s] == 0 || released;
  if (released && waiting_ > 0) unpinned_.NotifyAll();
}

common::Status Hub::Subscribe(Subscriber* s, const std::string& pane_id, uint64_t from_seq,
                              bool styled) {
  if (static_cast<int64_t>(pane_id.size()) > bounds_.pane_id_bytes) {
    return Refusal(Code::kSessionIdTooLong, "session_id too long");
  }
  const auto encode = [&](const BufferedOutput& item) {
    return EncodeOutput(Now(), pane_id,
                        {*item.data, item.seq, item.full, styled ? &item.screen : nullptr});
  };
  // The replay is encoded without the lock, however long it is.
  std::vector<BufferedOutput> replay;
  {
    common::MutexLock lock(mu_);
    if (!MayAddLocked(s, pane_id)) {
      return Refusal(Code::kTooManySubscriptions, "too many subscriptions");
    }
    const Feed& feed = styled ? styled_ : plain_;
    if (auto it = feed.buffers.find(pane_id); it != feed.buffers.end()) {
      replay = it->second.After(from_seq);
    }
  }
  std::vector<Frame> frames;
  frames.reserve(replay.size());
  for (const BufferedOutput& item : replay) frames.push_back(encode(item));
  const uint64_t replayed = replay.empty() ? from_seq : replay.back().seq;
  replay.clear();

  // Styled state of the pane when this replaces its last styled
  // subscription; freed after the lock is released.
  std::vector<ReplayBuffer> buffers;
  std::vector<Last> captures;
  bool capture_now = false;
  {
    // Under the lock the subscription is recorded, the changes made
    // meanwhile are added and the frames queued (queuing does not wait). A
    // change made before this is in the buffer and replayed here; one made
    // after it finds the subscription and is sent once these frames are
    // queued, so live output never gets ahead of the replay.
    common::MutexLock lock(mu_);
    if (!MayAddLocked(s, pane_id)) {
      return Refusal(Code::kTooManySubscriptions, "too many subscriptions");
    }
    auto [was, added] = subscribed_[s].try_emplace(pane_id, styled);
    if (!added && was->second != styled) {
      Feed& other = was->second ? styled_ : plain_;
      auto subs = other.subscribers.find(pane_id);
      if (subs != other.subscribers.end()) {
        subs->second.erase(s);
        if (subs->second.empty()) {
          other.subscribers.erase(subs);
          if (was->second) DropStyledLocked(pane_id, buffers, captures);
        }
      }
      was->second = styled;
    }
    Feed& feed = styled ? styled_ : plain_;
    feed.subscribers[pane_id].insert(s);
    if (auto it = feed.buffers.find(pane_id); it != feed.buffers.end()) {
      for (const BufferedOutput& item : it->second.After(replayed)) {
        frames.push_back(encode(item));
      }
    }
    if (!frames.empty()) s->SendReplay(pane_id, styled, from_seq, std::move(frames));
    // A captured pane without styled state is captured plain until asked
    // for its style; a pane not captured yet will be, styled.
    capture_now = styled && styled_.last.count(pane_id) == 0 && plain_.last.count(pane_id) > 0;
  }
  if (capture_now) CaptureSoon(pane_id);
  return {};
}

bool Hub::MayAddLocked(Subscriber* s, const std::string& pane_id) const {
  auto it = subscribed_.find(s);
  if (it == subscribed_.end()) return bounds_.subscriptions > 0;
  return it->second.count(pane_id) > 0 ||
         static_cast<int64_t>(it->second.size()) < bounds_.subscriptions;
}

void Hub::PushIfChanged(const std::string& pane_id, std::string text) {
  Outcome out;
  {
    common::MutexLock lock(mu_);
    if (!RecordLocked(plain_, pane_id, std::move(text), nullptr, out)) return;
  }
  Deliver(pane_id, out, false);
}

void Hub::PushStyledIfChanged(const std::string& pane_id, tmux::StyledCapture capture) {
  PushIfChanged(pane_id, tmux::PlainFromStyled(capture.text));
  Outcome out;
  std::vector<ReplayBuffer> buffers;
  std::vector<Last> captures;
  {
    common::MutexLock lock(mu_);
    if (styled_.subscribers.count(pane_id) == 0) {
      // The last styled subscriber left while the capture ran.
      DropStyledLocked(pane_id, buffers, captures);
      return;
    }
    if (!RecordLocked(styled_, pane_id, std::move(capture.text), &capture.screen, out)) return;
  }
  Deliver(pane_id, out, true);
}

bool Hub::RecordLocked(Feed& feed, const std::string& pane_id, std::string text,
                       const tmux::ScreenFacts* screen, Outcome& out) {
  auto last = feed.last.find(pane_id);
  const std::string_view prev =
      last != feed.last.end() ? std::string_view(*last->second.text) : std::string_view();
  if (screen == nullptr) {
    if (prev == text) return false;
  } else if (last != feed.last.end() && prev == text && last->second.screen == *screen) {
    // A styled subscriber's first capture is a change even when empty: it
    // brings the screen's facts.
    return false;
  }

  auto next = std::make_shared<const std::string>(std::move(text));
  BufferedOutput& change = out.change;
  change.seq = feed.numbers.Next(pane_id);
  change.data = next;
  change.full = true;
  if (screen != nullptr) change.screen = *screen;
  if (output_mode_ == "delta") {
    auto tail = SuffixDelta(prev, *next);
    if (tail && !tail->empty() && tail->size() < next->size()) {
      change.data = std::make_shared<const std::string>(*tail);
      change.full = false;
    }
  }
  // `prev` points into the old capture: replace it only now.
  Last now{next, screen != nullptr ? *screen : tmux::ScreenFacts{}};
  if (last != feed.last.end()) {
    out.replaced = std::exchange(last->second, std::move(now));
  } else {
    feed.last.emplace(pane_id, std::move(now));
  }

  auto buf = feed.buffers.find(pane_id);
  if (buf == feed.buffers.end()) {
    buf = feed.buffers.emplace(pane_id, ReplayBuffer(kBufferItems, bounds_.pane_bytes)).first;
  }
  const int64_t before = buf->second.bytes();
  buf->second.Add(change, std::move(next), out.dropped);
  replay_bytes_ += buf->second.bytes() - before;
  TrimTotalLocked(out.dropped);

  if (auto subs = feed.subscribers.find(pane_id); subs != feed.subscribers.end()) {
    out.targets.assign(subs->second.begin(), subs->second.end());
    PinLocked(out.targets);
  }
  return true;
}

void Hub::Deliver(const std::string& pane_id, const Outcome& out, bool styled) {
  if (out.targets.empty()) return;
  const BufferedOutput& change = out.change;
  // One time stamp and one encoding for every recipient of this change.
  const Frame frame = EncodeOutput(Now(), pane_id,
                                   {*change.data, change.seq, change.full,
                                    styled ? &change.screen : nullptr});
  for (Subscriber* s : out.targets) s->SendLive(frame);
  Unpin(out.targets);
}

void Hub::CloseDevice(std::string_view device_id) {
  ForDevice(device_id, [](Subscriber& s) { s.Close(); });
}

void Hub::SendToDevice(std::string_view device_id, const Frame& frame) {
  ForDevice(device_id, [&frame](Subscriber& s) { s.SendLive(frame); });
}

void Hub::ForDevice(std::string_view device_id, const std::function<void(Subscriber&)>& fn) {
  if (device_id.empty()) return;
  std::vector<Subscriber*> subscribers;
  {
    common::MutexLock lock(mu_);
    subscribers.assign(conns_.begin(), conns_.end());
    PinLocked(subscribers);
  }
  // A subscriber's device is asked outside the hub lock: the subscriber guards
  // it with a lock of its own.
  for (Subscriber* s : subscribers) {
    if (s->DeviceID() == device_id) fn(*s);
  }
  Unpin(subscribers);
}

}  // namespace kavro::ws
