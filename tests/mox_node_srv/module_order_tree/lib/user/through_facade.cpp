// Through the facade: by its full name, by an alias of it, and a mention in a comment
// (Low_inner::answer) that names nothing.
#include "mox_node_srv/facade/low.hpp"

namespace Low = Mox_node_srv::Low_inner;

int twice() { return Mox_node_srv::Low_inner::answer() + Low::answer(); }
