/*
 * Draws a copy's progress over itself on one terminal line and wipes it on request. A null stream
 * is the off switch that both drawing and wiping test first.
 */
#include "mox_node_cli/cp_progress.hpp"

#include <unistd.h>

#include <format>

namespace Mox_node_cli {

namespace {

constexpr auto redraw_every = std::chrono::milliseconds(200);
// Back to the line's start, and clear to its end after the text.
constexpr std::string_view line_start = "\r";
constexpr std::string_view clear_rest = "\x1b[K";

}  // namespace

// A null or redirected stream is stored as null.
Cp_progress_line::Cp_progress_line(std::FILE* out) : out_(out && ::isatty(::fileno(out)) ? out : nullptr) {}

void Cp_progress_line::update(const Mox_node_srv::File_transfer::CopyProgress& p) {
  if (!out_ || p.phase != "copying") return;
  const auto now = Clock::now();
  // The first update draws at once; later ones within 200 ms are dropped, giving at most five
  // redraws a second.
  if (shown_ && now - drawn_ < redraw_every) return;
  drawn_ = now;
  shown_ = true;
  const auto text = Mox_node_srv::File_transfer::progress_text(p, std::chrono::duration<double>(now - started_).count());
  std::fprintf(out_, "%.*s%s%.*s", int(line_start.size()), line_start.data(), text.c_str(), int(clear_rest.size()),
               clear_rest.data());
  std::fflush(out_);
}

void Cp_progress_line::clear() {
  if (!out_ || !shown_) return;
  shown_ = false;
  std::fprintf(out_, "%.*s%.*s", int(line_start.size()), line_start.data(), int(clear_rest.size()), clear_rest.data());
  std::fflush(out_);
}

}  // namespace Mox_node_cli
