// Jobs run as real /bin/sh programs: spawning and its refusals, output lines, canvas blocks and
// their caps, stdin through the queue and its writer, the rings and reads on them, exit codes,
// output that lands in mirrored panels, and pruning of exited jobs.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "mox_node_srv/mux/utf8.hpp"
#include "mox_workspace/output_text.hpp"
#include "mux_fixture.hpp"

using namespace Mux;
using mux_test::eventually;

namespace {

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if (!detail::is_utf8_continuation(s[i + k])) return false;
    i += n;
  }
  return true;
}

using mux_test::lines_oldest_first;

class MuxJobs : public mux_test::Mux_fixture {};

}  // namespace

TEST_F(MuxJobs, SpawnRefusals) {
  auto ro = Mux::create(tmp.path(), false);
  auto r = spawn(*ro, {}, Background{}, ".", "true", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), msg_read_only);
  EXPECT_EQ(poll_events(*ro, 0).rev, 0);

  auto bad = spawn(*mux, {}, Background{}, "no/such/dir", "true", "");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("not found: ")) << bad.error();
  EXPECT_EQ(poll_events(*mux, 0).rev, 0);
}

TEST(MuxJobLabel, LabelsAreCutOnWholeCharacters) {
  struct Case {
    std::optional<std::string> title;
    std::string command;
    std::string label;
  };
  const std::string forty(40, 'c');
  const Case cases[] = {
      {std::nullopt, forty, forty},
      {std::nullopt, forty + "d", std::string(37, 'c') + "..."},
      {std::string("   "), "  ls -l  ", "ls -l"},
      {std::string(" Build "), "make", "Build"},
      // "é" takes bytes 36 and 37: the 37-byte cut would split it.
      {std::nullopt, std::string(36, 'a') + "\xc3\xa9" + std::string(10, 'b'), std::string(36, 'a') + "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(job_label(c.title, c.command), c.label) << c.command;
}

TEST_F(MuxJobs, OutputLinesCanvasesAndExitCodes) {
  struct Case {
    const char* what;
    std::string cmd;
    std::vector<std::string> lines;
    std::string raw;
    std::int64_t exit;
    std::size_t canvases;
  };
  const Case cases[] = {
      {"crlf", "printf 'a\\r\\nb\\n'", {"a", "b"}, "a\nb\n", 0, 0},
      {"last line without line feed", "printf 'x\\ny'", {"x", "y"}, "x\ny\n", 0, 0},
      {"exit code", "sh -c 'exit 3'", {}, "", 3, 0},
      {"canvas block",
       "printf 'before\\n@canvas 100 80 #102030ff\\nRECT 1 2 30 40 0 #ff0000ff #00ff00ff\\n@endcanvas\\nafter\\n'",
       {"before", "after"},
       "before\nafter\n",
       0,
       1},
      {"unterminated canvas block is lost", "printf 'a\\n@canvas 100 80 #102030ff\\nRECT 1 2 3 4 0 #ff0000ff #00ff00ff\\n'",
       {"a"}, "a\n", 0, 0},
  };
  for (const auto& c : cases) {
    auto s = run(c.cmd);
    ASSERT_EQ(wait_exit(s.summary.id), c.exit) << c.what;
    auto j = job(s.summary.id);
    locked([&] {
      EXPECT_EQ(lines_oldest_first(*j), c.lines) << c.what;
      EXPECT_EQ(j->raw_ring.view(), c.raw) << c.what;
      EXPECT_EQ(j->canvases.size(), c.canvases) << c.what;
      EXPECT_EQ(j->stream_end, j->out_bytes) << c.what;
      return 0;
    });
  }
  // The stream ring keeps every byte, the canvas block included.
  auto s = run("printf 'p\\n@canvas 100 80 #102030ff\\n@endcanvas\\n'");
  wait_exit(s.summary.id);
  auto d = read_job_delta(*mux, s.summary.id, 0);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->text, "p\n@canvas 100 80 #102030ff\n@endcanvas\n");
  ASSERT_EQ(d->canvases.size(), 1u);
  EXPECT_EQ(d->canvases[0].width, 100);
}

TEST_F(MuxJobs, OverlongLinesAndBlocksAreCutWithMarkers) {
  // 2 MiB of "a" on one line.
  auto s = run("head -c 2097152 /dev/zero | tr '\\0' a; echo; echo next");
  ASSERT_EQ(wait_exit(s.summary.id), 0);
  locked([&] {
    auto j = Mux::find_job_locked(*mux, s.summary.id);
    auto lines = lines_oldest_first(*j);
    EXPECT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], std::string(line_cap, 'a') + std::string(line_cut_marker));
    EXPECT_EQ(lines[1], "next");
  });

  // One byte, then two-byte characters: the cut at 1 MiB falls inside one and moves before it.
  auto u = run("printf a; head -c 1200000 /dev/zero | tr '\\0' '\\001' | sed 's/\\x01/\\xc3\\xa9/g'; echo");
  ASSERT_EQ(wait_exit(u.summary.id), 0);
  locked([&] {
    auto j = Mux::find_job_locked(*mux, u.summary.id);
    ASSERT_EQ(j->recent_lines.size(), 1u);
    const std::string& l = j->recent_lines.front();
    EXPECT_TRUE(l.ends_with(line_cut_marker));
    EXPECT_EQ(l.size(), line_cap - 1 + line_cut_marker.size());
    EXPECT_TRUE(valid_utf8(l));
    EXPECT_TRUE(valid_utf8(j->raw_ring.view()));
  });

  // A block that grows past 4 MiB is dropped with the marker; lines after it are plain again.
  auto b = run(
      "echo '@canvas 100 80 #102030ff'; yes 'RECT 1 2 3 4 0 #ff0000ff #00ff00ff' | head -n 120000; echo after");
  ASSERT_EQ(wait_exit(b.summary.id), 0);
  locked([&] {
    auto j = Mux::find_job_locked(*mux, b.summary.id);
    auto lines = lines_oldest_first(*j);
    EXPECT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front(), canvas_cut_marker);
    EXPECT_EQ(lines.back(), "after");
    EXPECT_TRUE(j->canvases.empty());
  });
}

