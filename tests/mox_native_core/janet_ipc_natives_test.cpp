// The panel IPC natives against a scripted desktop on a real socket: the request each native
// sends (read back by the panel IPC decoder), the replies and events as Janet sees them, the
// failures and what they leave of the connection, and how the socket is found.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "janet_natives_fixture.hpp"
#include "mox_proto/panel_ipc/canvas_bin.hpp"
#include "mox_proto/panel_ipc/message.hpp"
#include "mox_proto/panel_ipc/request.hpp"
#include "mox_proto/wire.hpp"
#include "test_paths.hpp"

namespace {

namespace fs = std::filesystem;
using namespace natives_test;
using namespace Panel_ipc;
namespace Layout = mox_workspace::Layout;

// Scripts put this frame last, because a native returns at its reply and only the events sent
// ahead of it are met on the way.
std::string ok_frame() { return encode_msg(msg::Ok{}); }

// A panel of 0 or less gives an event without a panel id. The argument, selection text and range 1
// to 4 are fixed, and EventsWaitInOrderForPolling expects exactly these back.
std::string exec_frame(std::int64_t panel, const std::string& cmd) {
  return encode_msg(msg::Exec_event{panel > 0 ? std::optional(panel) : std::nullopt, cmd, "arg", "sel", 1, 4});
}

// The lambda keeps its own copy of the frames, since the peer calls it long after the argument is
// gone. It ignores the request index and content, so each request gets the whole list again.
Responder always(std::vector<std::string> reply) {
  return [reply](std::size_t, const std::string&) { return reply; };
}

// Holds the peer and a VM connected to it as `c`.
class IpcNatives : public ::testing::Test {
 protected:
  // The peer comes first because the VM is built with its address. The connection is bound with
  // var rather than def so that a test can later set c to a new one. An ASSERT failing in here
  // ends only this helper, not the test that called it.
  void start(Responder r) {
    peer_ = std::make_unique<Scripted_peer>(std::move(r));
    ASSERT_TRUE(peer_->ok());
    vm_ = std::make_unique<Vm>(peer_->addr());
    ASSERT_NE(vm_->raw(), nullptr);
    ASSERT_EQ(run("(var c (mox/ipc-connect)) (mox/ipc-open? c)").value, "true");
  }
  // All calls go to the same VM, so c and whatever one call defines are still there for the next.
  Eval run(const std::string& code) { return vm_->eval(code); }

