/*
 * Bridges a program's standard streams and a desktop panel over a shared memory channel. One
 * thread reads canvas blocks from standard input and publishes them as frames, while the calling
 * thread polls the channel for input events and prints each as a line. The two share the channel,
 * a frame count and a stop flag that either may set. The order matters: the panel is attached
 * before its channel is opened, and the reader is joined before the channel is closed.
 */
#include "mox_node_cli/panel_shm.hpp"
#include "mox_workspace/text_helpers.hpp"

#include "mox_node_cli/desktop_client.hpp"
#include "mox_node_cli/panel_cmds.hpp"
#include "mox_proto/panel_ipc/canvas_bin.hpp"
#include "mox_workspace/canvas_text.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <format>
#include <thread>

namespace Mox_node_cli {

namespace req = Panel_ipc::req;
namespace msg = Panel_ipc::msg;
namespace Shm = Mox_native_core::Shm_chan;

namespace {

using mox_workspace::trim;

// Flushed at every line because standard output to a pipe is otherwise buffered in blocks, and the
// program at the other end would wait for events already written.
void emit(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Reads standard input line by line, publishing every complete @canvas block, until stop is set
// (seen between lines), input ends, the frame limit is reached or a publish fails.
void reader(Shm::Chan& ch, std::atomic<bool>& stop, std::atomic<int64_t>& frames, std::optional<int64_t> max_frames) {
  std::string block;
  bool in_block = false;
  std::string line;
  while (!stop.load()) {
    line.clear();
    int c;
    bool any = false;
    while ((c = std::fgetc(stdin)) != EOF) {
      any = true;
      if (c == '\n') break;
      line += char(c);
    }
    // Nothing read at all means end of input. A blank line still sets any through its newline, and
    // a last line without a newline is handled like the others.
    if (!any) {
      stop = true;
      return;
    }
    const std::string_view t = trim(line);
    // A new header inside an unfinished block throws away what was gathered and starts again, so a
    // block cut short does not spoil the next one.
    if (t.starts_with("@canvas")) {
      block.clear();
      in_block = true;
    }
    if (!in_block) continue;
    // The markers are matched on the trimmed line, but the line is kept with its spaces for the
    // decoder.
    block += line;
    block += '\n';
    if (t != "@endcanvas") continue;
    in_block = false;
    auto stream = mox_workspace::canvas::decode_canvas_stream(block);
    if (stream.canvases.empty()) continue;  // a malformed header: the block is dropped
    const auto& canvas = stream.canvases.front();
    auto r = Shm::publish_frame(ch, uint32_t(canvas.width), uint32_t(canvas.height), Panel_ipc::encode_canvas_bin(canvas));
    // A failed publish also sets stop, which ends the polling loop in panel_shm_action.
    if (r != Shm::Publish_result::Ok) {
      stop = true;
      return;
    }
    // fetch_add answers the count before adding, so n includes this frame: a limit of 1 stops
    // after the first. A limit of 0 or less also lets one frame through, as the check comes after
    // publishing.
    const int64_t n = frames.fetch_add(1) + 1;
    if (max_frames && n >= *max_frames) {
      stop = true;
      return;
    }
  }
}

}  // namespace

// The order of fields is part of the text protocol and varies by kind: kind 3 with code 0 at 10,
// 20 and mods 0 gives "MOUSE_DOWN 0 10 20 0". RESIZE reuses x and y.
std::optional<std::string> shm_event_line(const Mox_native_core::ShmInputEvent& e) {
  switch (e.kind) {
    case 1: return std::format("KEY_DOWN {} {}", e.code, e.mods);
    case 2: return std::format("KEY_UP {} {}", e.code, e.mods);
    case 3: return std::format("MOUSE_DOWN {} {} {} {}", e.code, e.x, e.y, e.mods);
    case 4: return std::format("MOUSE_UP {} {} {} {}", e.code, e.x, e.y, e.mods);
    case 5: return std::format("MOUSE_MOVE {} {} {}", e.x, e.y, e.buttons);
    case 6: return std::format("RESIZE {} {}", e.x, e.y);
    case 7: return std::string("CLOSE");
    case 8: return std::format("WHEEL {} {}", e.dx, e.dy);
    default: return std::nullopt;
  }
}

int panel_shm_action(const Cli::Args& a) {
  int status = 0;
  with_panel_ipc(a, [&](Desktop& d) {
    int64_t id = 0;
    auto panel = a.text("PANEL");
    auto title = a.text("open");
    // --open wins over a named panel, and with neither a new panel is opened with the title
    // +Client.
    if (!title && panel) {
      id = resolve_panel_exn(d, *panel).panel_id;
    } else {
      auto reply = ipc_call_exn(d, req::Open_panel{parse_panel_place(a.text_or("place", "right")),
                                                   parse_panel_width(a.text_or("width", "half")),
                                                   a.text_or("badge", "SHM CLIENT"), Panel_ipc::PanelAccent::Cyan,
                                                   Panel_ipc::PanelMode::Mono, title.value_or("+Client") + "  Del | ", "", false});
      auto* opened = std::get_if<msg::Opened>(&reply);
      if (!opened) {
        status = 1;
        return;
      }
      id = opened->panel_id;
    }
    auto reply = ipc_call_exn(d, req::Attach_shm{id});
    auto* attached = std::get_if<msg::Shm_attached>(&reply);
    if (!attached) {
      status = 1;
      return;
    }
    auto ch = Shm::open(attached->shm_name);
    if (!ch) {
      std::fprintf(stderr, "Error: cannot map Shm_chan %s\n", attached->shm_name.c_str());
      status = 1;
      return;
    }
    // Printed only once the channel is mapped, and before any event line, so a program can wait
    // for it and learn the panel id.
    emit(std::format("PANEL_READY {}", id));
    std::atomic<bool> stop = false;
    std::atomic<int64_t> frames = 0;
    std::optional<int64_t> max_frames = a.integer("max-frames");
    {
      // The thread's destructor joins at the end of this scope, so the reader cannot touch the
      // channel once it is closed. The lambda takes no stop token, so the stop flag is what ends
      // it.
      std::jthread read([&] { reader(*ch, stop, frames, max_frames); });
      while (!stop.load()) {
        // Waiting events are drained before each pause of 8 milliseconds, so a burst is not spread
        // over several rounds.
        while (auto ev = Shm::poll_input(*ch)) {
          if (auto line = shm_event_line(*ev)) emit(*line);
          // The CLOSE line is printed before stopping, so the program hears of it; events still
          // queued behind it are left unread.
          if (ev->kind == 7) stop = true;
          if (stop.load()) break;
        }
        if (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(8));
      }
    }  // the reader notices stop between lines; joining waits for its next line or end of input
    Shm::close(*ch);
  });
  return status;
}

}  // namespace Mox_node_cli
