// The session and pane endpoints: the pane listing, and the pane actions
// (a command line, split, new window, close, rename), each handed to the
// action path with the device that asked; this file only reads requests and
// writes answers.
#ifndef KAVRO_SERVER_PANES_H_
#define KAVRO_SERVER_PANES_H_

#include <string>

#include "actions/actions.h"
#include "common/time.h"
#include "server/http_types.h"

namespace kavro::tmux {
class Tmux;
}

namespace kavro::server {

// Who acts on a pane over HTTP: the device the guard checked.
actions::Actor PaneActor(const Request& r);

// GET /api/v1/sessions: every pane.
void HandleListPanes(tmux::Tmux& tmux, ResponseWriter& w, Request& r);
// POST /api/v1/sessions/{id}/command: {"command", "require_confirm"}.
void HandleCommand(actions::PaneActions& actions, ResponseWriter& w, Request& r);
// POST /api/v1/panes/{id}/split: {"direction"}.
void HandleSplitPane(actions::PaneActions& actions, ResponseWriter& w, Request& r);
// POST /api/v1/panes/{id}/new_window: {"name"}.
void HandleNewWindow(actions::PaneActions& actions, ResponseWriter& w, Request& r);
// POST /api/v1/panes/{id}/close: {"require_confirm"}.
void HandleClosePane(actions::PaneActions& actions, ResponseWriter& w, Request& r);
// POST /api/v1/panes/{id}/rename_window: {"name"}.
void HandleRenameWindow(actions::PaneActions& actions, ResponseWriter& w, Request& r);

// The command identifier: UTC time as 20250301T101530.000123400.
std::string CommandId(common::Time t);

}  // namespace kavro::server

#endif  // KAVRO_SERVER_PANES_H_
