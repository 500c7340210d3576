/*
 * Plays scripted mouse gestures through a Sweep and checks what comes out: the chord result of
 * each press, the result of the last release and the selection left in the buffer. Each table row
 * gets a new TextBuffer and a new Sweep, so rows cannot affect one another. Presses and moves are
 * handed the buffer, whose selection they may change; a release gets only the position and the
 * buttons. The second test looks at the state itself after single events and after reset.
 */
#include "mox_workspace/sweep.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace mox_workspace;
using namespace mox_workspace::Kesti_text;

enum class Ev { Down, Move, Up };
// The last two fields change meaning with ev. {Down, 3, 2, 1} is button 2 pressed once at 3, while
// {Up, 9, 2, b1} is button 2 released at 9 with button 1 still held.
struct Step {
  Ev ev;
  int64_t pos;
  int button_or_held;  // Down and Up: the button; Move: the held mask
  int clicks_or_held;  // Down: clicks; Up: the held mask
};

// Bits of the held mask, not button numbers: button n has bit n - 1, so button 3 is 4. Down and Up
// steps take the plain number.
constexpr unsigned b1 = 1, b2 = 2, b3 = 4;

struct Case {
  const char* name;
  std::vector<Step> steps;
  std::vector<ChordResult> chords;   // one per Down
  SweepResult::Kind last_up;         // the result of the last Up
  std::pair<int64_t, int64_t> selection;
  // Empty while button 1 selects, after a click that did not move, and once a sweep is cancelled.
  std::optional<SweepSpan::Kind> span_before_last_up;
};

