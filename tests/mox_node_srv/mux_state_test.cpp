// The multiplexer state without jobs: the event log with its trimming and polling, the one push
// sink, canvas merging, byte cuts, summaries, the executable's identity and shutdown.
#include <gtest/gtest.h>

#include "mox_node_srv/mux/state.hpp"
#include "mox_node_srv/srv_common/clock.hpp"
#include "mux_samples.hpp"
#include "srv_common_fixture.hpp"

using namespace Mux;
using namespace std::string_literals;

namespace {

MuxEvent output_event(std::int64_t rev) { return Job_output{rev, 1, Background{}, "x\n", std::nullopt}; }

// The lock is held over the whole batch, as push_event_locked leaves locking to its caller. rev is
// set along with each push because poll_events reports it.
void push_events(MuxState& t, std::int64_t from, std::int64_t to) {
  std::lock_guard lock(t.state_lock);
  for (std::int64_t r = from; r <= to; ++r) {
    t.rev = r;
    push_event_locked(t, output_event(r), r);
  }
}

std::vector<std::int64_t> revs(const std::vector<MuxEvent>& es) {
  std::vector<std::int64_t> v;
  for (const auto& e : es) v.push_back(ev_rev(e));
  return v;
}

}  // namespace

TEST(MuxState, PollingAndTrimmingTheEventLog) {
  auto t = create("/", true);
  auto fresh = poll_events(*t, 0);
  EXPECT_EQ(fresh.rev, 0);
  EXPECT_FALSE(fresh.reset);
  EXPECT_TRUE(fresh.events.empty());

  // The 2'305th event is the first to exceed the upper bound of 2'304. Trimming then drops the
  // oldest 257 at once and keeps 2'048, so the log starts at 258.
  push_events(*t, 1, 2'305);
  EXPECT_EQ(t->event_count, events_kept);
  EXPECT_EQ(t->events.size(), events_kept);
  EXPECT_EQ(t->first_event_rev, 258);
  struct Case {
    std::int64_t since;
    bool reset;
    std::size_t count;
  };
  // A reader at 257 next needs 258, which is still held, and gets the whole log. One at 256 has
  // missed 257, so it is told to reset and gets no events. A revision ahead of the log yields
  // nothing and no reset.
  const Case cases[] = {{0, true, 0}, {256, true, 0}, {257, false, 2'048}, {2'300, false, 5}, {2'305, false, 0},
                        {9'999, false, 0}};
  for (const auto& c : cases) {
    auto p = poll_events(*t, c.since);
    EXPECT_EQ(p.rev, 2'305) << c.since;
    EXPECT_EQ(p.reset, c.reset) << c.since;
    EXPECT_EQ(p.events.size(), c.count) << c.since;
  }
  EXPECT_EQ(revs(poll_events(*t, 2'302).events), (std::vector<std::int64_t>{2'303, 2'304, 2'305}));
  // Not trimmed again until the log passes the upper bound once more.
  push_events(*t, 2'306, 2'306 + 255);
  // 2'048 + 256 is exactly the bound, and only going over it trims.
  EXPECT_EQ(t->event_count, events_trim_above);
  EXPECT_EQ(t->first_event_rev, 258);
}

TEST(MuxState, PollFromBetweenGappedRevisions) {
  auto t = create("/", true);
  {
    std::lock_guard lock(t->state_lock);
    for (std::int64_t r : {2, 5, 9}) push_event_locked(*t, output_event(r), r);
    // The revision may run ahead of the last event, so a reader at 9 gets an empty answer.
    t->rev = 10;
  }
  // The starting revision need not belong to an event: whatever is greater than 3 is returned.
  EXPECT_EQ(revs(poll_events(*t, 3).events), (std::vector<std::int64_t>{5, 9}));
  EXPECT_EQ(revs(poll_events(*t, 9).events), std::vector<std::int64_t>{});
}

TEST(MuxState, OnePushSink) {
  auto t = create("/", true);
  notify_push_event(*t, 1, output_event(1));  // nothing bound: nothing happens

  std::vector<std::string> got;
  bind_push_sink(*t, true, 7, [&](std::string_view f) {
    got.emplace_back(f);
    return true;
  });
  bind_push_sink(*t, false, 7, [&](std::string_view f) {
    got.emplace_back(f);
    return true;
  });
  EXPECT_TRUE(t->push_sink.load()->ui);  // the same connection keeps serving its desktop
  bind_push_sink(*t, false, 8, [&](std::string_view f) {
    got.emplace_back(f);
    return true;
  });
  // A different connection replaces the sink outright and does not inherit the desktop flag.
  EXPECT_FALSE(t->push_sink.load()->ui);

  // Unbinding names a connection, so a late goodbye from 7 leaves the sink of 8 in place.
  unbind_push_sink(*t, 7);
  ASSERT_TRUE(t->push_sink.load());
  EXPECT_EQ(t->push_sink.load()->id, 8);

  notify_push_event(*t, 4, output_event(4));
  ASSERT_EQ(got.size(), 1u);
  // The s suffix keeps the zero bytes, at which a plain literal would end. Revision 4 stands in
  // the frame's second byte, and the encoded event follows this eight-byte head.
  std::string want = "\x79\x04\x00\x00\x00\x00\x01\x00"s;
  add_event(want, output_event(4));
  EXPECT_EQ(got[0], want);

  int calls = 0;
  // A sink that answers false is dropped after that call, so event 6 no longer reaches it and
  // calls stays at 1.
  bind_push_sink(*t, false, 9, [&](std::string_view) {
    ++calls;
    return false;
  });
  notify_push_event(*t, 5, output_event(5));
  EXPECT_FALSE(t->push_sink.load());
  notify_push_event(*t, 6, output_event(6));
  EXPECT_EQ(calls, 1);
}

TEST(MuxState, MergingCanvasesById) {
  using mux_samples::canvas;
  auto ids = [](const std::vector<mox_workspace::Canvas>& cs) {
    std::vector<int> v;
    for (const auto& c : cs) v.push_back(c.id);
    return v;
  };
  // Canvas 0 clears what was gathered before it, including the new 5, and stays in the list
  // itself; 7 then follows it.
  EXPECT_EQ(ids(merge_canvases({canvas(5), canvas(9)}, {canvas(5), canvas(0), canvas(7)})), (std::vector<int>{0, 7}));
  // A canvas with a known id replaces the old one and moves to the end.
  EXPECT_EQ(ids(merge_canvases({canvas(5), canvas(9)}, {canvas(5)})), (std::vector<int>{9, 5}));
  EXPECT_EQ(ids(merge_canvases({}, {canvas(3), canvas(3)})), (std::vector<int>{3}));
}

TEST(MuxState, CutsKeepWholeCharacters) {
  struct Case {
    std::string s;
    std::size_t n;
    std::string want;
  };
  // The cut moves forward to the next character start, so the result may be shorter than n. The
  // last 4 of the six bytes of two euro signs begin inside the first sign, which leaves 3.
  const Case cases[] = {
      {"0123456789", 4, "6789"},
      {"0123456789", 10, "0123456789"},
      {"0123456789", 99, "0123456789"},
      {"a\xc3\xa9z", 2, "z"},          // the cut would start inside "é"
      {"a\xc3\xa9z", 3, "\xc3\xa9z"},  // it starts at "é"
      {"\xe2\x82\xac\xe2\x82\xac", 4, "\xe2\x82\xac"},
  };
  for (const auto& c : cases) EXPECT_EQ(cap_tail(c.s, c.n), c.want) << c.s << " " << c.n;
  EXPECT_EQ(take(2, std::vector<int>{1, 2, 3}), (std::vector<int>{1, 2}));
  EXPECT_EQ(take(5, std::vector<int>{1, 2, 3}), (std::vector<int>{1, 2, 3}));

  Byte_ring ring(4);
  // These four bytes fill the ring exactly. After "xyz" it holds the second half of the character
  // and xyz, and view leaves out the stray half.
  ring.append("ab\xc3\xa9");
  ring.append("xyz");  // the last 4 bytes would start inside the character
  EXPECT_EQ(ring.view(), "xyz");
  // Many appends take the ring past its end repeatedly; it must still give the last four bytes in
  // order.
  for (int i = 0; i < 100; ++i) ring.append("xyz");
  EXPECT_EQ(ring.view(), "zxyz");
}

TEST(MuxState, SummariesAndModes) {
  MuxJob j;
  j.id = 3;
  j.mode = Cell{5, 9, 2};
  // A start in the future, as after a clock change, gives an elapsed time of 0 and not -3600.
  j.started_at = Srv_common::wall_now() + 3600;
  auto s = summary_of_job(Srv_common::wall_now(), j);
  EXPECT_EQ(s.elapsed, 0.0);
  EXPECT_EQ(s.panel_id, 5);
  EXPECT_EQ(s.anchor_id, 9);
  j.started_at = 100;
  j.ended_at = 102.5;
  j.exit_code = 1;
  // Once a job has ended, its own end time counts and the given now is ignored: 102.5 - 100 = 2.5.
  EXPECT_EQ(summary_of_job(1e9, j).elapsed, 2.5);
  struct Case {
    MuxOutputMode mode;
    std::pair<std::int64_t, std::int64_t> pa;
  };
  // A replaced span names its panel but no anchor; modes without a panel give two zeros.
  const Case cases[] = {{Background{}, {0, 0}}, {Cell{5, 9, 1}, {5, 9}}, {Append{"t", "h"}, {0, 0}},
                        {Replace_span{5, 1, 2}, {5, 0}}};
  for (const auto& c : cases) EXPECT_EQ(panel_anchor_of_mode(c.mode), c.pa);
}

TEST(MuxState, ExecutableIdentity) {
  srv_test::Temp_dir tmp;
  srv_test::write_file(tmp / "exe", "program bytes");
  srv_test::write_file(tmp / "empty", "");
  // Missing and empty files are passed over, and "unknown" is the answer when none is left.
  EXPECT_EQ(build_id_of_files({tmp / "missing", tmp / "empty"}), "unknown");
  std::string id = build_id_of_files({tmp / "missing", tmp / "exe"});
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto t = create("/", true);
  EXPECT_EQ(build_id(*t), build_id_of_files({t->self_exe}));
}

TEST(MuxState, ShutdownIsIdempotentAndStopsHooksOnce) {
  auto t = create("/", true, true);
  EXPECT_TRUE(can_hot_exec(*t));
  int stops = 0;
  install_ctl_hooks(*t, [&] { return Ctl_hooks{nullptr, [&] { ++stops; }}; });
  // The second installation must be ignored. Had its hook run, stops would have grown by 100, so
  // the final 1 shows both that and a single stop over two requests.
  install_ctl_hooks(*t, [&] { return Ctl_hooks{nullptr, [&] { stops += 100; }}; });
  EXPECT_FALSE(is_shutdown_requested(*t));
  request_shutdown(*t);
  EXPECT_TRUE(is_shutdown_requested(*t));
  request_shutdown(*t);
  EXPECT_EQ(stops, 1);
  set_sys_manifest(*t, "m1");
  EXPECT_EQ(sys_manifest(*t), "m1");
}
