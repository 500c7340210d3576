// A multiplexer-daemon connection over the real local socket: one message per frame, the
// welcome announcing pushes, and the link ending when the node shuts down or a hand-off waits.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "mox_node_srv/node_rpc/messages.hpp"
#include "mox_node_srv/node_rpc/server.hpp"
#include "mox_node_srv/mux/control.hpp"
#include "mox_node_srv/mux/job.hpp"
#include "mox_proto/conn_preamble.hpp"
#include "mox_sysmon/signals.hpp"

using namespace Node_rpc;
namespace Ipc = Mox_native_core::Ipc;

namespace {

std::string recv_msg(Ipc::Conn& c) {
  auto r = Ipc::recv(c, 30'000);
  auto* m = std::get_if<Ipc::Message>(&r);
  return m ? m->bytes : std::string("<none>");
}

bool closed_within_deadline(Ipc::Conn& c) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = Ipc::recv(c, 100);
    if (std::holds_alternative<Ipc::Closed>(r)) return true;
  }
  return false;
}

struct Daemon_link {
  Ipc::Server server;
  Ipc::Conn client;
  Mux::State_ptr mux = Mux::create(std::filesystem::temp_directory_path().string(), true);
  HandoffRequest handoff;
  std::jthread thread;

  explicit Daemon_link(bool writable_link = true) {
    auto l = Ipc::listen();
    if (!l) return;
    server = std::move(l->first);
    auto c = Ipc::connect(l->second);
    auto s = Ipc::accept(server);
    if (!c || !s) return;
    client = *c;
    Link_config cfg;
    cfg.root = std::filesystem::temp_directory_path().string();
    cfg.writable = writable_link;
    cfg.mux = mux.get();
    thread = std::jthread([this, cfg, conn = *s] { serve_local_ipc(cfg, &handoff, conn); });
  }

  // The link ends with the multiplexer before its thread is joined.
  ~Daemon_link() {
    if (mux) Mux::request_shutdown(*mux);
  }

  void open() {
    Mox_proto::ConnPreamble pre{Mox_proto::PreambleKind::Rpc, 0, Mox_proto::Viewer_id::of_u32_exn(1),
                                Mox_proto::Seq_id::first()};
    ASSERT_TRUE(Ipc::send(client, Mox_proto::conn_preamble::encode(pre)));
    auto w = decode_welcome_wire(recv_msg(client));
    ASSERT_TRUE(w) << w.error();
    EXPECT_TRUE(w->supports_push);
  }
};

TEST(NodeRpcLocalIpc, ServesRequestsUntilShutdown) {
  Daemon_link d;
  if (!d.client) GTEST_SKIP() << "no local IPC socket can be made here";
  d.open();
  ASSERT_TRUE(Ipc::send(d.client, pack_rpc(3, byte_str(op_byte(NodeOpcode::telemetry)))));
  auto env = unpack_rpc(recv_msg(d.client));
  ASSERT_TRUE(env);
  EXPECT_EQ(env->id, 3u);
  auto t = decode_telemetry_reply(env->payload);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->requests, 1u);
  Mux::request_shutdown(*d.mux);
  EXPECT_TRUE(closed_within_deadline(d.client));
}

// A read-only client of a writable multiplexer reads the session but never becomes the push
// sink, so it cannot take the desktop's pushes over; a writable one does.
TEST(NodeRpcLocalIpc, OnlyWritableLinksBindThePushSink) {
  for (bool writable : {false, true}) {
    Daemon_link d(writable);
    if (!d.client) GTEST_SKIP() << "no local IPC socket can be made here";
    d.open();
    ASSERT_TRUE(Ipc::send(d.client, pack_rpc(1, byte_str(op_byte(NodeOpcode::mux_get_session)))));
    auto env = unpack_rpc(recv_msg(d.client));
    ASSERT_TRUE(env);
    EXPECT_EQ(static_cast<std::uint8_t>(env->payload.at(0)), reply_byte(NodeOpcode::mux_get_session));
    EXPECT_EQ(d.mux->push_sink.load() != nullptr, writable) << "writable link " << writable;
  }
}

TEST(NodeRpcLocalIpc, PendingHandoffEndsTheLink) {
  Daemon_link d;
  if (!d.client) GTEST_SKIP() << "no local IPC socket can be made here";
  d.open();
  d.handoff.store("/usr/bin/mox-node");
  EXPECT_TRUE(closed_within_deadline(d.client));
  EXPECT_EQ(d.handoff.take(), std::optional<std::string>("/usr/bin/mox-node"));
}

TEST(NodeRpcLocalIpc, BadPreambleGetsNoWelcome) {
  Daemon_link d;
  if (!d.client) GTEST_SKIP() << "no local IPC socket can be made here";
  ASSERT_TRUE(Ipc::send(d.client, std::string(16, 'x')));
  EXPECT_TRUE(closed_within_deadline(d.client));
}

// Links come and go while a job's output is pushed to whichever of them is the push sink: a
// link that ends is never written to afterwards (under the sanitizer a late push to a freed link
// ends the test binary).
TEST(NodeRpcLocalIpc, LinksEndingWhileOutputIsPushedLeaveNothingBehind) {
  auto mux = Mux::create(std::filesystem::temp_directory_path().string(), true);
  Mux::Spawn_options opts;
  auto job = Mux::spawn(*mux, opts, Mux::Background{}, ".", "while :; do echo pushed; done", "");
  ASSERT_TRUE(job) << job.error();
  for (int i = 0; i < 40; ++i) {
    auto l = Ipc::listen();
    if (!l) GTEST_SKIP() << "no local IPC socket can be made here";
    auto c = Ipc::connect(l->second);
    auto s = Ipc::accept(l->first);
    ASSERT_TRUE(c && s);
    Link_config cfg;
    cfg.root = mux->root;
    cfg.writable = true;
    cfg.mux = mux.get();
    std::jthread served([cfg, conn = *s] { serve_local_ipc(cfg, nullptr, conn); });
    Mox_proto::ConnPreamble pre{Mox_proto::PreambleKind::Rpc, 0, Mox_proto::Viewer_id::of_u32_exn(1),
                                Mox_proto::Seq_id::first()};
    ASSERT_TRUE(Ipc::send(*c, Mox_proto::conn_preamble::encode(pre)));
    ASSERT_NE(recv_msg(*c), "<none>");
    ASSERT_TRUE(Ipc::send(*c, pack_rpc(1, byte_str(op_byte(NodeOpcode::mux_get_session)))));
    // Pushes and the reply arrive in any order; the link is the sink once the reply is here.
    for (;;) {
      auto env = unpack_rpc(recv_msg(*c));
      ASSERT_TRUE(env);
      if (env->id == 1) break;
    }
    Ipc::conn_close(*c);
  }
  EXPECT_TRUE(Mux::signal_job(*mux, job->summary.id, mox_sysmon::SysmonSignal::KILL));
}

}  // namespace
