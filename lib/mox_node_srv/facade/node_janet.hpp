#pragma once
// Calls into the node's Janet control.

#include "mox_node_srv/janet_ctl/node_janet.hpp"

namespace Mox_node_srv {

namespace Node_janet {
using ::Node_janet::call;

using ::Node_janet::set_settings_handler;
}  // namespace Node_janet

}  // namespace Mox_node_srv
