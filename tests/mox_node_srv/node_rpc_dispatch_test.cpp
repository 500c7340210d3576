// The dispatcher on its own: the system-script sync gate and the binary self-check of staged
// executables (real shell scripts standing in for the binaries).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "mox_node_srv/node_rpc/dispatch.hpp"
#include "mox_node_srv/node_rpc/server.hpp"
#include "test_paths.hpp"

using namespace Node_rpc;
namespace fs = std::filesystem;

namespace {

// Every call empties the directory before handing it out, so files left by an earlier run cannot
// change the outcome. Nothing removes it afterwards, which leaves the scripts of a failed test to
// look at.
fs::path work_dir(const std::string& name) {
  const fs::path d = fs::path(MOX_BINARY_DIR) / "test_artifacts/node_rpc_dispatch" / name;
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// The temporary stream closes at the end of its statement, before the permissions change and
// before anything runs the script; a file still open for writing can be refused execution as busy.
// The returned string is also what the expected error messages quote.
std::string script(const fs::path& dir, const std::string& name, const std::string& body) {
  const auto p = dir / name;
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(p, fs::perms::owner_all);
  return p.string();
}

TEST(NodeRpcSelfCheck, StagedBinaryOutcomes) {
  const auto dir = work_dir("self_check");
  struct Case {
    const char* name;
    std::string body;
    std::string want;  // "" for success, else the error's prefix
  } cases[] = {
      {"banner and exit 0", "echo 'mox-node 0.1.0 ready'", ""},
      {"banner and exit 3", "echo 'mox-node 0.1.0 ready'; exit 3", "failed --self-check (exit 3): mox-node 0.1.0 ready"},
      {"exit 0 without banner", "exit 0", "failed --self-check (exit 0)"},
      {"banner on stderr counts", "echo 'mox-node x' >&2", ""},
      {"killed", "echo dying; kill -9 $$", "terminated abnormally during --self-check: dying"},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Each case gets a file of its own, bin0, bin1 and so on, because the path is part of the
    // expected message. The second case must yield "staged binary <dir>/bin1 failed --self-check
    // (exit 3): mox-node 0.1.0 ready": what the script printed follows the colon, and the colon is
    // absent when it printed nothing.
    const auto path = script(dir, "bin" + std::to_string(i++), c.body);
    auto r = verify_node_binary_self_check(path);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), "staged binary " + path + " " + c.want) << c.name;
    }
  }
  auto missing = verify_node_binary_self_check((dir / "none").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "staged mox-node binary not found: " + (dir / "none").string());
  // The file exists but has no execute permission, so this reaches the failure to start it, not
  // the not-found case above. The message ends in the system's own reason, hence the prefix
  // comparison.
  const auto not_exec = dir / "plain";
  std::ofstream(not_exec) << "data";
  auto denied = verify_node_binary_self_check(not_exec.string());
  ASSERT_FALSE(denied);
  EXPECT_TRUE(denied.error().starts_with("staged binary " + not_exec.string() + " cannot execute: ")) << denied.error();
}

TEST(NodeRpcSelfCheck, RealBinaryPasses) {
  const std::string node = MOX_BINARY_DIR + "/bin/mox-node";
  if (!fs::exists(node)) GTEST_SKIP() << "mox-node is not built";
  auto r = verify_node_binary_self_check(node);
  // The streamed text is evaluated only when the expectation fails, so error() is not called on a
  // result that holds a value.
  EXPECT_TRUE(r) << r.error();
}

TEST(NodeRpcDispatch, SystemScriptUploadIsAWrite) {
  const auto dir = work_dir("sync");
  auto mux = Mux::create(dir.string(), false);
  Dispatch_context ctx;
  ctx.mux = mux.get();
  ctx.root = dir.string();
  // The upload carries a script, while the probes below send an empty list.
  const std::string upload = Sync_sys_janet_req{"m", 1, {{"sys/a.janet", "(+ 1 2)"}}}.encode();
  EXPECT_EQ(dispatch_request(ctx, upload), encode_err(msg_read_only));
  // A probe stays allowed: the client asks before deciding to upload, and a node that recorded
  // no manifest answers 0 even for an empty one.
  EXPECT_EQ(dispatch_request(ctx, Sync_sys_janet_req{"", 0, {}}.encode()), encode_sync_reply(false, 0));
  // With "m" recorded, a probe naming "m" is answered true, still without write access.
  Mux::set_sys_manifest(*mux, "m");
  EXPECT_EQ(dispatch_request(ctx, Sync_sys_janet_req{"m", 0, {}}.encode()), encode_sync_reply(true, 0));
}

TEST(NodeRpcDispatch, OnlyExecAndNonInlineJanetRunConcurrently) {
  struct Case {
    std::string payload;
    bool async;
  } cases[] = {
      {Exec_req{".", "true", ""}.encode(), true},
      {Janet_call_req{false, "k", "s", "h", {}}.encode(), true},
      {Janet_call_req{true, "k", "s", "h", {}}.encode(), false},
      {std::string("\x62", 1), false},
      {std::string("\x60", 1), false},
      {"", false},
  };
  auto mux = Mux::create(work_dir("async").string(), true);
  for (const auto& c : cases) EXPECT_EQ(prepare_and_is_async(*mux, c.payload), c.async) << c.payload.size();
}

TEST(NodeRpcListen, LoopbackHosts) {
  struct Case {
    const char* host;
    bool loopback;
  } cases[] = {{"127.0.0.1", true}, {"127.8.0.1", true}, {"localhost", true}, {"::1", true}, {"[::1]", true},
               {"0.0.0.0", false}, {"10.1.2.3", false}, {"::", false},      {"example", false}};
  for (const auto& c : cases) EXPECT_EQ(is_loopback_host(c.host), c.loopback) << c.host;
}

}  // namespace

TEST(NodeRpcVfs, RequestsGoToTheLinksSessionOrAreRefused) {
  const auto dir = work_dir("vfs");
  Dispatch_context ctx;
  ctx.root = dir.string();
  // A request is the opcode byte followed by the 9P frame. The reply has the same shape with the
  // reply byte in front, so the frame is decoded from offset 1.
  const std::string op(1, static_cast<char>(op_byte(NodeOpcode::vfs_rpc)));
  const auto attach = Vfs9p::encode_req(3, Vfs9p::Tattach{1, 0, ""});
  EXPECT_EQ(decode_err(dispatch_request(ctx, op + attach)), std::string(msg_vfs_unavailable));

  ctx.vfs = Vfs_server::create(true, dir.string(), false);
  const auto reply = dispatch_request(ctx, op + attach);
  ASSERT_FALSE(reply.empty());
  EXPECT_EQ(static_cast<std::uint8_t>(reply[0]), reply_byte(NodeOpcode::vfs_rpc));
  auto d = Vfs9p::decode_resp(std::string_view(reply).substr(1));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->tag, 3);
  EXPECT_EQ(std::get<Vfs9p::Rattach>(d->msg).rights, 1);
  // The attach leaves one fid open in the session, which close_all releases at the end.
  EXPECT_EQ(Vfs_server::open_fid_count(*ctx.vfs), 1u);
  // A bare opcode hands the session an empty frame, which it answers as malformed.
  const auto bare = dispatch_request(ctx, op);
  auto e = Vfs9p::decode_resp(std::string_view(bare).substr(1));
  ASSERT_TRUE(e);
  EXPECT_EQ(std::get<Vfs9p::Rerror>(e->msg).text, "malformed 9P-lite request");
  Vfs_server::close_all(*ctx.vfs);
}
