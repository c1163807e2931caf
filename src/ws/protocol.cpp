/*
 * Encodes the live channel's outgoing events as JSON frames, each ending in a line feed, and
 * decodes incoming messages into typed requests. Every encoder goes through EncodeWith, which
 * writes the type, timestamp and optional session_id envelope, lets a callback write the payload,
 * and builds the frame in a shared string reserved from a size hint. DecodeMessage reads a
 * message's envelope and keeps its raw payload, which the per-type Decode functions then read into
 * their request records through ReadPayload. Refusal codes carry fixed names through an error
 * category, so CodeOf can recognize an Error that holds one.
 */
#include "ws/protocol.h"

#include <initializer_list>
#include <utility>

#include "common/json.h"
#include "common/json_record.h"
#include "common/time.h"

namespace kavro::ws {
namespace {

namespace json = boost::json;
using common::Error;
using common::Result;
using common::Status;

// The codes CodeOf tries, in this order; a code absent from this list is never returned by CodeOf,
// even when an Error carries it.
constexpr Code kCodes[] = {Code::kInvalidCredentials,   Code::kRateLimited,
                           Code::kNotAuthenticated,     Code::kTooManySubscriptions,
                           Code::kSessionIdTooLong,     Code::kTmuxError,
                           Code::kPolicyDenied,         Code::kConfirmRequired,
                           Code::kWatchOnly,            Code::kLineTooLong};

class CodeCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "live channel"; }
  // Goes through CodeName, so a value that no case names reads as "unknown".
  std::string message(int ev) const override {
    return std::string(CodeName(static_cast<Code>(ev)));
  }
};

// Writes the envelope around whatever `payload` writes (nothing: no key).
template <typename WritePayload>
Frame EncodeWith(std::string_view type, std::string_view ts, std::string_view pane_id,
                 size_t size_hint, WritePayload payload) {
  auto out = std::make_shared<std::string>();
  // The 96 bytes cover the envelope's keys and punctuation, on top of the payload's own hint and
  // the timestamp and pane identifier it copies.
  out->reserve(size_hint + 96 + ts.size() + pane_id.size());
  common::JsonWriter w(*out);
  w.BeginObject().Key("type").String(type).Key("ts").String(ts);
  // An empty pane identifier leaves the session_id key out entirely, which is how auth_ok, pong,
  // status and the other events not tied to a pane are written.
  if (!pane_id.empty()) w.Key("session_id").String(pane_id);
  payload(w);
  w.EndObject();
  out->push_back('\n');
  return out;
}

Frame EncodeBare(std::string_view type, std::string_view ts) {
  return EncodeWith(type, ts, "", 0, [](common::JsonWriter&) {});
}

// Reads the payload of `m` into `fields`. A message without one fails like
// an empty text would.
Status ReadPayload(const Message& m, std::string_view record,
                   std::initializer_list<common::RecordField> fields) {
  if (!m.payload) {
    // Parses an empty text so the error matches exactly what a client sending an empty payload
    // text would get; the fixed error below is used only if that parse does not fail.
    auto empty = common::ParseJsonValue(std::string_view{});
    if (!empty) return empty.error();
    return Error::New("unexpected end of JSON input");
  }
  return common::ReadRecord(*m.payload, record, fields);
}

}  // namespace

std::error_code make_error_code(Code c) {
  // One category object for the whole process, because std::error_code compares categories by
  // address.
  static const CodeCategory category;
  return {static_cast<int>(c), category};
}

std::string_view CodeName(Code c) {
  switch (c) {
    case Code::kInvalidCredentials:
      return "invalid_credentials";
    case Code::kRateLimited:
      return "rate_limited";
    case Code::kNotAuthenticated:
      return "not_authenticated";
    case Code::kTooManySubscriptions:
      return "too_many_subscriptions";
    case Code::kSessionIdTooLong:
      return "session_id_too_long";
    case Code::kTmuxError:
      return "tmux_error";
    case Code::kPolicyDenied:
      return "policy_denied";
    case Code::kConfirmRequired:
      return "confirm_required";
    case Code::kWatchOnly:
      return "watch_only";
    case Code::kLineTooLong:
      return "line_too_long";
  }
  // Reached for a value that no case names, such as an integer cast into Code.
  return "unknown";
}

Error Refusal(Code c, std::string reason) { return Error(std::move(reason), make_error_code(c)); }

