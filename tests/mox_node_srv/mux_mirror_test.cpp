// The offline panel mirror: what each request does to the mirrored panels and what it answers.

#include <gtest/gtest.h>

#include <algorithm>

#include "mox_node_srv/mux/mirror.hpp"
#include "mux_fixture.hpp"

namespace {

using namespace Mux;
namespace req = Panel_ipc::req;
namespace msg = Panel_ipc::msg;
namespace Ipc = Mox_native_core::Ipc;

// Fixes place, layout, badge, accent and mode, so that tests vary only what decides title, body
// and caret.
req::Open_panel open_req(std::string tag, std::string body = "", bool caret_at_end = false) {
  return req::Open_panel{PanelPlace::Right, mox_workspace::Layout::Half{}, "B", PanelAccent::Cyan, PanelMode::Prose,
                         std::move(tag), std::move(body), caret_at_end};
}

// Sends requests straight to the mirror, without a connection. The offline flag picks between
// answering in the desktop's stead and merely mirroring; state is read back under the same lock.
class MuxMirror : public mux_test::Mux_fixture {
 protected:
  // Returns the raw outcome, because a request such as Attach_shm ends in something other than a
  // Reply.
  Ui_outcome apply(bool offline, Panel_ipc::PanelIpcRequest r) {
    return locked([&] { return apply_ui_req_locked(*mux, offline, r); });
  }
  // An outcome that is not a Reply fails the test but still yields Ok, so the caller goes on
  // instead of throwing on the variant.
  Panel_ipc::PanelIpcMessage reply(Panel_ipc::PanelIpcRequest r, bool offline = true) {
    auto out = apply(offline, std::move(r));
    EXPECT_TRUE(std::holds_alternative<Reply>(out));
    return std::holds_alternative<Reply>(out) ? std::get<Reply>(out).message : Panel_ipc::PanelIpcMessage{msg::Ok{}};
  }
  // Returns -1 if the open failed, which cannot be mistaken for an offline id, as those start at
  // 1000.
  std::int64_t opened(std::string tag, std::string body = "", bool at_end = false) {
    auto m = reply(open_req(std::move(tag), std::move(body), at_end));
    EXPECT_TRUE(std::holds_alternative<msg::Opened>(m));
    return std::holds_alternative<msg::Opened>(m) ? std::get<msg::Opened>(m).panel_id : -1;
  }
  // Appended text waits in a buffer, so it is flushed before the panel is copied. Calling this
  // therefore changes the mirror; a test about unflushed text has to read mux->panels itself.
  MuxPersistedPanel panel(std::size_t i) {
    return locked([&] {
      flush_panel_bufs_locked(*mux);
      return mux->panels.at(i);
    });
  }
  std::int64_t rev() {
    return locked([&] { return mux->rev; });
  }
};

TEST_F(MuxMirror, OfflineOpenGivesIdsFrom1000AndTitlesFromTags) {
  // The title is the first word of the tag, without the commands after it. With the caret at the
  // end, "hello" puts caret and selection start at 5.
  EXPECT_EQ(opened("/src/a.txt Put | x", "hello", true), 1000);
  EXPECT_EQ(opened("   ", "body"), 1001);
  auto list = reply(req::List_panels{});
  ASSERT_TRUE(std::holds_alternative<msg::Panels>(list));
  const auto& ps = std::get<msg::Panels>(list).panels;
  ASSERT_EQ(ps.size(), 2u);
  EXPECT_EQ(ps[0].panel_id, 1000);
  EXPECT_EQ(ps[0].title, "/src/a.txt");
  EXPECT_EQ(ps[0].caret, 5);
  EXPECT_EQ(ps[0].sel_lo, 5);
  EXPECT_EQ(ps[1].title, untitled_title);
  EXPECT_EQ(ps[1].caret, 0);
  // The title is also kept by id, which lets later requests find the panel even after its id has
  // changed.
  EXPECT_TRUE(locked([&] { return mux->has_session && mux->panel_titles.at(1000) == "/src/a.txt"; }));

  // A tag without a path word keeps the old title; one with a word renames.
  reply(req::Set_tag{1000, " | only commands"});
  EXPECT_EQ(panel(0).title, "/src/a.txt");
  EXPECT_EQ(panel(0).tag, " | only commands");
  reply(req::Set_tag{1001, "/new/name Get"});
  EXPECT_EQ(panel(1).title, "/new/name");
}

// Mirroring finds the title already there on the second open, so two opens add one panel and raise
// the revision once. Offline opens do not look for the title: 1 + 2 = 3 panels.
TEST_F(MuxMirror, MirroringAddsOnePanelPerTitleOfflineAddsEveryOpen) {
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(std::holds_alternative<msg::Ok>(reply(open_req("/m.txt"), false)));
  EXPECT_EQ(rev(), 1);
  // Mirroring hands out no id, so no title is recorded for one.
  EXPECT_TRUE(locked([&] { return mux->panels.size() == 1 && mux->panel_titles.empty(); }));
  opened("/o.txt");
  opened("/o.txt");
  EXPECT_EQ(locked([&] { return mux->panels.size(); }), 3u);
}

TEST_F(MuxMirror, AnOfflineIdReachesEveryPanelOfItsTitle) {
  auto id = opened("/t.txt");
  // The desktop took the panel over under its own id, and a second panel shares the title.
  locked([&] {
    // From here no panel carries the id 1000 any more; it leads to the panels only through the
    // title recorded for it.
    mux->panels[0].id = 55;
    auto twin = mux->panels[0];
    twin.id = 56;
    mux->panels.push_back(twin);
    return 0;
  });
  // Both panels share the title, so both must change.
  reply(req::Set_meta{id, "NEW", PanelAccent::Green, PanelMode::Mono});
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(panel(i).badge, "NEW") << i;
    EXPECT_EQ(panel(i).mode, PanelMode::Mono) << i;
  }
  auto got = reply(req::Get_panel{id});
  ASSERT_TRUE(std::holds_alternative<msg::Panel>(got));
  // A read answers with the first panel of the title and its present id, 55, not the id asked for.
  EXPECT_EQ(std::get<msg::Panel>(got).panel.panel_id, 55);
  // One close removes both panels, after which the same id gives an error instead of a stale
  // panel.
  reply(req::Close_panel{id});
  EXPECT_TRUE(locked([&] { return mux->panels.empty(); }));
  auto missing = reply(req::Get_panel{id});
  ASSERT_TRUE(std::holds_alternative<msg::Error>(missing));
  EXPECT_EQ(std::get<msg::Error>(missing).message, msg_panel_not_found);
}