// Lines are counted and kept whole across reads, whether a read holds only plain lines or some
// that a terminal would rewrite (a carriage return midway).
TEST_F(MuxJobs, ManyShortLinesAreCountedAndKeptWhole) {
  auto s = run("seq 1 100000; printf 'x\\rprogress\\n'; seq 100001 200000");
  ASSERT_EQ(wait_exit(s.summary.id, std::chrono::seconds(180)), 0);
  locked([&] {
    auto j = Mux::find_job_locked(*mux, s.summary.id);
    EXPECT_EQ(j->lines_total, 200'001);
    auto lines = lines_oldest_first(*j);
    ASSERT_EQ(lines.size(), recent_lines_cap);
    EXPECT_EQ(lines.front(), std::to_string(200'000 - recent_lines_cap + 1));
    EXPECT_EQ(lines.back(), "200000");
  });
}

TEST_F(MuxJobs, BulkOutputKeepsBoundedRingsAndDeltaReadsTellGaps) {
  auto s = run("yes | head -c 10485760");
  ASSERT_EQ(wait_exit(s.summary.id, std::chrono::seconds(180)), 0);
  const std::int64_t total = 10'485'760;
  locked([&] {
    auto j = Mux::find_job_locked(*mux, s.summary.id);
    EXPECT_EQ(j->out_bytes, total);
    EXPECT_EQ(j->stream_end, total);
    EXPECT_EQ(j->stream_ring.size(), ring_cap);
    EXPECT_EQ(j->raw_ring.size(), ring_cap);
    EXPECT_EQ(j->recent_count, recent_lines_cap);
    EXPECT_EQ(j->recent_lines.size(), recent_lines_cap);
  });
  struct Case {
    std::int64_t from;
    std::size_t size;
    std::int64_t start;
  };
  const Case cases[] = {
      {0, ring_cap, total - static_cast<std::int64_t>(ring_cap)},
      {total - 10, 10, total - 10},
      {total, 0, total},
      {total + 100, 0, total},
  };
  for (const auto& c : cases) {
    auto d = read_job_delta(*mux, s.summary.id, c.from);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->next, total) << c.from;
    EXPECT_EQ(d->text.size(), c.size) << c.from;
    EXPECT_EQ(d->start, c.start) << c.from;
  }
  auto tail = read_job_output(*mux, s.summary.id, 10);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->text.size(), 256u);
  EXPECT_EQ(tail->summary.out_bytes, total);
  ASSERT_TRUE(tail->span);
  EXPECT_EQ(tail->span->start, total - 256);
  EXPECT_EQ(tail->span->end, total);

  // A follower asks by offset: what came after it, a bounded piece at a time, and a start past
  // the offset asked for when the ring has dropped the bytes there.
  struct From_case {
    std::int64_t from;
    std::int64_t max;
    std::size_t size;
    std::int64_t start;
  };
  const From_case from_cases[] = {
      {0, static_cast<std::int64_t>(ring_cap), ring_cap, total - static_cast<std::int64_t>(ring_cap)},
      {total - 1000, 256, 256, total - 1000},
      {total - 10, 4096, 10, total - 10},
      {total, 4096, 0, total},
      {total + 100, 4096, 0, total},
  };
  for (const auto& c : from_cases) {
    auto r = read_job_output(*mux, s.summary.id, c.max, c.from);
    ASSERT_TRUE(r && r->span) << c.from;
    EXPECT_EQ(r->text.size(), c.size) << c.from;
    EXPECT_EQ(r->span->start, c.start) << c.from;
    EXPECT_EQ(r->span->end, total) << c.from;
  }

  for (auto e : {read_job_output(*mux, 999, 1).error(), read_job_delta(*mux, 999, 0).error()})
    EXPECT_EQ(e, "no such mux job #999");
}

// Output is taken in large reads: 16 MiB written in 64 KiB pieces arrive in about a thousand
// batches (each a lock round and an event), not in one per 4 KiB.
TEST_F(MuxJobs, BulkOutputIsReadInPipefuls) {
  auto s = run("yes abcdefghijklmno | dd bs=65536 count=256 iflag=fullblock 2>/dev/null");
  ASSERT_EQ(wait_exit(s.summary.id, std::chrono::seconds(180)), 0);
  locked([&] {
    auto j = Mux::find_job_locked(*mux, s.summary.id);
    EXPECT_EQ(j->out_bytes, 16 * 1024 * 1024);
    // One batch per line-bearing chunk and one at exit; 4 KiB reads would make 4,097.
    EXPECT_LT(j->seq, 2048);
    EXPECT_EQ(lines_oldest_first(*j).back(), "abcdefghijklmno");
  });
}

namespace {

// Voluntary context switches of each thread of this process but the main one: how often each
// went to sleep, and so how often it was woken.
std::map<std::string, long> thread_wakeups() {
  std::map<std::string, long> out;
  const std::string self = std::to_string(::getpid());
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    const std::string tid = e.path().filename().string();
    if (tid == self) continue;
    std::ifstream in(e.path() / "status");
    std::string line;
    while (std::getline(in, line))
      if (line.starts_with("voluntary_ctxt_switches:")) out[tid] = std::stol(line.substr(24));
  }
  return out;
}

}  // namespace