std::optional<Code> CodeOf(const Error& e) {
  // Returns the first listed code that the error matches, or nullopt for an error that carries
  // none of them.
  for (Code c : kCodes) {
    if (e.Is(c)) return c;
  }
  return std::nullopt;
}

std::string Now() { return common::NowText(); }

namespace {
Frame EncodeRoleEvent(std::string_view type, std::string_view ts, std::string_view role) {
  return EncodeWith(type, ts, "", 32, [&](common::JsonWriter& w) {
    w.Key("payload").BeginObject().Key("role").String(role).EndObject();
  });
}
}  // namespace

Frame EncodeAuthOk(std::string_view ts, std::string_view role) {
  return EncodeRoleEvent("auth_ok", ts, role);
}

Frame EncodeRole(std::string_view ts, std::string_view role) {
  return EncodeRoleEvent("role", ts, role);
}

Frame EncodeAuthError(std::string_view ts, Code code) {
  return EncodeWith("auth_error", ts, "", 32, [&](common::JsonWriter& w) {
    w.Key("payload").BeginObject().Key("code").String(CodeName(code)).EndObject();
  });
}

Frame EncodePong(std::string_view ts) { return EncodeBare("pong", ts); }

Frame EncodeStatus(std::string_view ts, std::string_view reason, std::optional<Code> code) {
  return EncodeWith("status", ts, "", reason.size() + 64, [&](common::JsonWriter& w) {
    // The state is always "blocked"; the code key is written only when a code is given.
    w.Key("payload").BeginObject().Key("reason").String(reason).Key("state").String("blocked");
    if (code) w.Key("code").String(CodeName(*code));
    w.EndObject();
  });
}

Frame EncodeSessionList(std::string_view ts, const std::vector<tmux::Pane>& panes) {
  return EncodeWith("session_list", ts, "", panes.size() * 96, [&](common::JsonWriter& w) {
    // The pane list is built into a separate string and written raw as the payload, reusing
    // AppendPaneList; the hint allows 96 bytes per pane.
    std::string list;
    AppendPaneList(list, panes);
    w.Key("payload").Raw(list);
  });
}

Frame EncodeCommandBlocked(std::string_view ts, std::string_view pane_id,
                           std::string_view command, std::string_view rule) {
  return EncodeWith("command_blocked", ts, pane_id, command.size() + rule.size() + 32,
                    [&](common::JsonWriter& w) {
                      w.Key("payload")
                          .BeginObject()
                          .Key("command")
                          .String(command)
                          .Key("rule")
                          .String(rule)
                          .EndObject();
                    });
}

Frame EncodeOutput(std::string_view ts, std::string_view pane_id, const OutputPayload& payload) {
  // Escaping grows pane text a little (a line feed takes two bytes), so ask
  // for some slack up front rather than reallocating a large string.
  const size_t hint = payload.data.size() + payload.data.size() / 16 + 64;
  return EncodeWith("output", ts, pane_id, hint, [&](common::JsonWriter& w) {
    w.Key("payload")
        .BeginObject()
        .Key("data")
        .String(payload.data)
        .Key("seq")
        .Uint(payload.seq)
        .Key("full")
        .Bool(payload.full);
    // Only a styled change has screen facts: it adds styled:true and the cursor and size fields,
    // while a plain frame has no styled key at all.
    if (const tmux::ScreenFacts* f = payload.screen; f != nullptr) {
      w.Key("styled").Bool(true)
          .Key("cols").Int(f->cols)
          .Key("rows").Int(f->rows)
          .Key("cursor_x").Int(f->cursor_x)
          .Key("cursor_y").Int(f->cursor_y)
          .Key("cursor_visible").Bool(f->cursor_visible)
          .Key("alt_screen").Bool(f->alt_screen);
    }
    w.EndObject();
  });
}

void AppendPane(std::string& out, const tmux::Pane& pane) {
  common::JsonWriter w(out);
  w.BeginObject()
      .Key("id").String(pane.pane_id)
      .Key("session_name").String(pane.session_name)
      .Key("window_name").String(pane.window_name)
      .Key("pane_title").String(pane.pane_title)
      .EndObject();
}

void AppendPaneList(std::string& out, const std::vector<tmux::Pane>& panes) {
  // Two panes give "[{...},{...}]", and no panes give "[]".
  out.push_back('[');
  for (size_t i = 0; i < panes.size(); ++i) {
    if (i > 0) out.push_back(',');
    AppendPane(out, panes[i]);
  }
  out.push_back(']');
}