  // Members are destroyed in reverse order, so the VM with its connections goes before the peer
  // they lead to.
  std::unique_ptr<Scripted_peer> peer_;
  std::unique_ptr<Vm> vm_;
};

// Called once for the file the VM reads and again for each expected request, so it must build an
// equal canvas every time. The cast is there because 0xff0000ff is beyond the range of a signed 32
// bit integer.
mox_workspace::Canvas sample_canvas() {
  mox_workspace::Canvas c;
  c.id = 7;
  c.width = 64;
  c.height = 32;
  c.bg = 0x101010ff;
  c.prims.push_back(mox_workspace::canvas::Rect{1, 2, 30, 10, 0, std::int32_t(0xff0000ff), 0});
  return c;
}

// Runs each call against a peer that accepts everything and checks the request at the far end in
// two ways: decoded, it must equal the wanted value, and apart from canvases its bytes must equal
// that value encoded again.
TEST_F(IpcNatives, EachNativeSendsItsRequest) {
  start(always({ok_frame()}));
  const std::string mcv1 = encode_canvas_bin(sample_canvas());
  {
    // The inner block ends the stream's life, which flushes and closes the file before the VM
    // slurps it on the next step.
    std::ofstream f(fs::path(MOX_BINARY_DIR) / "janet_ipc_canvas.bin", std::ios::binary);
    f << mcv1;
  }
  // Reading the canvas from a file spares its binary bytes any escaping in Janet source.
  ASSERT_EQ(run("(def canvas-bytes (buffer (slurp \"" + MOX_BINARY_DIR + "/janet_ipc_canvas.bin\")))").rc, 0);

  struct Case {
    std::string call;
    PanelIpcRequest want;
  };
  // Order matters: the check after the loop reads request 11, the first canvas call, past the 9
  // bytes ahead of its canvas. Several rows pin how loose arguments are settled: a width of 640
  // stays custom while 40 becomes Half, accent 7 becomes Neutral, audio op 9 becomes Push and 6
  // channels become 1. In set-appearance a font delta of -2.7 is cut to -2, a colour without alpha
  // gets ff, and entries with a malformed colour, an empty name or a nil value are dropped.
  const std::vector<Case> cases = {
      {"(mox/ipc-subscribe c nil false)", req::Subscribe{"mox-janet", false}},
      {"(mox/ipc-subscribe c \"watcher\")", req::Subscribe{"watcher", true}},
      {"(mox/ipc-panels c)", req::List_panels{}},
      {"(mox/ipc-panel-get c 12)", req::Get_panel{12}},
      {"(mox/ipc-panel-open c \"stack\" 640 \"NOTE\" :cyan :mono \"Put\" \"hello\" true)",
       req::Open_panel{PanelPlace::Stack, Layout::Custom{640.0}, "NOTE", PanelAccent::Cyan, PanelMode::Mono, "Put",
                       "hello", true}},
      {"(mox/ipc-panel-open c :pinned 40 'B \"blue\" \"tree\" \"\" \"\" nil)",
       req::Open_panel{PanelPlace::Pinned, Layout::Half{}, "B", PanelAccent::Cyan, PanelMode::Dir, "", "", false}},
      {"(mox/ipc-panel-open c 3 \"wide\" \"B\" :green :code \"t\" \"b\" false)",
       req::Open_panel{PanelPlace::Right, Layout::TwoThirds{}, "B", PanelAccent::Green, PanelMode::Mono, "t", "b",
                       false}},
      {"(mox/ipc-panel-open c \"split\" \"1/3\" \"B\" 7 :prose \"t\" \"b\" 1)",
       req::Open_panel{PanelPlace::Stack, Layout::Third{}, "B", PanelAccent::Neutral, PanelMode::Prose, "t", "b",
                       true}},
      {"(mox/ipc-set-meta c 3 \"DIR\" :orange :dir)", req::Set_meta{3, "DIR", PanelAccent::Orange, PanelMode::Dir}},
      {"(mox/ipc-set-tag c 3 \"Get Put\")", req::Set_tag{3, "Get Put"}},
      {"(mox/ipc-set-body c 3 \"text\" true 2)", req::Set_body{3, "text", true, 2}},
      {"(mox/ipc-put-canvas c 3 9 canvas-bytes)", req::Put_canvas{3, 9, sample_canvas()}},
      {"(mox/ipc-put-canvas c 3 10 {:mcv1 canvas-bytes})", req::Put_canvas{3, 10, sample_canvas()}},
      {"(mox/ipc-clear-outputs c 3)", req::Clear_outputs{3}},
      {"(mox/ipc-focus c 3)", req::Focus_panel{3}},
      {"(mox/ipc-close-panel c 3)", req::Close_panel{3}},
      {"(mox/ipc-attach-shm c 3)", req::Attach_shm{3}},
      {"(mox/ipc-set-status c \"saved\")", req::Set_status{"saved"}},
      // A program's word says so.
      {"(mox/ipc-trigger-exec c \"Run\")", req::Trigger_exec{std::nullopt, "Run", Panel_ipc::WordOrigin::Program}},
      {"(mox/ipc-trigger-exec c \"Run\" 5)", req::Trigger_exec{5, "Run", Panel_ipc::WordOrigin::Program}},
      {"(mox/ipc-replace-span c 3 1 4 \"xy\")", req::Replace_span{3, 1, 4, "xy"}},
      {"(mox/ipc-set-busy c 3 :yes)", req::Set_busy{3, true}},
      {"(mox/ipc-set-dirty c 3 nil)", req::Set_dirty{3, false}},
      {"(mox/ipc-get-desktop c)", req::Get_desktop_state{}},
      {"(mox/ipc-select-span c 3 2 8)", req::Select_span{3, 2, 8}},
      {"(mox/ipc-append-body c 3 \"more\")", req::Append_body{3, "more", false}},
      {"(mox/ipc-append-body c 3 \"more\" true)", req::Append_body{3, "more", true}},
      {"(mox/ipc-set-busy-note c 3 \"compiling\")", req::Set_busy_note{3, "compiling"}},
      {"(mox/ipc-layout c :move-dir 3 :down)", req::Layout_panel{layout_op::Move_dir{3, Layout::Direction::Down}}},
      {"(mox/ipc-layout c :move-dir 3 \"sideways\")",
       req::Layout_panel{layout_op::Move_dir{3, Layout::Direction::Left}}},
      {"(mox/ipc-layout c :drop 3 4 \"row-above\")",
       req::Layout_panel{layout_op::Drop{3, 4, Layout::DropZone::Above}}},
      {"(mox/ipc-layout c :drop 3 4 :middle)", req::Layout_panel{layout_op::Drop{3, 4, Layout::DropZone::Swap}}},
      {"(mox/ipc-layout c :set-width 3 900)", req::Layout_panel{layout_op::Set_width{3, Layout::Custom{900.0}}}},
      {"(mox/ipc-layout c :set-width 3 \"full\")", req::Layout_panel{layout_op::Set_width{3, Layout::Full{}}}},
      {"(mox/ipc-layout c :cycle-width 3)", req::Layout_panel{layout_op::Cycle_width{3}}},
      {"(mox/ipc-layout c :resize-split 3 0.25)", req::Layout_panel{layout_op::Resize_split{3, 0.25}}},
      {"(mox/ipc-layout c :consume 3)", req::Layout_panel{layout_op::Consume{3}}},
      {"(mox/ipc-layout c :expel 3)", req::Layout_panel{layout_op::Expel{3}}},
      {"(mox/ipc-layout c :pan -40)", req::Layout_panel{layout_op::Pan{-40.0}}},
      {"(mox/ipc-layout c \"set-camera\" 120.5)", req::Layout_panel{layout_op::Set_camera{120.5}}},
      {"(mox/ipc-layout c 'toggle-overview 1 2 3)", req::Layout_panel{layout_op::Toggle_overview{}}},
      {"(mox/ipc-get-appearance c)", req::Get_appearance{}},
      {"(mox/ipc-set-appearance c {:theme \"g10\" :font-delta -2.7 :mono-family :Plex :sys-tag \"Quit\" "
       ":reset-colors true :colors {:accent \"#0F62FE\"}})",
       req::Set_appearance{AppearanceUpdate{Theme::Light, -2, "Plex", std::nullopt, std::nullopt, "Quit", true,
                                            {PaletteEntry{"accent", std::int32_t(0x0f62feff)}}}}},
      {"(mox/ipc-set-appearance c @{:theme :g100 :sys-tag :not-a-string :colors {:a \"#123\" \"\" 1 :b nil}})",
       req::Set_appearance{AppearanceUpdate{Theme::Dark, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                            std::nullopt, false, {}}}},
      {"(mox/ipc-set-appearance c {:colors {:ink 255}})",
       req::Set_appearance{AppearanceUpdate{std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                            std::nullopt, false, {PaletteEntry{"ink", 0xff}}}}},
      {"(mox/ipc-audio-ctl c 2 3 48000 2 true \"\\x01\\x02\")", req::Audio_ctl{AudioOp::Queued, 3, 48000, 2, true, "\x01\x02"}},
      {"(mox/ipc-audio-ctl c 9 0 22050 6 nil nil)", req::Audio_ctl{AudioOp::Push, 0, 22050, 1, false, ""}},
      {"(mox/ipc-get-clipboard c)", req::Get_clipboard{}},
      {"(mox/ipc-set-clipboard c nil nil)", req::Set_clipboard{"text/plain", ""}},
      {"(mox/ipc-set-clipboard c \"image/png\" @\"\\x89PNG\")", req::Set_clipboard{"image/png", "\x89PNG"}},
  };
  // The index doubles as the count of requests already sent, which is why the loop is not over the
  // cases themselves.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Eval e = run(cases[i].call);
    ASSERT_EQ(e.rc, 0) << cases[i].call << "\n" << e.err;
    const auto sent = peer_->requests();
    // One call must add exactly one request. This also shows that connecting in start sent none,
    // as the first case expects a total of 1.
    ASSERT_EQ(sent.size(), i + 1) << cases[i].call;
    const auto got = decode_req(sent.back());
    ASSERT_TRUE(got.has_value()) << cases[i].call;
    EXPECT_EQ(*got, cases[i].want) << cases[i].call;
    // Canvas requests are held only to the decoded comparison here; the canvas bytes of the first
    // one are compared with the file's content after the loop.
    if (!std::holds_alternative<req::Put_canvas>(cases[i].want)) {
      EXPECT_EQ(sent.back(), encode_req(cases[i].want)) << cases[i].call;
    }
  }
  // The canvas travels as compiled, byte for byte.
  EXPECT_EQ(peer_->requests()[11].substr(9), mcv1);
}

