/*
 * Records a response in memory: the first WriteHeader fixes the status, and Write sets 200 first
 * when none was set.
 */
#include "http/recorder.h"

#include <utility>

namespace kavro::http {

void ResponseRecorder::WriteHeader(int status) {
  if (status_set_) return;
  status_set_ = true;
  status_ = status;
}

void ResponseRecorder::Write(std::string_view data) {
  if (!status_set_) WriteHeader(200);
  body_.append(data);
}

common::Status ResponseRecorder::Upgrade(WebSocketFactory, const WebSocketLimits& limits) {
  ++upgrade_calls_;
  // Refused without accept_upgrades or after one accepted upgrade; counted either way.
  if (!accept_upgrades_ || upgrade_) return common::Error::New("websocket not supported");
  upgrade_ = limits;
  return {};
}

}  // namespace kavro::http
