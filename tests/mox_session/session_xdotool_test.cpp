// Scripted input for real: the desktop runs its own frame loop in a real window on a virtual X server
// (Xvfb, GPU driver lavapipe), xdotool moves the pointer, presses buttons and types, and the outcome
// is read back over the UI socket as any client would see it. Where to point comes from the frames
// the desktop drew (its text regions and header boxes), never from fixed pixels, and every wait is on
// the desktop's loop or its state with a deadline.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "reply_limit.hpp"
#include "mox_node_srv/panel_ipc/client.hpp"
#include "mox_platform/fiber.hpp"
#include "mox_session/session_layout.hpp"
#include "mox_session/session_run.hpp"
#include "test_paths.hpp"
#include "xvfb_server.hpp"
// Last: its macros (None, Status, True) would change the headers above.
#include <X11/Xlib.h>

namespace {

namespace fs = std::filesystem;
namespace msg = Panel_ipc::msg;
namespace req = Panel_ipc::req;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Session_state::Viewer_id;

// Generous: a sanitised desktop drawing through a software GPU driver on a loaded machine can take
// seconds over its first frames, and a call that gives up closes the test's connection for good.
constexpr auto state_deadline = 30s;
constexpr int call_ms = int(std::chrono::milliseconds(state_deadline).count());

// What a window manager sends when the user closes a window: WM_DELETE_WINDOW, asked of the window,
// which decides whether to go.
void ask_window_to_close(const std::string& display, const std::string& window) {
  Display* d = XOpenDisplay(display.c_str());
  ASSERT_NE(d, nullptr) << display;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = Window(std::stoul(window));
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, ev.xclient.window, False, NoEventMask, &ev);
  XFlush(d);
  XCloseDisplay(d);
}

std::string run_capture(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  return out;
}

// What a drawn frame showed of one text region: per row its byte range, band and the x of every
// byte offset, measured on the desktop's own thread with the window's fonts.
struct Shown_row {
  int start = 0, stop = 0;
  bool more = false;
  int y = 0, h = 0;
  std::vector<int> xs;  // xs[i]: x of byte start + i
};
struct Shown_region {
  int x = 0, y = 0, w = 0, h = 0;
  std::string text;
  std::vector<Shown_row> rows;
};
struct Shown_panel {
  int x = 0, y = 0, w = 0, h = 0;
  std::optional<std::pair<int, int>> grab;  // a header point whose topmost box drags this panel
  Shown_region tag, body;
};
struct Shown_frame {
  std::int64_t serial = 0;
  std::string status;
  std::map<Viewer_id, Shown_panel> panels;
};

std::pair<int, int> point_at(const Shown_region& r, int off) {
  for (const auto& row : r.rows)
    if (off >= row.start && (off < row.stop || (off == row.stop && !row.more)))
      return {row.xs[std::size_t(off - row.start)], row.y + row.h / 2};
  throw std::out_of_range("offset " + std::to_string(off) + " is not shown");
}

Shown_frame capture(const Session_state::SessionState& st, const Session_theme::FontScale& fsc, std::int64_t serial) {
  Shown_frame out;
  out.serial = serial;
  out.status = st.status;
  const auto& f = st.frame;
  const Session_layout::Measure m{st.ops, &st.win};
  for (const auto& v : f.visible_panels) {
    auto& p = out.panels[v.id];
    p.x = v.x, p.y = v.y, p.w = v.w, p.h = v.h;
  }
  for (const auto& r : f.text_regions) {
    Shown_region* dst = nullptr;
    if (auto* t = std::get_if<Session_state::TagOf>(&r.owner)) dst = &out.panels[t->id].tag;
    if (auto* b = std::get_if<Session_state::BodyOf>(&r.owner)) dst = &out.panels[b->id].body;
    if (!dst || !r.lines) continue;
    *dst = Shown_region{r.x, r.y, r.w, r.h, {}, {}};
    for (const auto& l : *r.lines) {
      Shown_row row{l.start, l.stop, l.more, l.y, std::min(l.height, l.advance > 0 ? l.advance : l.height), {}};
      for (int i = 0; i <= int(l.text.size()); ++i)
        row.xs.push_back(l.x + Session_layout::x_of_byte_line(m, fsc, l.kind, l.text, i, l.cont));
      dst->text += l.text;
      dst->rows.push_back(std::move(row));
    }
  }
  // A header point where the panel's own drag box is the topmost box (not its marker or host icon).
  for (const auto& b : f.click_boxes) {
    if (!b.viewer_ref) continue;
    auto& p = out.panels[b.viewer_ref->id];
    if (p.grab) continue;
    const int y = b.y + b.h / 2;
    for (int dx = 0; dx < b.w / 2 && !p.grab; dx += 4)
      for (int x : {b.x + b.w / 2 - dx, b.x + b.w / 2 + dx}) {
        const auto* top = Session_render::click_box_at(f.click_boxes, x, y);
        if (top && top->viewer_ref && top->viewer_ref->id == b.viewer_ref->id) {
          p.grab = std::pair{x, y};
          break;
        }
      }
  }
  return out;
}