// The peer would answer ok to anything that reached it, so the empty request list at the end
// proves that the arguments were refused before sending. The connection must come through these
// errors still open.
TEST_F(IpcNatives, ArgumentsThatNameNoRequestSendNothing) {
  start(always({ok_frame()}));
  struct Case {
    std::string call, error;
  };
  // An operation that lacks an operand gets the same message as an unknown one: :move-dir 3
  // without a direction is unsupported, whereas an unknown direction such as "sideways" is
  // accepted and sent as Left. The last two rows look only for the part of the message that names
  // the expected type.
  const std::vector<Case> cases = {
      {"(mox/ipc-layout c :move-dir 3)", "mox/ipc-layout: unsupported layout op 'move-dir'"},
      {"(mox/ipc-layout c :drop 3 4)", "mox/ipc-layout: unsupported layout op 'drop'"},
      {"(mox/ipc-layout c :pan)", "mox/ipc-layout: unsupported layout op 'pan'"},
      {"(mox/ipc-layout c :warp 1)", "mox/ipc-layout: unsupported layout op 'warp'"},
      {"(mox/ipc-layout c 5 1)", "mox/ipc-layout: expected keyword op"},
      {"(mox/ipc-put-canvas c 1 1 {:w 3})", "mox/ipc-put-canvas: expected canvas from (mox/canvas ...)"},
      {"(mox/ipc-put-canvas c 1 1 \"MCV1\")", "mox/ipc-put-canvas: expected canvas from (mox/canvas ...)"},
      {"(mox/ipc-panel-get c 1.5)", "expected 32 bit signed integer"},
      {"(mox/ipc-focus 7 1)", "mox/ipc-conn"},
  };
  for (const auto& k : cases) {
    const Eval e = run(k.call);
    EXPECT_NE(e.rc, 0) << k.call;
    // Matched as a substring, so text placed around the message by the evaluation does not matter.
    EXPECT_NE(e.err.find(k.error), std::string::npos) << k.call << "\n" << e.err;
  }
  EXPECT_TRUE(peer_->requests().empty());
  EXPECT_EQ(run("(mox/ipc-open? c)").value, "true");
}

