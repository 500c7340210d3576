#pragma once
// The workspace settings file, its keys and the font families it names.

#include "mox_node_srv/daemon/settings_json.hpp"
#include "mox_node_srv/daemon/workspace_cfg.hpp"
#include "mox_node_srv/daemon/workspace_fonts.hpp"
#include "mox_node_srv/facade/json.hpp"

namespace Mox_node_srv {

namespace Workspace_cfg {
using ::Workspace_cfg::decode_json_or_string;
using ::Workspace_cfg::default_mono_family;
using ::Workspace_cfg::default_prose_family;
using ::Workspace_cfg::default_sans_family;
using ::Workspace_cfg::del_json;
using ::Workspace_cfg::derive_host_alias;
using ::Workspace_cfg::discover_font_families;
using ::Workspace_cfg::find_font_family;
using ::Workspace_cfg::find_user_setting;
using ::Workspace_cfg::get_json;
using ::Workspace_cfg::list_json;
using ::Workspace_cfg::load;
using ::Workspace_cfg::normalize_default_agent;
using ::Workspace_cfg::normalize_setting_key;
using ::Workspace_cfg::remove_user_setting;
using ::Workspace_cfg::save;
using ::Workspace_cfg::save_res;
using ::Workspace_cfg::set_json;
using ::Workspace_cfg::update;
using ::Workspace_cfg::upsert_saved_host;
using ::Workspace_cfg::upsert_user_setting;
// `default` is a keyword: the defaults record goes by this name.
using ::Workspace_cfg::defaults;

using ::Workspace_cfg::FontFamily;
using ::Workspace_cfg::FontRole;
using ::Workspace_cfg::Path;
using ::Workspace_cfg::WorkspaceSettings;
using ::Workspace_cfg::load_unlocked;
using ::Workspace_cfg::not_utf8_message;
using ::Workspace_cfg::save_unlocked;
using ::Workspace_cfg::with_io_lock;
}  // namespace Workspace_cfg

}  // namespace Mox_node_srv
