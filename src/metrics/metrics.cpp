/*
 * Counts events into the Collector and renders its Prometheus text. IncAuditEvent bumps four maps
 * under the mutex; one of them is keyed by source and action joined with '|'. RenderPrometheus
 * reads the atomic counters without the lock, and reads the maps and a copy of the transport
 * source under it. It then calls that copy after releasing the lock.
 */
#include "metrics/metrics.h"

#include <fmt/format.h>

namespace kavro::metrics {

std::unique_ptr<Collector> NewCollector() { return std::make_unique<Collector>(); }

void Collector::IncHTTP(int status) {
  http_requests.fetch_add(1);
  // Any status of 400 or more counts as an error too: 404 adds one to both counters, 302 only to
  // requests.
  if (status >= 400) http_errors.fetch_add(1);
}

void Collector::IncAuditEvent(std::string_view source, std::string_view action,
                              std::string_view result) {
  common::MutexLock lock(mu_);
  ++audit_by_source_[std::string(source)];
  ++audit_by_action_[std::string(action)];
  ++audit_by_result_[std::string(result)];
  // Source "ws" and action "auth" give the key "ws|auth", which RenderPrometheus splits back at
  // its first bar.
  std::string key(source);
  key += '|';
  key += action;
  ++audit_action_by_source_[key];
}

std::string EscapeLabel(std::string_view value) {
  std::string out;
  // Sized for the usual case of no escapes; each escaped character adds one backslash.
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string Collector::RenderPrometheus() {
  std::string out;
  auto line = [&](std::string_view name, auto value) {
    // A plain line is name, space, value and line feed, such as "kavro_http_requests_total 42".
    fmt::format_to(std::back_inserter(out), "{} {}\n", name, value);
  };
  line("kavro_http_requests_total", http_requests.load());
  line("kavro_http_errors_total", http_errors.load());
  line("kavro_ws_connections_total", ws_total.load());
  line("kavro_ws_connections_current", ws_current.load());
  line("kavro_ws_disconnects_total", ws_disconnects.load());
  line("kavro_ws_auth_failures_total", ws_auth_failures.load());
  line("kavro_commands_sent_total", commands_sent.load());
  line("kavro_commands_blocked_total", commands_blocked.load());
  line("kavro_tmux_poll_cycles_total", tmux_poll_cycles.load());
  line("kavro_tmux_poll_errors_total", tmux_poll_errors.load());
  line("kavro_tmux_capture_errors_total", tmux_capture_errors.load());
  line("kavro_pair_created_total", pair_created.load());
  line("kavro_pair_rate_limited_total", pair_rate_limited.load());
  line("kavro_device_revoked_total", device_revoked.load());
  line("kavro_audit_read_requests_total", audit_read_requests.load());

  std::function<TransportCounts()> transport;
  {
    common::MutexLock lock(mu_);
    // Copied so that it can be called after the lock is released while SetTransportSource may
    // replace the member.
    transport = transport_;
    auto family = [&](std::string_view metric, std::string_view label, const CountMap& m) {
      for (const auto& [key, count] : m) {
        // Doubled braces are literal braces in fmt, giving lines such as
        // kavro_audit_events_by_source_total{source="ws"} 3; unordered_map iteration puts a
        // family's lines in no fixed order.
        fmt::format_to(std::back_inserter(out), "{}{{{}=\"{}\"}} {}\n", metric, label,
                       EscapeLabel(key), count);
      }
    };
    family("kavro_audit_events_by_source_total", "source", audit_by_source_);
    family("kavro_audit_events_by_action_total", "action", audit_by_action_);
    family("kavro_audit_events_by_result_total", "result", audit_by_result_);
    for (const auto& [key, count] : audit_action_by_source_) {
      size_t bar = key.find('|');
      // IncAuditEvent always inserts a bar, so this only guards the split.
      if (bar == std::string::npos) continue;
      fmt::format_to(std::back_inserter(out),
                     "kavro_audit_events_by_source_action_total{{source=\"{}\",action=\"{}\"}} {}\n",
                     EscapeLabel(std::string_view(key).substr(0, bar)),
                     EscapeLabel(std::string_view(key).substr(bar + 1)), count);
    }
  }
  line("kavro_auth_device_failures_total", device_auth_failures.load());
  line("kavro_auth_admin_failures_total", admin_auth_failures.load());
  line("kavro_auth_rate_limited_total", auth_rate_limited.load());
  line("kavro_audit_suppressed_total", audit_suppressed.load());
  // The source is asked with the lock released.
  const TransportCounts t = transport ? transport() : TransportCounts{};
  auto refused = [&](std::string_view reason, uint64_t value) {
    // The reason labels are fixed literals, so they are not escaped.
    fmt::format_to(std::back_inserter(out), "kavro_connections_refused_total{{reason=\"{}\"}} {}\n",
                   reason, value);
  };
  refused("over_total", t.refused_over_total);
  refused("over_address", t.refused_over_address);
  refused("accept_failed", t.refused_accept_failed);
  refused("no_resources", t.refused_no_resources);
  line("kavro_ws_slow_sessions_closed_total", t.slow_sessions);
  return out;
}

void Collector::SetTransportSource(std::function<TransportCounts()> source) {
  common::MutexLock lock(mu_);
  transport_ = std::move(source);
}

}  // namespace kavro::metrics