// Counts the calls of render after a transactional evaluation: 0 means that the native marked the
// operation as drawn, 1 that the evaluation still rendered by itself.
TEST_F(IpcNatives, DrawingNativesMarkTheOperationDrawn) {
  start(always({ok_frame()}));
  // A reload that draws is not rendered again; one that only asks is.
  struct Case {
    std::string call;
    bool draws;
  };
  const std::vector<Case> cases = {
      {"(mox/ipc-set-body c 1 \"x\" false 0)", true}, {"(mox/ipc-set-tag c 1 \"t\")", true},
      {"(mox/ipc-append-body c 1 \"x\")", true},      {"(mox/ipc-replace-span c 1 0 0 \"x\")", true},
      {"(mox/ipc-focus c 1)", false},                 {"(mox/ipc-set-status c \"s\")", false},
  };
  for (const auto& k : cases) {
    // Each case defines the counter and render anew, so a count never carries over from the case
    // before.
    const std::string code = "(var renders 0) (defn render [&] (++ renders)) " + k.call;
    char *o = nullptr, *e = nullptr, *v = nullptr;
    // The eval function is called directly here to pass 1 as the transactional flag.
    ASSERT_EQ(mox_janet_vm_eval(vm_->raw(), code.data(), code.size(), "<test>", 1, &o, &e, &v), 0) << e;
    free(o), free(e), free(v);
    EXPECT_EQ(run("renders").value, k.draws ? "0" : "1") << k.call;
  }
}

// The peer answers each call with the encoded message of its row, and the call itself picks the
// fields apart into a tuple, so that one printed value covers the whole reply.
TEST_F(IpcNatives, RepliesBecomeJanetValues) {
  PanelSnapshot snap{5, "notes", "NOTE", PanelAccent::Neutral, PanelMode::Prose, "Put", "body", true, 2, 1, 3};
  std::string odd = encode_msg(msg::Panel{snap});
  // Mode byte 7 and accent byte 9 sit after the id (4), title (4+5) and badge (4+4).
  odd[1 + 4 + 9 + 8] = 9;
  // Index 22 holds the accent and index 23 the mode: 1 opcode byte, 4 for the id, 9 for the title
  // and 8 for the badge come before them. The row using this frame expects the unknown values to
  // read as :neutral and :prose, not to raise.
  odd[1 + 4 + 9 + 8 + 1] = 7;
  struct Case {
    std::string reply;
    std::string call;  // its value is compared with want
    std::string want;
  };
  // Some rules the rows pin: an opened panel comes back as its bare id, and a negative audio
  // result is returned as a number, not raised. Palette colours are printed with their alpha, as
  // in "#0F62FEFF". A clipboard's :text repeats the data for a text type or an empty type and is
  // "" for image/png.
  const std::vector<Case> cases = {
      {ok_frame(), "(mox/ipc-focus c 1)", "true"},
      {encode_msg(msg::Opened{42}), "(mox/ipc-panel-open c nil nil \"B\" nil nil \"\" \"\" false)", "42"},
      {encode_msg(msg::Audio_result{-3}), "(mox/ipc-audio-ctl c 0 0 44100 1 false \"\")", "-3"},
      {odd, "(let [s (mox/ipc-panel-get c 5)] [(s :id) (s :panel-id) (s :title) (s :accent) (s :mode) (s :dirty) (s :caret) (s :sel-lo) (s :sel-hi)])",
       "(5 5 \"notes\" :neutral :prose true 2 1 3)"},
      {encode_msg(msg::Panels{{snap, PanelSnapshot{6, "b", "", PanelAccent::Green, PanelMode::Dir, "", "", false, 0, 0, 0}}}),
       "(tuple ;(mapcat |[($ :id) ($ :accent) ($ :mode)] (mox/ipc-panels c)))", "(5 :neutral :prose 6 :green :dir)"},
      {encode_msg(msg::Shm_attached{5, "/tmp/mox-shm"}), "(let [r (mox/ipc-attach-shm c 5)] [(r :panel-id) (r :shm-name)])",
       "(5 \"/tmp/mox-shm\")"},
      {encode_msg(msg::Desktop_state{DesktopState{Theme::Light, 2, "Quit", 12.5, {LayoutSlot{9, 1, 0, 400.0, 300.0, true, false}}}}),
       "(let [d (mox/ipc-get-desktop c) s (first (d :slots))] [(d :theme) (d :font-delta) (d :sys-tag) (d :camera-x) "
       "(s :id) (s :panel-id) (s :col) (s :row) (s :width) (s :height) (s :live) (s :focused)])",
       "(:light 2 \"Quit\" 12.5 9 9 1 0 400 300 true false)"},
      {encode_msg(msg::Appearance{Appearance{Theme::Dark, -1, 15, 13, "Mono", "Serif", "Sans", "Tag",
                                             {FontEntry{"f1", "Plex", "mono", true}},
                                             {PaletteEntry{"accent", std::int32_t(0x0f62feff)}}}}),
       "(let [a (mox/ipc-get-appearance c) f (first (a :fonts))] [(a :theme) (a :font-delta) (a :prose-px) (a :mono-px) "
       "(a :mono-family) (a :prose-family) (a :sans-family) (a :sys-tag) (f :id) (f :name) (f :role) (f :builtin) "
       "((a :palette) :accent)])",
       "(:dark -1 15 13 \"Mono\" \"Serif\" \"Sans\" \"Tag\" \"f1\" \"Plex\" :mono true \"#0F62FEFF\")"},
      {encode_msg(msg::Clipboard{"text/html", "<b>"}), "(let [r (mox/ipc-get-clipboard c)] [(r :mime) (r :data) (r :text)])",
       "(\"text/html\" \"<b>\" \"<b>\")"},
      {encode_msg(msg::Clipboard{"image/png", "PNG"}), "((mox/ipc-get-clipboard c) :text)", "\"\""},
      {encode_msg(msg::Clipboard{"", "plain"}), "((mox/ipc-get-clipboard c) :text)", "\"plain\""},
  };
  // The request index selects the reply, so every call in the table must send exactly one request,
  // or the later rows would get each other's answers. The min keeps a surplus request on the last
  // row instead of past the end.
  start([&](std::size_t i, const std::string&) { return std::vector{cases[std::min(i, cases.size() - 1)].reply}; });
  for (const auto& k : cases) {
    const Eval e = run(k.call);
    EXPECT_EQ(e.value, k.want) << k.call << "\n" << e.err;
  }
}