// The real desktop (real window, its own frame loop) on a thread of the test.
struct Desktop {
  fs::path root;
  std::mutex mu;
  Shown_frame shown;
  std::atomic<std::int64_t> yields{0};
  Session_run::Clock clock;
  std::optional<std::expected<void, Mox_native::Open_error>> result;  // set before `finished`
  std::atomic<bool> finished{false};
  std::string address;
  std::thread thread;

  // with_daemon: the workspace daemon starts with the desktop and carries out the words it leaves.
  explicit Desktop(bool with_daemon = false) {
    char tmpl[] = "/tmp/mox_xdotool_XXXXXX";
    root = mkdtemp(tmpl);
    setenv("MOX_SETTINGS_FILE", (root / "settings.cfg").c_str(), 1);
    // Every pass of the loop yields once or twice: counting yields counts passes.
    clock = Session_run::Clock{[](std::chrono::milliseconds d) -> Fiber::Task<void> { co_await Fiber::sleep(d); },
                               [this]() -> Fiber::Task<void> {
                                 yields.fetch_add(1);
                                 co_await Fiber::yield();
                               }};
    thread = std::thread([this, with_daemon] {
      Session_run::Hooks hooks;
      hooks.workspace_daemon = with_daemon;
      hooks.render = [this](Session_state::SessionState& st, int w, int h, const Session_theme::FontScale& fsc,
                            const Session_theme::Palette& pal, int busy) {
        Session_render::render_frame(st, w, h, fsc, pal, busy);
        auto f = capture(st, fsc, shown.serial + 1);
        {
          std::lock_guard lock(mu);
          shown = std::move(f);
        }
      };
      auto r = Session_run::run(clock, Session_state::Theme::Dark, std::nullopt, std::nullopt, root.string(), false,
                                std::nullopt, hooks);
      {
        std::lock_guard lock(mu);
        result = r;
        finished = true;
      }
    });
    const fs::path marker = root / ".mox_sock";
    for (auto until = Clock::now() + state_deadline; Clock::now() < until && !fs::exists(marker) && !finished;)
      std::this_thread::sleep_for(5ms);
    std::ifstream in(marker);
    std::getline(in, address);
  }
  ~Desktop() {
    if (thread.joinable()) {
      // Twice: the first Exit only warns while a panel holds unsaved changes.
      if (auto c = Mox_native_core::Ipc::connect(address))
        for (int i = 0; i < 2; ++i) (void)Panel_ipc::call_sync(*c, req::Trigger_exec{std::nullopt, "Exit"}, Test_waits::reply_limit_ms);
      thread.join();
    }
    fs::remove_all(root);
  }

  // Waits for at least n more passes of the frame loop.
  void await_passes(int n) {
    const auto target = yields.load() + 2 * n;
    for (auto until = Clock::now() + state_deadline; Clock::now() < until && yields.load() < target;)
      std::this_thread::sleep_for(1ms);
  }
  // The last frame once the desktop stopped drawing (no new frame for a few passes: camera glides and
  // fades are over) and it satisfies pred; none by the deadline.
  std::optional<Shown_frame> settled_frame(const std::function<bool(const Shown_frame&)>& pred) {
    for (auto until = Clock::now() + state_deadline; Clock::now() < until && !finished;) {
      std::int64_t before;
      {
        std::lock_guard lock(mu);
        before = shown.serial;
      }
      await_passes(8);
      std::lock_guard lock(mu);
      if (shown.serial > 0 && shown.serial == before && pred(shown)) return shown;
    }
    return std::nullopt;
  }
};

