// The command line against a real headless desktop: `mox desktop --headless` runs as a child
// process in a private workspace, and the `panel`, `plumb` and `setting` commands find it through
// its .mox_sock marker, as a user's shell would. A raw client of the same socket plays a program
// that reads its replies and events late.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "child_start.hpp"
#include "headless_desktop.hpp"
#include "mox_native_core/ipc.hpp"
#include "mox_node_srv/panel_ipc/message.hpp"
#include "mox_node_srv/panel_ipc/request.hpp"
#include "test_paths.hpp"

namespace {

namespace fs = std::filesystem;

struct Real_result {
  int status;
  std::string out, err;
};

class RealDesktop : public Headless_desktop::Fixture {
 protected:
  RealDesktop() : Fixture(fs::temp_directory_path() / ("mox-real-desktop-" + std::to_string(::getpid()))) {}

  void ask_quit() override { mox("panel exec Quit"); }

  Real_result mox(const std::string& args, const std::string& input = "") {
    const std::string o = (root_ / "out").string(), e = (root_ / "err").string(), in = (root_ / "in").string();
    std::ofstream(in) << input;
    const std::string cmd = "cd " + root_.string() + " && env -u MOX_SOCK HOME=" + (root_ / "home").string() +
                            " MOX_SETTINGS_FILE=" + (root_ / "settings.cfg").string() + " " + MOX_BINARY_DIR + "/bin/mox " +
                            args + " <" + in + " >" + o + " 2>" + e;
    int st = std::system(cmd.c_str());
    auto slurp = [](const std::string& p) {
      std::ifstream f(p);
      return std::string(std::istreambuf_iterator<char>(f), {});
    };
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, slurp(o), slurp(e)};
  }

  Mox_native_core::Ipc::Conn connect() {
    std::ifstream f(root_ / ".mox_sock");
    std::string addr;
    std::getline(f, addr);
    auto c = Mox_native_core::Ipc::connect(addr);
    EXPECT_TRUE(c) << addr;
    return c ? *c : Mox_native_core::Ipc::Conn{};
  }

  std::string write_file(const std::string& name, const std::string& bytes) {
    const fs::path p = root_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }

};

namespace Ipc = Mox_native_core::Ipc;
namespace req = Panel_ipc::req;
namespace msg = Panel_ipc::msg;

// Lines of a repeating alphabet, different for every seed, ending in a newline.
std::string patterned(size_t n, char seed) {
  std::string s(n, ' ');
  for (size_t i = 0; i < n; ++i) s[i] = i % 97 == 96 ? '\n' : char('a' + (i + size_t(seed)) % 26);
  s.back() = '\n';
  return s;
}

std::optional<Panel_ipc::PanelIpcMessage> read_msg(Ipc::Conn& c) {
  auto got = Ipc::recv(c, 30000);
  auto* m = std::get_if<Ipc::Message>(&got);
  if (!m) {
    ADD_FAILURE() << (std::holds_alternative<Ipc::Timeout>(got) ? "no frame came" : "the connection broke");
    return std::nullopt;
  }
  auto decoded = Panel_ipc::decode_msg(m->bytes);
  if (!decoded) ADD_FAILURE() << "a frame of " << m->bytes.size() << " bytes does not decode";
  return decoded;
}

// A program that sends its requests and comes back to read only half a second later.
std::vector<std::optional<Panel_ipc::PanelIpcMessage>> calls_reading_late(Ipc::Conn& c, const Panel_ipc::PanelIpcRequest& r,
                                                                          size_t times) {
  for (size_t i = 0; i < times; ++i)
    if (!Ipc::send(c, Panel_ipc::encode_req(r))) return {};
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::vector<std::optional<Panel_ipc::PanelIpcMessage>> out;
  for (size_t i = 0; i < times; ++i) out.push_back(read_msg(c));
  return out;
}

// Replies asked for together overflow the socket buffer, so some are written in parts.
constexpr size_t beyond_any_socket = 8 << 20;