// After each failure the handle is tested as well as the message. Where the connection stays open,
// a second request must get its own answer, which shows that nothing of the bad reply was left in
// the stream.
TEST_F(IpcNatives, FailuresRaiseAndSayWhatIsLeft) {
  const std::string long_message(300, 'x');
  struct Case {
    // The list holds whole frames, so a list with one empty string is an empty frame, which is
    // different from an empty list.
    std::vector<std::string> reply;  // none: no answer at all
    std::string error;
    bool stays_open;
  };
  std::string short_error = encode_msg(msg::Error{"abc"});
  // Three bytes leave the opcode and half of the 4 byte text length, so the desktop's message
  // cannot be read and the native falls back on a general one.
  short_error.resize(3);
  std::string short_opened = encode_msg(msg::Opened{1});
  // Cut inside the panel id, so the opcode is known but the reply cannot be decoded.
  short_opened.resize(3);
  // The 300 character message is expected to arrive as its first 255 characters. The row without
  // an answer is last, since it is the one that costs the connection and needs a new one.
  const std::vector<Case> cases = {
      {{encode_msg(msg::Error{"no panel 9"})}, "mox/ipc: no panel 9", true},
      {{encode_msg(msg::Error{long_message})}, "mox/ipc: " + long_message.substr(0, 255), true},
      {{std::string()}, "mox/ipc: empty IPC frame", true},
      {{std::string("\x7f", 1)}, "mox/ipc: unknown IPC opcode 0x7f", true},
      {{short_opened}, "mox/ipc: malformed reply", true},
      {{short_error}, "mox/ipc: MOX panel IPC error", true},
      // Left open, a connection whose reply is overdue would hand that reply to the next call.
      {{}, "mox/ipc: timed out waiting for reply on $MOX_SOCK", false},
  };
  // Atomic because the evaluation blocks this thread until the reply comes, so the responder reads
  // the value from elsewhere.
  std::atomic<std::size_t> current = 0;
  start([&](std::size_t, const std::string& r) {
    // The probe after each case is answered normally.
    const auto q = decode_req(r);
    // Set_status is kept for the probes and never serves as the failing call, so the responder can
    // tell the two apart by type alone.
    if (q && std::holds_alternative<req::Set_status>(*q)) return frames({ok_frame()});
    return cases[current].reply;
  });
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Must be set before the call, as the responder looks it up when the request arrives.
    current = i;
    const auto& k = cases[i];
    const Eval e = run("(mox/ipc-focus c 1)");
    EXPECT_NE(e.rc, 0);
    EXPECT_NE(e.err.find(k.error), std::string::npos) << k.error << "\n" << e.err;
    // Only the long row passes this test, with 9 characters of prefix and 255 of message making
    // 264. The search above would also succeed on an uncut message, so the absence of all 300
    // characters is what proves the cut.
    if (k.error.size() > 255) {
      EXPECT_EQ(e.err.find(long_message), std::string::npos);
    }
    EXPECT_EQ(run("(mox/ipc-open? c)").value, k.stays_open ? "true" : "false") << k.error;
    if (k.stays_open) {
      EXPECT_EQ(run("(mox/ipc-set-status c \"probe\")").value, "true") << k.error;
    } else {
      // The second error must come from the handle itself, not from another wait for a reply.
      EXPECT_NE(run("(mox/ipc-set-status c \"probe\")").err.find("mox/ipc: connection is closed"), std::string::npos);
      // The peer has to see the end of the connection too, so a handle that was merely marked
      // closed would fail here. The reconnect that follows then shows that a failure ends one
      // handle, not the VM's use of the socket.
      ASSERT_TRUE(peer_->wait_closed(1));
      ASSERT_EQ(run("(set c (mox/ipc-connect)) (mox/ipc-set-status c \"again\")").value, "true");
    }
  }
}

// Loses the desktop at two different moments, while a reply is awaited and before a request is
// sent. The messages differ, but the state left behind must be the same.
TEST_F(IpcNatives, PeerGoneClosesTheHandle) {
  // Index 0, the first focus, is answered; index 1, the first call within expect_closed, gets the
  // hang-up.
  start([](std::size_t i, const std::string&) { return i == 1 ? frames({hang_up}) : frames({ok_frame()}); });
  ASSERT_EQ(run("(mox/ipc-focus c 1)").value, "true");
  // The first call discovers the loss and carries the given error. From then on the handle reports
  // closed, polling yields nothing, and further requests fail with the closed message instead of
  // the original one.
  auto expect_closed = [&](const std::string& error) {
    const Eval e = run("(mox/ipc-focus c 1)");
    EXPECT_NE(e.err.find(error), std::string::npos) << e.err;
    EXPECT_EQ(run("(mox/ipc-open? c)").value, "false");
    EXPECT_EQ(run("(mox/ipc-poll-event c 0)").value, "");
    EXPECT_NE(run("(mox/ipc-focus c 1)").err.find("mox/ipc: connection is closed"), std::string::npos);
  };
  // The desktop hangs up instead of answering.
  expect_closed("mox/ipc: $MOX_SOCK peer closed connection");
  // One answered request proves that the new connection works, so the next failure can only come
  // from the peer's removal.
  ASSERT_EQ(run("(set c (mox/ipc-connect)) (mox/ipc-focus c 1)").value, "true");
  // The desktop is gone before the request.
  peer_.reset();
  expect_closed("mox/ipc: send failed on $MOX_SOCK");
  // Closing a second time does not raise, and asking whether a plain number is open gives false,
  // whereas a request on a number raises a type error.
  EXPECT_EQ(run("(mox/ipc-close c) (mox/ipc-close c) (mox/ipc-open? 12)").value, "false");
}