Result<Message> DecodeMessage(std::string_view text) {
  auto doc = common::ParseJsonValue(text);
  if (!doc) return doc.error();
  Message m;
  const json::value* payload = nullptr;
  // A record that fails to read, for example one with a field of the wrong type, fails the whole
  // message before its type is looked at.
  if (Status st = common::ReadRecord(
          *doc, "incoming",
          {{"type", &m.type_name}, {"session_id", &m.pane_id}, {"payload", &payload}});
      !st) {
    return st.error();
  }
  // The payload is copied out because it points into doc, which goes away when this function
  // returns.
  if (payload != nullptr) m.payload = *payload;
  static constexpr std::pair<std::string_view, MessageType> kTypes[] = {
      {"auth", MessageType::kAuth},
      {"ping", MessageType::kPing},
      {"input", MessageType::kInput},
      {"keys", MessageType::kKeys},
      {"resize", MessageType::kResize},
      {"subscribe", MessageType::kSubscribe},
  };
  // A name that is not in the table leaves m.type at its default while type_name keeps the text;
  // the names are distinct, so at most one entry matches.
  for (const auto& [name, type] : kTypes) {
    if (m.type_name == name) m.type = type;
  }
  return m;
}

Result<AuthRequest> DecodeAuth(const Message& m) {
  AuthRequest r;
  if (Status st = ReadPayload(m, "authPayload",
                              {{"device_id", &r.device_id}, {"device_token", &r.device_token}});
      !st) {
    return st.error();
  }
  return r;
}

Result<InputRequest> DecodeInput(const Message& m) {
  InputRequest r;
  if (Status st = ReadPayload(m, "inputPayload", {{"session_id", &r.pane_id}, {"data", &r.data}});
      !st) {
    return st.error();
  }
  return r;
}

Result<KeysRequest> DecodeKeys(const Message& m) {
  KeysRequest r;
  const json::value* keys = nullptr;
  if (Status st = ReadPayload(m, "keysPayload", {{"session_id", &r.pane_id}, {"keys", &keys}});
      !st) {
    return st.error();
  }
  // An absent or null keys list gives a request with no keys rather than an error.
  if (keys == nullptr || keys->is_null()) return r;
  if (!keys->is_array()) return common::Error::New("keys is not a list");
  // The count is checked before any item is read, so an oversized list costs no per-item work.
  if (keys->as_array().size() > kMaxKeysPerMessage) {
    return common::Errorf("too many keys (at most {})", kMaxKeysPerMessage);
  }
  for (const json::value& item : keys->as_array()) {
    std::string text, key;
    const json::value* text_seen = nullptr;
    const json::value* key_seen = nullptr;
    // The first pass reads both fields as raw values only to see which of them are present and
    // non-null.
    if (Status st = common::ReadRecord(item, "keysPayload.keys",
                                       {{"text", &text_seen}, {"key", &key_seen}});
        !st) {
      return st.error();
    }
    const bool is_text = text_seen != nullptr && !text_seen->is_null();
    const bool is_key = key_seen != nullptr && !key_seen->is_null();
    // Exactly one of the two must be set: {"text":"ls","key":null} is text, while
    // {"text":"a","key":"Enter"} and {} are both refused.
    if (is_text == is_key) return common::Error::New("a key item holds one of text and key");
    // The second pass reads the strings themselves, and it is this pass that fails when the set
    // field is not a string.
    if (Status st = common::ReadRecord(item, "keysPayload.keys", {{"text", &text}, {"key", &key}});
        !st) {
      return st.error();
    }
    if (is_text) {
      // Each item keeps its place in the list, so texts and keys stay in the order the client sent
      // them.
      r.keys.push_back({tmux::KeyInput::Kind::kText, std::move(text)});
    } else {
      r.keys.push_back({tmux::KeyInput::Kind::kKey, std::move(key)});
    }
  }
  return r;
}

Result<ResizeRequest> DecodeResize(const Message& m) {
  ResizeRequest r;
  if (Status st = ReadPayload(m, "resizePayload",
                              {{"session_id", &r.pane_id}, {"cols", &r.cols}, {"rows", &r.rows}});
      !st) {
    return st.error();
  }
  return r;
}

Result<SubscribeRequest> DecodeSubscribe(const Message& m) {
  SubscribeRequest r;
  if (Status st = ReadPayload(m, "subscribePayload",
                              {{"session_id", &r.pane_id},
                               {"from_seq", &r.from_seq},
                               {"styled", &r.styled}});
      !st) {
    return st.error();
  }
  return r;
}

}  // namespace kavro::ws
