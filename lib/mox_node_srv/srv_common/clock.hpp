#pragma once
// The clocks the servers read as seconds in a double, and a plain pause.

#include <chrono>
#include <thread>

namespace Srv_common {

// Seconds since the epoch: the clock of deadlines and times that other processes read too.
inline double wall_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Seconds of the monotonic clock: for intervals within this process, which a clock step does not bend.
inline double steady_now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

inline void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace Srv_common