TEST_F(IpcNatives, EventsWaitInOrderForPolling) {
  // The first request is answered by four frames, three events and then the reply. Any later
  // request gets only the reply.
  start([](std::size_t i, const std::string&) {
    if (i == 0)
      return frames({exec_frame(4, "Run"), encode_msg(msg::Plumb_event{std::nullopt, "file.c:3", true}),
                     encode_msg(msg::Closed_event{0}), ok_frame()});
    return frames({ok_frame()});
  });
  // The native must read past the three events to reach its own reply, keeping them for the polls
  // below instead of dropping them or taking one as the answer.
  ASSERT_EQ(run("(mox/ipc-focus c 1)").value, "true");
  EXPECT_EQ(run("(let [e (mox/ipc-poll-event c 0)] [(e :type) (e :panel-id) (e :cmd) (e :arg) (e :sel-text) (e :sel-lo) (e :sel-hi)])").value,
            "(:exec 4 \"Run\" \"arg\" \"sel\" 1 4)");
  // An event without a panel id shows nil, which is distinct from the id 0 of the closed event
  // after it.
  EXPECT_EQ(run("(let [e (mox/ipc-poll-event c 0)] [(e :type) (e :panel-id) (e :token) (e :from-tag)])").value,
            "(:plumb nil \"file.c:3\" true)");
  EXPECT_EQ(run("(let [e (mox/ipc-poll-event c 0)] [(e :type) (e :panel-id)])").value, "(:closed 0)");
  // An emptied queue gives nil and leaves the connection open, as the next check confirms.
  EXPECT_EQ(run("(mox/ipc-poll-event c 0)").value, "");
  EXPECT_EQ(run("(mox/ipc-open? c)").value, "true");
}

// Two separate limits are at work: how many events one call reads while waiting for its reply, and
// how many the connection holds for polling.
TEST_F(IpcNatives, InterleavedEventsAreBounded) {
  // Calls 0..16 each bring 63 events, 17 brings 64.
  start([](std::size_t i, const std::string&) {
    std::vector<std::string> f;
    // 63 events ahead of the reply are still accepted, while the 64th makes the call give up. Call
    // 17 therefore gets no reply frame at all.
    const int n = i < 17 ? 63 : 64;
    for (int k = 0; k < n; ++k) f.push_back(exec_frame(1, std::to_string(i) + ":" + std::to_string(k)));
    if (i < 17) f.push_back(ok_frame());
    return f;
  });
  // 17 calls bring 1,071 events, 47 more than fit, and the newest are the ones lost. Calls 0 to 15
  // fill 1,008 places, leaving 16 for call 16, whose events 0 to 15 go in, so the last one polled
  // is "16:15".
  for (int i = 0; i < 17; ++i) ASSERT_EQ(run("(mox/ipc-focus c 1)").value, "true") << i;
  // 17 x 63 events arrived; the queue keeps the first 1,024.
  EXPECT_EQ(run("(var n 0) (var last nil) (while (def e (mox/ipc-poll-event c 0)) (++ n) (set last (e :cmd))) [n last]").value,
            "(1024 \"16:15\")");
  // The polling loop has just emptied the queue, so this failure comes from the limit per call,
  // not from a full queue.
  const Eval e = run("(mox/ipc-focus c 1)");
  EXPECT_NE(e.err.find("mox/ipc: too many interleaved events before reply"), std::string::npos) << e.err;
  EXPECT_EQ(run("(mox/ipc-open? c)").value, "false");
}

// The peer's count of closed connections runs on over the whole test: two end with the first VM,
// and the third ends by collection in the second.
TEST_F(IpcNatives, ConnectionsCloseWithTheirVmOrWhenCollected) {
  start(always({ok_frame()}));
  // Both handles are stored in the state table, so they are still referenced when the VM ends. The
  // control connection goes to the same peer, which is why two closings are awaited.
  run("(put __mox_states__ :__ipc_conn__ c) (put __mox_states__ :__ctl_conn__ (mox/ctl-connect \"" + peer_->addr() + "\"))");
  vm_->destroy();
  EXPECT_TRUE(peer_->wait_closed(2)) << peer_->closed();

  vm_ = std::make_unique<Vm>(peer_->addr());
  // The trailing nil keeps the new handle from being the value of the do form, so nothing refers
  // to it when the collection runs.
  ASSERT_EQ(run("(do (mox/ipc-connect) nil) (gccollect) :done").value, ":done");
  EXPECT_TRUE(peer_->wait_closed(3)) << peer_->closed();
}

