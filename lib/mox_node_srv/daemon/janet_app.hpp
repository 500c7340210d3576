#pragma once
// A live Janet app as a host context keeps it: a session of this process, or a VM of the node's own
// Janet service, with what is known of its source.

#include <string>
#include <variant>
#include <vector>

#include "mox_native_core/janet.hpp"

namespace Daemon_types {

struct RemoteJanetApp {
  bool stopped = false;
  bool tick_in_flight = false;
  std::vector<std::string> managed_titles;
  int hook_mask = 0;
};

struct Janet_app {
  std::string key;
  // The path the app was started from, as given (absolute, or relative to the host's root): what
  // a profile keeps to start it again, where the key is clamped into the root.
  std::string path;
  // BLAKE3 hex of the last source loaded or seen on disk; empty until known.
  std::string digest;
  double last_tick = 0.0;
  std::variant<Mox_native_core::Janet::JanetSession, RemoteJanetApp> kind;

  Mox_native_core::Janet::Session* session() const {
    auto* s = std::get_if<Mox_native_core::Janet::JanetSession>(&kind);
    return s ? s->get() : nullptr;
  }
  RemoteJanetApp* remote() { return std::get_if<RemoteJanetApp>(&kind); }
};

}  // namespace Daemon_types