// A client of the desktop's UI socket.
struct Client {
  std::optional<Mox_native_core::Ipc::Conn> conn;
  explicit Client(const std::string& address) : conn(Mox_native_core::Ipc::connect(address)) {}

  std::optional<Panel_ipc::PanelIpcMessage> call(const Panel_ipc::PanelIpcRequest& r) {
    if (!conn) return std::nullopt;
    auto res = Panel_ipc::call_sync(*conn, r, call_ms);
    if (!res) return std::nullopt;
    return *res;
  }
  Viewer_id open(std::string tag, std::string body) {
    auto r = call(req::Open_panel{Panel_ipc::PanelPlace::Right, mox_workspace::Layout::Half{}, "FILE",
                                  Panel_ipc::PanelAccent::Neutral, Panel_ipc::PanelMode::Mono, std::move(tag),
                                  std::move(body), false});
    auto* o = r ? std::get_if<msg::Opened>(&*r) : nullptr;
    return o ? Viewer_id(o->panel_id) : 0;
  }
  std::optional<Panel_ipc::PanelSnapshot> panel(Viewer_id v) {
    auto r = call(req::Get_panel{std::int64_t(v)});
    auto* p = r ? std::get_if<msg::Panel>(&*r) : nullptr;
    return p ? std::optional(p->panel) : std::nullopt;
  }
  std::vector<Panel_ipc::LayoutSlot> slots() {
    auto r = call(req::Get_desktop_state{});
    auto* d = r ? std::get_if<msg::Desktop_state>(&*r) : nullptr;
    return d ? d->state.slots : std::vector<Panel_ipc::LayoutSlot>{};
  }
  // Polls the panel until pred holds or the deadline passes; the last snapshot either way.
  Panel_ipc::PanelSnapshot await_panel(Viewer_id v, const std::function<bool(const Panel_ipc::PanelSnapshot&)>& pred) {
    Panel_ipc::PanelSnapshot last;
    for (auto until = Clock::now() + state_deadline; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
      if (auto p = panel(v)) last = *p;
      if (pred(last)) break;
    }
    return last;
  }
};

// Where a panel sits in the strip: (column, row, focused) per panel id.
struct Slot_place {
  std::int64_t col = 0, row = 0;
  bool focused = false;
  bool operator==(const Slot_place&) const = default;
};
std::map<Viewer_id, Slot_place> places(const std::vector<Panel_ipc::LayoutSlot>& slots) {
  std::map<Viewer_id, Slot_place> out;
  for (const auto& s : slots) out[Viewer_id(s.panel_id)] = Slot_place{s.col, s.row, s.focused};
  return out;
}

struct Xdotool : ::testing::Test {
  bool with_daemon = false;
  std::optional<Xvfb_test::Xvfb> x;
  std::optional<Desktop> desk;
  std::optional<Client> client;
  std::string window;

  void SetUp() override {
    x.emplace();
    ASSERT_FALSE(x->display.empty()) << "Xvfb did not start";
    setenv("DISPLAY", x->display.c_str(), 1);
    unsetenv("SDL_VIDEODRIVER");
    unsetenv("WAYLAND_DISPLAY");
    desk.emplace(with_daemon);
    if (desk->finished && desk->result && !desk->result->has_value())
      GTEST_SKIP() << "no window on the virtual display";
    ASSERT_FALSE(desk->address.empty()) << "the desktop wrote no socket marker";
    client.emplace(desk->address);
    ASSERT_TRUE(client->conn);
    for (auto until = Clock::now() + state_deadline; Clock::now() < until && window.empty();
         std::this_thread::sleep_for(20ms)) {
      auto ids = run_capture("xdotool search --onlyvisible --name '^mox' 2>/dev/null");
      window = ids.substr(0, ids.find('\n'));
    }
    ASSERT_FALSE(window.empty()) << "the desktop's window is not mapped";
    // A mapped window may still be building its first frame's pipelines; requests wait behind that.
    ASSERT_TRUE(desk->settled_frame([](const Shown_frame&) { return true; })) << "the desktop drew no frame";
    // Without a window manager the keyboard follows the pointer; give the window the focus outright.
    xdo("windowfocus " + window);
  }
  void TearDown() override {
    client.reset();
    desk.reset();
    x.reset();
  }

