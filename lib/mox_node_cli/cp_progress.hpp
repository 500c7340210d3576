#pragma once
// The progress line of a long copy on a terminal: files and bytes done and the rate, redrawn in
// place on standard error. Where standard error is no terminal nothing is drawn.

#include <chrono>
#include <cstdio>
#include <string>

#include "mox_node_srv/facade/file_transfer.hpp"

namespace Mox_node_cli {

class Cp_progress_line {
 public:
  using Clock = std::chrono::steady_clock;
  // Draws on out only when it is a terminal.
  explicit Cp_progress_line(std::FILE* out);
  Cp_progress_line(const Cp_progress_line&) = delete;
  Cp_progress_line& operator=(const Cp_progress_line&) = delete;
  ~Cp_progress_line() { clear(); }

  bool enabled() const { return out_ != nullptr; }
  // Redraws at most a few times a second, whatever the rate of changes.
  void update(const Mox_node_srv::File_transfer::CopyProgress& p);
  // Takes the line away, so that what follows starts on a clean line.
  void clear();

 private:
  std::FILE* out_ = nullptr;
  Clock::time_point started_ = Clock::now();
  Clock::time_point drawn_{};
  bool shown_ = false;
};

}  // namespace Mox_node_cli