// ---- Finding the socket

class SocketDiscovery : public ::testing::Test {
 protected:
  // Gives each test an empty tree and an environment without the variables that take part in the
  // search. An inherited MOX_SOCK, for instance, would win over the marker files under test.
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's directories;
    // the removal below clears what an earlier process with the same id may have left.
    dir_ = fs::path(MOX_BINARY_DIR) / ("janet-discovery-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "root");
    fs::create_directories(dir_ / "cwd");
    fs::create_directories(dir_ / "mux");
    fs::create_directories(dir_ / "home/.cache/mox/mux");
    for (const char* v : {"MOX_SOCK", "MOX_CTL_SOCK", "MOX_MUX_DIR", "HOME", "USERPROFILE"}) {
      // The value is copied into a string before unsetenv, which may invalidate the pointer from
      // getenv. A variable that was not set is not recorded.
      if (const char* old = getenv(v)) saved_.emplace_back(v, old);
      unsetenv(v);
    }
    old_cwd_ = fs::current_path();
    // The working directory is itself one of the places searched, so it has to be one the test
    // controls.
    fs::current_path(dir_ / "cwd");
  }
  // Leaves the directory before removing it. All the variables are cleared first and only the
  // recorded ones put back, so one that a test set but that was absent before ends up absent
  // again.
  void TearDown() override {
    fs::current_path(old_cwd_);
    for (const char* v : {"MOX_SOCK", "MOX_CTL_SOCK", "MOX_MUX_DIR", "HOME", "USERPROFILE"}) unsetenv(v);
    for (const auto& [k, v] : saved_) setenv(k.c_str(), v.c_str(), 1);
    fs::remove_all(dir_);
  }
  // The stream is a temporary that closes at the end of the statement, so the text is in the file
  // before the next lookup.
  void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