// An idle job costs nothing while it waits: its reader sleeps on the pipe and the stop event, not
// on a clock, so while another job runs for a while the idle ones are not woken at all.
TEST_F(MuxJobs, IdleJobsAreNotWoken) {
  constexpr int idle = 20;
  // A given bridge address: no desktop bridge thread is started to wake on its own.
  Spawn_options opts;
  opts.env = {{"MOX_SOCK", "unused"}};
  std::vector<std::int64_t> ids;
  for (int i = 0; i < idle; ++i) ids.push_back(run("exec sleep 600", Background{}, opts).summary.id);
  ASSERT_TRUE(eventually([&] { return mux->active_readers.load() == idle; }));
  const auto before = thread_wakeups();
  auto busy = run("sleep 1; echo done", Background{}, opts);
  ASSERT_EQ(wait_exit(busy.summary.id), 0);
  const auto after = thread_wakeups();
  long woken = 0;
  for (const auto& [tid, n] : before)
    if (auto it = after.find(tid); it != after.end()) woken += it->second - n;
  // A 30 ms poll would have woken each idle reader more than thirty times.
  EXPECT_LT(woken, idle);
  for (auto id : ids) ASSERT_TRUE(signal_job(*mux, id, mox_sysmon::SysmonSignal::KILL));
  for (auto id : ids) EXPECT_EQ(wait_exit(id), 137);
}