TEST_F(RealDesktop, LargeRepliesAndEventsReadLateArriveByteExact) {
  Ipc::Conn c = connect();
  std::vector<std::pair<int64_t, std::string>> panels;
  for (size_t size : {size_t(300'000), size_t(1) << 20, size_t(8) << 20}) {
    std::string body = patterned(size, char('a' + panels.size()));
    Real_result opened = mox("panel open --mode mono -t big.txt --file " + write_file("body.txt", body));
    ASSERT_EQ(opened.status, 0) << opened.err;
    const int64_t id = std::stoll(opened.out);
    const auto replies = calls_reading_late(c, req::Get_panel{id}, std::max<size_t>(1, beyond_any_socket / size));
    ASSERT_FALSE(replies.empty()) << size;
    for (const auto& got : replies) {
      ASSERT_TRUE(got) << size;
      auto* p = std::get_if<msg::Panel>(&*got);
      ASSERT_TRUE(p) << size;
      ASSERT_TRUE(p->panel.body == body) << "body of " << size << " bytes came back altered";
    }
    panels.emplace_back(id, std::move(body));
  }
  for (const auto& all : calls_reading_late(c, req::List_panels{}, 2)) {
    ASSERT_TRUE(all);
    auto* list = std::get_if<msg::Panels>(&*all);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->panels.size(), panels.size());
    for (size_t i = 0; i < panels.size(); ++i) EXPECT_TRUE(list->panels[i].body == panels[i].second) << i;
  }
  Real_result listed = mox("panel list --tsv");
  EXPECT_EQ(listed.status, 0) << listed.err;

  // Plumbed tokens of 200 KiB for a subscriber that reads late.
  Ipc::Conn sub = connect();
  ASSERT_TRUE(Ipc::send(sub, Panel_ipc::encode_req(req::Subscribe{"late reader", true})));
  ASSERT_EQ(read_msg(sub), Panel_ipc::PanelIpcMessage(msg::Ok{}));
  std::vector<std::string> tokens;
  for (int i = 0; i < 60; ++i) {
    tokens.push_back(std::to_string(i) + patterned(200 * 1024, char(i)));
    ASSERT_TRUE(Ipc::send(c, Panel_ipc::encode_req(req::Plumb{panels[0].first, tokens.back(), false})));
    ASSERT_EQ(read_msg(c), Panel_ipc::PanelIpcMessage(msg::Ok{}));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  size_t seen = 0;
  while (seen < tokens.size()) {
    auto ev = read_msg(sub);
    ASSERT_TRUE(ev) << "after " << seen << " plumb events";
    if (auto* e = std::get_if<msg::Plumb_event>(&*ev)) {
      EXPECT_TRUE(e->token == tokens[seen]) << "plumb event " << seen;
      ++seen;
    }
  }
  Ipc::conn_close(sub);
  Ipc::conn_close(c);
}

// Panel commands go on working however large the bodies grow.
TEST_F(RealDesktop, PanelCommandsWorkWhateverTheBodies) {
  std::vector<std::string> ids;
  for (char k : {'p', 'q'}) {
    Real_result opened = mox("panel open --mode mono -t big.txt --file " + write_file("body.txt", patterned(9'500'000, k)));
    ASSERT_EQ(opened.status, 0) << opened.err;
    ids.push_back(opened.out.substr(0, opened.out.find('\n')));
  }
  Real_result listed = mox("panel list --tsv");
  ASSERT_EQ(listed.status, 0) << listed.err;
  for (const auto& id : ids) EXPECT_NE(listed.out.find(id + "\tFILE\t"), std::string::npos) << listed.out;
  EXPECT_TRUE(mox("panel get " + ids[1]).out == patterned(9'500'000, 'q'));
  EXPECT_TRUE(mox("panel get big.txt").out == patterned(9'500'000, 'p'));

  // A large body set, then a small one, round after round.
  const std::string large = write_file("large.txt", patterned(15'000'000, 'l'));
  for (int round = 0; round < 2; ++round) {
    Real_result set = mox("panel update " + ids[1] + " --file " + large);
    ASSERT_EQ(set.status, 0) << set.err;
    Real_result small = mox("panel update " + ids[1] + " -b small");
    ASSERT_EQ(small.status, 0) << "round " << round << ": " << small.err;
    EXPECT_EQ(mox("panel get " + ids[1]).out, "small\n");
  }

  // Appending grows the first body past the frame bound; the panel can no longer be fetched
  // whole, but it can be found, replaced or closed, and the others are untouched.
  Ipc::Conn c = connect();
  ASSERT_TRUE(Ipc::send(c, Panel_ipc::encode_req(req::Append_body{std::stoll(ids[0]), patterned(8'000'000, 'r'), false})));
  ASSERT_EQ(read_msg(c), Panel_ipc::PanelIpcMessage(msg::Ok{}));
  Ipc::conn_close(c);
  Real_result got = mox("panel get " + ids[0]);
  EXPECT_EQ(got.status, 1);
  EXPECT_TRUE(got.err.starts_with("MOX panel error: reply of ") && got.err.ends_with(" bytes is over the 16 MiB limit\n"))
      << got.err;
  Real_result others = mox("panel list --tsv");
  EXPECT_EQ(others.status, 0) << others.err;
  EXPECT_TRUE(others.out.starts_with(ids[0] + "\tFILE\t?\t?\t?\tbig.txt\t\n")) << others.out;
  EXPECT_NE(others.out.find("\n" + ids[1] + "\tFILE\tmono\tfalse\t1\tbig.txt\t"), std::string::npos) << others.out;

  Real_result over = mox("panel update " + ids[1] + " --file " + write_file("over.txt", patterned(17'000'000, 'o')));
  EXPECT_EQ(over.status, 2);
  EXPECT_EQ(over.err, "MOX IPC error: body of 17000000 bytes is over the 16 MiB limit\n");

  Real_result closed = mox("panel close " + ids[0]);
  EXPECT_EQ(closed.status, 0) << closed.err;
  EXPECT_EQ(closed.out, "closed panel " + ids[0] + " (big.txt)\n");
  Real_result rest = mox("panel list --tsv");
  EXPECT_EQ(rest.status, 0) << rest.err;
  EXPECT_FALSE(rest.out.starts_with(ids[0] + "\t")) << rest.out;
  EXPECT_EQ(rest.out.find("\n" + ids[0] + "\t"), std::string::npos) << rest.out;
}

TEST_F(RealDesktop, PanelCommandsRoundTrip) {
  Real_result opened = mox("panel open -t notes.mox -b 'first line'");
  ASSERT_EQ(opened.status, 0) << opened.err;
  const std::string id = opened.out.substr(0, opened.out.find('\n'));
  ASSERT_FALSE(id.empty());

  Real_result list = mox("panel list --tsv");
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find(id + "\tNOTEBOOK\tprose\t"), std::string::npos) << list.out;

  EXPECT_EQ(mox("panel get " + id).out, "first line\n");
  EXPECT_EQ(mox("panel update " + id + " -a second").out.rfind("updated panel " + id + " (", 0), 0u);
  EXPECT_EQ(mox("panel cat " + id).out, "first line\nsecond\n");
  Real_result meta = mox("panel get " + id + " --meta");
  EXPECT_NE(meta.out.find("panel_id: " + id + "\n"), std::string::npos) << meta.out;
  EXPECT_NE(meta.out.find("\n---\nfirst line\nsecond\n"), std::string::npos) << meta.out;

  Real_result canvas = mox("panel canvas " + id, "@canvas 64 32\nrect 0 0 10 10 #ff0000\n@endcanvas\n");
  EXPECT_EQ(canvas.out, "published 1 canvas frame(s) to panel " + id + " anchor 1\n") << canvas.err;

  Real_result sock = mox("panel sock");
  EXPECT_NE(sock.out.find(" panels)\n"), std::string::npos) << sock.out << sock.err;

  Real_result plumbed = mox("plumb notes.md:3");
  EXPECT_EQ(plumbed.out, "plumbed notes.md:3\n") << plumbed.err;

  Real_result missing = mox("panel get no-such-panel-here");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "Error: no open panel matching \"no-such-panel-here\".\n");

  Real_result closed = mox("panel close " + id);
  EXPECT_EQ(closed.status, 0) << closed.err;
  EXPECT_EQ(closed.out.rfind("closed panel " + id + " (", 0), 0u) << closed.out;
  EXPECT_EQ(mox("panel list --tsv").out.find(id + "\t"), std::string::npos);

  EXPECT_EQ(mox("setting set theme light").out, "\"light\"\n");
}

