// The Janet values of host operations: each answer's MJVAL bytes read back by an independent
// reader, and the standalone host-operation handler against real files, a real shell and the
// real system monitor.
#include "mox_node_srv/daemon/daemon_mjval.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <bit>
#include <cstring>
#include <format>
#include <fstream>
#include <thread>

#include "mox_node_srv/panel_ipc/client.hpp"
#include "mox_workspace/canvas_text.hpp"
#include "mjval_reader.hpp"
#include "srv_common_fixture.hpp"

namespace {

using namespace Daemon_mjval;
using srv_test::Env_guard;
using srv_test::Temp_dir;
using srv_test::write_file;

// Binary mode keeps the bytes as they are on disk. A path that can't be opened yields an empty
// string rather than an error, so a missing file shows up as a mismatch in the comparison.
std::string srv_common_slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

using mjval_test::show;

// Builds one job row. An exit of nullopt means still running, and out_bytes is larger than 32 bits
// can hold, so a narrowed counter would change the printed number.
Mux::MuxJobSummary job(std::int64_t id, std::int64_t panel, std::int64_t anchor, std::optional<std::int64_t> exit) {
  Mux::MuxJobSummary j;
  j.id = id;
  j.pid = 4242;
  j.panel_id = panel;
  j.anchor_id = anchor;
  j.exit_code = exit;
  j.elapsed = 1.5;
  j.out_bytes = 5'000'000'000;
  j.command = "make";
  return j;
}

// Compares each encoder's bytes, rendered to text by show, with a literal that fixes key order,
// number format and quoting. Reordering or renaming a key in an encoder fails here.
TEST(DaemonMjval, EncodersWriteTheirKeysInOrder) {
  using Workspace_cfg::FontFamily;
  using Workspace_cfg::FontRole;
  struct Case {
    std::string name, bytes, want;
  };
  // The three jobs cover the status and target forms: no exit code gives RUNNING, codes 2 and 0
  // give EXIT(2) and EXIT(0); panel 3 with anchor 0 gives panel:3, panel 0 gives mux/bg, and panel
  // 4 with anchor 9 gives p4#9. In the hosts row the tcp and quic endpoints lose the part before
  // the @, while the ssh endpoint keeps its user name.
  const Case cases[] = {
      {"exec ok", encode_exec_mjval(0, "hi\n"), "{:ok true :exit-code 0 :output \"hi\n\"}"},
      {"exec failed", encode_exec_mjval(1, ""), "{:ok false :exit-code 1 :output \"\"}"},
      {"read", encode_read_mjval("a.txt", "x"), "{:ok true :path \"a.txt\" :content \"x\"}"},
      {"write", encode_write_mjval("a.txt", 3), "{:ok true :path \"a.txt\" :bytes 3}"},
      {"agents", encode_agents_mjval("far", {"claude", "codex"}), "{:ok true :host \"far\" :agents [\"claude\" \"codex\"]}"},
      {"ok", encode_ok_err_mjval({}), "{:ok true}"},
      {"err", encode_ok_err_mjval(std::unexpected(std::string("boom"))), "{:ok false :error \"boom\"}"},
      {"dir", encode_dir_entries_mjval({{"sub", true, 0}, {"big", false, 5'000'000'000}}),
       "{:ok true :entries [{:name \"sub\" :dir true :size 0} {:name \"big\" :dir false :size 5000000000}]}"},
      {"profiles", encode_profiles_mjval("default", "/p", {"a", "b"}), "{:active \"default\" :dir \"/p\" :saved [\"a\" \"b\"]}"},
      {"jobs",
       encode_mux_jobs_mjval("local", "local", false, "b1", "", {job(1, 3, 0, std::nullopt), job(2, 0, 0, 2), job(3, 4, 9, 0)}),
       "{:host \"local\" :badge \"local\" :is-remote false :daemon-build \"b1\" :staged-build \"\" :jobs ["
       "{:id 1 :status \"RUNNING\" :os-pid 4242 :elapsed 1.50 :bytes-out 5000000000 :target \"panel:3\" :cmd \"make\"} "
       "{:id 2 :status \"EXIT(2)\" :os-pid 4242 :elapsed 1.50 :bytes-out 5000000000 :target \"mux/bg\" :cmd \"make\"} "
       "{:id 3 :status \"EXIT(0)\" :os-pid 4242 :elapsed 1.50 :bytes-out 5000000000 :target \"p4#9\" :cmd \"make\"}]}"},
      {"hosts",
       encode_hosts_mjval("far", Srv_common::Theme::Light,
                          {{"local", "/w", "/w", "local", true, "local", "", "", 0},
                           {"far", "tcp://s3cret@far:4433", "/srv", "@far", false, "node", "b2", "b3", 2}},
                          {{"slow", "quic://tok@slow:1"}}, {{"old", "ssh://me@old"}}, "hint", {"codex"},
                          {FontFamily{"IBM_Plex_Mono", "IBM Plex Mono (Built-in)", FontRole::Mono, true, "", "", "", ""}}),
       "{:primary \"far\" :active-theme \"light\" :connected ["
       "{:alias \"local\" :endpoint \"/w\" :root \"/w\" :badge \"local\" :is-local true :is-primary false "
       ":transport \"local\" :build-id \"\" :staged-id \"\" :running-jobs 0} "
       "{:alias \"far\" :endpoint \"tcp://far:4433\" :root \"/srv\" :badge \"@far\" :is-local false :is-primary true "
       ":transport \"node\" :build-id \"b2\" :staged-id \"b3\" :running-jobs 2}] "
       ":connecting [{:alias \"slow\" :endpoint \"quic://slow:1\"}] :saved-offline [{:alias \"old\" :endpoint \"ssh://me@old\"}] "
       ":dot-remote-hint \"hint\" :local-agents [\"codex\"] "
       ":fonts [{:id \"IBM_Plex_Mono\" :name \"IBM Plex Mono (Built-in)\" :role \"mono\"}]}"},
  };
  for (auto& c : cases) EXPECT_EQ(show(c.bytes), c.want) << c.name;
  // The explicit length of 1 pins the constant to exactly one byte; the next check shows that the
  // reader takes that byte for true.
  EXPECT_EQ(mjval_true, std::string_view("\x02", 1));
  EXPECT_EQ(show(std::string(mjval_true)), "true");
}

TEST(DaemonMjval, SysmonAnswersCarryTheReportAndAtMostTheWantedRows) {
  mox_sysmon::SysmonReport r;
  r.hostname = "box";
  r.os_arch = "linux/x86_64";
  r.uptime_sec = 10;
  r.ncpu = 4;
  r.cpu.busy_pct = 50;
  r.mem.used_pct = 25;
  // Set by hand: the answer's :proc-total comes from this count and stays 200 although fewer rows
  // are listed.
  r.counts.total = 200;
  // Each pid equals its cpu figure, so sorting by cpu must put pid 200 first. Only pid 7 carries
  // the name that the filter looks for later.
  for (int i = 1; i <= 200; ++i) {
    mox_sysmon::ProcRow p;
    p.pid = i;
    p.name = i == 7 ? "needle" : "hay";
    p.cpu_pct = i;
    r.procs.push_back(p);
  }
  auto all = show(encode_sysmon_mjval(mox_sysmon::SysmonSortKey::cpu, "", r));
  EXPECT_TRUE(all.starts_with("{:ok true :hostname \"box\" :os-arch \"linux/x86_64\" :uptime 10.00 :ncpu 4 :load1 0.00 "
                              ":load5 0.00 :load15 0.00 :cpu-busy 50.00 :mem-pct 25.00 :dsk-read-bps 0.00 "
                              ":dsk-write-bps 0.00 :net-rx-bps 0.00 :net-tx-bps 0.00 :proc-total 200 :procs [{:pid 200 "))
      << all;
  std::size_t rows = 0;
  // Counts rows by their opening text; stepping one character past each hit keeps find from
  // returning the same row again.
  for (std::size_t at = 0; (at = all.find("{:pid ", at)) != std::string::npos; ++at) ++rows;
  EXPECT_EQ(rows, static_cast<std::size_t>(sysmon_max_procs));
  // The filter is padded with blanks, so it matches only if they are trimmed. The expected text
  // runs from the opening of :procs to the closing brackets, which proves that pid 7 is the sole
  // row.
  auto one = show(encode_sysmon_mjval(mox_sysmon::SysmonSortKey::cpu, "  needle ", r));
  EXPECT_NE(one.find(":procs [{:pid 7 :ppid 0 :cpu 7.00 :mem-pct 0.00 :rss 0 :io-read 0.00 :io-write 0.00 :net-rx 0.00 "
                     ":net-tx 0.00 :user \"\" :name \"needle\" :cmd \"\"}]}"),
            std::string::npos)
      << one;
}

// Both splitters cut at the first separator and leave later ones in the second half. They differ
// when there is none: split_tab2 gives nullopt, split_nul2 gives the whole text and an empty
// second half.
TEST(DaemonMjval, Splitters) {
  EXPECT_EQ(split_tab2("no tab"), std::nullopt);
  EXPECT_EQ(split_tab2("a\tb\tc"), (std::pair<std::string, std::string>{"a", "b\tc"}));
  EXPECT_EQ(split_nul2("no nul"), (std::pair<std::string, std::string>{"no nul", ""}));
  // The lengths are needed because a plain literal would end at its first NUL: 3 + 1 + 2 + 1 + 3 =
  // 10 bytes in, and "in", NUL, "put" = 6 bytes left over.
  EXPECT_EQ(split_nul2(std::string("dir\0in\0put", 10)), (std::pair<std::string, std::string>{"dir", std::string("in\0put", 6)}));
}

TEST(DaemonMjval, TheStandaloneHandlerServesTheLocalHost) {
  Temp_dir dir;
  Env_guard env;
  // Points the settings at the temporary directory, so the user's own settings do not decide the
  // theme, saved hosts or profile directory expected below.
  env.set("MOX_SETTINGS_FILE", dir / "settings.cfg").set("MOX_THEME", std::nullopt).set("MOX_PROFILES_DIR", std::nullopt);
  write_file(dir / "settings.cfg", "theme=light\nhost=far\ttcp://s3cret@far:4433\n");
  write_file(dir / "profiles/work.dump", "# MOX Desktop Profile Dump v1\n");
  write_file(dir / "profiles/notes.txt", "not a dump");
  write_file(dir / "sub/a.txt", "alpha");
  // One byte over the cap, the smallest size that op 10 has to refuse.
  write_file(dir / "big.bin", std::string(host_read_cap + 1, 'x'));
  // Stands in for the real signal call, so the TERM case below never reaches process 1. Its error
  // text carries the pid, which shows that the handler parsed the number and passed it on.
  Signal_fn refuse = [](int pid, mox_sysmon::SysmonSignal) -> std::expected<void, std::string> {
    return std::unexpected(std::format("no process {}", pid));
  };
  Capture_fn broken = []() -> std::expected<mox_sysmon::SysmonSample, std::string> {
    return std::unexpected(std::string("local sysmon capture failed"));
  };
  auto h = make_standalone_host_op_handler(broken, refuse, dir.path());
  struct Case {
    std::uint8_t op;
    std::string a, b, c, want;
  };
  // A string object holding one NUL, since joining a "\0" literal would add nothing.
  const std::string nul(1, '\0');
  // Rows run in order against one handler and one directory. Op 6 checks the pid before the signal
  // name: "abc" with "NOSUCH" reports the pid. For op 9 the last argument is a directory, a NUL,
  // then standard input: "sub", NUL, "typed " makes cat print "typed " and pwd print the sub
  // directory.
  const Case cases[] = {
      {3, "local", "sub", "", "{:ok true :entries [{:name \"a.txt\" :dir false :size 5}]}"},
      {3, "local", "sub/a.txt", "", "{:ok false :error \"not a directory\"}"},
      {4, "far", "", "", "{:host \"far\" :badge \"local\" :is-remote false :daemon-build \"\" :staged-build \"\" :jobs []}"},
      {5, "local", "cpu", "", "{:ok false :error \"local sysmon capture failed\"}"},
      {6, "local", "abc", "NOSUCH", "{:ok false :error \"invalid PID\"}"},
      {6, "local", "1", "nosuch", "{:ok false :error \"invalid signal: nosuch\"}"},
      {6, "local", "1", "TERM", "{:ok false :error \"no process 1\"}"},
      {7, "1", "local", "r\tf\tx", "true"},
      {8, "reload", "", "0", "true"},
      {9, "local", "pwd", "", "{:ok true :exit-code 0 :output \"" + dir.path() + "\n\"}"},
      {9, "local", "cat; pwd", "sub" + nul + "typed ", "{:ok true :exit-code 0 :output \"typed " + dir.path() + "/sub\n\"}"},
      {9, "local", "exit 3", " ", "{:ok false :exit-code 3 :output \"\"}"},
      {10, "local", "sub/a.txt", "", "{:ok true :path \"sub/a.txt\" :content \"alpha\"}"},
      {10, "local", "sub", "", "{:ok false :error \"is a directory\"}"},
      {11, "local", "new/w.txt", "written", "{:ok true :path \"new/w.txt\" :bytes 7}"},
      {2, "", "", "", "{:active \"default\" :dir \"" + dir / "profiles" + "\" :saved [\"work\"]}"},
  };
  // The op is cast to int because a uint8_t would be streamed as a character.
  for (auto& c : cases) EXPECT_EQ(show(h(c.op, c.a, c.b, c.c)), c.want) << int(c.op) << " " << c.b;

  // Relies on the op 11 row above, which also had to create the directory "new".
  EXPECT_EQ(srv_common_slurp(dir / "new/w.txt"), "written");
  struct stat sb{};
  ASSERT_EQ(::stat((dir / "new/w.txt").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0644u);
  // Opening a FIFO for reading normally blocks until a writer appears, so the handler has to turn
  // it down instead of waiting.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(show(h(10, "local", "pipe", "")), "{:ok false :error \"not a regular file\"}");
  auto big = show(h(10, "local", "big.bin", ""));
  EXPECT_TRUE(big.starts_with("{:ok false :error ")) << big;
  // An unknown op comes back as the error side of the result, whereas a failed operation is an
  // ordinary value with :ok false.
  EXPECT_EQ(h(13, "", "", ""), std::unexpected(std::string(msg_unknown_sub_op)));

  auto hosts = show(h(1, "", "", ""));
  EXPECT_TRUE(hosts.starts_with("{:primary \"local\" :active-theme \"light\" :connected [{:alias \"local\" :endpoint \"" +
                                dir.path() + "\" :root \"" + dir.path() + "\" :badge \"local\" :is-local true :is-primary true"))
      << hosts;
  EXPECT_NE(hosts.find(":saved-offline [{:alias \"far\" :endpoint \"tcp://far:4433\"}]"), std::string::npos) << hosts;
  EXPECT_EQ(hosts.find("s3cret"), std::string::npos) << "a node's token never reaches a script";
  EXPECT_TRUE(hosts.ends_with(":fonts []}")) << hosts;
  // Only the start is compared, because the agents found depend on the machine running the test.
  EXPECT_TRUE(show(h(12, "", "", "")).starts_with("{:ok true :host \"local\" :agents ["));
}

// Uses the real system monitor through a counting wrapper. Both calls go to the same handler, as a
// separate one for each call would have no earlier sample to measure from.
TEST(DaemonMjval, SuccessiveSysmonCallsReportOverTheIntervalBetweenThem) {
  Temp_dir dir;
  int captures = 0;
  Capture_fn counted = [&]() -> std::expected<mox_sysmon::SysmonSample, std::string> {
    ++captures;
    auto s = mox_sysmon::capture_local();
    if (!s) return std::unexpected(std::string("local sysmon capture failed"));
    return std::move(*s);
  };
  auto h = make_standalone_host_op_handler(counted, std::nullopt, dir.path());
  auto first = show(h(5, "local", "mem", "  "));
  auto second = show(h(5, "local", "pid", ""));
  // Skips only when the first answer failed and the capture function ran exactly twice over the
  // two calls. A handler that fails without trying to capture therefore still fails the test.
  if (captures == 2 && first.starts_with("{:ok false")) GTEST_SKIP() << "no /proc to sample here: " << first;
  EXPECT_TRUE(first.starts_with("{:ok true :hostname ")) << first;
  EXPECT_TRUE(second.starts_with("{:ok true :hostname ")) << second;
  EXPECT_NE(second.find(":procs [{:pid "), std::string::npos) << "this test's own process is among the rows";
}

}  // namespace

namespace {

// A desktop socket that records the canvases put to it.
struct Canvas_desktop {
  Mox_native_core::Ipc::Server server;
  std::string addr;
  std::vector<Panel_ipc::req::Put_canvas> seen;
  // Declared last so that it is destroyed first: the jthread joins before seen and addr, which its
  // loop may use, go away.
  std::jthread thread;
  // Listens before starting the thread, so addr is ready to hand out once the constructor returns.
  // The thread captures this, so the object has to stay where it was built.
  Canvas_desktop() {
    auto l = Mox_native_core::Ipc::listen();
    if (!l) throw std::runtime_error("listen failed");
    server = std::move(l->first);
    addr = l->second;
    thread = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        auto peer = Mox_native_core::Ipc::accept(server);
        // No peer yet: yield and go round again, which also rechecks the stop request.
        if (!peer) {
          std::this_thread::yield();
          continue;
        }
        auto got = Mox_native_core::Ipc::recv(*peer, 5000);
        // A failed receive, an undecodable message or another kind of request records nothing, yet
        // the peer is still sent Ok. The test must therefore look at seen, not just at a
        // successful send.
        if (auto* m = std::get_if<Mox_native_core::Ipc::Message>(&got))
          if (auto q = Panel_ipc::decode_req(m->bytes))
            if (auto* p = std::get_if<Panel_ipc::req::Put_canvas>(&*q)) seen.push_back(*p);
        (void)Mox_native_core::Ipc::send(*peer, Panel_ipc::encode_msg(Panel_ipc::msg::Ok{}));
        Mox_native_core::Ipc::conn_close(*peer);
        // One connection is served and the thread ends, which is what lets the test join it
        // without asking it to stop.
        return;
      }
    });
  }
  ~Canvas_desktop() { Mox_native_core::Ipc::srv_close(server); }
};

// Flushes first, so text already buffered by earlier output does not land in the capture. Calls
// can't be nested, since gtest allows one stdout capture at a time.
std::string captured_stdout(const std::function<void()>& f) {
  std::fflush(stdout);
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout();
}

TEST(DaemonMjval, ACanvasGoesToItsPanelWhenTheEnvironmentNamesOneElseToStandardOutput) {
  mox_workspace::Canvas canvas{1000, 32, 16, 0x000000ff, {}};
  auto text = mox_workspace::canvas::encode_canvas(canvas);
  {
    // Scoped so that this environment is undone before the next one is set. Neither the socket
    // path nor the panel id is usable, and the canvas must then appear on standard output in its
    // encoded text form.
    Env_guard env;
    env.set("MOX_SOCK", "/nonexistent/sock").set("MOX_PANEL_ID", "abc");
    EXPECT_EQ(captured_stdout([&] { emit_canvas_to_env_or_stdout(canvas); }), text);
  }
  Canvas_desktop d;
  Env_guard env;
  env.set("MOX_SOCK", d.addr).set("MOX_PANEL_ID", "7").set("MOX_ANCHOR_ID", "3");
  EXPECT_EQ(captured_stdout([&] { emit_canvas_to_env_or_stdout(canvas); }), "");
  // Joining before reading seen is required: the vector has no lock, and the join makes the
  // thread's push visible here.
  d.thread.join();
  ASSERT_EQ(d.seen.size(), 1u);
  // The 7 and 3 are the panel and anchor ids parsed from the environment strings.
  EXPECT_EQ(d.seen[0], (Panel_ipc::req::Put_canvas{7, 3, canvas}));
  // Bytes that are not an image give an empty result instead of a canvas.
  EXPECT_FALSE(build_image_canvas(std::nullopt, std::nullopt, std::nullopt, std::nullopt, "x", "not an image"));
}

}  // namespace
