// The live channel's wire format: every event the agent sends on /ws and
// every message it reads there, encoded and decoded here and nowhere else.
//
// An event is one JSON object and a line feed:
//   {"type":T,"ts":RFC3339[,"session_id":PANE][,"payload":{...}]}
// Refusals carry a code clients branch on (Code); the "reason" beside it is
// for people and may change. The pane listing's form is shared with the
// HTTP API, which lists panes the same way.
#ifndef KAVRO_WS_PROTOCOL_H_
#define KAVRO_WS_PROTOCOL_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/json/value.hpp>

#include "common/error.h"
#include "tmux/tmux.h"

namespace kavro::ws {

// One encoded event. Encoded once, the same bytes go to every recipient.
using Frame = std::shared_ptr<const std::string>;

// What a refusal is, as clients see it. An error carrying one of these
// (common::Error::Is) is answered with its wire name.
enum class Code {
  // "auth_error": unknown device, wrong token and revoked device alike, so
  // that strangers cannot learn which identifiers were revoked.
  kInvalidCredentials = 1,
  // "auth_error": the address is past the guessing limit; try again later.
  kRateLimited,
  // "status" refusals.
  kNotAuthenticated,
  kTooManySubscriptions,
  kSessionIdTooLong,
  kTmuxError,
  kPolicyDenied,
  kConfirmRequired,
  kWatchOnly,
  kLineTooLong,
};
std::error_code make_error_code(Code c);
// The code's text on the wire, e.g. "too_many_subscriptions".
std::string_view CodeName(Code c);
// An error with `reason` as its text that carries `c`.
common::Error Refusal(Code c, std::string reason);
// The first wire code in `e`'s chain, if any.
std::optional<Code> CodeOf(const common::Error& e);

// The time stamp of events (RFC 3339, UTC, up to nine fraction digits).
std::string Now();

// ---------------------------------------------------------------------------
// Events, each stamped `ts`.

// "auth_ok" with {"role"}: the device is in, and may do what its role
// ("drive" or "watch") lets it.
Frame EncodeAuthOk(std::string_view ts, std::string_view role);
// "role" with {"role"}: the device's role changed; it applies to the
// device's next action.
Frame EncodeRole(std::string_view ts, std::string_view role);
// "auth_error" with {"code"}: kInvalidCredentials or kRateLimited.
Frame EncodeAuthError(std::string_view ts, Code code);
// "pong", the answer to "ping".
Frame EncodePong(std::string_view ts);
// "status" with {"reason","state":"blocked"[,"code"]}: a message was refused
// or failed. A message that could not be read has no code.
Frame EncodeStatus(std::string_view ts, std::string_view reason, std::optional<Code> code);
// "session_list" with the panes as a JSON array (AppendPaneList).
Frame EncodeSessionList(std::string_view ts, const std::vector<tmux::Pane>& panes);
// "command_blocked" for `pane_id` with {"command","rule"}: the policy
// refused typed input.
Frame EncodeCommandBlocked(std::string_view ts, std::string_view pane_id,
                           std::string_view command, std::string_view rule);

// The payload of an "output" event: change `seq` of a pane, whole text
// (`full`) or what follows the previous change's text. With `screen`, the
// event of a styled subscription: `data` holds the text with its SGR
// escapes, and the payload also carries "styled":true and the screen's
// facts as flat fields ("cols", "rows", "cursor_x", "cursor_y",
// "cursor_visible", "alt_screen"). Styled changes are numbered apart from
// plain ones.
struct OutputPayload {
  std::string_view data;
  uint64_t seq = 0;
  bool full = false;
  const tmux::ScreenFacts* screen = nullptr;
};
// "output" for `pane_id`, written in one pass without an intermediate copy
// of the (possibly large) data.
Frame EncodeOutput(std::string_view ts, std::string_view pane_id, const OutputPayload& payload);

// A pane as a JSON object, every key always present, appended to `out`.
void AppendPane(std::string& out, const tmux::Pane& pane);
// The panes as a JSON array (empty: "[]").
void AppendPaneList(std::string& out, const std::vector<tmux::Pane>& panes);

// ---------------------------------------------------------------------------
// Messages from clients. Read leniently by the rules of common::ReadRecord
// (keys in any letter case, the last of equal keys wins, unknown keys and
// null ignored); a member of the wrong type fails with the text clients see.

enum class MessageType { kAuth, kPing, kInput, kKeys, kResize, kSubscribe, kOther };

// A message whose envelope is read; its payload is read by its type's
// Decode function below. Unknown types (letter case counts) are kOther.
struct Message {
  MessageType type = MessageType::kOther;
  std::string type_name;
  // The envelope's "session_id" (read, and checked to be text, but unused).
  std::string pane_id;
  // Absent when the message has none (a null one is kept: it reads as
  // an empty record).
  std::optional<boost::json::value> payload;
};
common::Result<Message> DecodeMessage(std::string_view text);

struct AuthRequest {
  std::string device_id;
  std::string device_token;
};
struct InputRequest {
  std::string pane_id;
  std::string data;
};
// Keys mode: literal texts and tmux key names, in order.
struct KeysRequest {
  std::string pane_id;
  std::vector<tmux::KeyInput> keys;
};
// The most items one "keys" message may carry.
inline constexpr size_t kMaxKeysPerMessage = 256;
struct ResizeRequest {
  std::string pane_id;
  int64_t cols = 0;
  int64_t rows = 0;
};
// `from_seq` counts in the subscription's kind: styled changes when
// `styled`, plain ones otherwise.
struct SubscribeRequest {
  std::string pane_id;
  uint64_t from_seq = 0;
  bool styled = false;
};
// A missing payload fails as an empty text would.
common::Result<AuthRequest> DecodeAuth(const Message& m);
common::Result<InputRequest> DecodeInput(const Message& m);
// Each item is {"text": T} or {"key": NAME}, exactly one of them; fails on
// more than kMaxKeysPerMessage items. Key names are checked by the action
// path, not here.
common::Result<KeysRequest> DecodeKeys(const Message& m);
common::Result<ResizeRequest> DecodeResize(const Message& m);
common::Result<SubscribeRequest> DecodeSubscribe(const Message& m);

}  // namespace kavro::ws

template <>
struct std::is_error_code_enum<kavro::ws::Code> : std::true_type {};

#endif  // KAVRO_WS_PROTOCOL_H_
