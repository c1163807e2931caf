// The JSON form of panes, shared by every answer that lists them.
#include <string>
#include <vector>

#include "common/json.h"
#include "tmux/tmux.h"

namespace kavro::tmux {

void AppendPaneJson(std::string& out, const Pane& pane) {
  common::JsonWriter w(out);
  w.BeginObject()
      .Key("id").String(pane.pane_id)
      .Key("session_name").String(pane.session_name)
      .Key("window_name").String(pane.window_name)
      .Key("pane_title").String(pane.pane_title)
      .EndObject();
}

void AppendPaneListJson(std::string& out, const std::vector<Pane>& panes) {
  out.push_back('[');
  for (size_t i = 0; i < panes.size(); ++i) {
    if (i > 0) out.push_back(',');
    AppendPaneJson(out, panes[i]);
  }
  out.push_back(']');
}

}  // namespace kavro::tmux