// A follower that asked from an offset holds what it has yet to read beyond the 256 KiB ring, up
// to its bound; once it has read on, the ring is cut back. Every job's hold shares one budget.
TEST_F(MuxJobs, AFollowerHoldsWhatItHasYetToReadWithinItsBounds) {
  auto s = run("read go; x=$(head -c 4095 /dev/zero | tr '\\0' x); yes $x | head -n 5120; read end",
               Background{}, Spawn_options{.keep_stdin = true});
  const std::int64_t id = s.summary.id;
  const std::int64_t total = 5120 * 4096;  // 20 MiB
  auto first = read_job_output_from(*mux, id, 4096, Follow_read{.from = 0, .follower = 7});
  ASSERT_TRUE(first && first->text.empty());
  ASSERT_TRUE(write_stdin(*mux, id, "go\n", false));
  // The follower keeps asking from where it is, as a live one does, while the job prints.
  ASSERT_TRUE(eventually(
      [&] {
        auto r = read_job_output_from(*mux, id, 256, Follow_read{.from = 0, .follower = 7});
        return r && r->span && r->span->end == total;
      },
      std::chrono::seconds(180)));
  EXPECT_EQ(locked([&] { return find_job_locked(*mux, id)->raw_ring.size(); }), follow_keep);
  // A tail read and the exit text still see the ring's own size.
  auto tail = read_job_output(*mux, id, 100'000'000);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->text.size(), ring_cap);

  const std::int64_t held_from = total - static_cast<std::int64_t>(follow_keep);
  struct Case {
    std::int64_t from;
    std::int64_t max;
    std::size_t size;
    std::int64_t start;
  };
  const Case cases[] = {
      {0, 100'000'000, follow_read_cap, held_from},  // the start of what is held, a reply's worth
      {held_from + 10, 4096, 4096, held_from + 10},
      {total - 5, follow_read_cap, 5, total - 5},
  };
  for (const auto& c : cases) {
    auto r = read_job_output_from(*mux, id, c.max, Follow_read{.from = c.from, .follower = 7});
    ASSERT_TRUE(r && r->span) << c.from;
    EXPECT_EQ(r->text.size(), c.size) << c.from;
    EXPECT_EQ(r->span->start, c.start) << c.from;
    EXPECT_EQ(r->span->end, total) << c.from;
  }
  // Caught up: nothing is held beyond the ring any more.
  ASSERT_TRUE(read_job_output_from(*mux, id, 4096, Follow_read{.from = total, .follower = 7}));
  EXPECT_EQ(locked([&] { return find_job_locked(*mux, id)->raw_ring.size(); }), ring_cap);

  // With the other jobs' holds using the whole budget, a follower far behind holds nothing more.
  locked([&] {
    auto j = find_job_locked(*mux, id);
    j->follow_holds = {Follow_hold{9, 0, std::chrono::steady_clock::now()}};
    std::vector<Job_ptr> others;
    for (std::size_t used = 0; used < follow_budget; used += follow_keep - ring_cap) {
      auto o = std::make_shared<MuxJob>();
      o->exit_code = 0;
      o->raw_ring.append(std::string(follow_keep, 'o'), follow_keep);
      others.push_back(o);
    }
    mux->jobs.insert(mux->jobs.end(), others.begin(), others.end());
    EXPECT_EQ(follow_keep_locked(*mux, *j, 0), ring_cap);
    mux->jobs.resize(mux->jobs.size() - others.size());
    EXPECT_EQ(follow_keep_locked(*mux, *j, 0), follow_keep);
  });
  ASSERT_TRUE(write_stdin(*mux, id, "\n", true));
  EXPECT_EQ(wait_exit(id), 0);
}

