// Events pushed to the WebSocket connections of one I/O thread (internal to the
// server). Live output comes from another thread and goes to many connections
// at once; posted one by one, each would be a hand-off of its own to the I/O
// thread, and the poster, preempted half-way on a busy machine, would hold back
// the connections after it. Instead they wait in one queue per io_context, and
// one handler runs whatever queued meanwhile.
//
// Each queued job gets a turn of its own: what it starts on the thread (a
// write that goes out in several steps, 64 KiB at a time or a TLS record at
// a time) continues before the next job's turn, so one connection's frame
// goes out whole before the next connection's begins, instead of every
// client waiting for a second pass over all the connections for the end of
// its frame.
#ifndef KAVRO_HTTP_PUSH_QUEUE_H_
#define KAVRO_HTTP_PUSH_QUEUE_H_

#include <deque>
#include <functional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>

#include "common/mutex.h"

namespace kavro::http {

class PushQueue final : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  // The queue of `context`, made on first use.
  explicit PushQueue(boost::asio::io_context& context);
  // The queue of the io_context under `strand`, the executor the server
  // gives each connection (a strand of its I/O thread's io_context).
  static PushQueue& Of(const boost::asio::any_io_executor& strand);

  // Runs `job` on the context's thread in a turn of its own, after the jobs
  // added before it. Any thread.
  void Add(std::function<void()> job) EXCLUDES(mu_);

 private:
  // Drops the jobs still queued; the context is going.
  void shutdown() override EXCLUDES(mu_);
  // Runs the first job; the rest get turns of their own.
  void RunOne() EXCLUDES(mu_);
  // Gives the first job a turn unless one is given already; a continuation
  // (`deferred`) comes after what the current handler set off.
  void Schedule(bool deferred) EXCLUDES(mu_);

  boost::asio::io_context::executor_type executor_;
  common::Mutex mu_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
  bool scheduled_ GUARDED_BY(mu_) = false;  // a turn is posted
};

}  // namespace kavro::http

#endif  // KAVRO_HTTP_PUSH_QUEUE_H_
