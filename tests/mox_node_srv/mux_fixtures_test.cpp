// The golden byte fixtures of the multiplexer's records, shared with every other encoder and
// decoder of these bytes (the node RPC peers and the hand-off file). Each file states its value in
// comment lines, then the bytes in hex. MOX_WRITE_FIXTURES=1 rewrites them from the samples;
// otherwise each file must match what the codec writes and must decode back to its value.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "mox_node_srv/mux/records.hpp"
#include "mux_samples.hpp"
#include "test_paths.hpp"

using namespace Mux;
namespace fs = std::filesystem;

namespace {

// Samples are encoded once, in fixtures(), and each entry carries its bytes with a closure that
// decodes them; the one test then writes or checks a .hex file per entry. The directory comes from
// a compile-time macro, so the test reads and rewrites the source tree whatever its working
// directory is.
const fs::path dir = fs::path(MOX_SOURCE_DIR) / "tests/fixtures/mux";

struct Fixture {
  std::string name;
  std::string value;  // the comment that states the value
  std::string bytes;
  // The records have different types, so each entry hides its type and its sample behind one
  // signature. The test can then keep them all in one vector.
  std::function<bool(std::string_view)> decodes_back;
};

// Decodes from offset 0 and compares with the sample. The next == b.size() part makes the reader
// account for the whole input: a right value followed by one spare byte still fails. Reader and
// sample are captured by value because the closure outlives this call.
template <class T, class R>
std::function<bool(std::string_view)> reads_back(R reader, T v) {
  return [reader, v](std::string_view b) {
    auto r = reader(b, 0);
    return r && r->value == v && r->next == b.size();
  };
}

// The writer appends to an empty string, so the bytes hold this record alone. T comes from the
// sample, which is why alternatives are wrapped, as in MuxOutputMode{Cell{...}}: the value
// compared must have the type the reader yields.
template <class T, class W, class R>
Fixture record(std::string name, std::string value, W writer, R reader, T v) {
  std::string b;
  writer(b, v);
  return {std::move(name), std::move(value), b, reads_back(reader, v)};
}

// A name becomes a file name, so two equal names would share one file. A value becomes a single
// '#' header line, so line breaks in it are spelled \\n; a real one would put the rest of the text
// among the hex. Sizes quoted in a value are prose and are not checked, while the test writes the
// measured size after it.
std::vector<Fixture> fixtures() {
  using namespace mux_samples;
  // Sessions are built by hand here because encode_session returns a whole message instead of
  // appending to a string, so they don't fit record(). Their closures decode from offset 1 to step
  // over the opcode byte.
  MuxSession session{true, 7, {panel(3, "notes")}, {summary(std::nullopt)}};
  std::string sb = encode_session(session);
  MuxSession empty{false, 0, {}, {}};
  return {
      record("mode_background", "MuxOutputMode Background (1 byte)", add_output_mode, rd_output_mode,
             MuxOutputMode{Background{}}),
      record("mode_cell", "MuxOutputMode Cell {panel 5, anchor 9, run 2} (13 bytes)", add_output_mode,
             rd_output_mode, MuxOutputMode{Cell{5, 9, 2}}),
      record("mode_append_empty", "MuxOutputMode Append {\"\", \"\"} (9 bytes)", add_output_mode, rd_output_mode,
             MuxOutputMode{Append{}}),
      record("mode_append", "MuxOutputMode Append {\"+Errors\", \"$ make\\n\"}", add_output_mode, rd_output_mode,
             MuxOutputMode{Append{"+Errors", "$ make\n"}}),
      record("mode_replace_span", "MuxOutputMode Replace_span {panel 5, start 3, end 8} (13 bytes)",
             add_output_mode, rd_output_mode, MuxOutputMode{Replace_span{5, 3, 8}}),
      record("inline_output", "CellOutput {status -1, run 3, lines [\"a\" \"h\\xc3\\xa9\"], canvases [one rect, id 2]}",
             add_inline_output, rd_inline_output, cell_output()),
      record("persisted_panel",
             "MuxPersistedPanel {3 stack custom-480 \"notes\" \"OUTPUT\" cyan prose \"tag | \" \"body\\n\" dirty caret 4 "
             "idle, outputs [2: inline_output, 7: {0 1 [] []}]}",
             add_persisted_panel, rd_persisted_panel, panel(3, "notes")),
      record("job_summary_running",
             "MuxJobSummary {12 4321 \"make\" \"make -j3\" \"src\" panel 5 anchor 9 exit absent 1.5e9 2.25 1000000 seq 4} "
             "(61 + 15 bytes)",
             add_job_summary, rd_job_summary, summary(std::nullopt)),
      record("job_summary_exited", "MuxJobSummary as job_summary_running with exit -1", add_job_summary,
             rd_job_summary, summary(-1)),
      record("event_job_started", "MuxEvent Job_started {rev 1, job_summary_running}", add_event, rd_event,
             MuxEvent{Job_started{1, summary(std::nullopt)}}),
      record("event_job_output_cell", "MuxEvent Job_output {rev 2, job 12, Cell {5 9 2}, \"a\\n\", inline_output}",
             add_event, rd_event, MuxEvent{Job_output{2, 12, Cell{5, 9, 2}, "a\n", cell_output()}}),
      record("event_job_output_background", "MuxEvent Job_output {rev 3, job 12, Background, \"b\\n\", absent}",
             add_event, rd_event, MuxEvent{Job_output{3, 12, Background{}, "b\n", std::nullopt}}),
      record("event_job_exited", "MuxEvent Job_exited {rev 4, job 12, Append {\"out\" \"\"}, exit 137, \"a\\nb\\n\", absent}",
             add_event, rd_event, MuxEvent{Job_exited{4, 12, Append{"out", ""}, 137, "a\nb\n", std::nullopt}}),
      record("daemon_info_empty", "MuxDaemonInfo {\"\" \"\" \"\" \"\" 0 0 0 0 false} (33 bytes)", add_daemon_info,
             rd_daemon_info, MuxDaemonInfo{}),
      record("daemon_info", "MuxDaemonInfo {\"0123456789abcdef\" \"/usr/bin/mox\" \"linux\" \"x86_64\" 77 1 2 3 true}",
             add_daemon_info, rd_daemon_info,
             MuxDaemonInfo{"0123456789abcdef", "/usr/bin/mox", "linux", "x86_64", 77, 1, 2, 3, true}),
      record("ui_connected", "MuxUiUp Ui_connected {conn 1}", add_ui_up, rd_ui_up, MuxUiUp{Ui_connected{1}}),
      record("ui_request", "MuxUiUp Ui_request {conn 2, \"\\x01\\x00\"}", add_ui_up, rd_ui_up,
             MuxUiUp{Ui_request{2, std::string("\x01\x00", 2)}}),
      record("ui_disconnected", "MuxUiUp Ui_disconnected {conn 3}", add_ui_up, rd_ui_up, MuxUiUp{Ui_disconnected{3}}),
      record("ui_frame_empty", "MuxUiUp Ui_frame {conn 4, panel 1000, 640 x 480, \"\"} (21 bytes)", add_ui_up,
             rd_ui_up, MuxUiUp{Ui_frame{4, 1000, 640, 480, ""}}),
      record("ui_message", "MuxUiDown Ui_message {conn 5, \"m\"}", add_ui_down, rd_ui_down,
             MuxUiDown{Ui_message{5, "m"}}),
      record("ui_input", "MuxUiDown Ui_input {conn 6, kind 1 code 2 x -3 y 4 dx 5 dy -6 buttons 7 mods 8} (37 bytes)",
             add_ui_down, rd_ui_down, MuxUiDown{Ui_input{6, {1, 2, -3, 4, 5, -6, 7, 8}}}),
      {"session_empty", "MuxSession {false, rev 0, [], []}, opcode 0x71 first (10 bytes)", encode_session(empty),
       [empty](std::string_view b) { return decode_session(b, 1) == empty; }},
      {"session", "MuxSession {true, rev 7, [persisted_panel], [job_summary_running]}, opcode 0x71 first", sb,
       [session](std::string_view b) { return decode_session(b, 1) == session; }},
  };
}

// Sixteen bytes go on a line, so 18 bytes give one line of 16 and one of 2. Empty input gives no
// line at all.
std::string to_hex_lines(std::string_view b) {
  static constexpr char d[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < b.size(); ++i) {
    // A plain char may be signed; without the cast a byte such as 0xa9 would be negative, and the
    // shift would give a negative index into the digits.
    auto c = static_cast<unsigned char>(b[i]);
    s += d[c >> 4];
    s += d[c & 15];
    // The newline replaces the space after the 16th byte of a line and after the last byte, so no
    // line ends in a blank and the text ends with a newline.
    s += (i % 16 == 15 || i + 1 == b.size()) ? '\n' : ' ';
  }
  return s;
}

// The reverse of to_hex_lines, though the line width doesn't matter: words are split on any white
// space. A word that doesn't start as a hex number makes std::stoi throw. A file that can't be
// opened reads as empty, so the test checks that it exists first.
std::string read_hex_file(const fs::path& p) {
  std::ifstream in(p);
  std::string line, out;
  while (std::getline(in, line)) {
    // Only a '#' in the first column marks a comment; after leading blanks it would be taken as a
    // hex word.
    if (line.starts_with('#')) continue;
    std::istringstream words(line);
    std::string w;
    while (words >> w) out.push_back(static_cast<char>(std::stoi(w, nullptr, 16)));
  }
  return out;
}

}  // namespace

TEST(MuxFixtures, EveryRecordMatchesItsGoldenBytes) {
  // Only the presence of the variable counts, so setting it to 0 also rewrites the files.
  bool write = std::getenv("MOX_WRITE_FIXTURES") != nullptr;
  for (const auto& f : fixtures()) {
    fs::path p = dir / (f.name + ".hex");
    // Rewriting skips the checks below, so a run in this mode proves nothing about the bytes; the
    // changed files have to be compared by hand.
    if (write) {
      fs::create_directories(dir);
      std::ofstream(p) << "# " << f.value << "; " << f.bytes.size() << " bytes\n" << to_hex_lines(f.bytes);
      continue;
    }
    // A missing file ends the test, while the mismatches below are only recorded, so one run can
    // list several changed records.
    ASSERT_TRUE(fs::exists(p)) << p;
    std::string golden = read_hex_file(p);
    EXPECT_EQ(golden, f.bytes) << f.name;
    // The bytes from the file are decoded, not the ones just encoded, so this still tells whether
    // old data can be read when the comparison above fails.
    EXPECT_TRUE(f.decodes_back(golden)) << f.name;
  }
}
