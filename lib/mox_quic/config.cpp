/*
 * Builds the defaults once, on the first call, and shares them.
 */
#include "mox_quic/config.hpp"

namespace Mox_quic {

const Transport_config& default_config() {
  static const Transport_config config{};
  return config;
}

}  // namespace Mox_quic
