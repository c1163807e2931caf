// The session and pane endpoints: list the panes, send a command line (after
// the policy), split, open a window, close a pane (only when confirmed) and
// rename a window. Every outcome but listing and a malformed body is audited
// before the answer goes out; window names asked for are audited as the
// entry's command.
#include <fmt/format.h>

#include "common/json.h"
#include "common/time.h"
#include "metrics/metrics.h"
#include "policy/policy.h"
#include "server/api.h"
#include "server/textutil.h"
#include "tmux/tmux.h"

namespace kavro::server {
namespace {

audit::Entry paneEntry(const Request& r, std::string_view action, std::string_view result) {
  audit::Entry e;
  e.Source = "http";
  e.DeviceID = std::string(r.Header("X-Device-Id"));
  e.SessionID = std::string(r.Var("id"));
  e.Action = std::string(action);
  e.Result = std::string(result);
  return e;
}

audit::Entry paneError(const Request& r, std::string_view action, const common::Error& err) {
  audit::Entry e = paneEntry(r, action, "error");
  e.Error = err.message();
  return e;
}

void writeAccepted(ResponseWriter& w) { writeJSON(w, 200, R"({"accepted":true})"); }

void writeRefused(ResponseWriter& w, std::string_view reason) {
  std::string body;
  common::JsonWriter(body).BeginObject().Key("accepted").Bool(false).Key("reason").String(reason)
      .EndObject();
  writeJSON(w, 409, body);
}

void writePane(ResponseWriter& w, const tmux::Pane& pane) {
  std::string body = R"({"pane":)";
  tmux::AppendPaneJson(body, pane);
  body += '}';
  writeJSON(w, 200, body);
}

}  // namespace

std::string commandID(common::Time t) {
  common::CivilTime c = common::ToCivilUTC(t);
  return fmt::format("{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}.{:09d}", c.year, c.month, c.day,
                     c.hour, c.minute, c.second, t.nsec);
}

void API::handleListSessions(ResponseWriter& w, Request&) const {
  auto panes = Tmux->ListPanes();
  if (!panes) {
    writeErr(w, 500, panes.error().message());
    return;
  }
  std::string body = R"({"sessions":)";
  tmux::AppendPaneListJson(body, *panes);
  body += '}';
  writeJSON(w, 200, body);
}

void API::handleCommand(ResponseWriter& w, Request& r) const {
  std::string command;
  bool confirmed = false;
  if (ReadBody(r.msg.body(), {{"command", &command},
                              {"require_confirm", &confirmed}}) != BodyRead::kOK) {
    writeErr(w, 400, "invalid json");
    return;
  }
  const std::string_view pane = r.Var("id");
  policy::Decision d = Policy->Evaluate(command, confirmed);
  if (!d.Allowed) {
    if (Metrics != nullptr) Metrics->IncCommandsBlocked();
    audit::Entry e = paneEntry(r, "command", "blocked");
    e.Command = command;
    e.Rule = d.Rule;
    writeAudit(std::move(e));
    writeRefused(w, d.Rule);
    return;
  }
  if (auto st = Tmux->SendCommand(pane, command); !st) {
    audit::Entry e = paneError(r, "command", st.error());
    e.Command = command;
    writeAudit(std::move(e));
    writeErr(w, 400, st.error().message());
    return;
  }
  if (Metrics != nullptr) Metrics->IncCommandsSent();
  audit::Entry e = paneEntry(r, "command", "sent");
  e.Command = command;
  writeAudit(std::move(e));
  std::string body;
  common::JsonWriter(body).BeginObject().Key("accepted").Bool(true).Key("command_id")
      .String(commandID(common::Now())).EndObject();
  writeJSON(w, 200, body);
}

void API::handleSplitPane(ResponseWriter& w, Request& r) const {
  std::string direction;
  (void)ReadBody(r.msg.body(), {{"direction", &direction}});  // unreadable: no direction
  auto pane = Tmux->SplitPane(r.Var("id"), direction);
  if (!pane) {
    writeAudit(paneError(r, "split_pane", pane.error()));
    writeErr(w, 400, pane.error().message());
    return;
  }
  writeAudit(paneEntry(r, "split_pane", "created"));
  writePane(w, *pane);
}

void API::handleNewWindow(ResponseWriter& w, Request& r) const {
  std::string name;
  (void)ReadBody(r.msg.body(), {{"name", &name}});  // unreadable: no name
  auto pane = Tmux->NewWindowFromPane(r.Var("id"), name);
  if (!pane) {
    audit::Entry e = paneError(r, "new_window", pane.error());
    e.Command = name;
    writeAudit(std::move(e));
    writeErr(w, 400, pane.error().message());
    return;
  }
  audit::Entry e = paneEntry(r, "new_window", "created");
  e.Command = name;
  writeAudit(std::move(e));
  writePane(w, *pane);
}

void API::handleClosePane(ResponseWriter& w, Request& r) const {
  bool confirmed = false;
  (void)ReadBody(r.msg.body(), {{"require_confirm", &confirmed}});  // unreadable: false
  if (!confirmed) {
    writeAudit(paneEntry(r, "close_pane", "confirm_required"));
    writeRefused(w, "confirm_required");
    return;
  }
  if (auto st = Tmux->KillPane(r.Var("id")); !st) {
    writeAudit(paneError(r, "close_pane", st.error()));
    writeErr(w, 400, st.error().message());
    return;
  }
  writeAudit(paneEntry(r, "close_pane", "closed"));
  writeAccepted(w);
}

void API::handleRenameWindow(ResponseWriter& w, Request& r) const {
  std::string name;
  if (ReadBody(r.msg.body(), {{"name", &name}}) != BodyRead::kOK) {
    writeErr(w, 400, "invalid json");
    return;
  }
  if (auto st = Tmux->RenameWindowFromPane(r.Var("id"), name); !st) {
    audit::Entry e = paneError(r, "rename_window", st.error());
    e.Command = name;
    writeAudit(std::move(e));
    writeErr(w, 400, st.error().message());
    return;
  }
  audit::Entry e = paneEntry(r, "rename_window", "renamed");
  e.Command = name;
  writeAudit(std::move(e));
  writeAccepted(w);
}

}  // namespace kavro::server
