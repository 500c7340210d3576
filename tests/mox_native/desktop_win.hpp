#pragma once
// A desktop window owned by the test: closed when the test lets go of it.
#include <memory>

#include "mox_native/mox_desktop_win.hpp"

namespace Mox_native_test {

struct Win_closer {
  void operator()(mox_desktop_win* w) const { mox_win_close(w); }
};
using Win = std::unique_ptr<mox_desktop_win, Win_closer>;

}  // namespace Mox_native_test