TEST_F(MuxJobs, StdinQueueAndWriter) {
  // Kept stdin, fed in two writes, the second closing it.
  auto cat = run("cat", Background{}, {.keep_stdin = true}, "one\n");
  ASSERT_TRUE(write_stdin(*mux, cat.summary.id, "two\n", true));
  ASSERT_EQ(wait_exit(cat.summary.id), 0);
  locked([&] {
    EXPECT_EQ(Mux::find_job_locked(*mux, cat.summary.id)->raw_ring.view(), "one\ntwo\n");
  });
  EXPECT_EQ(write_stdin(*mux, cat.summary.id, "x", false).error(),
            std::format("job #{} is not running", cat.summary.id));

  // Stdin not kept: the initial data is read, then end of input.
  auto once = run("cat; echo done", Background{}, {}, "data\n");
  EXPECT_EQ(write_stdin(*mux, once.summary.id, "more", false).error(),
            std::format("job #{} stdin is closed", once.summary.id));
  ASSERT_EQ(wait_exit(once.summary.id), 0);
  locked([&] {
    EXPECT_EQ(Mux::find_job_locked(*mux, once.summary.id)->raw_ring.view(), "data\ndone\n");
  });

  // A program that never reads: the writer holds the first chunk, the next fills the queue.
  auto stuck = run("exec sleep 60", Background{}, {.keep_stdin = true});
  auto id = stuck.summary.id;
  ASSERT_TRUE(write_stdin(*mux, id, std::string(1 << 20, 'x'), false));
  ASSERT_TRUE(eventually([&] { return locked([&] { return Mux::find_job_locked(*mux, id)->stdin_queue.empty(); }); }));
  ASSERT_TRUE(write_stdin(*mux, id, std::string(stdin_queue_cap, 'y'), false));
  EXPECT_EQ(write_stdin(*mux, id, "z", false).error(), std::format("job #{} stdin buffer full", id));
  ASSERT_TRUE(write_stdin(*mux, id, "z", true));
  EXPECT_EQ(write_stdin(*mux, id, "z", false).error(), std::format("job #{} stdin is closed", id));
  locked([&] {
    EXPECT_EQ(Mux::find_job_locked(*mux, id)->stdin_queued, stdin_queue_cap + 1);
    EXPECT_TRUE(Mux::find_job_locked(*mux, id)->writer_active);
  });
  ASSERT_TRUE(signal_job(*mux, id, mox_sysmon::SysmonSignal::KILL));
  EXPECT_EQ(wait_exit(id), 137);
  // The writer sees its pipe break, drops the queue and ends.
  ASSERT_TRUE(eventually([&] { return mux->active_writers.load() == 0; }));
  locked([&] {
    EXPECT_EQ(Mux::find_job_locked(*mux, id)->stdin_queued, 0u);
    EXPECT_FALSE(Mux::find_job_locked(*mux, id)->stdin_fd);
  });
  EXPECT_EQ(write_stdin(*mux, 999, "", false).error(), "no such mux job #999");
}

