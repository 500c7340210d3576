// The golden byte fixtures of the panel IPC protocol and MCV1, shared with every other encoder and
// decoder of these bytes. Each file states its value in comment lines, then the bytes in hex.
// MOX_WRITE_FIXTURES=1 rewrites them from the sample values; otherwise each file must match what
// the codec writes, and must decode back to its value.
#include <gtest/gtest.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "mox_proto/panel_ipc/canvas_bin.hpp"
#include "mox_proto/panel_ipc/message.hpp"
#include "mox_proto/panel_ipc/request.hpp"
#include "mox_proto/panel_ipc/snapshot.hpp"
#include "mox_workspace/canvas_text.hpp"
#include "panel_ipc_samples.hpp"
#include "test_paths.hpp"

// The file's own namespace keeps its using-directives from the files compiled beside it.
namespace panel_ipc_fixtures_test {

using namespace Panel_ipc;
namespace cv = mox_workspace::canvas;
namespace fs = std::filesystem;

namespace {

const fs::path dir = fs::path(MOX_SOURCE_DIR) / "tests/fixtures/panel_ipc";

// A readable rendering of a value: records as {fields in wire order}, canvases in their text form.
struct Printer {
  // Every put appends here and none clears it, so one Printer holds one rendering.
  std::string s;
  void put(std::int64_t v) { s += std::to_string(v); }
  // Overloads are picked by type alone: an int32_t is always rendered as a colour, so an ordinary
  // 32-bit count passed to put would come out as colour hex. The ints helper of the primitive
  // printer goes round this with std::to_string.
  void put(std::int32_t v) { s += cv::encode_rgba_hex(v); }
  // uint8_t and bool each need an overload: both promote to int, and without one a 3 or a true
  // would land in the colour overload above.
  void put(std::uint8_t v) { s += std::to_string(v); }
  void put(bool v) { s += v ? "true" : "false"; }
  void put(double v) {
    char buf[64];
    // std::to_chars gives the shortest text that reads back as the same double, whatever the
    // locale, so 640.0 becomes 640 and 1.25 stays 1.25. It writes no terminator; ptr marks the
    // end.
    s.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  }
  void put(const std::string& v) {
    static constexpr char d[] = "0123456789abcdef";
    s += '"';
    // Going through unsigned char keeps bytes from 0x80 up positive, so c >> 4 stays within 0 to
    // 15 as an index into d. Escaping the newline matters beyond looks: fixture_text puts this
    // text on one # line, and a raw newline would push the rest of it into the part that
    // hex_bytes_of reads as hex.
    for (unsigned char c : v) {
      if (c == '"' || c == '\\') {
        s += '\\';
        s += static_cast<char>(c);
      } else if (c == '\n') {
        s += "\\n";
      } else if (c < 0x20 || c >= 0x7f) {
        s += "\\x";
        s += d[c >> 4];
        s += d[c & 15];
      } else {
        s += static_cast<char>(c);
      }
    }
    s += '"';
  }
  template <class T>
  void put(const std::optional<T>& v) {
    if (v)
      put(*v);
    else
      s += "absent";
  }
  // The name tables here and below are indexed by the enumerator's number, so their order must
  // follow the enum's. operator[] does no range check: a new enumerator needs its name added at
  // the same place.
  void put(PanelMode v) { s += std::array{"Prose", "Mono", "Dir"}[static_cast<int>(v)]; }
  void put(PanelAccent v) { s += std::array{"Neutral", "Cyan", "Orange", "Green"}[static_cast<int>(v)]; }
  void put(Theme v) { s += v == Theme::Light ? "Light" : "Dark"; }
  void put(PanelPlace v) { s += std::array{"Right", "Stack", "Pinned"}[static_cast<int>(v)]; }
  void put(Direction v) { s += std::array{"Left", "Right", "Up", "Down"}[static_cast<int>(v)]; }
  void put(DropZone v) { s += std::array{"Before", "After", "Above", "Below", "Swap"}[static_cast<int>(v)]; }
  void put(AudioOp v) { s += std::array{"Push", "Clear", "Queued"}[static_cast<int>(v)]; }
  void put(WordOrigin v) { s += v == WordOrigin::Program ? "Program" : "User"; }
  void put(const TrackWidth& w) {
    s += std::array{"Third", "Half", "TwoThirds", "Full", "Custom"}[w.index()];
    if (auto* c = std::get_if<mox_workspace::Layout::Custom>(&w)) {
      s += ' ';
      put(c->px);
    }
  }
  void put(const mox_workspace::Canvas& c) {
    s += "canvas {id " + std::to_string(c.id) + ", width " + std::to_string(c.width) + ", height " +
         std::to_string(c.height) + ", bg ";
    put(c.bg);
    s += ", prims ";
    put(c.prims);
    s += "}";
  }
  void put(const mox_workspace::CanvasPrim& prim) {
    using namespace mox_workspace::canvas;
    auto ints = [&](std::initializer_list<int> v) {
      for (int x : v) s += " " + std::to_string(x);
    };
    auto colours = [&](std::initializer_list<mox_workspace::Colour> v) {
      for (auto x : v) s += " " + encode_rgba_hex(x);
    };
    auto str = [&](const std::string& v) {
      s += ' ';
      put(v);
    };
    std::visit(
        [&](const auto& p) {
          using T = std::decay_t<decltype(p)>;
          if constexpr (std::is_same_v<T, Rect>) {
            s += "Rect";
            ints({p.x, p.y, p.w, p.h, p.radius});
            colours({p.fill, p.stroke});
          } else if constexpr (std::is_same_v<T, Line>) {
            s += "Line";
            ints({p.x0, p.y0, p.x1, p.y1});
            s += ' ';
            put(p.width);
            colours({p.colour});
          } else if constexpr (std::is_same_v<T, Text>) {
            s += "Text";
            ints({p.x, p.y});
            s += " style " + std::to_string(static_cast<int>(p.style));
            ints({p.size});
            colours({p.colour});
            str(p.text);
          } else if constexpr (std::is_same_v<T, Pixels>) {
            s += "Pixels";
            ints({p.dst_x, p.dst_y, p.dst_w, p.dst_h, p.src_w, p.src_h});
            str(p.rgba);
          } else if constexpr (std::is_same_v<T, Wgpu>) {
            s += "Wgpu";
            ints({p.x, p.y, p.w, p.h});
            str(p.scene);
          } else if constexpr (std::is_same_v<T, Hitbox>) {
            s += "Hitbox";
            ints({p.x, p.y, p.w, p.h});
            s += p.kind == mox_workspace::HitboxKind::Plumb ? " Plumb" : " Exec";
            str(p.payload);
          } else {
            // This last branch tests no type. A further primitive kind would be compiled as Ui_fx
            // here, and the build would stop unless it had all these fields.
            s += "Ui_fx";
            str(p.role);
            str(p.key);
            ints({p.x, p.y, p.w, p.h, p.flags, p.aux});
            colours({p.bg, p.hover, p.active, p.fg, p.focus});
            str(p.label);
          }
        },
        prim);
  }
  void put(const LayoutOp& op) {
    s += std::array{"Move_dir", "Drop", "Set_width", "Cycle_width", "Resize_split", "Consume",
                    "Expel", "Pan", "Set_camera", "Toggle_overview"}[op.index()];
    s += ' ';
    std::visit([&](const auto& o) { put(o); }, op);
  }
  // The labels show which optional field is missing, as a bare absent could not. An absent
  // prose_family and an empty sys_tag, both found in req_25_set_appearance, print differently:
  // absent and "".
  void put(const AppearanceUpdate& u) {
    s += "{theme ";
    put(u.theme);
    s += ", font_delta ";
    put(u.font_delta);
    s += ", mono_family ";
    put(u.mono_family);
    s += ", prose_family ";
    put(u.prose_family);
    s += ", sans_family ";
    put(u.sans_family);
    s += ", sys_tag ";
    put(u.sys_tag);
    s += ", reset_colors ";
    put(u.reset_colors);
    s += ", colors ";
    put(u.colors);
    s += "}";
  }
  template <class T>
  void put(const std::vector<T>& v) {
    s += "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) s += ", ";
      put(v[i]);
    }
    s += "]";
  }
  template <class S>
    requires requires(const S& x) { x.fields(); }
  void put(const S& x) {
    s += "{";
    bool first = true;
    // The fold over the comma operator runs left to right, so fields print in tuple order; first
    // drops the separator before the first one. Fields a, b, c give {a, b, c}, and an empty tuple
    // gives {}.
    std::apply([&](const auto&... f) { ((s += first ? "" : ", ", first = false, put(f)), ...); }, x.fields());
    s += "}";
  }
  void put(const req::Layout_panel& r) { put(r.op); }
  void put(const req::Set_appearance& r) { put(r.update); }
};

// kind_name indexes this by the request variant's index, so the order must follow its
// alternatives. The wire tag is one higher: Upsert_cell_output is at 12 and has tag 0x0d,
// Set_appearance at 24 has 0x19.
constexpr const char* request_names[] = {
    "Subscribe", "Open_panel", "Get_panel", "List_panels", "Focus_panel", "Close_panel", "Set_meta",
    "Set_tag", "Set_body", "Replace_span", "Set_busy", "Set_dirty", "Upsert_cell_output", "Put_canvas",
    "Clear_outputs", "Attach_shm", "Set_status", "Trigger_exec", "Get_desktop_state", "Restore_desktop",
    "Select_span", "Append_body", "Set_busy_note", "Layout_panel", "Set_appearance", "Get_appearance",
    "Plumb", "Audio_ctl", "Get_clipboard", "Set_clipboard", "Mark_panel_host", "Get_panel_stats",
    "Mark_saved"};
// Looked up by index and not by tag, since the tags have a gap: Panel_stats is at 10 with tag
// 0x8a, while Exec_event at 11 has tag 0x90.
constexpr const char* message_names[] = {
    "Ok", "Error", "Opened", "Panel", "Panels", "Shm_attached", "Desktop_state", "Appearance",
    "Audio_result", "Clipboard", "Panel_stats", "Exec_event", "Plumb_event", "Closed_event"};

const char* kind_name(const PanelIpcRequest& r) { return request_names[r.index()]; }
const char* kind_name(const PanelIpcMessage& m) { return message_names[m.index()]; }

template <class V>
std::string describe(const V& v) {
  Printer p;
  p.s = kind_name(v);
  p.s += ' ';
  std::visit([&](const auto& x) { p.put(x); }, v);
  return p.s;
}

std::string fixture_text(std::string_view title, const std::string& value, std::string_view bytes) {
  static constexpr char d[] = "0123456789abcdef";
  std::string out = "# " + std::string(title) + " (" + std::to_string(bytes.size()) + " bytes); fields in wire order\n# " + value + "\n";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    out += d[c >> 4];
    out += d[c & 15];
    // Sixteen bytes go on a line and the last byte always ends one, so 17 bytes make a full line
    // and a line of one, and 16 bytes get a single newline.
    out += (i % 16 == 15 || i + 1 == bytes.size()) ? '\n' : ' ';
  }
  return out;
}