TEST_F(MuxMirror, BodiesAreCappedCaretsClampedAndCutBodiesMarked) {
  const std::int64_t cap = static_cast<std::int64_t>(ring_cap);
  struct Case {
    const char* what;
    std::string body;
    std::int64_t cursor;
    std::int64_t caret;
    std::size_t size;
    bool truncated;
  };
  // The last body has 300,003 bytes. With a 256 KiB ring, its first 37,859 are dropped and 262,144
  // stay; the caret is clamped to that cut length, not to the length sent.
  const Case cases[] = {
      {"caret beyond the end", "abc", 99, 3, 3, false},
      {"negative caret", "abc", -4, 0, 3, false},
      {"caret inside", "abcdef", 2, 2, 6, false},
      {"over-long body keeps its tail", std::string(300'000, 'x') + "END", cap + 10, cap, ring_cap, true},
  };
  auto id = opened("/b.txt");
  for (const auto& c : cases) {
    reply(req::Set_body{id, c.body, true, c.cursor});
    auto p = panel(0);
    EXPECT_EQ(p.caret, c.caret) << c.what;
    EXPECT_EQ(p.body.size(), c.size) << c.what;
    EXPECT_EQ(p.body_truncated, c.truncated) << c.what;
    EXPECT_TRUE(p.dirty) << c.what;
  }
  // Relies on the over-long case being the last one applied to this panel.
  EXPECT_TRUE(panel(0).body.ends_with("END"));

  // 400,000 bytes appended in small pieces: the buffer is cut on the way, the body flushed on read.
  auto id2 = opened("/log.txt");
  std::string piece(1'000, 'a');
  for (int i = 0; i < 400; ++i) {
    // Ends each piece in a changing digit. The last, i = 399, ends in 9, so finding it at the end
    // of the body shows that the newest bytes were kept and not just similar ones.
    piece.back() = static_cast<char>('0' + i % 10);
    reply(req::Append_body{id2, piece, false});
  }
  auto list = reply(req::List_panels{});
  // Taken from the reply, not through panel(), so it shows that List_panels flushes the buffer by
  // itself.
  const auto& snap = std::get<msg::Panels>(list).panels.at(1);
  EXPECT_EQ(snap.body.size(), ring_cap);
  EXPECT_EQ(snap.caret, cap);
  EXPECT_TRUE(snap.body.ends_with(piece));
  EXPECT_TRUE(panel(1).body_truncated);
}

TEST_F(MuxMirror, RevisionGrowsOnlyWhereTheMirrorChanges) {
  auto id = opened("/r.txt", "text");
  struct Case {
    const char* what;
    Panel_ipc::PanelIpcRequest r;
    std::int64_t grows;
  };
  // The revision goes by the kind of request: a close counts even when no panel has the id, and
  // clearing outputs counts even when there are none, while the dirty flag, the clipboard and
  // focus do not count.
  const Case cases[] = {
      {"set dirty", req::Set_dirty{id, true}, 0},
      {"mark saved", req::Mark_saved{id, Panel_ipc::body_digest("text")}, 0},
      {"clipboard", req::Set_clipboard{"", "x"}, 0},
      {"focus", req::Focus_panel{id}, 0},
      {"close unknown", req::Close_panel{4242}, 1},
      {"busy", req::Set_busy{id, true}, 1},
      {"clear outputs", req::Clear_outputs{id}, 1},
  };
  for (const auto& c : cases) {
    // Read anew for each case, so neither the open above nor an earlier case enters the
    // difference.
    auto before = rev();
    reply(c.r);
    EXPECT_EQ(rev() - before, c.grows) << c.what;
  }
}

TEST_F(MuxMirror, MarkSavedClearsDirtyOnlyForTheSavedBody) {
  auto id = opened("/s.txt");
  reply(req::Set_body{id, "saved text", true, 0});
  // A digest of some other body must leave the panel dirty, as what was saved is not what the
  // mirror holds.
  reply(req::Mark_saved{id, Panel_ipc::body_digest("other text")});
  EXPECT_TRUE(panel(0).dirty);
  // Text appended but not yet flushed is not part of the body the digest is compared with.
  reply(req::Append_body{id, " more", true});
  reply(req::Mark_saved{id, Panel_ipc::body_digest("saved text")});
  // Read directly, since panel(0) would flush " more" into the body first.
  EXPECT_FALSE(locked([&] { return mux->panels[0].dirty; }));
}

TEST_F(MuxMirror, CanvasesOutputsAndFixedReplies) {
  auto id = opened("/c.txt");
  mox_workspace::Canvas canvas{3, 100, 80, {}, {}};
  // Under anchor 0 the canvas keeps its own id, 3; under anchor 7 it takes the anchor as its id.
  reply(req::Put_canvas{id, 0, canvas});
  reply(req::Put_canvas{id, 7, canvas});
  // Sent after anchor 7 yet found before it: outputs are kept in order of anchor, here 0, 2, 7.
  reply(req::Upsert_cell_output{id, 2, CellOutput{1, 4, {"l"}, {}}});
  auto p = panel(0);
  ASSERT_EQ(p.outputs.size(), 3u);
  EXPECT_EQ(p.outputs[0].first, 0);
  EXPECT_EQ(p.outputs[0].second.canvases.at(0).id, 3);
  EXPECT_EQ(p.outputs[0].second.exec_count, 1);
  EXPECT_EQ(p.outputs[1].first, 2);
  EXPECT_EQ(p.outputs[2].first, 7);
  EXPECT_EQ(p.outputs[2].second.canvases.at(0).id, 7);

  auto clip = reply(req::Get_clipboard{});
  EXPECT_EQ(std::get<msg::Clipboard>(clip).mime, "");
  reply(req::Set_clipboard{"", "data"});
  clip = reply(req::Get_clipboard{});
  EXPECT_EQ(std::get<msg::Clipboard>(clip).mime, default_clipboard_mime);
  EXPECT_EQ(std::get<msg::Clipboard>(clip).data, "data");

  // With no desktop to ask, these requests get fixed font sizes, a zero result and empty lists.
  auto app = std::get<msg::Appearance>(reply(req::Get_appearance{})).appearance;
  EXPECT_EQ(app.prose_px, 15);
  EXPECT_EQ(app.mono_px, 13);
  EXPECT_EQ(std::get<msg::Audio_result>(reply(req::Audio_ctl{})).result, 0);
  EXPECT_TRUE(std::get<msg::Panel_stats>(reply(req::Get_panel_stats{})).stats.empty());
  EXPECT_TRUE(std::get<msg::Desktop_state>(reply(req::Get_desktop_state{})).state.slots.empty());
  // The mirror only passes the panel id on; the channel itself is made by handle_offline_ui_req,
  // which holds the peer.
  auto shm = apply(true, req::Attach_shm{id});
  ASSERT_TRUE(std::holds_alternative<Attach_shm>(shm));
  EXPECT_EQ(std::get<Attach_shm>(shm).panel_id, id);
}

// A real connection pair: the peer's end as the bridge holds it and the program's end.
struct Peer_pair {
  std::shared_ptr<Bridge_peer> peer = std::make_shared<Bridge_peer>();
  Ipc::Conn program;
  // Stays empty if listening fails. The constructor then returns early and the test stops at its
  // check of peer->conn.
  std::optional<std::pair<Ipc::Server, std::string>> srv = Ipc::listen();
  Peer_pair() {
    if (!srv) return;
    // One thread plays both ends, so the program connects first and the connection is accepted
    // afterwards.
    program = Ipc::connect(srv->second).value_or(Ipc::Conn{});
    // A single accept may find nothing yet, so it is tried again, up to 1,000 times, until the
    // peer has its connection.
    for (int i = 0; i < 1000 && !peer->conn; ++i)
      if (auto c = Ipc::accept(srv->first)) peer->conn = std::move(*c);
  }
  // Gives nullopt when something other than a message comes back, so a test fails on a missing
  // reply instead of reading the wrong alternative.
  std::optional<Panel_ipc::PanelIpcMessage> next_reply() {
    auto r = Ipc::recv(program, 20'000);
    auto* m = std::get_if<Ipc::Message>(&r);
    if (!m) return std::nullopt;
    return Panel_ipc::decode_msg(m->bytes);
  }
};

TEST_F(MuxMirror, OfflineHandlingOfMirroredAndMalformedRequests) {
  Peer_pair pp;
  ASSERT_TRUE(pp.peer->conn) << "no local IPC connection";
  auto id = opened("/h.txt", "mirrored");
  // Already mirrored when relayed: answered Ok, not applied twice.
  handle_offline_ui_req(*mux, *pp.peer, true, Panel_ipc::encode_req(req::Set_body{id, "again", false, 0}));
  auto r = pp.next_reply();
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::holds_alternative<msg::Ok>(*r));
  // The old body shows that the relayed request was answered without being applied again.
  EXPECT_EQ(panel(0).body, "mirrored");
  // An open is never mirrored: it is applied and answered with its new id.
  handle_offline_ui_req(*mux, *pp.peer, true, Panel_ipc::encode_req(open_req("/h2.txt")));
  r = pp.next_reply();
  ASSERT_TRUE(r && std::holds_alternative<msg::Opened>(*r));
  EXPECT_EQ(std::get<msg::Opened>(*r).panel_id, 1001);
  // One mirrored on its way to the desktop keeps the panel mirroring added: no second of its title.
  mirror_online_ui_req(*mux, Panel_ipc::encode_req(open_req("/h3.txt")));
  handle_offline_ui_req(*mux, *pp.peer, true, Panel_ipc::encode_req(open_req("/h3.txt")));
  r = pp.next_reply();
  ASSERT_TRUE(r && std::holds_alternative<msg::Opened>(*r));
  // The panel already there is used, but the program still gets a fresh offline id, the next after
  // 1001.
  EXPECT_EQ(std::get<msg::Opened>(*r).panel_id, 1002);
  EXPECT_EQ(locked([&] { return std::ranges::count_if(mux->panels, [](auto& p) { return p.title == "/h3.txt"; }); }), 1);
  // Without this entry the new id would lead to no panel, since mirroring added it without an
  // offline id.
  EXPECT_EQ(locked([&] { return mux->panel_titles.at(1002); }), "/h3.txt");
  handle_offline_ui_req(*mux, *pp.peer, false, "\xff\x01");
  r = pp.next_reply();
  ASSERT_TRUE(r && std::holds_alternative<msg::Error>(*r));
  // Bytes that do not decode are still answered, so the program is not left waiting, and the pair
  // goes on to serve the next request.
  EXPECT_EQ(std::get<msg::Error>(*r).message, msg_malformed_request);
  // Attaching gives the peer a channel of its own, and the reply names it.
  handle_offline_ui_req(*mux, *pp.peer, false, Panel_ipc::encode_req(req::Attach_shm{id}));
  r = pp.next_reply();
  ASSERT_TRUE(r);
  // Comes this late so that the checks above still run on a machine without shared memory.
  if (std::holds_alternative<msg::Error>(*r)) GTEST_SKIP() << "no shared memory: " << std::get<msg::Error>(*r).message;
  ASSERT_TRUE(std::holds_alternative<msg::Shm_attached>(*r));
  EXPECT_FALSE(std::get<msg::Shm_attached>(*r).shm_name.empty());
  ASSERT_TRUE(pp.peer->channel);
  // The channel is kept together with the panel id it was attached for.
  EXPECT_EQ(pp.peer->channel->first, id);
}

// A body change reaches the mirror, while clipboard and saved marks are passed over and
// undecodable bytes are dropped without an answer.
TEST_F(MuxMirror, OnlineMirroringAppliesOnlyPanelChanges) {
  auto id = opened("/on.txt", "x");
  mirror_online_ui_req(*mux, Panel_ipc::encode_req(req::Set_body{id, "from program", false, 0}));
  mirror_online_ui_req(*mux, Panel_ipc::encode_req(req::Set_clipboard{"m", "d"}));
  mirror_online_ui_req(*mux, Panel_ipc::encode_req(req::Mark_saved{id, Panel_ipc::body_digest("from program")}));
  mirror_online_ui_req(*mux, "garbage");
  locked([&] {
    // Set_body above carried dirty as false, so the flag is raised by hand. The digest sent next
    // matches the body and would clear it offline; that it stays set shows the mark was ignored.
    mux->panels[0].dirty = true;
    return 0;
  });
  mirror_online_ui_req(*mux, Panel_ipc::encode_req(req::Mark_saved{id, Panel_ipc::body_digest("from program")}));
  EXPECT_EQ(panel(0).body, "from program");
  EXPECT_TRUE(panel(0).dirty);
  EXPECT_TRUE(locked([&] { return mux->clipboard.first.empty(); }));
}

}  // namespace
