// A module's header included directly.
#include "mox_node_srv/low/low.hpp"
