#pragma once
// The panel messages and requests a desktop speaks, and the calls that send them.

#include "mox_node_srv/panel_ipc/canvas_bin.hpp"
#include "mox_node_srv/panel_ipc/client.hpp"
#include "mox_node_srv/panel_ipc/message.hpp"
#include "mox_node_srv/panel_ipc/request.hpp"
#include "mox_node_srv/panel_ipc/snapshot.hpp"

namespace Mox_node_srv {

namespace Panel_ipc {
using ::Panel_ipc::body_digest;
using ::Panel_ipc::call_sync;
using ::Panel_ipc::decode_canvas_bin;
using ::Panel_ipc::decode_msg;
using ::Panel_ipc::decode_req;
using ::Panel_ipc::encode_canvas_bin;
using ::Panel_ipc::encode_msg;
using ::Panel_ipc::encode_req;
using ::Panel_ipc::find_panel;
}  // namespace Panel_ipc

}  // namespace Mox_node_srv
