#pragma once
// Panel badges and colour themes by name: all that a desktop's panel records need of the commons.

#include "mox_node_srv/srv_common/badge.hpp"

namespace Mox_node_srv {

using Srv_common::allows_default_wrap;
using Srv_common::default_hollin_theme;
using Srv_common::of_badge;
using Srv_common::parse_hollin_theme;
using Srv_common::supports_live;
using Srv_common::theme_name;

using Srv_common::Badge;
using Srv_common::Badge_kind;
using Srv_common::Theme;

}  // namespace Mox_node_srv
