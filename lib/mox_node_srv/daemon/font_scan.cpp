/*
 * Claims the running flag by compare-and-swap, searches for font families on a spawned task, then
 * queues a Run event whose closure stores them and calls done. A request made during a scan
 * returns at once, and its done is not called.
 */
#include "mox_node_srv/daemon/font_scan.hpp"

#include "mox_node_srv/daemon/workspace_fonts.hpp"

namespace Daemon_core {

void scan_font_catalog_async(DaemonCore& core, Font_scan_done done) {
  bool idle = false;
  if (!core.font_scan_running.compare_exchange_strong(idle, true)) return;
  core.spawn_async([&core, done = std::move(done)] {
    std::vector<Workspace_cfg::FontFamily> found;
    try {
      found = Workspace_cfg::discover_font_families();
    } catch (...) {
      // Cleared before the rethrow, since a flag left set would turn away every later scan.
      core.font_scan_running.exchange(false);
      throw;
    }
    core.font_scan_running.exchange(false);
    if (core.state.stop.load()) return;
    core.enqueue_int(InternalEvent::Run{[&core, done, found = std::move(found)] {
      core.font_catalog = found;
      core.sync_host_snapshot();
      if (done) done(found);
    }});
  });
}

void install_font_scan_hook(DaemonCore& core) {
  core.font_scan_hook = [&core] { scan_font_catalog_async(core); };
}

}  // namespace Daemon_core
