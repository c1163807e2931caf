#include "ws/hub.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "common/log.h"
#include "common/time.h"
#include "metrics/metrics.h"

namespace kavro::ws {
namespace {

// Every pane keeps this many changes for replay.
constexpr int64_t kBufferItems = 5000;

}  // namespace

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
  for (tmux::Pane& pane : *panes) ids.push_back(std::move(pane.ID));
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
        for (const tmux::PaneActivity& p : *panes) ids.push_back(p.ID);
        forgetDeparted(ids);
        now = Clock::now();
        schedule.Listed(ids, now);
        schedule.Watched(watched, now);
        if (safety) {
          std::unordered_map<std::string, std::string> seen;
          for (tmux::PaneActivity& p : *panes) {
            auto was = signatures.find(p.ID);
            if (p.Signature.empty() || was == signatures.end() || was->second != p.Signature) {
              schedule.Moved(p.ID, now);
            }
            seen.emplace(std::move(p.ID), std::move(p.Signature));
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
    return Refusal(Code::kSessionIdTooLong, "session_id too long");
  }
  const auto encode = [&](const BufferedOutput& item) {
    return EncodeOutput(Now(), paneID, {*item.Data, item.Seq, item.Full});
  };
  // The replay is encoded without the lock, however long it is.
  std::vector<BufferedOutput> replay;
  {
    common::MutexLock lock(mu_);
    if (!mayAddLocked(s, paneID)) {
      return Refusal(Code::kTooManySubscriptions, "too many subscriptions");
    }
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
  if (!mayAddLocked(s, paneID)) return Refusal(Code::kTooManySubscriptions, "too many subscriptions");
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
  const Frame frame = EncodeOutput(Now(), paneID, {*change.Data, change.Seq, change.Full});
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
