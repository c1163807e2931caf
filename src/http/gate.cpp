/*
 * Counts admitted connections in total and per peer key under one mutex. Admit raises the counts
 * and hands out a Ticket, and the Ticket's destructor or move-assignment calls Release to lower
 * them. Keys fold IPv4-mapped addresses into IPv4 form, and loopback peers get an empty key.
 */
#include "http/gate.h"

#include <utility>

namespace kavro::http {

ConnectionGate::Ticket::Ticket(Ticket&& other) noexcept
    : gate_(std::exchange(other.gate_, nullptr)), key_(std::move(other.key_)) {}

ConnectionGate::Ticket& ConnectionGate::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    // Assigning over a held ticket gives its place back first, so one ticket never holds two
    // places.
    if (gate_) gate_->Release(key_);
    gate_ = std::exchange(other.gate_, nullptr);
    key_ = std::move(other.key_);
  }
  return *this;
}

ConnectionGate::Ticket::~Ticket() {
  if (gate_) gate_->Release(key_);
}

ConnectionGate::ConnectionGate(int64_t max_total, int64_t max_per_address)
    : max_total_(max_total), max_per_address_(max_per_address) {}

std::string ConnectionGate::KeyOf(const boost::asio::ip::address& peer) {
  if (peer.is_v6() && peer.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, peer.to_v6()).to_string();
  }
  return peer.to_string();
}

ConnectionGate::Verdict ConnectionGate::Admit(const boost::asio::ip::address& peer,
                                              Ticket& ticket) {
  // The empty key marks an exempt peer: Admit skips the per-address map and Release only lowers
  // open_.
  std::string key = peer.is_loopback() ? std::string() : KeyOf(peer);
  // A mapped loopback address (::ffff:127.0.0.1) is loopback too.
  if (!key.empty() && boost::asio::ip::make_address(key).is_loopback()) key.clear();
  {
    common::MutexLock lock(mu_);
    // The total is checked first, so a full server answers kOverTotal even when the address is
    // also at its cap.
    if (open_ >= max_total_) return Verdict::kOverTotal;
    if (!key.empty()) {
      auto it = per_address_.find(key);
      if (it != per_address_.end() && it->second >= max_per_address_) {
        return Verdict::kOverAddress;
      }
      ++per_address_[key];
    }
    ++open_;
  }
  // Outside the lock: a ticket it replaces gives its place back.
  ticket = Ticket(this, std::move(key));
  return Verdict::kAdmitted;
}

void ConnectionGate::Release(const std::string& key) {
  common::MutexLock lock(mu_);
  --open_;
  if (key.empty()) return;
  auto it = per_address_.find(key);
  // An entry is erased when its count reaches zero, so the map holds only addresses with open
  // connections.
  if (it != per_address_.end() && --it->second <= 0) per_address_.erase(it);
}

int64_t ConnectionGate::Open() const {
  common::MutexLock lock(mu_);
  return open_;
}

int64_t ConnectionGate::OpenFrom(const boost::asio::ip::address& peer) const {
  std::string key = KeyOf(peer);
  common::MutexLock lock(mu_);
  auto it = per_address_.find(key);
  return it == per_address_.end() ? 0 : it->second;
}

}  // namespace kavro::http