// The desktop's own workspace daemon carries out the words: a plumbed file opens in a panel, and Put
// in that panel writes the edited body back to the file.
TEST_F(RealDesktop, ItsOwnDaemonOpensAPlumbedFileAndPutWritesIt) {
  write_file("draft.txt", "old\n");
  Real_result plumbed = mox("plumb draft.txt");
  ASSERT_EQ(plumbed.status, 0) << plumbed.err;
  std::string id;
  ASSERT_TRUE(Headless_desktop::eventually([&] {
    const std::string list = mox("panel list --tsv").out;
    for (size_t at = 0, end; at < list.size(); at = end + 1) {
      end = list.find('\n', at);
      if (end == std::string::npos) end = list.size();
      const std::string line = list.substr(at, end - at);
      if (line.find("draft.txt") != std::string::npos) id = line.substr(0, line.find('\t'));
    }
    return !id.empty();
  })) << "the plumbed file did not open: " << mox("panel list --tsv").out;
  EXPECT_EQ(mox("panel get " + id).out, "old\n");

  ASSERT_EQ(mox("panel update " + id + " -b 'new text'").status, 0);
  Real_result put = mox("panel exec -p " + id + " Put");
  ASSERT_EQ(put.status, 0) << put.err;
  EXPECT_TRUE(Headless_desktop::eventually([&] { return Headless_desktop::slurp(root_ / "draft.txt") == "new text"; }))
      << Headless_desktop::slurp(root_ / "draft.txt");
}

