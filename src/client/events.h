// The WebSocket messages between kavroctl and the agent: the events the
// agent sends (read with Boost.JSON) and the messages kavroctl sends
// (written with the common JSON writer).
#ifndef KAVRO_CLIENT_EVENTS_H_
#define KAVRO_CLIENT_EVENTS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/keys.h"
#include "common/error.h"

namespace kavro::client {

struct PaneInfo {
  std::string id;
  std::string session_name;
  std::string window_name;
  std::string pane_title;
};

// One agent event. Only the members of the event's type are filled.
struct AgentEvent {
  std::string type;        // "output", "auth_ok", "status", ...
  std::string ts;
  std::string session_id;  // the pane, when the event concerns one
  // "output"
  std::string data;
  uint64_t seq = 0;
  bool full = false;
  // "auth_error": code ("rate_limited", "invalid_credentials"); "status":
  // the code of a refusal ("not_authenticated", "tmux_error", ...; none for
  // a message the agent could not read, nor from agents before codes)
  std::string code;
  // "status": reason; "command_blocked": command and rule
  std::string reason;
  std::string command;
  std::string rule;
  // "session_list"
  std::vector<PaneInfo> panes;
};

// Parses one event message (a JSON object and a line feed). Unknown types
// parse fine and carry only their envelope.
common::Result<AgentEvent> ParseAgentEvent(std::string_view text);

// Client messages, each one JSON object.
std::string AuthMessage(std::string_view device_id, std::string_view token);
// `from_seq` counts styled changes when `styled`, plain ones otherwise.
std::string SubscribeMessage(std::string_view pane, uint64_t from_seq, bool styled = false);
std::string InputMessage(std::string_view pane, std::string_view data);
// Keys mode: texts typed as they stand and tmux key names, in order.
std::string KeysMessage(std::string_view pane, const std::vector<KeyItem>& keys);
std::string PingMessage();

// Pane records as the agent lists them (the "sessions" array of the pane
// listing, the "session_list" payload, the "pane" of a created pane).
common::Result<PaneInfo> ParsePane(const std::string& json_object_text);

}  // namespace kavro::client

#endif  // KAVRO_CLIENT_EVENTS_H_