  void xdo(const std::string& args) { ASSERT_EQ(std::system(("xdotool " + args).c_str()), 0) << args; }
  std::string move(std::pair<int, int> p) {
    return "mousemove --window " + window + " " + std::to_string(p.first) + " " + std::to_string(p.second) + " ";
  }
  // The first frame that shows the panel's body and tag as given.
  Shown_panel shown_with(Viewer_id v, const std::string& body, const std::string& tag) {
    auto f = desk->settled_frame([&](const Shown_frame& s) {
      auto it = s.panels.find(v);
      return it != s.panels.end() && it->second.body.text == body && it->second.tag.text == tag;
    });
    if (!f) throw std::runtime_error("no frame showed panel " + std::to_string(v) + " with body \"" + body + "\"");
    return f->panels.at(v);
  }
  // Far enough apart in frames that two presses at one place are not a double click.
  void next_gesture() { desk->await_passes(30); }
};

using Range = std::pair<std::int64_t, std::int64_t>;
Range sel(const Panel_ipc::PanelSnapshot& s) { return {s.sel_lo, s.sel_hi}; }

TEST_F(Xdotool, TypeThenSweepCutWithOneTwoAndPasteWithOneThree) {
  const std::string tag = "/tmp/a.txt  Put | ";
  const Viewer_id a = client->open(tag, "");
  ASSERT_NE(a, 0);
  auto p = shown_with(a, "", tag);

  xdo(move({p.body.x + 30, p.body.y + 30}) + "click 1");
  xdo("type --delay 20 'hello world'");
  auto s = client->await_panel(a, [](const auto& s) { return s.body == "hello world"; });
  EXPECT_EQ(s.body, "hello world");
  EXPECT_EQ(sel(s), (Range{11, 11}));

  next_gesture();
  p = shown_with(a, "hello world", tag);
  const auto p0 = point_at(p.body, 0), p5 = point_at(p.body, 5);
  xdo(move(p0) + "mousedown 1 " + move({p0.first + 8, p0.second}) + move(p5) + "mouseup 1");
  s = client->await_panel(a, [](const auto& s) { return sel(s) == Range{0, 5}; });
  EXPECT_EQ(sel(s), (Range{0, 5}));

  // Sweep "hello" again and cut it with button 2 while button 1 is still held.
  next_gesture();
  xdo(move(p0) + "mousedown 1 " + move({p0.first + 8, p0.second}) + move(p5) + "mousedown 2 mouseup 2 mouseup 1");
  s = client->await_panel(a, [](const auto& s) { return s.body == " world"; });
  EXPECT_EQ(s.body, " world");
  EXPECT_EQ(sel(s), (Range{0, 0}));

  // Click at the end and paste with button 3 while button 1 is held: the pasted text stays selected.
  next_gesture();
  p = shown_with(a, " world", tag);
  const auto pe = point_at(p.body, 6);
  xdo(move(pe) + "mousedown 1 mousedown 3 mouseup 3 mouseup 1");
  s = client->await_panel(a, [](const auto& s) { return s.body == " worldhello"; });
  EXPECT_EQ(s.body, " worldhello");
  EXPECT_EQ(sel(s), (Range{6, 11}));
  EXPECT_EQ(s.tag, tag);
  EXPECT_EQ(places(client->slots()), (std::map<Viewer_id, Slot_place>{{a, {0, 0, true}}}));
}

// Letters beyond ASCII come from the window system as text input, not as keys the desktop maps
// itself. xdotool binds a letter the keymap lacks to a spare key code only while the key is down, and
// the window system turns a press into text when the window reads it, by the binding of that moment:
// a press read after the binding is gone gives no text (or the next letter's). Each key is held long
// enough for a loaded desktop to read it within a frame.
TEST_F(Xdotool, LettersBeyondAsciiAreInsertedAsText) {
  const std::string tag = "/tmp/u.txt  Put | ";
  const Viewer_id a = client->open(tag, "");
  ASSERT_NE(a, 0);
  auto p = shown_with(a, "", tag);
  xdo(move({p.body.x + 30, p.body.y + 30}) + "click 1");
  const std::string want = "a\xc3\xa9 \xc3\xbc\xc3\x9f";  // "aé üß"
  xdo("key --delay 500 a eacute space udiaeresis ssharp");
  auto s = client->await_panel(a, [&](const auto& s) { return s.body == want; });
  EXPECT_EQ(s.body, want);
  EXPECT_EQ(sel(s), (Range{std::int64_t(want.size()), std::int64_t(want.size())}));
}

