// The desktop's stack as a module of its own: `mox desktop` opens it at run time, so the window,
// GPU and audio libraries it needs are mapped by that command alone.

#include "mox_cli/desktop_stack.hpp"

#include "mox_session/session_run.hpp"

extern "C" __attribute__((visibility("default"))) Mox_cli::Desktop_outcome mox_desktop_stack_run(
    const Mox_cli::Desktop_request& r) {
  auto result = Session_run::run(Session_run::Clock::system(), r.theme, std::nullopt, std::nullopt, r.root,
                                 r.headless, r.max_frames);
  return result ? Mox_cli::Desktop_outcome::Ended : Mox_cli::Desktop_outcome::No_display;
}

// The loader's pointer type and this definition must stay the same function type.
static_assert(std::is_same_v<decltype(&mox_desktop_stack_run), Mox_cli::Desktop_stack_entry_fn>);
