/*
 * Turns the agent's WebSocket messages into AgentEvent records and builds the JSON messages
 * kavroctl sends. ParseAgentEvent reads the envelope strings through TakeString and requires a
 * type. It then fills only the members that belong to the types it recognises; the items of a
 * session_list payload go through PaneFromValue, which ParsePane also uses for a single pane
 * object. Each builder writes one object of the form {"type": ..., "payload": {...}} with the
 * common JsonWriter, except PingMessage, which has no payload.
 */
#include "client/events.h"

#include <boost/json.hpp>

#include "common/json.h"

namespace kavro::client {

namespace json = boost::json;

namespace {

// The string member `key` of `obj`, "" when missing; an error when present
// with another type.
common::Status TakeString(const json::object& obj, std::string_view key, std::string& out) {
  // A missing member and a JSON null both leave `out` untouched, so the caller's default (empty)
  // stands; only a value that is present and not a string fails.
  const json::value* v = obj.if_contains(key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return common::Errorf("\"{}\" is not a string", key);
  out = std::string(v->as_string());
  return {};
}

common::Result<PaneInfo> PaneFromValue(const json::value& v) {
  if (!v.is_object()) return common::Error::New("pane is not an object");
  const json::object& o = v.as_object();
  PaneInfo p;
  // Each pair binds a JSON key to the PaneInfo member it fills; the first field that is not a
  // string aborts the whole pane.
  for (auto [key, dst] : {std::pair<std::string_view, std::string*>{"id", &p.id},
                          {"session_name", &p.session_name},
                          {"window_name", &p.window_name},
                          {"pane_title", &p.pane_title}}) {
    auto st = TakeString(o, key, *dst);
    if (!st) return st.error();
  }
  return p;
}

}  // namespace

common::Result<AgentEvent> ParseAgentEvent(std::string_view text) {
  auto parsed = common::ParseJsonValue(text);
  if (!parsed) return parsed.error();
  if (!parsed->is_object()) return common::Error::New("event is not a JSON object");
  const json::object& obj = parsed->as_object();
  AgentEvent ev;
  for (auto [key, dst] : {std::pair<std::string_view, std::string*>{"type", &ev.type},
                          {"ts", &ev.ts},
                          {"session_id", &ev.session_id}}) {
    auto st = TakeString(obj, key, *dst);
    if (!st) return st.error();
  }
  // An empty type covers both a missing "type" and "type": "". Both are rejected because the
  // branches below choose what to read by the type.
  if (ev.type.empty()) return common::Error::New("event without a type");
  const json::value* payload = obj.if_contains("payload");
  if (ev.type == "output") {
    if (payload == nullptr || !payload->is_object()) {
      return common::Error::New("output event without a payload");
    }
    const json::object& p = payload->as_object();
    auto st = TakeString(p, "data", ev.data);
    if (!st) return st.error();
    // "seq" is required. Boost.JSON stores an integer as int64 when it fits and as uint64 only
    // above the int64 range, so both kinds are accepted. A negative number, or a double such as
    // 5.0, is refused.
    const json::value* seq = p.if_contains("seq");
    if (seq == nullptr) return common::Error::New("output event without \"seq\"");
    if (seq->is_uint64()) {
      ev.seq = seq->as_uint64();
    } else if (seq->is_int64() && seq->as_int64() >= 0) {
      ev.seq = static_cast<uint64_t>(seq->as_int64());
    } else {
      return common::Error::New("\"seq\" is not an unsigned integer");
    }
    // "full" is required for output events; a missing one gives the same error as a value that is
    // not a boolean.
    const json::value* full = p.if_contains("full");
    if (full == nullptr || !full->is_bool()) {
      return common::Error::New("\"full\" is not a boolean");
    }
    ev.full = full->as_bool();
  } else if (ev.type == "status" || ev.type == "command_blocked") {
    // For these two types a missing or non-object payload is accepted and leaves the strings
    // empty. Both types read the same four keys, so a status that carries "command" fills that
    // member too.
    if (payload != nullptr && payload->is_object()) {
      const json::object& p = payload->as_object();
      for (auto [key, dst] : {std::pair<std::string_view, std::string*>{"reason", &ev.reason},
                              {"command", &ev.command},
                              {"rule", &ev.rule},
                              {"code", &ev.code}}) {
        auto st = TakeString(p, key, *dst);
        if (!st) return st.error();
      }
    }
  } else if (ev.type == "auth_error") {
    if (payload != nullptr && payload->is_object()) {
      auto st = TakeString(payload->as_object(), "code", ev.code);
      if (!st) return st.error();
    }
  } else if (ev.type == "session_list") {
    // A payload that is not an array gives an event with no panes. One malformed item fails the
    // whole event rather than being skipped.
    if (payload != nullptr && payload->is_array()) {
      for (const json::value& item : payload->as_array()) {
        auto pane = PaneFromValue(item);
        if (!pane) return pane.error();
        ev.panes.push_back(std::move(*pane));
      }
    }
  }
  // Types not matched above (such as "auth_ok") come back with only type, ts and session_id
  // filled.
  return ev;
}

common::Result<PaneInfo> ParsePane(const std::string& text) {
  auto parsed = common::ParseJsonValue(text);
  if (!parsed) return parsed.error();
  return PaneFromValue(*parsed);
}

std::string AuthMessage(std::string_view device_id, std::string_view token) {
  std::string out;
  common::JsonWriter w(out);
  // The nested BeginObject calls are closed in reverse order: first the payload, then the outer
  // object.
  w.BeginObject().Key("type").String("auth").Key("payload").BeginObject();
  w.Key("device_id").String(device_id).Key("device_token").String(token);
  w.EndObject().EndObject();
  return out;
}

std::string SubscribeMessage(std::string_view pane, uint64_t from_seq, bool styled) {
  std::string out;
  common::JsonWriter w(out);
  w.BeginObject().Key("type").String("subscribe").Key("payload").BeginObject();
  w.Key("session_id").String(pane).Key("from_seq").Uint(from_seq);
  // "styled" is written only when true, so an unstyled subscription has no such member at all.
  if (styled) w.Key("styled").Bool(true);
  w.EndObject().EndObject();
  return out;
}

std::string InputMessage(std::string_view pane, std::string_view data) {
  std::string out;
  common::JsonWriter w(out);
  w.BeginObject().Key("type").String("input").Key("payload").BeginObject();
  w.Key("session_id").String(pane).Key("data").String(data);
  w.EndObject().EndObject();
  return out;
}

std::string KeysMessage(std::string_view pane, const std::vector<KeyItem>& keys) {
  std::string out;
  common::JsonWriter w(out);
  w.BeginObject().Key("type").String("keys").Key("payload").BeginObject();
  w.Key("session_id").String(pane).Key("keys").BeginArray();
  for (const KeyItem& k : keys) {
    // Each item becomes a one-member object, {"text": ...} for literal text or {"key": ...} for a
    // tmux key name, kept in the given order.
    w.BeginObject().Key(k.kind == KeyItem::Kind::kText ? "text" : "key").String(k.value).EndObject();
  }
  w.EndArray().EndObject().EndObject();
  return out;
}

// The keepalive has no payload and no variable part, so it is a fixed literal.
std::string PingMessage() { return "{\"type\":\"ping\"}"; }

}  // namespace kavro::client
