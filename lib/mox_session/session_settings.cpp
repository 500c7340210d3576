// The desktop's view of the settings file: the fields it reads and writes, mapped onto the whole
// settings record so that a save keeps what the desktop does not know (saved hosts, default agent,
// other preferences).

#include "mox_node_srv/facade/workspace_cfg.hpp"
#include "mox_session/session_state.hpp"

namespace Session_state {

Settings_store workspace_cfg_store(std::optional<std::string> path) {
  Settings_store store;
  store.load = [path] {
    Mox_node_srv::Workspace_cfg::WorkspaceSettings w = Mox_node_srv::Workspace_cfg::load(path);
    Settings s;
    s.theme = w.theme;
    s.font_delta = w.font_delta;
    s.mono_family = w.mono_family;
    s.prose_family = w.prose_family;
    s.sans_family = w.sans_family;
    for (const auto& p : w.user_prefs) s.user[p.key] = p.value;
    return s;
  };
  store.save = [path](const Settings& s) -> std::expected<void, std::string> {
    std::expected<void, std::string> result;
    Mox_node_srv::Workspace_cfg::with_io_lock(path, [&] {
      Mox_node_srv::Workspace_cfg::WorkspaceSettings w = Mox_node_srv::Workspace_cfg::load_unlocked(path);
      if (s.theme) w.theme = *s.theme;
      w.font_delta = s.font_delta;
      w.mono_family = s.mono_family;
      w.prose_family = s.prose_family;
      w.sans_family = s.sans_family;
      for (const auto& [k, v] : s.user) w = Mox_node_srv::Workspace_cfg::upsert_user_setting(std::move(w), k, v);
      result = Mox_node_srv::Workspace_cfg::save_unlocked(path, w);
    });
    return result;
  };
  return store;
}

}  // namespace Session_state
