#include "ws/hub.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "common/json.h"
#include "common/log.h"
#include "common/time.h"
#include "metrics/metrics.h"
#include "ws/schedule.h"

namespace kavro::ws {
namespace {

// Every pane keeps this many changes for replay.
constexpr int64_t kBufferItems = 5000;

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

ReplayBuffer::ReplayBuffer(int64_t maxItems, int64_t maxBytes) : maxItems_(maxItems), maxBytes_(maxBytes) {}

ReplayBuffer newBuffer(int64_t maxItems) {
  return ReplayBuffer(maxItems, std::numeric_limits<int64_t>::max());
}

void ReplayBuffer::add(BufferedOutput item, std::shared_ptr<const std::string> whole,
                 std::vector<BufferedOutput>& dropped) {
  if (maxItems_ <= 0) return;
  bytes_ += static_cast<int64_t>(item.Data->size());
  items_.push_back(std::move(item));
  whole_ = std::move(whole);
  while (static_cast<int64_t>(items_.size()) > maxItems_ || bytes_ > maxBytes_) {
    if (!dropOldest(dropped)) break;
  }
}

void ReplayBuffer::popFront(std::vector<BufferedOutput>& dropped) {
  bytes_ -= static_cast<int64_t>(items_.front().Data->size());
  dropped.push_back(std::move(items_.front()));
  items_.pop_front();
}

bool ReplayBuffer::dropOldest(std::vector<BufferedOutput>& dropped) {
  if (items_.size() <= 1) return false;
  popFront(dropped);
  // A tail means nothing without the text before it.
  while (items_.size() > 1 && !items_.front().Full) popFront(dropped);
  if (!items_.front().Full) {
    // Only the newest is left, and it is a tail: keep the whole text instead,
    // which the pane's last capture holds anyway.
    BufferedOutput& newest = items_.front();
    bytes_ += static_cast<int64_t>(whole_->size()) - static_cast<int64_t>(newest.Data->size());
    dropped.push_back({newest.Seq, std::exchange(newest.Data, whole_), false});
    newest.Full = true;
  }
  return true;
}

std::vector<BufferedOutput> ReplayBuffer::after(uint64_t seq) const {
  // Numbers rise from the oldest change to the newest: find the first one
  // above `seq` by bisection.
  auto first = std::upper_bound(items_.begin(), items_.end(), seq,
                                [](uint64_t s, const BufferedOutput& item) { return s < item.Seq; });
  return std::vector<BufferedOutput>(first, items_.end());
}

PaneNumbers::PaneNumbers(size_t maxGone) : maxGone_(maxGone) {}

uint64_t PaneNumbers::next(const std::string& pane) {
  auto [it, added] = numbers_.try_emplace(pane);
  number& n = it->second;
  if (added) n.seq = floor_;
  if (n.gone) {
    gone_.erase(n.departure);
    n.gone = false;
  }
  return ++n.seq;
}

uint64_t PaneNumbers::current(const std::string& pane) const {
  auto it = numbers_.find(pane);
  return it == numbers_.end() ? 0 : it->second.seq;
}

void PaneNumbers::depart(const std::string& pane) {
  auto it = numbers_.find(pane);
  if (it == numbers_.end() || it->second.gone) return;
  it->second.gone = true;
  it->second.departure = gone_.insert(gone_.end(), pane);
  while (gone_.size() > maxGone_) {
    auto oldest = numbers_.find(gone_.front());
    floor_ = std::max(floor_, oldest->second.seq);
    numbers_.erase(oldest);
    gone_.pop_front();
  }
}

Ticker::Ticker(Clock::time_point start, Clock::duration interval)
    : start_(start),
      interval_(interval > Clock::duration::zero() ? interval : Clock::duration(1)),
      taken_(start) {}

Ticker::Clock::time_point Ticker::next(Clock::time_point now) {
  const auto due = start_ + ((taken_ - start_) / interval_ + 1) * interval_;
  taken_ = due <= now ? now : due;
  return taken_;
}

std::unique_ptr<Hub> NewHub(tmux::Tmux& tmux, int64_t readIntervalMs, int64_t captureLines,
                            metrics::Collector* metrics, std::string outputMode,
                            ReplayBounds bounds, Wake wake) {
  std::unique_ptr<Hub> h(new Hub(tmux, bounds));
  h->wake_ = wake;
  h->readTick_ = std::chrono::milliseconds(readIntervalMs);
  h->captureLines_ = captureLines <= 0 ? 1 : captureLines;
  h->metrics_ = metrics;
  h->outputMode_ = outputMode.empty() ? "snapshot" : std::move(outputMode);
  return h;
}

Hub::Hub(tmux::Tmux& tmux, ReplayBounds bounds)
    : numbers_(static_cast<size_t>(std::max<int64_t>(bounds.gonePanes, 0))),
      bounds_(bounds),
      tmux_(tmux) {}

Hub::~Hub() { Stop(); }

void Hub::Start() {
  common::MutexLock lock(pollerMu_);
  if (poller_.joinable()) return;
  poller_ = std::jthread([this](std::stop_token stop) {
    if (wake_.events) {
      eventLoop(stop);
    } else {
      pollLoop(stop);
    }
  });
}

void Hub::Stop() {
  std::jthread poller;
  {
    common::MutexLock lock(pollerMu_);
    poller = std::move(poller_);
  }
  if (poller.joinable()) {
    poller.request_stop();
    poller.join();
  }
}

void Hub::pollLoop(std::stop_token stop) {
  Ticker tick(Ticker::Clock::now(), readTick_);
  std::mutex sleepMu;
  std::condition_variable_any sleeper;
  for (;;) {
    const auto due = tick.next(Ticker::Clock::now());
    {
      std::unique_lock<std::mutex> lk(sleepMu);
      sleeper.wait_until(lk, stop, due, [] { return false; });
    }
    if (stop.stop_requested()) return;
    pollOnce(stop);
  }
}

void Hub::pollOnce(std::stop_token stop) {
  if (metrics_ != nullptr) metrics_->IncTmuxPollCycle();
  auto panes = tmux_.ListPanes();
  if (!panes) {
    if (metrics_ != nullptr) metrics_->IncTmuxPollError();
    return;
  }
  std::vector<std::string> ids;
  ids.reserve(panes->size());
  for (tmux::Pane& pane : *panes) ids.push_back(std::move(pane.pane_id));
  forgetDeparted(ids);
  for (const std::string& id : ids) {
    if (stop.stop_requested()) return;
    capture(id);
  }
}

void Hub::capture(const std::string& paneID) {
  auto text = tmux_.CapturePaneLines(paneID, captureLines_);
  if (!text) {
    if (metrics_ != nullptr) metrics_->IncTmuxCaptureError();
    return;
  }
  pushIfChanged(paneID, std::move(*text));
}

void Hub::Events::PaneOutput(std::string_view pane_id) {
  {
    common::MutexLock lock(hub_.wakeMu_);
    // Bounded by the panes there are; an unknown one makes the poller list.
    hub_.printed_.try_emplace(std::string(pane_id), std::chrono::steady_clock::now());
  }
  hub_.woken_.NotifyAll();
}

void Hub::Events::LayoutChanged() {
  {
    common::MutexLock lock(hub_.wakeMu_);
    hub_.layoutChanged_ = true;
  }
  hub_.woken_.NotifyAll();
}

void Hub::Events::Watched(std::vector<std::string> pane_ids) {
  {
    common::MutexLock lock(hub_.wakeMu_);
    hub_.watched_ = std::move(pane_ids);
  }
  hub_.woken_.NotifyAll();
}

void Hub::eventLoop(std::stop_token stop) {
  if (common::Status watching = tmux_.Watch(events_); !watching) {
    common::Logf("tmux events unavailable ({}); capturing every pane every {} ms",
                 watching.error().message(), readTick_.count());
    pollLoop(stop);
    return;
  }
  {
    common::MutexLock lock(wakeMu_);
    stopping_ = false;
  }
  std::stop_callback wakeOnStop(stop, [this] {
    {
      common::MutexLock lock(wakeMu_);
      stopping_ = true;
    }
    woken_.NotifyAll();
  });
  using Clock = CaptureSchedule::Clock;
  CaptureSchedule schedule(readTick_, wake_.safetyPass, Clock::now());
  std::vector<std::string> watched;  // the last watched set heard of
  // Each pane's signature at the last safety pass.
  std::unordered_map<std::string, std::string> signatures;
  for (;;) {
    std::unordered_map<std::string, Clock::time_point> printed;
    bool layout = false;
    std::optional<std::vector<std::string>> nowWatched;
    {
      common::MutexLock lock(wakeMu_);
      const Clock::time_point wake = schedule.NextWake(Clock::now());
      while (!stopping_ && printed_.empty() && !layoutChanged_ && !watched_ &&
             Clock::now() < wake) {
        woken_.WaitUntil(wakeMu_, wake);
      }
      if (stopping_) break;
      printed.swap(printed_);
      layout = std::exchange(layoutChanged_, false);
      nowWatched = std::exchange(watched_, std::nullopt);
    }
    Clock::time_point now = Clock::now();
    bool list = layout;
    if (nowWatched) {
      watched = std::move(*nowWatched);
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
        forgetDeparted(ids);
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
      capture(id);
      schedule.Captured(id, Clock::now());
    }
  }
  tmux_.Unwatch();
}

void Hub::forgetDeparted(const std::vector<std::string>& listed) {
  const std::unordered_set<std::string_view> present(listed.begin(), listed.end());
  // Freed after the lock is released.
  std::vector<ReplayBuffer> buffers;
  std::vector<std::shared_ptr<const std::string>> captures;
  common::MutexLock lock(mu_);
  for (auto it = lastCapture_.begin(); it != lastCapture_.end();) {
    if (present.count(it->first) > 0) {
      ++it;
      continue;
    }
    numbers_.depart(it->first);
    if (auto buf = buffers_.find(it->first); buf != buffers_.end()) {
      replayBytes_ -= buf->second.bytes();
      buffers.push_back(std::move(buf->second));
      buffers_.erase(buf);
    }
    captures.push_back(std::move(it->second));
    it = lastCapture_.erase(it);
  }
}

void Hub::trimTotalLocked(std::vector<BufferedOutput>& dropped) {
  while (replayBytes_ > bounds_.totalBytes) {
    ReplayBuffer* largest = nullptr;
    for (auto& [pane, buf] : buffers_) {
      if (buf.size() > 1 && (largest == nullptr || buf.bytes() > largest->bytes())) {
        largest = &buf;
      }
    }
    // Every buffer is down to its newest change, which is always kept.
    if (largest == nullptr) return;
    const int64_t before = largest->bytes();
    largest->dropOldest(dropped);
    replayBytes_ += largest->bytes() - before;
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
  while (pin->second > 0) {
    ++waiting_;
    unpinned_.Wait(mu_);
    --waiting_;
    pin = pinned_.find(s);
  }
  pinned_.erase(pin);
}

void Hub::pinLocked(const std::vector<Session*>& sessions) {
  for (Session* s : sessions) ++pinned_[s];
}

void Hub::unpin(const std::vector<Session*>& sessions) {
  common::MutexLock lock(mu_);
  bool released = false;
  for (Session* s : sessions) released = --pinned_[s] == 0 || released;
  if (released && waiting_ > 0) unpinned_.NotifyAll();
}

common::Status Hub::Subscribe(Session* s, const std::string& paneID, uint64_t fromSeq) {
  if (static_cast<int64_t>(paneID.size()) > bounds_.paneIDBytes) {
    return common::Error::New("session_id too long");
  }
  const auto encode = [&](const BufferedOutput& item) {
    return encodeOutputEvent(now(), paneID, {*item.Data, item.Seq, item.Full});
  };
  // The replay is encoded without the lock, however long it is.
  std::vector<BufferedOutput> replay;
  {
    common::MutexLock lock(mu_);
    if (!mayAddLocked(s, paneID)) return common::Error::New("too many subscriptions");
    if (auto it = buffers_.find(paneID); it != buffers_.end()) replay = it->second.after(fromSeq);
  }
  std::vector<Frame> frames;
  frames.reserve(replay.size());
  for (const BufferedOutput& item : replay) frames.push_back(encode(item));
  const uint64_t replayed = replay.empty() ? fromSeq : replay.back().Seq;
  replay.clear();

  // Under the lock the subscription is recorded, the changes made meanwhile
  // are added and the frames queued (queuing does not wait). A change made
  // before this is in the buffer and replayed here; one made after it finds
  // the subscription and is sent once these frames are queued, so live
  // output never gets ahead of the replay.
  common::MutexLock lock(mu_);
  if (!mayAddLocked(s, paneID)) return common::Error::New("too many subscriptions");
  subscribed_[s].insert(paneID);
  subscribers_[paneID].insert(s);
  if (auto it = buffers_.find(paneID); it != buffers_.end()) {
    for (const BufferedOutput& item : it->second.after(replayed)) frames.push_back(encode(item));
  }
  if (!frames.empty()) s->SendReplay(paneID, fromSeq, std::move(frames));
  return {};
}

bool Hub::mayAddLocked(Session* s, const std::string& paneID) const {
  auto it = subscribed_.find(s);
  if (it == subscribed_.end()) return bounds_.subscriptions > 0;
  return it->second.count(paneID) > 0 ||
         static_cast<int64_t>(it->second.size()) < bounds_.subscriptions;
}

void Hub::pushIfChanged(const std::string& paneID, std::string text) {
  BufferedOutput change;
  std::vector<Session*> targets;
  // Texts that this change makes unreachable; freed after the lock is released.
  std::shared_ptr<const std::string> replaced;
  std::vector<BufferedOutput> dropped;
  {
    common::MutexLock lock(mu_);
    auto last = lastCapture_.find(paneID);
    const std::string_view prev =
        last != lastCapture_.end() ? std::string_view(*last->second) : std::string_view();
    if (prev == text) return;

    auto next = std::make_shared<const std::string>(std::move(text));
    change.Seq = numbers_.next(paneID);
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
      replaced = std::exchange(last->second, next);
    } else {
      lastCapture_.emplace(paneID, next);
    }

    auto buf = buffers_.find(paneID);
    if (buf == buffers_.end()) {
      buf = buffers_.emplace(paneID, ReplayBuffer(kBufferItems, bounds_.paneBytes)).first;
    }
    const int64_t before = buf->second.bytes();
    buf->second.add(change, std::move(next), dropped);
    replayBytes_ += buf->second.bytes() - before;
    trimTotalLocked(dropped);

    if (auto subs = subscribers_.find(paneID); subs != subscribers_.end()) {
      targets.assign(subs->second.begin(), subs->second.end());
      pinLocked(targets);
    }
  }
  if (targets.empty()) return;
  // One time stamp and one encoding for every recipient of this change.
  const Frame frame = encodeOutputEvent(now(), paneID, {*change.Data, change.Seq, change.Full});
  for (Session* s : targets) s->SendLive(frame);
  unpin(targets);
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
  }
  unpin(sessions);
}

}  // namespace kavro::ws