// Pixels of a capture that stand out from the ground (the colour at gx, gy), per block of `cell`
// columns across the box (x, y, w, h); read through ImageMagick.
std::vector<int> ink_per_cell(const std::string& png, int x, int y, int w, int h, int cell, int gx, int gy) {
  auto pixels = [&](int px, int py, int pw, int ph) {
    std::vector<std::array<int, 5>> out;  // x, y, r, g, b
    const std::string cmd = "convert '" + png + "' -alpha off -crop " + std::to_string(pw) + "x" + std::to_string(ph) +
                            "+" + std::to_string(px) + "+" + std::to_string(py) + " +repage -depth 8 txt:-";
    std::istringstream in(run_capture(cmd));
    for (std::string line; std::getline(in, line);) {
      std::array<int, 5> v{};
      if (std::sscanf(line.c_str(), "%d,%d: (%d,%d,%d", &v[0], &v[1], &v[2], &v[3], &v[4]) == 5) out.push_back(v);
    }
    return out;
  };
  const auto ground = pixels(gx, gy, 1, 1);
  std::vector<int> per_cell(size_t(std::max(1, (w + cell - 1) / cell)), 0);
  if (ground.empty()) return per_cell;
  const auto& g = ground.front();
  for (const auto& v : pixels(x, y, w, h))
    if (std::abs(v[2] - g[2]) + std::abs(v[3] - g[3]) + std::abs(v[4] - g[4]) > 90)
      ++per_cell[std::min(per_cell.size() - 1, size_t(v[0] / cell))];
  return per_cell;
}

// Text beyond ASCII as the desktop draws it in its window: Hangul from a fallback face, not "?", and
// a combining mark over its base, in the base's cell. The capture is kept beside the test.
TEST_F(Xdotool, HangulAndCombiningMarksDrawInTheirCells) {
  const std::string tag = "/tmp/k.txt | ";
  const std::vector<std::string> rows = {"x", "???", "\ud55c\uad6d\uc5b4", "e\u0301", "e", "a\u0308b"};
  std::string body, shown;
  for (const auto& r : rows) body += r + "\n", shown += r;
  const Viewer_id a = client->open(tag, body);
  ASSERT_NE(a, 0);
  const auto p = shown_with(a, shown, tag);
  const fs::path dir = fs::path(MOX_BINARY_DIR) / "tests";
  const std::string xwd = (dir / "session_xdotool_text.xwd").string(), png = (dir / "session_xdotool_text.png").string();
  const int cell = point_at(p.body, 1).first - point_at(p.body, 0).first;
  ASSERT_GT(cell, 3);
  // Ink of row i per block of `block` columns, over six cells.
  auto row_ink = [&](std::size_t i, int block) {
    std::size_t off = 0;
    for (std::size_t k = 0; k < i; ++k) off += rows[k].size() + 1;
    const auto at = point_at(p.body, int(off));
    const auto& row = *std::find_if(p.body.rows.begin(), p.body.rows.end(),
                                    [&](const Shown_row& r) { return r.start == int(off); });
    return ink_per_cell(png, at.first, row.y, 6 * cell, row.h, block, at.first + 9 * cell, row.y + row.h / 2);
  };
  std::vector<int> qm, hangul, marked, plain, diaeresis;
  // The frame is on screen some passes after it was drawn: captured again until the rows show.
  for (auto until = Clock::now() + state_deadline; Clock::now() < until;) {
    ASSERT_EQ(std::system(("xwd -id " + window + " -silent -out '" + xwd + "'").c_str()), 0);
    ASSERT_EQ(std::system(("convert '" + xwd + "' '" + png + "'").c_str()), 0);
    qm = row_ink(1, cell), hangul = row_ink(2, 2 * cell), marked = row_ink(3, cell), plain = row_ink(4, cell),
    diaeresis = row_ink(5, cell);
    if (plain[0] > 0 && std::ranges::any_of(qm, [](int k) { return k > 0; })) break;
    desk->await_passes(5);
  }
  fs::remove(xwd);
  ASSERT_GT(plain[0], 0) << "nothing drawn; see " << png;
  // The same glyph in each cell draws the same ink; three different syllables, each in its two
  // cells, do not, as they would if each were the "?" of a code point no face has.
  EXPECT_TRUE(qm[0] > 0 && qm[0] == qm[1] && qm[1] == qm[2]) << qm[0] << " " << qm[1] << " " << qm[2];
  EXPECT_TRUE(hangul[0] > 0 && hangul[1] > 0 && hangul[2] > 0) << "a syllable is not drawn; see " << png;
  EXPECT_FALSE(hangul[0] == hangul[1] && hangul[1] == hangul[2]) << "Hangul drawn as question marks; see " << png;
  EXPECT_GT(marked[0], plain[0] + 3) << "the mark is not over its base; see " << png;
  EXPECT_EQ(marked[1], 0) << "the mark is drawn in the next cell; see " << png;
  EXPECT_GT(diaeresis[1], 0) << "the letter after a mark is not in the second cell";
  EXPECT_EQ(diaeresis[2], 0) << "a mark took a cell of its own";
}

