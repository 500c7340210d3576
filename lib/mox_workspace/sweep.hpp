#pragma once
// The mouse gesture of one panel region: button 1 selects, button 2 sweeps a command to execute,
// button 3 sweeps a text to look up or plumb; a second button pressed while one is held makes a
// chord. The session feeds the events in and carries out what comes back.

#include <cstdint>
#include <optional>
#include <variant>

#include "mox_workspace/text_buffer.hpp"

namespace mox_workspace {

struct SweepState {
  struct Idle {
    bool operator==(const Idle&) const = default;
  };
  // by_unit: a double or triple click selected a word or line, which a drag does not extend.
  // chorded: button 2 or 3 was pressed during the gesture.
  struct Selecting {
    int64_t anchor = 0;
    bool by_unit = false;
    bool chorded = false;
    bool operator==(const Selecting&) const = default;
  };
  // with_arg: button 1 pressed during the sweep (execute with the selection as argument);
  // cancelled: button 3 pressed.
  struct Executing {
    int64_t start = 0;
    int64_t cur = 0;
    bool with_arg = false;
    bool cancelled = false;
    bool operator==(const Executing&) const = default;
  };
  struct Looking {
    int64_t start = 0;
    int64_t cur = 0;
    bool cancelled = false;
    bool operator==(const Looking&) const = default;
  };
  using Kind = std::variant<Idle, Selecting, Executing, Looking>;
};

// Cut_chord: button 2 while button 1 selects; Paste_chord: button 3 while button 1 selects.
enum class ChordResult { No_chord = 0, Cut_chord = 1, Paste_chord = 2 };

// from is where the button went down, to where it came up; they are not ordered.
struct SweepResult {
  struct No_result {
    bool operator==(const No_result&) const = default;
  };
  struct Exec_sweep {
    int64_t from = 0, to = 0;
    bool with_arg = false;
    bool operator==(const Exec_sweep&) const = default;
  };
  struct Look_sweep {
    int64_t from = 0, to = 0;
    bool operator==(const Look_sweep&) const = default;
  };
  using Kind = std::variant<No_result, Exec_sweep, Look_sweep>;
};

// lo < hi.
struct SweepSpan {
  struct Exec_span {
    int64_t lo = 0, hi = 0;
    bool operator==(const Exec_span&) const = default;
  };
  struct Look_span {
    int64_t lo = 0, hi = 0;
    bool operator==(const Look_span&) const = default;
  };
  using Kind = std::variant<Exec_span, Look_span>;
};

class Sweep {
 public:
  static Sweep create() { return Sweep(); }
  void reset() { state_ = SweepState::Idle{}; }
  const SweepState::Kind& state() const { return state_; }

  // The span to draw while a button 2 or 3 sweep is in progress.
  std::optional<SweepSpan::Kind> active_sweep() const;
  // button 1, 2 or 3; clicks 1, 2, 3 or more. May change the buffer's selection.
  ChordResult on_mouse_down(Kesti_text::TextBuffer& b, int64_t pos, int button, int clicks);
  // held: bit mask of the buttons still down, 0 when none.
  void on_mouse_move(Kesti_text::TextBuffer& b, int64_t pos, unsigned held);
  SweepResult::Kind on_mouse_up(int64_t pos, int button, unsigned held);

 private:
  SweepState::Kind state_ = SweepState::Idle{};
};

}  // namespace mox_workspace
