// The connection gate: admits a new connection only while the total and its
// peer address's count are under their caps. The listener asks it right
// after accept, before anything is read; the connection gives its place
// back when it ends.
#ifndef KAVRO_HTTP_GATE_H_
#define KAVRO_HTTP_GATE_H_

#include <cstdint>
#include <map>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "common/mutex.h"

namespace kavro::http {

class ConnectionGate {
 public:
  enum class Verdict { kAdmitted, kOverTotal, kOverAddress };

  // A place held by one admitted connection; destroying it gives the place
  // back. The gate must outlive its tickets.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&& other) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket();

   private:
    friend class ConnectionGate;
    Ticket(ConnectionGate* gate, std::string key) : gate_(gate), key_(std::move(key)) {}
    ConnectionGate* gate_ = nullptr;
    // The address counted against, or "" when exempt.
    std::string key_;
  };

  ConnectionGate(int64_t max_total, int64_t max_per_address);
  ConnectionGate(const ConnectionGate&) = delete;
  ConnectionGate& operator=(const ConnectionGate&) = delete;

  // Admits a connection from `peer`; the ticket is valid only when the
  // verdict is kAdmitted. Loopback peers count towards the total only.
  Verdict Admit(const boost::asio::ip::address& peer, Ticket& ticket) EXCLUDES(mu_);

  int64_t Open() const EXCLUDES(mu_);
  int64_t OpenFrom(const boost::asio::ip::address& peer) const EXCLUDES(mu_);
  int64_t max_total() const { return max_total_; }

 private:
  void Release(const std::string& key) EXCLUDES(mu_);
  // An IPv4-mapped IPv6 address counts as the IPv4 address it carries.
  static std::string KeyOf(const boost::asio::ip::address& peer);

  // Constant after construction.
  const int64_t max_total_;
  const int64_t max_per_address_;

  mutable common::Mutex mu_;
  int64_t open_ GUARDED_BY(mu_) = 0;
  std::map<std::string, int64_t, std::less<>> per_address_ GUARDED_BY(mu_);
};

}  // namespace kavro::http

#endif  // KAVRO_HTTP_GATE_H_