std::string hex_bytes_of(const std::string& text) {
  std::string out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with('#')) continue;
    std::istringstream words(line);
    for (std::string w; words >> w;) out.push_back(static_cast<char>(std::stoi(w, nullptr, 16)));
  }
  return out;
}

bool writing() {
  const char* w = std::getenv("MOX_WRITE_FIXTURES");
  return w && std::string_view(w) == "1";
}

// Compares (or writes) one fixture; gives the bytes as read back from the file.
std::string check_fixture(const std::string& name, const std::string& text) {
  const fs::path p = dir / (name + ".hex");
  if (writing()) {
    fs::create_directories(dir);
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the read below opens it. Binary mode keeps newlines as they are, which the byte-for-byte
    // comparison needs.
    std::ofstream(p, std::ios::binary) << text;
  }
  std::ifstream in(p, std::ios::binary);
  // This check isn't fatal: with a missing file the text read is empty, the comparison fails too,
  // and the caller gets an empty string to decode.
  EXPECT_TRUE(in) << "missing fixture " << p;
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), text) << p;
  return hex_bytes_of(got.str());
}

template <class V, class Enc, class Dec>
void check_all(const samples::Named<V>& cases, std::string_view what, Enc enc, Dec dec) {
  for (const auto& [name, value] : cases) {
    const std::string b = enc(value);
    // The first encoded byte is the tag. Without the cast a signed char of 0x80 would be formatted
    // as a negative number.
    const std::string title = std::string(what) + " tag 0x" + std::format("{:02x}", static_cast<unsigned char>(b[0]));
    const std::string file_bytes = check_fixture(name, fixture_text(title, describe(value), b));
    // Decoding starts from the bytes in the file and not from b, so the stored fixture itself is
    // proved readable. A failed decode counts as a mismatch, and the loop goes on to the next
    // case.
    auto back = dec(file_bytes);
    EXPECT_TRUE(back && *back == value) << name;
  }
}

}  // namespace

