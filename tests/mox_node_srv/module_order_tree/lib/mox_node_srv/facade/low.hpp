#pragma once
#include "mox_node_srv/low/low.hpp"

namespace Mox_node_srv {
namespace Low_inner {
using ::Low_inner::answer;
}  // namespace Low_inner
}  // namespace Mox_node_srv
