#pragma once
// A writable multiplexer over a real temporary root, with HOME pointed inside it so that spawning
// never touches the user's own home, and waits that poll a condition with a generous deadline.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "mox_node_srv/mux/control.hpp"
#include "mox_node_srv/mux/job.hpp"
#include "mox_node_srv/mux/state.hpp"
#include "srv_common_fixture.hpp"

namespace mux_test {

using srv_test::eventually;

// A job's recent output lines, the oldest first (the job keeps the newest first).
inline std::vector<std::string> lines_oldest_first(const Mux::MuxJob& j) {
  return {j.recent_lines.rbegin(), j.recent_lines.rend()};
}

class Mux_fixture : public ::testing::Test {
 protected:
  srv_test::Temp_dir tmp;
  srv_test::Env_guard env;
  Mux::State_ptr mux;

  Mux_fixture() {
    env.set("HOME", tmp.path()).set("MOX_SOCK", std::nullopt);
    mux = Mux::create(tmp.path(), true);
  }

  Mux::Spawned run(const std::string& cmd, Mux::MuxOutputMode mode = Mux::Background{},
                   Mux::Spawn_options opts = {}, std::string stdin_data = "") {
    auto r = Mux::spawn(*mux, opts, std::move(mode), ".", cmd, std::move(stdin_data));
    if (!r) ADD_FAILURE() << cmd << ": " << r.error();
    return r.value_or(Mux::Spawned{});
  }
  Mux::Job_ptr job(std::int64_t id) {
    return Mux::with_lock(*mux, [&] { return Mux::find_job_locked(*mux, id); });
  }
  // The exit code once the job has exited. A job whose output is megabytes takes a sanitised
  // reader tens of seconds on a loaded machine: it gets a longer limit.
  std::optional<std::int64_t> wait_exit(std::int64_t id, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::optional<std::int64_t> code;
    eventually(
        [&] {
          code = Mux::with_lock(*mux, [&] {
            auto j = Mux::find_job_locked(*mux, id);
            return j && !j->reader_active ? j->exit_code : std::nullopt;
          });
          return code.has_value();
        },
        limit);
    return code;
  }
  template <class F>
  auto locked(F f) {
    return Mux::with_lock(*mux, f);
  }
};

}  // namespace mux_test
