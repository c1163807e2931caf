#include "server/panes.h"

#include <fmt/format.h>

#include "actions/actions.h"
#include "common/json.h"
#include "server/reply.h"
#include "server/textutil.h"
#include "tmux/tmux.h"
#include "ws/protocol.h"

namespace kavro::server {
namespace {

// A refusal of the action path answers 409 with its reason; any other
// failure is tmux's, answered 400 with its text.
void WriteFailure(ResponseWriter& w, const common::Error& err) {
  if (err.Is(actions::Errc::kWatchOnly)) {
    WriteErr(w, 403, err.message());
    return;
  }
  if (!err.Is(actions::Errc::kPolicyDenied) && !err.Is(actions::Errc::kConfirmRequired) &&
      !err.Is(actions::Errc::kLineTooLong)) {
    WriteErr(w, 400, err.message());
    return;
  }
  std::string body;
  common::JsonWriter(body).BeginObject().Key("accepted").Bool(false).Key("reason")
      .String(err.message()).EndObject();
  WriteJson(w, 409, body);
}

// The answer of an action that only succeeds or fails.
void Answer(ResponseWriter& w, const common::Status& st) {
  if (!st) {
    WriteFailure(w, st.error());
    return;
  }
  WriteJson(w, 200, R"({"accepted":true})");
}

// The answer of an action that makes a pane: the pane.
void Answer(ResponseWriter& w, const common::Result<tmux::Pane>& pane) {
  if (!pane) {
    WriteFailure(w, pane.error());
    return;
  }
  std::string body = R"({"pane":)";
  ws::AppendPane(body, *pane);
  body += '}';
  WriteJson(w, 200, body);
}

}  // namespace

actions::Actor PaneActor(const Request& r) {
  return {"http", std::string(r.Header("X-Device-Id"))};
}

std::string CommandId(common::Time t) {
  common::CivilTime c = common::ToCivilUTC(t);
  return fmt::format("{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}.{:09d}", c.year, c.month, c.day,
                     c.hour, c.minute, c.second, t.nsec);
}

void HandleListPanes(tmux::Tmux& tmux, ResponseWriter& w, Request&) {
  auto panes = tmux.ListPanes();
  if (!panes) {
    WriteErr(w, 500, panes.error().message());
    return;
  }
  std::string body = R"({"sessions":)";
  ws::AppendPaneList(body, *panes);
  body += '}';
  WriteJson(w, 200, body);
}

void HandleCommand(actions::PaneActions& actions, ResponseWriter& w, Request& r) {
  std::string command;
  bool confirmed = false;
  if (ReadBody(r.msg.body(), {{"command", &command},
                              {"require_confirm", &confirmed}}) != BodyRead::kOK) {
    WriteErr(w, 400, "invalid json");
    return;
  }
  if (auto st = actions.Command(PaneActor(r), r.Var("id"), command, confirmed); !st) {
    WriteFailure(w, st.error());
    return;
  }
  std::string body;
  common::JsonWriter(body).BeginObject().Key("accepted").Bool(true).Key("command_id")
      .String(CommandId(common::Now())).EndObject();
  WriteJson(w, 200, body);
}

void HandleSplitPane(actions::PaneActions& actions, ResponseWriter& w, Request& r) {
  std::string direction;
  (void)ReadBody(r.msg.body(), {{"direction", &direction}});  // unreadable: no direction
  Answer(w, actions.Split(PaneActor(r), r.Var("id"), direction));
}

void HandleNewWindow(actions::PaneActions& actions, ResponseWriter& w, Request& r) {
  std::string name;
  (void)ReadBody(r.msg.body(), {{"name", &name}});  // unreadable: no name
  Answer(w, actions.NewWindow(PaneActor(r), r.Var("id"), name));
}

void HandleClosePane(actions::PaneActions& actions, ResponseWriter& w, Request& r) {
  bool confirmed = false;
  (void)ReadBody(r.msg.body(), {{"require_confirm", &confirmed}});  // unreadable: false
  Answer(w, actions.ClosePane(PaneActor(r), r.Var("id"), confirmed));
}

void HandleRenameWindow(actions::PaneActions& actions, ResponseWriter& w, Request& r) {
  std::string name;
  if (ReadBody(r.msg.body(), {{"name", &name}}) != BodyRead::kOK) {
    WriteErr(w, 400, "invalid json");
    return;
  }
  Answer(w, actions.RenameWindow(PaneActor(r), r.Var("id"), name));
}

}  // namespace kavro::server
