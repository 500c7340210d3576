// Linked into the programs that carry the built prelude: their VMs load it instead of compiling
// the text.

#include "mox_native_core/janet_prelude_image.hpp"
#include "mox_native_core/prelude_image_data.hpp"

namespace {

const bool registered = (Mox_janet_prelude::use_image(Mox_janet_prelude_data::prelude_image()), true);

}  // namespace
