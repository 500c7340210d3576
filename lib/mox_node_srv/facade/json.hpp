#pragma once
// The JSON values that the settings' and the local models' operations take and answer, and their
// printer.

#include "mox_node_srv/srv_common/json.hpp"

namespace Mox_node_srv {

namespace Json {
using ::Json::Array;
using ::Json::Object;
using ::Json::Value;
using ::Json::to_string;
}  // namespace Json

}  // namespace Mox_node_srv
