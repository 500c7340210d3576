// The facade's header, and then the module's own namespace by name.
#include "mox_node_srv/facade/low.hpp"

int inner() { return Low_inner::answer(); }
