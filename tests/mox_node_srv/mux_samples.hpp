/*
 * Builds fixed multiplexer records by nesting: a canvas goes into the cell output, which becomes
 * the first of a panel's two outputs, while the job summary stands alone. Callers choose ids, the
 * title and the exit code. The rest is constant because tests count on it: a longer command in the
 * summary would break the size 61 + 4 + 8 + 3.
 */
#pragma once
// Sample values of every multiplexer record, shared by the codec tests and the golden fixtures.

#include <string>
#include <vector>

#include "mox_node_srv/mux/records.hpp"

namespace mux_samples {

namespace cv = mox_workspace::canvas;
namespace L = mox_workspace::Layout;

inline mox_workspace::Canvas canvas(int id) {
  return {id, 100, 100, static_cast<mox_workspace::Colour>(0x090909ff),
          {cv::Rect{-5, 2, 300, 40, 6, static_cast<mox_workspace::Colour>(0xff0000ff),
                    static_cast<mox_workspace::Colour>(0x112233cc)}}};
}

// The second line ends in a two-byte character, so its length in bytes differs from its length in
// characters.
inline Mux::CellOutput cell_output() { return {-1, 3, {"a", "h\xc3\xa9"}, {canvas(2)}}; }

inline Mux::MuxPersistedPanel panel(std::int64_t id, std::string title) {
  Mux::MuxPersistedPanel p;
  p.id = id;
  p.place = Mux::PanelPlace::Stack;
  p.width = L::Custom{480.0};
  p.title = std::move(title);
  p.badge = "OUTPUT";
  p.accent = Mux::PanelAccent::Cyan;
  p.mode = Mux::PanelMode::Prose;
  p.tag = "tag | ";
  p.body = "body\n";
  p.dirty = true;
  p.caret = 4;
  p.busy = false;
  // One output is filled and one has empty lists, so a panel covers both.
  p.outputs = {{2, cell_output()}, {7, Mux::CellOutput{0, 1, {}, {}}}};
  return p;
}

inline Mux::MuxJobSummary summary(std::optional<std::int64_t> exit_code) {
  // The values are given by position and must follow the order of the struct's fields.
  return {12, 4321, "make", "make -j3", "src", 5, 9, exit_code, 1.5e9, 2.25, 1'000'000, 4};
}

}  // namespace mux_samples
