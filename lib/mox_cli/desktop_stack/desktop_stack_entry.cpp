// The desktop's stack as a module of its own: `mox desktop` opens it at run time, so the window,
// GPU and audio libraries it needs are mapped by that command alone.

#include "mox_cli/desktop_stack.hpp"

#include <cstdlib>
#include <string_view>

#include "mox_session/session_run.hpp"

extern "C" __attribute__((visibility("default"))) Mox_cli::Desktop_outcome mox_desktop_stack_run(
    const Mox_cli::Desktop_request& r) {
  Session_run::Hooks hooks;
  // A testing aid: tests that attach a workspace daemon of their own, to observe what it sends and
  // receives, need a desktop whose built-in daemon does not handle every word a second time.
  if (const char* off = std::getenv("MOX_NO_WORKSPACE_DAEMON"); off && std::string_view(off) == "1")
    hooks.workspace_daemon = false;
  std::optional<Session_run::Remote> remote;
  if (r.remote) remote = Session_run::Remote{r.remote_endpoint, r.remote_badge, r.remote};
  auto result = Session_run::run(Session_run::Clock::system(), r.theme, r.startup_profile, std::move(remote), r.root,
                                 r.headless, r.max_frames, hooks);
  return result ? Mox_cli::Desktop_outcome::Ended : Mox_cli::Desktop_outcome::No_display;
}

// The loader's pointer type and this definition must stay the same function type.
static_assert(std::is_same_v<decltype(&mox_desktop_stack_run), Mox_cli::Desktop_stack_entry_fn>);