TEST(Sweep, Gestures) {
  // The word "beta" is 6 to 10 and the second line with its line feed is 11 to 23; changing the
  // text shifts the positions in the table.
  const std::string text = "alpha beta\ngamma (x y)\n";
  const Case cases[] = {
      {"drag selects from the press to the last move",
       {{Ev::Down, 2, 1, 1}, {Ev::Move, 5, b1, 0}, {Ev::Move, 8, b1, 0}, {Ev::Up, 9, 1, 0}},
       {ChordResult::No_chord}, SweepResult::No_result{}, {2, 8}, std::nullopt},
      {"double click and drag keeps the word",
       {{Ev::Down, 7, 1, 2}, {Ev::Move, 15, b1, 0}, {Ev::Up, 15, 1, 0}},
       {ChordResult::No_chord}, SweepResult::No_result{}, {6, 10}, std::nullopt},
      {"triple click selects the line with its line feed",
       {{Ev::Down, 13, 1, 3}, {Ev::Up, 13, 1, 0}},
       {ChordResult::No_chord}, SweepResult::No_result{}, {11, 23}, std::nullopt},
      {"button 2 during a drag cuts and freezes the selection",
       {{Ev::Down, 0, 1, 1}, {Ev::Move, 3, b1, 0}, {Ev::Down, 3, 2, 1}, {Ev::Move, 9, b1 | b2, 0}, {Ev::Up, 9, 2, b1},
        {Ev::Up, 9, 1, 0}},
       {ChordResult::No_chord, ChordResult::Cut_chord}, SweepResult::No_result{}, {0, 3}, std::nullopt},
      {"button 3 during a drag pastes",
       {{Ev::Down, 0, 1, 1}, {Ev::Down, 0, 3, 1}, {Ev::Up, 0, 3, b1}, {Ev::Up, 0, 1, 0}},
       {ChordResult::No_chord, ChordResult::Paste_chord}, SweepResult::No_result{}, {0, 0}, std::nullopt},
      {"button 2 click executes at the click",
       {{Ev::Down, 4, 2, 1}, {Ev::Up, 4, 2, 0}},
       {ChordResult::No_chord}, SweepResult::Exec_sweep{4, 4, false}, {0, 0}, std::nullopt},
      {"button 2 sweep backwards, with the 2-1 chord",
       {{Ev::Down, 9, 2, 1}, {Ev::Move, 2, b2, 0}, {Ev::Down, 2, 1, 1}, {Ev::Up, 2, 1, b2}, {Ev::Move, 3, b2, 0},
        {Ev::Up, 3, 2, 0}},
       {ChordResult::No_chord, ChordResult::No_chord}, SweepResult::Exec_sweep{9, 3, true}, {0, 0},
       SweepSpan::Exec_span{3, 9}},
      {"button 3 cancels a button 2 sweep",
       {{Ev::Down, 1, 2, 1}, {Ev::Move, 6, b2, 0}, {Ev::Down, 6, 3, 1}, {Ev::Up, 6, 3, b2}, {Ev::Up, 6, 2, 0}},
       {ChordResult::No_chord, ChordResult::No_chord}, SweepResult::No_result{}, {0, 0}, std::nullopt},
      {"button 3 sweep looks",
       {{Ev::Down, 6, 3, 1}, {Ev::Move, 10, b3, 0}, {Ev::Up, 10, 3, 0}},
       {ChordResult::No_chord}, SweepResult::Look_sweep{6, 10}, {0, 0}, SweepSpan::Look_span{6, 10}},
      {"button 1 cancels a look",
       {{Ev::Down, 6, 3, 1}, {Ev::Move, 10, b3, 0}, {Ev::Down, 10, 1, 1}, {Ev::Up, 10, 3, b1}},
       {ChordResult::No_chord, ChordResult::No_chord}, SweepResult::No_result{}, {0, 0}, std::nullopt},
      {"a move with nothing held ends the gesture",
       {{Ev::Down, 1, 2, 1}, {Ev::Move, 5, 0, 0}, {Ev::Up, 5, 2, 0}},
       {ChordResult::No_chord}, SweepResult::No_result{}, {0, 0}, std::nullopt},
      {"other buttons do nothing",
       {{Ev::Down, 1, 4, 1}, {Ev::Up, 1, 4, 0}},
       {ChordResult::No_chord}, SweepResult::No_result{}, {0, 0}, std::nullopt},
  };
  for (const auto& c : cases) {
    TextBuffer b = of_string(text);
    Sweep s = Sweep::create();
    std::vector<ChordResult> chords;
    SweepResult::Kind last = SweepResult::No_result{};
    std::optional<SweepSpan::Kind> span;
    for (const auto& st : c.steps) {
      if (st.ev == Ev::Down) chords.push_back(s.on_mouse_down(b, st.pos, st.button_or_held, st.clicks_or_held));
      if (st.ev == Ev::Move) s.on_mouse_move(b, st.pos, unsigned(st.button_or_held));
      if (st.ev == Ev::Up) {
        // Must be read before on_mouse_up, since releasing the sweeping button ends the sweep.
        // Each Up overwrites span and last, so the values of the last Up remain after the loop.
        span = s.active_sweep();
        last = s.on_mouse_up(st.pos, st.button_or_held, unsigned(st.clicks_or_held));
      }
    }
    EXPECT_EQ(chords, c.chords) << c.name;
    EXPECT_EQ(last, c.last_up) << c.name;
    EXPECT_EQ(selection_range(b), c.selection) << c.name;
    EXPECT_EQ(span, c.span_before_last_up) << c.name;
    // Finished, cancelled and ignored gestures must all come back to Idle, ready for the next
    // press.
    EXPECT_TRUE(std::holds_alternative<SweepState::Idle>(s.state())) << c.name;
  }
}

TEST(Sweep, StatesAndReset) {
  TextBuffer b = of_string("abc");
  Sweep s = Sweep::create();
  s.on_mouse_down(b, 1, 2, 1);
  EXPECT_EQ(s.state(), SweepState::Kind(SweepState::Executing{1, 1, false, false}));
  EXPECT_FALSE(s.active_sweep());  // start = cur
  // Button 1 pressed during a button 2 sweep sets the third field of Executing; the move after it
  // changes only the second, from 1 to 2.
  s.on_mouse_down(b, 1, 1, 1);
  s.on_mouse_move(b, 2, b1 | b2);
  EXPECT_EQ(s.state(), SweepState::Kind(SweepState::Executing{1, 2, true, false}));
  s.reset();
  EXPECT_EQ(s.state(), SweepState::Kind(SweepState::Idle{}));
  // The press after reset starts a new gesture, although neither button was released.
  s.on_mouse_down(b, 2, 1, 2);
  EXPECT_EQ(s.state(), SweepState::Kind(SweepState::Selecting{2, true, false}));
}

}  // namespace
