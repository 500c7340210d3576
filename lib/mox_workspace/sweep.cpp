/*
 * Turns mouse events into selections, chords and swept ranges. One variant holds the gesture: a
 * press from Idle picks the state by button, moves and further presses change it, and the release
 * of the starting button ends it and yields the result. Selecting writes the buffer's selection at
 * once, while the two sweeps leave the buffer alone.
 */
#include "mox_workspace/sweep.hpp"

#include <algorithm>

namespace mox_workspace {

using namespace Kesti_text;

std::optional<SweepSpan::Kind> Sweep::active_sweep() const {
  // A press without movement has start equal to cur and draws nothing; a sweep from 9 back to 4
  // gives 4..9.
  if (auto* e = std::get_if<SweepState::Executing>(&state_); e && !e->cancelled && e->start != e->cur)
    return SweepSpan::Exec_span{std::min(e->start, e->cur), std::max(e->start, e->cur)};
  if (auto* l = std::get_if<SweepState::Looking>(&state_); l && !l->cancelled && l->start != l->cur)
    return SweepSpan::Look_span{std::min(l->start, l->cur), std::max(l->start, l->cur)};
  return std::nullopt;
}

ChordResult Sweep::on_mouse_down(TextBuffer& b, int64_t pos, int button, int clicks) {
  if (std::holds_alternative<SweepState::Idle>(state_)) {
    switch (button) {
      case 1:
        if (clicks >= 3)
          select_line_at(b, pos);
        else if (clicks == 2)
          select_word_or_delim_at(b, pos);
        else
          set_selection(b, pos, pos);
        state_ = SweepState::Selecting{pos, clicks >= 2, false};
        break;
      case 2: state_ = SweepState::Executing{pos, pos, false, false}; break;
      case 3: state_ = SweepState::Looking{pos, pos, false}; break;
      default: break;
    }
    return ChordResult::No_chord;
  }
  if (auto* s = std::get_if<SweepState::Selecting>(&state_)) {
    if (button == 2 || button == 3) {
      // Later moves then no longer reselect from the anchor over the outcome of the chord.
      s->chorded = true;
      return button == 2 ? ChordResult::Cut_chord : ChordResult::Paste_chord;
    }
  } else if (auto* e = std::get_if<SweepState::Executing>(&state_)) {
    if (button == 1) e->with_arg = true;
    if (button == 3) e->cancelled = true;
  } else if (auto* l = std::get_if<SweepState::Looking>(&state_)) {
    if (button == 1 || button == 2) l->cancelled = true;
  }
  return ChordResult::No_chord;
}

void Sweep::on_mouse_move(TextBuffer& b, int64_t pos, unsigned held) {
  // With no button held, a gesture whose release never arrived is dropped without a result.
  if (held == 0) {
    reset();
    return;
  }
  if (auto* s = std::get_if<SweepState::Selecting>(&state_)) {
    if (!s->by_unit && !s->chorded) set_selection(b, s->anchor, pos);
  } else if (auto* e = std::get_if<SweepState::Executing>(&state_)) {
    e->cur = pos;
  } else if (auto* l = std::get_if<SweepState::Looking>(&state_)) {
    l->cur = pos;
  }
}

SweepResult::Kind Sweep::on_mouse_up(int64_t pos, int button, unsigned held) {
  if (std::holds_alternative<SweepState::Selecting>(state_) && button == 1) {
    reset();
    return SweepResult::No_result{};
  }
  if (auto* e = std::get_if<SweepState::Executing>(&state_); e && button == 2) {
    // Copied first, because reset replaces the variant's alternative and e would dangle.
    SweepState::Executing done = *e;
    reset();
    if (done.cancelled) return SweepResult::No_result{};
    return SweepResult::Exec_sweep{done.start, pos, done.with_arg};
  }
  if (auto* l = std::get_if<SweepState::Looking>(&state_); l && button == 3) {
    SweepState::Looking done = *l;
    reset();
    if (done.cancelled) return SweepResult::No_result{};
    return SweepResult::Look_sweep{done.start, pos};
  }
  // Releasing a chord button keeps the gesture while another button is held.
  if (held == 0) reset();
  return SweepResult::No_result{};
}

}  // namespace mox_workspace