TEST_F(Xdotool, ButtonTwoSweepOverAnEditCommandInTheTagRunsIt) {
  const std::string tag = "/tmp/b.txt  Edit , s/a/b/g | ";
  const Viewer_id b = client->open(tag, "banana apple");
  ASSERT_NE(b, 0);
  const auto p = shown_with(b, "banana apple", tag);
  const auto from = point_at(p.tag, int(tag.find("Edit"))), to = point_at(p.tag, int(tag.find("/g") + 2));
  xdo(move(from) + "mousedown 2 " + move({from.first + 8, from.second}) + move(to) + "mouseup 2");
  auto s = client->await_panel(b, [](const auto& s) { return s.body == "bbnbnb bpple"; });
  EXPECT_EQ(s.body, "bbnbnb bpple");
  EXPECT_EQ(s.tag, tag);
  // Dot after a substitution runs from the first change to the end of the last.
  EXPECT_EQ(sel(s), (Range{1, 8}));
  EXPECT_EQ(places(client->slots()), (std::map<Viewer_id, Slot_place>{{b, {0, 0, true}}}));
}

// The search prompt as a user meets it: Ctrl+F in the body, the words typed, Ctrl+Enter. The search
// runs even though the tag holds an Edit command after its bar.
TEST_F(Xdotool, CtrlFTypedTextAndCtrlEnterSearchForTheText) {
  const std::string tag = "/tmp/f.txt | Edit ,s/foo/bar/";
  const std::string body = "line one\nline three with foo\n";
  const Viewer_id a = client->open(tag, body);
  ASSERT_NE(a, 0);
  auto p = shown_with(a, "line oneline three with foo", tag);  // the rows' texts, without their line ends
  xdo(move(point_at(p.body, 2)) + "click 1");
  client->await_panel(a, [](const auto& s) { return s.caret == 2; });
  xdo("key --delay 100 ctrl+f");
  auto prompt = client->await_panel(a, [&](const auto& s) { return s.tag == tag + "  Look "; });
  ASSERT_EQ(prompt.tag, tag + "  Look ");
  xdo("type --delay 50 three");
  client->await_panel(a, [&](const auto& s) { return s.tag == tag + "  Look three"; });
  xdo("key --delay 100 ctrl+Return");
  const auto at = std::int64_t(body.find("three"));
  auto s = client->await_panel(a, [&](const auto& s) { return sel(s) == Range{at, at + 5}; });
  EXPECT_EQ(sel(s), (Range{at, at + 5}));
  EXPECT_EQ(s.body, body);
}

struct XdotoolWithDaemon : Xdotool {
  XdotoolWithDaemon() { with_daemon = true; }
};

// The road of one request: a middle-click on Run in a notebook's tag reaches the daemon as an exec
// event, the cell runs as a multiplexer job, and its output comes back under the cell.
TEST_F(XdotoolWithDaemon, MiddleClickOnRunShowsTheCellsOutputUnderIt) {
  const std::string tag = "n.mox  Run | ";
  const std::string body = "```sh\necho clicked\n```\n";
  const Viewer_id n = client->open(tag, body);
  ASSERT_NE(n, 0);
  // The body shows as cells: only the tag is compared.
  auto f = desk->settled_frame([&](const Shown_frame& s) {
    auto it = s.panels.find(n);
    return it != s.panels.end() && it->second.tag.text == tag;
  });
  ASSERT_TRUE(f) << "the notebook never showed";
  const auto at = point_at(f->panels.at(n).tag, int(tag.find("Run")) + 1);
  xdo(move(at) + "click 2");
  auto outputs = [&] {
    auto r = client->call(req::Get_panel_stats{});
    auto* st = r ? std::get_if<msg::Panel_stats>(&*r) : nullptr;
    if (st)
      for (const auto& s : st->stats)
        if (s.panel_id == std::int64_t(n)) return s.outputs_count;
    return std::int64_t(0);
  };
  bool shown = false;
  for (auto until = Clock::now() + state_deadline; Clock::now() < until && !shown; std::this_thread::sleep_for(10ms))
    shown = outputs() == 1;
  EXPECT_TRUE(shown) << "no output under the cell";
  EXPECT_EQ(client->panel(n)->body, body) << "the click runs the word; it does not edit the body";
}