TEST(PanelIpcFixtures, Requests) {
  auto all = samples::requests();
  for (auto& l : samples::layout_requests()) all.push_back(l);
  check_all(all, "request", encode_req, decode_req);
}

TEST(PanelIpcFixtures, Messages) { check_all(samples::messages(), "message", encode_msg, decode_msg); }

TEST(PanelIpcFixtures, CanvasPrimitives) {
  for (const auto& [name, prim] : samples::prims()) {
    // encode_canvas_bin takes a whole canvas, so each primitive travels alone in the same 100 by
    // 100 canvas.
    const auto c = cv::create(1, 100, 100, std::nullopt, {prim});
    Printer p;
    p.put(c);
    const auto b = encode_canvas_bin(c);
    const auto file_bytes = check_fixture("mcv1_" + name, fixture_text("MCV1 canvas, one " + name, p.s, b));
    EXPECT_EQ(decode_canvas_bin(file_bytes), c) << name;
  }
}

TEST(PanelIpcFixtures, WorkedSizes) {
  const auto canvas = cv::create(1, 520, 220, std::nullopt, {});
  Printer p;
  p.put(canvas);
  auto b = check_fixture("mcv1_empty", fixture_text("MCV1 canvas, no primitives", p.s, encode_canvas_bin(canvas)));
  // With MOX_WRITE_FIXTURES=1 check_fixture accepts whatever the encoder gives. The literal sizes
  // in this test hold in that mode too, so an empty value whose encoding grows or shrinks still
  // fails.
  EXPECT_EQ(b.size(), 24u);

  std::string snap;
  write_snapshot(snap, PanelSnapshot{});
  Printer ps;
  ps.put(PanelSnapshot{});
  b = check_fixture("snapshot_empty", fixture_text("panel snapshot, empty strings", ps.s, snap));
  EXPECT_EQ(b.size(), 35u);

  const PanelIpcRequest upsert = req::Upsert_cell_output{1, 2, {}};
  b = check_fixture("req_13_upsert_cell_output_empty",
                    fixture_text("request tag 0x0d, no lines, no canvases", describe(upsert), encode_req(upsert)));
  EXPECT_EQ(b.size(), 25u);

  const PanelIpcRequest appearance = req::Set_appearance{};
  b = check_fixture("req_25_set_appearance_empty",
                    fixture_text("request tag 0x19, nothing to change", describe(appearance), encode_req(appearance)));
  EXPECT_EQ(b.size(), 29u);
  EXPECT_EQ(decode_req(b), appearance);

  // A program's word: the one trailing byte of its origin, which a user's word goes without.
  const PanelIpcRequest program_word = req::Trigger_exec{18, "Run", WordOrigin::Program};
  b = check_fixture("req_18_trigger_exec_program",
                    fixture_text("request tag 0x12, a program's word", describe(program_word), encode_req(program_word)));
  EXPECT_EQ(decode_req(b), program_word);
  EXPECT_EQ(b.size(), encode_req(req::Trigger_exec{18, "Run"}).size() + 1);
  const PanelIpcMessage program_event = msg::Exec_event{3, "ls", "", "", 0, 0, WordOrigin::Program};
  b = check_fixture("msg_90_exec_event_program",
                    fixture_text("message tag 0x90, a program's word", describe(program_event), encode_msg(program_event)));
  EXPECT_EQ(decode_msg(b), program_event);

  const std::string digest = body_digest("");
  const fs::path p2 = dir / "body_digest_empty.txt";
  // This write makes no directory; it relies on the check_fixture calls above having created it.
  if (writing()) std::ofstream(p2) << digest << "\n";
  std::ifstream in(p2);
  std::string got;
  in >> got;
  // The literal pins the file and the next line ties the code to the file, so rewriting the
  // fixtures can't hide a changed digest. Reading with >> leaves out the newline that was written
  // after it.
  EXPECT_EQ(got, "af1349b9f5f9a1a6");
  EXPECT_EQ(digest, got);
}

}  // namespace panel_ipc_fixtures_test
