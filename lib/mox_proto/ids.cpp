/*
 * Builds ids from 64-bit integers, testing the range before the cast, since narrowing first would
 * silently turn 4,294,967,296 into 0.
 */
#include "mox_proto/ids.hpp"

#include <stdexcept>

#include "mox_proto/wire.hpp"

namespace Mox_proto {

Viewer_id Viewer_id::of_u32_exn(std::int64_t v) {
  if (!check_u32(v)) throw std::invalid_argument("Viewer_id.of_u32_exn");
  return Viewer_id(static_cast<std::uint32_t>(v));
}

Node_id Node_id::of_u32_exn(std::int64_t v) {
  if (!check_u32(v)) throw std::invalid_argument("Node_id.of_u32_exn");
  return Node_id(static_cast<std::uint32_t>(v));
}

}  // namespace Mox_proto