TEST_F(Xdotool, DraggingAPanelHeaderOntoAnotherColumnStacksItThere) {
  const Viewer_id a = client->open("/tmp/a.txt | ", "alpha");
  const Viewer_id b = client->open("/tmp/b.txt | ", "beta");
  ASSERT_NE(a, 0);
  ASSERT_NE(b, 0);
  ASSERT_EQ(places(client->slots()), (std::map<Viewer_id, Slot_place>{{a, {0, 0, false}}, {b, {1, 0, true}}}));
  auto f = desk->settled_frame([&](const Shown_frame& s) {
    return s.panels.contains(a) && s.panels.contains(b) && s.panels.at(a).grab && s.panels.at(b).w > 0;
  });
  ASSERT_TRUE(f) << "no frame showed both panels";
  const auto grab = *f->panels.at(a).grab;
  const auto& target = f->panels.at(b);
  // Into the lower middle of the other panel: stack below it, in its column.
  const std::pair drop{target.x + target.w / 2, target.y + target.h * 4 / 5};

  // Press, move past the click slop, then travel and release in steps a frame apart, as a hand does.
  xdo(move(grab) + "mousedown 1 " + move({grab.first + 12, grab.second}));
  desk->await_passes(3);
  xdo(move({(grab.first + drop.first) / 2, drop.second}));
  desk->await_passes(3);
  xdo(move(drop));
  desk->await_passes(3);
  xdo("mouseup 1");

  const std::map<Viewer_id, Slot_place> stacked{{b, {0, 0, false}}, {a, {0, 1, true}}};
  std::map<Viewer_id, Slot_place> now;
  for (auto until = Clock::now() + 3s; Clock::now() < until && now != stacked; std::this_thread::sleep_for(10ms))
    now = places(client->slots());
  EXPECT_EQ(now, stacked);
  auto sa = client->panel(a), sb = client->panel(b);
  ASSERT_TRUE(sa && sb);
  EXPECT_EQ(sa->body, "alpha");
  EXPECT_EQ(sb->body, "beta");
  EXPECT_EQ(sel(*sa), (Range{0, 0}));
}

// Ctrl+Q and closing the window are the Quit word: over unsaved text they warn first, and only the
// same way out again ends the desktop.
struct XdotoolQuit : Xdotool {
  void warns_then_quits(const std::function<void()>& way_out) {
    const std::string tag = "/tmp/q.txt  Put | ";
    const Viewer_id a = client->open(tag, "");
    ASSERT_NE(a, 0);
    auto p = shown_with(a, "", tag);
    xdo(move({p.body.x + 30, p.body.y + 30}) + "click 1");
    xdo("type --delay 20 'draft'");
    ASSERT_TRUE(client->await_panel(a, [](const auto& s) { return s.body == "draft" && s.dirty; }).dirty);

    way_out();
    auto warned = desk->settled_frame([](const Shown_frame& s) { return s.status.contains("unsaved changes"); });
    ASSERT_TRUE(warned) << "no warning of the unsaved text";
    EXPECT_FALSE(desk->finished) << "the desktop ended over unsaved text";
    EXPECT_EQ(client->panel(a)->body, "draft");

    way_out();
    for (auto until = Clock::now() + state_deadline; Clock::now() < until && !desk->finished;)
      std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(desk->finished) << "the second time did not quit";
  }
};

TEST_F(XdotoolQuit, CtrlQWarnsOfUnsavedTextBeforeItQuits) {
  warns_then_quits([&] { xdo("key --delay 100 ctrl+q"); });
}

TEST_F(XdotoolQuit, ClosingTheWindowWarnsOfUnsavedTextBeforeItQuits) {
  warns_then_quits([&] { ask_window_to_close(x->display, window); });
}

}  // namespace