  fs::path dir_, old_cwd_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

// Goes down the list of sources by taking away the winner of the row before, so each row shows
// which source is next in line.
TEST_F(SocketDiscovery, FirstSourceWins) {
  const std::string root = (dir_ / "root").string();
  // The address must come out as /run/root.sock: blanks around it and the carriage return are
  // stripped, and the second line is ignored. The control marker below begins with two empty
  // lines, which are skipped.
  write(dir_ / "root/.mox_sock", "  \t/run/root.sock \t\r\nsecond line\n");
  write(dir_ / "cwd/.mox_sock", "/run/cwd.sock");
  write(dir_ / "root/.mox_ctl", "\n\n/run/root.ctl\n");
  write(dir_ / "cwd/.mox_ctl", "/run/cwd.ctl\n");
  write(dir_ / "mux/last-ui.addr", "/run/mux.sock\n");
  write(dir_ / "home/.cache/mox/mux/last-ui.addr", "/run/home.sock\n");
  struct Case {
    std::string vm_sock, vm_ctl;
    bool with_root;
    std::vector<std::pair<const char*, std::string>> env;
    // Removed files stay removed for the rows that follow, while the variables of a row are unset
    // after it. Rows can therefore not be reordered freely.
    std::vector<fs::path> remove;
    std::string ui, ctl;  // printed values
  };
  // The order shown is the VM's own address, the environment, the marker in the root, the marker
  // in the working directory, and then last-ui.addr under MOX_MUX_DIR, HOME or USERPROFILE. A
  // variable set to an empty string counts as not set. The control socket has no counterpart to
  // last-ui.addr, so its value is empty as soon as both markers are gone.
  const std::vector<Case> cases = {
      {"/vm.sock", "/vm.ctl", true, {{"MOX_SOCK", "/env.sock"}, {"MOX_CTL_SOCK", "/env.ctl"}}, {}, "\"/vm.sock\"", "\"/vm.ctl\""},
      {"", "", true, {{"MOX_SOCK", "/env.sock"}, {"MOX_CTL_SOCK", "/env.ctl"}}, {}, "\"/env.sock\"", "\"/env.ctl\""},
      {"", "", true, {{"MOX_SOCK", ""}, {"MOX_CTL_SOCK", ""}}, {}, "\"/run/root.sock\"", "\"/run/root.ctl\""},
      {"", "", true, {}, {dir_ / "root/.mox_sock", dir_ / "root/.mox_ctl"}, "\"/run/cwd.sock\"", "\"/run/cwd.ctl\""},
      {"", "", true, {{"MOX_MUX_DIR", (dir_ / "mux").string()}}, {dir_ / "cwd/.mox_sock", dir_ / "cwd/.mox_ctl"},
       "\"/run/mux.sock\"", ""},
      {"", "", true, {{"HOME", (dir_ / "home").string()}}, {}, "\"/run/home.sock\"", ""},
      {"", "", true, {{"USERPROFILE", (dir_ / "home").string()}}, {}, "\"/run/home.sock\"", ""},
      {"", "", true, {}, {}, "", ""},
  };
  for (const auto& k : cases) {
    for (const auto& [name, value] : k.env) setenv(name, value.c_str(), 1);
    for (const auto& p : k.remove) fs::remove(p);
    // A new VM for each row, made after the variables are set, so nothing found for an earlier row
    // can answer for this one.
    Vm vm(k.vm_sock, k.vm_ctl, k.with_root ? root.c_str() : nullptr);
    EXPECT_EQ(vm.eval("(mox/default-sock)").value, k.ui) << k.ui;
    EXPECT_EQ(vm.eval("(mox/default-ctl-sock)").value, k.ctl) << k.ctl;
    for (const auto& [name, value] : k.env) unsetenv(name);
  }
}

// A socket served by another user: a child process that drops to uid 65534 and listens.
class Foreign_listener {
 public:
  // Two pipes tie the processes together: the child reports on ready whether it is listening, and
  // stays alive until the parent closes its end of done. If the fork fails, the parent's path
  // still runs, reads no byte and leaves ok_ false.
  explicit Foreign_listener(const fs::path& path) {
    int ready[2], done[2];
    if (pipe(ready) != 0 || pipe(done) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      // The child must drop its copy of the write end, or its own read on done would never see the
      // end of the pipe.
      close(done[1]);
      char ok = 0;
      // The group goes first, because after setuid the process no longer has the right to change
      // it.
      if (setgid(65534) == 0 && setuid(65534) == 0) {
        // Made only after the change of user, so both the socket file and the process listening on
        // it belong to uid 65534.
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
        // Nothing ever accepts; a connect completes by waiting in the backlog.
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && listen(fd, 4) == 0) ok = 1;
      }
      (void)!::write(ready[1], &ok, 1);
      char c;
      (void)!::read(done[0], &c, 1);
      // Leaves without the exit handlers and buffered output that the child inherited from the
      // test program.
      _exit(0);
    }
    // With the parent's copy closed, a child that dies before reporting ends the read below with
    // no byte instead of blocking it forever.
    close(ready[1]);
    close(done[0]);
    done_ = done[1];
    char ok = 0;
    ok_ = ::read(ready[0], &ok, 1) == 1 && ok == 1;
    close(ready[0]);
  }
  // The close has to come before the wait: it is what ends the child's read, and waiting first
  // would block both sides.
  ~Foreign_listener() {
    if (done_ >= 0) close(done_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  bool ok() const { return ok_; }

 private:
  pid_t pid_ = -1;
  int done_ = -1;
  bool ok_ = false;
};

// Two checks are told apart here: the owner of the socket file, and the user of the process behind
// it. Changing the file's owner halfway through gets past the first and leaves the second.
TEST_F(SocketDiscovery, MarkersNamingAnotherUsersSocketAreRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "serving a socket as another user needs root";
  // The other user must be able to pass through this directory and create the socket in the one
  // below. Setting the modes explicitly makes that independent of the umask.
  fs::permissions(dir_, fs::perms::all);
  fs::create_directories(dir_ / "foreign");
  fs::permissions(dir_ / "foreign", fs::perms::all);
  const fs::path sock = dir_ / "foreign/s";
  Foreign_listener other(sock);
  ASSERT_TRUE(other.ok());
  write(dir_ / "cwd/.mox_sock", sock.string() + "\n");
  write(dir_ / "cwd/.mox_ctl", sock.string() + "\n");
  Vm vm;
  // Looking the address up is refused just like connecting to it, as long as the file itself
  // belongs to the other user.
  for (const char* call : {"(mox/default-sock)", "(mox/ipc-connect)"}) {
    const Eval e = vm.eval(call);
    EXPECT_NE(e.err.find("mox/ipc: refusing socket " + sock.string() + " named by"), std::string::npos) << e.err;
    EXPECT_NE(e.err.find("belongs to uid 65534"), std::string::npos) << e.err;
  }
  EXPECT_NE(vm.eval("(mox/ctl-connect)").err.find("mox/ctl: refusing socket"), std::string::npos);

  // The socket file handed to this user still has the other user behind it.
  ASSERT_EQ(chown(sock.c_str(), getuid(), getgid()), 0);
  // The lookup now returns the address, since the file belongs to this user. Only the connect that
  // follows reaches the process and finds uid 65534.
  EXPECT_EQ(vm.eval("(mox/default-sock)").value, "\"" + sock.string() + "\"");
  const Eval e = vm.eval("(mox/ipc-connect)");
  EXPECT_NE(e.err.find("belongs to uid 65534"), std::string::npos) << e.err;

  // Named outright, the same socket is the script's own choice.
  EXPECT_EQ(vm.eval("(mox/ipc-open? (mox/ipc-connect \"" + sock.string() + "\"))").value, "true");
}

// The counterpart to the refusals: the peer runs under the test's own user, so both markers lead
// to a connection.
TEST_F(SocketDiscovery, MarkersNamingOwnSocketsConnect) {
  Scripted_peer peer(always({ok_frame()}));
  ASSERT_TRUE(peer.ok());
  write(dir_ / "cwd/.mox_sock", peer.addr() + "\n");
  write(dir_ / "cwd/.mox_ctl", peer.addr() + "\n");
  Vm vm;
  EXPECT_EQ(vm.eval("(mox/ipc-focus (mox/ipc-connect) 2)").value, "true");
  EXPECT_EQ(vm.eval("(mox/ipc-open? (mox/ctl-connect))").value, "true");
  // A marker whose socket is gone gives no connection.
  write(dir_ / "cwd/.mox_sock", (dir_ / "gone.sock").string());
  // A stale marker yields nil, so a script can test the result of the connect for a missing
  // desktop.
  EXPECT_EQ(vm.eval("(mox/ipc-connect)").value, "");
}

}  // namespace
