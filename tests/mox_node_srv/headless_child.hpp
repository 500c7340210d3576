#pragma once
// A real `mox desktop --headless` in a temporary workspace of its own (its HOME and settings file
// inside it) and without its own workspace daemon, since the tests attach theirs; killed and reaped
// when the test lets go of it.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "child_start.hpp"
#include "srv_common_fixture.hpp"
#include "test_paths.hpp"

struct Headless_child {
  srv_test::Temp_dir dir;
  pid_t pid = -1;
  std::string addr;

  Headless_child() = default;
  Headless_child(const Headless_child&) = delete;
  Headless_child& operator=(const Headless_child&) = delete;
  // Whether the desktop runs and has written the marker with its address; false when mox is not
  // built, or (failing the test with the reason) when the desktop does not get there.
  bool start() {
    const std::filesystem::path mox = MOX_BINARY_DIR + "/bin/mox";
    if (!std::filesystem::exists(mox)) return false;
    std::filesystem::create_directories(dir / "home");
    pid = ::fork();
    if (pid == 0) {
      ::setenv("HOME", (dir / "home").c_str(), 1);
      ::setenv("MOX_SETTINGS_FILE", (dir / "settings.cfg").c_str(), 1);
      ::setenv("MOX_NO_WORKSPACE_DAEMON", "1", 1);
      ::unsetenv("MOX_SOCK");
      ::execl(mox.c_str(), "mox", "desktop", "--headless", "--root", dir.path().c_str(), nullptr);
      ::_exit(127);
    }
    if (auto why = Child_start::wait_ready(pid, [&] { return std::filesystem::exists(dir / ".mox_sock"); });
        !why.empty()) {
      ADD_FAILURE() << "mox desktop --headless " << why;
      return false;
    }
    std::getline(std::ifstream(dir / ".mox_sock"), addr);
    return true;
  }
  ~Headless_child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      int st = 0;
      ::waitpid(pid, &st, 0);
    }
  }
};