TEST_F(MuxJobs, EnvironmentStderrFileAndWorkingDirectory) {
  srv_test::write_file(tmp / "sub/marker", "");
  std::string err = tmp / "err.log";
  auto s = run("printf '%s\\n' \"$MOX_SOCK\" \"$PWD\"; ls; echo oops >&2", Background{},
               {.env = {{"MOX_SOCK", "/tmp/given.sock"}}, .stderr_path = err});
  // The relative directory resolves against the root.
  auto r = spawn(*mux, {.env = {{"MOX_SOCK", "/tmp/given.sock"}}, .stderr_path = err}, Background{}, "sub",
                 "printf '%s\\n' \"$MOX_SOCK\"; ls; echo oops >&2", "");
  ASSERT_TRUE(r);
  ASSERT_EQ(wait_exit(s.summary.id), 0);
  ASSERT_EQ(wait_exit(r->summary.id), 0);
  locked([&] {
    EXPECT_EQ(Mux::find_job_locked(*mux, r->summary.id)->raw_ring.view(), "/tmp/given.sock\nmarker\n");
  });
  struct stat st{};
  ASSERT_EQ(::stat(err.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(err);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "oops\n");

  // The multiplexer's own MOX_SOCK is handed on when the job names none.
  env.set("MOX_SOCK", "/tmp/own.sock");
  auto own = run("printf '%s\\n' \"$MOX_SOCK\"");
  ASSERT_EQ(wait_exit(own.summary.id), 0);
  locked([&] {
    EXPECT_EQ(Mux::find_job_locked(*mux, own.summary.id)->raw_ring.view(), "/tmp/own.sock\n");
  });
}

TEST_F(MuxJobs, OutputReachesMirroredPanels) {
  MuxPersistedPanel cell_panel;
  cell_panel.id = 5;
  cell_panel.title = "notebook";
  MuxPersistedPanel span_panel;
  span_panel.id = 6;
  span_panel.title = "doc";
  span_panel.body = "0123456789";
  sync_panels(*mux, true, false, {cell_panel, span_panel});

  auto cell = run("echo one; echo two; exit 4", Cell{5, 9, 2});
  auto span = run("printf 'XY'", Replace_span{6, 5, 3});
  auto out = run("echo hi", Append{"build/+Errors", "$ make\n"});
  auto plain = run("echo side", Append{"log", ""});
  ASSERT_EQ(wait_exit(cell.summary.id), 4);
  ASSERT_EQ(wait_exit(span.summary.id), 0);
  ASSERT_EQ(wait_exit(out.summary.id), 0);
  ASSERT_EQ(wait_exit(plain.summary.id), 0);

  auto session = get_session(*mux);
  ASSERT_EQ(session.panels.size(), 4u);
  const auto& p5 = session.panels[0];
  ASSERT_EQ(p5.outputs.size(), 1u);
  EXPECT_EQ(p5.outputs[0].first, 9);
  EXPECT_EQ(p5.outputs[0].second, (CellOutput{4, 2, {"one", "two"}, {}}));
  EXPECT_FALSE(p5.busy);
  const auto& p6 = session.panels[1];
  EXPECT_EQ(p6.body, "01234XY56789");  // the job's bytes, without a line end it never wrote
  EXPECT_TRUE(p6.dirty);
  EXPECT_EQ(p6.caret, 7);
  const auto& errors = session.panels[2];
  EXPECT_GT(errors.id, 6);  // never a desktop id
  EXPECT_EQ(errors.badge, "ERRORS");
  EXPECT_EQ(errors.accent, PanelAccent::Orange);
  EXPECT_EQ(errors.body, "$ make\nhi\n[exit 0]\n\n");
  EXPECT_EQ(errors.tag, "build/+Errors  Ask  Stop  Clear  Del | ");
  EXPECT_FALSE(errors.busy);
  EXPECT_EQ(session.panels[3].badge, "OUTPUT");
  EXPECT_EQ(session.panels[3].accent, PanelAccent::Neutral);

  // Without a session flag an unknown title makes no panel.
  reset_session(*mux);
  auto lost = run("echo x", Append{"nowhere", "h\n"});
  ASSERT_EQ(wait_exit(lost.summary.id), 0);
  EXPECT_TRUE(get_session(*mux).panels.empty());
}

TEST_F(MuxJobs, PruningKeepsRunningJobsAndTheNewest64Exited) {
  for (int i = 0; i < 70; ++i) {
    auto s = run("true");
    ASSERT_EQ(wait_exit(s.summary.id), 0);
  }
  auto a = run("exec sleep 60");
  auto b = run("exec sleep 60");
  std::vector<std::int64_t> ids = locked([&] {
    std::vector<std::int64_t> v;
    for (const auto& j : mux->jobs) v.push_back(j->id);
    return v;
  });
  std::vector<std::int64_t> want{b.summary.id, a.summary.id};
  for (std::int64_t id = 70; id >= 7; --id) want.push_back(id);
  EXPECT_EQ(ids, want);
  EXPECT_TRUE(signal_job(*mux, a.summary.id, mox_sysmon::SysmonSignal::KILL));
  EXPECT_TRUE(signal_job(*mux, b.summary.id, mox_sysmon::SysmonSignal::KILL));
  wait_exit(a.summary.id);
  wait_exit(b.summary.id);
}

TEST_F(MuxJobs, EventsAndPushedFrames) {
  std::vector<std::string> frames;
  std::mutex m;
  bind_push_sink(*mux, false, 1, [&](std::string_view f) {
    std::lock_guard lock(m);
    frames.emplace_back(f);
    return true;
  });
  auto s = run("echo a");
  ASSERT_EQ(wait_exit(s.summary.id), 0);
  auto polled = poll_events(*mux, 0);
  ASSERT_EQ(polled.events.size(), 3u);
  EXPECT_EQ(polled.rev, 3);
  EXPECT_TRUE(std::holds_alternative<Job_started>(polled.events[0]));
  auto out = std::get<Job_output>(polled.events[1]);
  EXPECT_EQ(out.text, "a\n");
  EXPECT_FALSE(out.output);
  auto exited = std::get<Job_exited>(polled.events[2]);
  EXPECT_EQ(exited.exit_code, 0);
  EXPECT_EQ(exited.text, "a\n");
  unbind_push_sink(*mux, 1);
  std::lock_guard lock(m);
  ASSERT_EQ(frames.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(frames[i], push_frame(i + 1, polled.events[i]));
}

TEST_F(MuxJobs, CellOutputKeepsTheNewestLinesAndBusyFollowsRunningJobs) {
  MuxPersistedPanel nb;
  nb.id = 5;
  nb.title = "nb";
  sync_panels(*mux, true, false, {nb});
  auto other = run("exec sleep 99", Cell{5, 1, 1});
  auto cell = run("seq 1 1000", Cell{5, 9, 3});
  ASSERT_EQ(wait_exit(cell.summary.id), 0);
  auto p = get_session(*mux).panels.at(0);
  ASSERT_EQ(p.outputs.size(), 1u);  // the sleeping job has printed nothing yet
  const auto& out = p.outputs[0].second;
  EXPECT_EQ(p.outputs[0].first, 9);
  EXPECT_EQ(out.exec_count, 3);
  // The newest lines, led by a note of the 601 earlier ones it no longer carries.
  ASSERT_EQ(out.lines.size(), recent_lines_cap);
  EXPECT_EQ(mox_workspace::parse_earlier_lines_note(out.lines.front()),
            (mox_workspace::Earlier_lines{601, cell.summary.id}));
  EXPECT_EQ(out.lines[1], "602");
  EXPECT_EQ(out.lines.back(), "1000");
  EXPECT_TRUE(p.busy);  // another job still runs for the panel
  EXPECT_TRUE(signal_job(*mux, other.summary.id, mox_sysmon::SysmonSignal::KILL));
  ASSERT_EQ(wait_exit(other.summary.id), 137);
  EXPECT_FALSE(get_session(*mux).panels.at(0).busy);
}