std::string read_text(const fs::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

using Headless_desktop::eventually;

// The exit status, or -1 when the process ended by a signal or did not end in time (it is killed).
int wait_exit(pid_t pid) {
  int st = 0;
  if (!eventually([&] { return ::waitpid(pid, &st, WNOHANG) == pid; })) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &st, 0);
    return -1;
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A desktop ended by SIGTERM or SIGINT tears down as when it quits: its socket file and the marker
// naming it go, and the exit status is 0. Two desktops share the root: the second's marker replaces
// the first's and must not outlive the second.
TEST(RealDesktopSignals, TerminationRunsTheTeardown) {
  const fs::path root = fs::temp_directory_path() / ("mox-desktop-signals-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "home");
  auto start = [&] {
    // Made before the fork: the child only execs.
    const std::string exe = MOX_BINARY_DIR + "/bin/mox";
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("HOME", (root / "home").c_str(), 1);
      ::setenv("MOX_SETTINGS_FILE", (root / "settings.cfg").c_str(), 1);
      ::unsetenv("MOX_SOCK");
      ::execl(exe.c_str(), "mox", "desktop", "--headless", "--root", root.c_str(), nullptr);
      ::_exit(127);
    }
    return pid;
  };
  const fs::path marker = root / ".mox_sock";
  auto marker_addr = [&] {
    std::string t = read_text(marker);
    while (!t.empty() && t.back() == '\n') t.pop_back();
    return t;
  };
  const pid_t first = start();
  ASSERT_EQ(Child_start::wait_ready(first, [&] { return !marker_addr().empty(); }), "")
      << "the first desktop did not start";
  const std::string first_addr = marker_addr();
  const pid_t second = start();
  const std::string second_up =
      Child_start::wait_ready(second, [&] { return !marker_addr().empty() && marker_addr() != first_addr; });
  const std::string second_addr = marker_addr();

  ::kill(second, SIGTERM);
  EXPECT_EQ(wait_exit(second), 0);
  EXPECT_EQ(second_up, "") << "the second desktop did not start";
  EXPECT_NE(marker_addr(), second_addr) << "the marker names a desktop that has ended";
  if (second_addr.starts_with("/")) {
    EXPECT_FALSE(fs::exists(second_addr)) << second_addr;
  }

  ::kill(first, SIGINT);
  EXPECT_EQ(wait_exit(first), 0);
  if (first_addr.starts_with("/")) {
    EXPECT_FALSE(fs::exists(first_addr)) << first_addr;
  }
  fs::remove_all(root);
}

}  // namespace
