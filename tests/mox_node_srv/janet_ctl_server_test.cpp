// A real control server with real domain VMs, driven over its socket: the VM requests, many
// clients at once, clients that leave mid-call, and a stop while calls are pending.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "mox_native_core/ipc.hpp"
#include "mox_node_srv/janet/janet_cli.hpp"
#include "mox_node_srv/janet_ctl/ctl_server.hpp"
#include "mox_node_srv/janet_ctl/json_mjval.hpp"
#include "mox_node_srv/janet_ctl/vm_registry.hpp"
#include "mox_node_srv/mux/control.hpp"
#include "mox_node_srv/mux/state.hpp"
#include "mox_node_srv/srv_common/home.hpp"
#include "mox_proto/janet_ctl/wire.hpp"
#include "mox_proto/wire.hpp"

#include "srv_common_fixture.hpp"
#include "test_paths.hpp"

namespace {

using namespace Janet_ctl;
namespace W = Janet_ctl_wire;
namespace Ipc = Mox_native_core::Ipc;
using namespace std::chrono_literals;

// An upper bound, not a delay: a reply that comes sooner ends the wait, and a lost one fails the
// test instead of hanging it.
constexpr int reply_wait_ms = 30000;

struct Reply {
  // A value of 0 or more is the tag byte from the wire. -1 means that no usable message came: a
  // timeout, an empty message or a failed send. -2 means that the server closed the connection.
  int tag = -1;
  std::string body;  // after the tag
  // Reads the length-prefixed string at the start of the body. Replies without one give a
  // placeholder, so a test can print text() on any failure.
  std::string text() const {
    auto s = Mox_proto::rd_str32(body, 0);
    return s ? s->value : std::string("<no str>");
  }
};

// One connection, with sending and receiving kept apart so that a test can leave a request pending
// and act through another client meanwhile. Destroying the client closes the connection even with
// answers outstanding, which some tests use on purpose.
class Client {
 public:
  explicit Client(const std::string& addr) {
    // A failed connect leaves conn_ empty, which ok() then reports.
    if (auto c = Ipc::connect(addr)) conn_ = std::move(*c);
  }
  ~Client() { close(); }
  bool ok() const { return bool(conn_); }
  void close() {
    if (conn_) Ipc::conn_close(conn_);
  }
  bool send(const W::Request& r) { return Ipc::send(conn_, W::encode_request(r)); }
  // Skips the encoder, so a test can send bytes that no Request would produce.
  bool send_raw(std::string_view b) { return Ipc::send(conn_, b); }
  Reply recv(int wait_ms = reply_wait_ms) {
    auto got = Ipc::recv(conn_, wait_ms);
    Reply r;
    if (auto* m = std::get_if<Ipc::Message>(&got); m && !m->bytes.empty()) {
      r.tag = std::uint8_t(m->bytes[0]);
      r.body = m->bytes.substr(1);
    } else if (std::holds_alternative<Ipc::Closed>(got)) {
      r.tag = -2;
    }
    return r;
  }
  Reply call(const W::Request& r, int wait_ms = reply_wait_ms) {
    if (!send(r)) return {};
    return recv(wait_ms);
  }

 private:
  Ipc::Conn conn_;
};

// The body is a u32 count followed by that many packed entries, and read_vm_info moves pos from
// one to the next. A reply with another tag gives an empty list, so the size checks fail on it.
std::vector<W::VmInfo> vm_list(Client& c) {
  auto r = c.call(W::Vm_list{});
  std::vector<W::VmInfo> out;
  if (r.tag != W::Tag_vm_list) return out;
  auto n = Mox_proto::rd_u32(r.body, 0);
  std::size_t pos = n->next;
  for (uint32_t i = 0; i < n->value; ++i) out.push_back(*W::read_vm_info(r.body, pos));
  return out;
}

W::VmInfo info_of(const Reply& r) {
  std::size_t pos = 0;
  auto v = W::read_vm_info(r.body, pos);
  // A body that does not parse gives a default VmInfo, so the caller's comparison fails without a
  // bad access.
  return v.value_or(W::VmInfo{});
}

// Linux keeps one directory per thread of the process under /proc/self/task. The dot entries are
// not threads, and a directory that cannot be opened counts as 0.
int thread_count() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (auto* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

using srv_test::eventually;

class JanetCtlServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::path(MOX_BINARY_DIR) / "test-artifacts" / "janet_ctl_server" /
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The root is wiped before a test and not after it, so the files of the last run stay on disk
    // to be looked at.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    mux_ = Mux::create(root_.string(), true);
    server_ = JanetCtlServer::start({.root = root_.string(), .mux = mux_.get()});
    if (!server_) GTEST_SKIP() << "no local socket";
  }
  // This also runs after a skipped SetUp, when there is no server, and after a test that stopped
  // the server itself, where the second stop has nothing left to do.
  void TearDown() override {
    if (server_) server_->stop();
  }
  std::filesystem::path root_;
  // The server is given a plain pointer to this state. Members are destroyed in reverse order, so
  // declaring it before server_ keeps it there until the fixture has let go of the server.
  Mux::State_ptr mux_;
  std::shared_ptr<JanetCtlServer> server_;
};

TEST_F(JanetCtlServerTest, SpawnSendRecvCallListStop) {
  Client c(server_->addr());
  ASSERT_TRUE(c.ok());
  // An empty VM answers once booted; a blank name takes "vm-" and the id.
  auto a = c.call(W::Vm_spawn{"  ", "", "", true});
  ASSERT_EQ(a.tag, W::Tag_vm_info) << a.text();
  EXPECT_EQ(info_of(a).id, 1);
  EXPECT_EQ(info_of(a).name, "vm-1");
  EXPECT_NE(info_of(a).domain_id, -1);
  // Two VMs share the name and differ in x, 40 against 1, so the calls by name and by id further
  // down must give different texts.
  auto w1 = c.call(W::Vm_spawn{"worker", "(def x 40)", "", true});
  auto w2 = c.call(W::Vm_spawn{"worker", "(def x 1)", "", true});
  ASSERT_EQ(w1.tag, W::Tag_vm_info);
  ASSERT_EQ(w2.tag, W::Tag_vm_info);

  // A script error answers its first line, and the VM stays listed.
  auto bad = c.call(W::Vm_spawn{"bad", "(def", "", true});
  ASSERT_EQ(bad.tag, W::Tag_error);
  EXPECT_FALSE(bad.text().empty());
  EXPECT_EQ(bad.text().find('\n'), std::string::npos) << bad.text();
  // The four are vm-1, the two workers and bad, whose script failed.
  EXPECT_EQ(vm_list(c).size(), 4u);

  // A path outside the root is refused before any VM exists; a path inside runs the file.
  auto outside = c.call(W::Vm_spawn{"o", "", "../escape.janet", true});
  EXPECT_EQ(outside.tag, W::Tag_error);
  EXPECT_EQ(vm_list(c).size(), 4u);
  std::ofstream(root_ / "f.janet") << "(def y 5)";
  auto from_file = c.call(W::Vm_spawn{"file", "", "f.janet", true});
  ASSERT_EQ(from_file.tag, W::Tag_vm_info) << from_file.text();
  auto missing = c.call(W::Vm_spawn{"m", "", "nope.janet", true});
  EXPECT_EQ(missing.tag, W::Tag_error);
  EXPECT_EQ(missing.text(), "cannot read nope.janet");

  // Names go to the earliest VM; numbers to the id.
  auto by_name = c.call(W::Vm_call{"worker", "x", 0});
  ASSERT_EQ(by_name.tag, W::Tag_value) << by_name.text();
  auto by_id = c.call(W::Vm_call{std::to_string(info_of(w2).id), "x", 0});
  ASSERT_EQ(by_id.tag, W::Tag_value);
  EXPECT_NE(by_name.text(), by_id.text());
  auto in_file = c.call(W::Vm_call{"file", "y", 0});
  EXPECT_EQ(in_file.tag, W::Tag_value);
  auto err = c.call(W::Vm_call{"worker", "(error \"boom\")", 0});
  ASSERT_EQ(err.tag, W::Tag_error);
  EXPECT_NE(err.text().find("boom"), std::string::npos);
  EXPECT_EQ(c.call(W::Vm_call{"ghost", "1", 0}).text(), "unknown domain VM: ghost");

  // Inbox: FIFO, once each, 4096 at most.
  const int id = info_of(w1).id;
  // An empty inbox with no wait answers ok and not a value, so a caller can tell "nothing there"
  // from a message.
  EXPECT_EQ(c.call(W::Vm_recv{id, 0}).tag, W::Tag_ok);
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(c.call(W::Vm_send{"worker", "m" + std::to_string(i)}).tag, W::Tag_ok);
  // The inbox now holds m0 to m4095 and the next send is refused. Taking m0 frees one place,
  // "last" fits into it, and m1 is next in line.
  auto full = c.call(W::Vm_send{"worker", "x"});
  EXPECT_EQ(full.text(), "domain VM mailbox full");
  auto first = c.call(W::Vm_recv{id, 0});
  ASSERT_EQ(first.tag, W::Tag_value);
  EXPECT_EQ(first.text(), "m0");
  EXPECT_EQ(c.call(W::Vm_send{"worker", "last"}).tag, W::Tag_ok);
  EXPECT_EQ(c.call(W::Vm_recv{id, 0}).text(), "m1");

  // A parked receive answers as soon as a message comes from another client.
  Client other(server_->addr());
  auto empty = c.call(W::Vm_spawn{"quiet", "", "", true});
  const int quiet = info_of(empty).id;
  // A wait of -1 parks the receive until something comes. The order in which the two clients are
  // served does not matter: a message that arrives first waits in the inbox and is taken from
  // there.
  ASSERT_TRUE(c.send(W::Vm_recv{quiet, -1}));
  EXPECT_EQ(other.call(W::Vm_send{std::to_string(quiet), "hi"}).tag, W::Tag_ok);
  EXPECT_EQ(c.recv().text(), "hi");

  // Stop: the stopped VM's own pending receive sees the stop request.
  ASSERT_TRUE(c.send(W::Vm_recv{quiet, -1}));
  auto stopped = other.call(W::Vm_stop{"quiet"});
  EXPECT_EQ(stopped.tag, W::Tag_bool);
  EXPECT_EQ(stopped.body, std::string(1, '\x01'));
  // The stop request arrives as an ordinary value whose text is the byte FF and "stop". The
  // stopping client gets its own answer, a one-byte bool that is 1 here and 0 when the name no
  // longer matches a VM.
  EXPECT_EQ(c.recv().text(), "\xFFstop");
  EXPECT_EQ(other.call(W::Vm_stop{"quiet"}).body, std::string(1, '\x00'));
  for (const auto& v : vm_list(c)) EXPECT_NE(v.name, "quiet");
  // The name is free again at once.
  EXPECT_EQ(c.call(W::Vm_spawn{"quiet", "", "", false}).tag, W::Tag_vm_info);

  // Protocol refusals keep the connection.
  ASSERT_TRUE(c.send_raw("\x07"));
  EXPECT_EQ(c.recv().text(), "unknown Janet_ctl opcode");
  // The opcode byte is followed by a string length of 9 and no string. The explicit size 5 is
  // needed because the literal contains zero bytes.
  ASSERT_TRUE(c.send_raw(std::string("\x30\x09\x00\x00\x00", 5)));
  EXPECT_EQ(c.recv().text(), "malformed Vm_spawn");
  // The six are vm-1, the two workers, bad, file and the second quiet. The spawn whose file could
  // not be read left no entry.
  EXPECT_EQ(vm_list(c).size(), 6u);
}

TEST_F(JanetCtlServerTest, RequestsOfTheOtherGroups) {
  Client c(server_->addr());
  ASSERT_TRUE(c.ok());
  struct Case {
    std::string name;
    W::Request req;
    int tag;
    // Empty means that only the tag is compared, as for the bool replies and the bad regex.
    std::string text;  // the str of the reply, when it has one
  };
  // The order matters: the first case registers the rule that the plumb send then matches. In the
  // MJVAL bytes a container is a tag and a four-byte count. [1] is tag 07, count 1, tag 03 and an
  // eight-byte 1, which makes 14 bytes.
  const std::vector<Case> cases = {
      {"plumb register", W::Plumb_register{{"r", "git:", "", 0, "", "", "", ""}}, W::Tag_ok, ""},
      {"bad regex", W::Plumb_register{{"r2", "", "(", 0, "", "", "", ""}}, W::Tag_error, ""},
      {"send without sender matches a rule", W::Plumb_send{-3, "git:log", false}, W::Tag_bool, ""},
      {"unregister missing", W::Plumb_unregister{"zz"}, W::Tag_bool, ""},
      {"json decode", W::Json_decode{"[1]", false, false}, W::Tag_value,
       std::string("\x07\x01\x00\x00\x00\x03\x01\x00\x00\x00\x00\x00\x00\x00", 14)},
      {"json encode", W::Json_encode{std::string("\x08\x01\x00\x00\x00\x06\x01\x00\x00\x00k\x05\x01\x00\x00\x00v", 17), 0},
       W::Tag_value, "{\"k\":\"v\"}"},
      {"json encode invalid", W::Json_encode{"\x09", 0}, W::Tag_error, "invalid MJVAL payload"},
      {"claude input line", W::Json_encode{"go \"on\"", 1}, W::Tag_value,
       "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"go \\\"on\\\"\"}}\n"},
      {"pi input line", W::Json_encode{"next", 2}, W::Tag_value, "{\"type\":\"prompt\",\"message\":\"next\"}\n"},
      {"settings without handler", W::Settings_op{0, "k", "", false}, W::Tag_error, "settings handler not initialized"},
      {"host op without handler", W::Host_op{1, "", "", ""}, W::Tag_error, "host_op handler not initialized"},
      {"acp sub-op 0", W::Acp_op{0, 1, "", "", ""}, W::Tag_error, "unknown Acp_op sub_op"},
      {"acp sub-op 10", W::Acp_op{10, 1, "", "", ""}, W::Tag_error, "unknown Acp_op sub_op"},
      {"acp poll of no session", W::Acp_op{3, 1, "", "", ""}, W::Tag_error, "unknown ACP session"},
      {"acp stop of no session", W::Acp_op{8, 1, "", "", ""}, W::Tag_value, std::string(1, '\x01')},
      {"sys source of nothing", W::Sys_source{"nope"}, W::Tag_value, std::string(1, '\0')},
      {"poll of a job never spawned", W::Proc_poll{42, 0, true}, W::Tag_error, "unknown streaming proc #42"},
      {"stop of a job never spawned", W::Proc_stop{42, false}, W::Tag_bool, ""},
  };
  for (const auto& cs : cases) {
    auto r = c.call(cs.req);
    EXPECT_EQ(r.tag, cs.tag) << cs.name << ": " << r.text();
    if (!cs.text.empty()) {
      EXPECT_EQ(r.text(), cs.text) << cs.name;
    }
  }
  auto listed = c.call(W::Plumb_list{});
  ASSERT_EQ(listed.tag, W::Tag_rules);
  // Skips the u32 count. The first rule must be "git:", since the one with the bad regex was
  // refused.
  std::size_t pos = 4;
  auto rule = W::read_rule(listed.body, pos);
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->prefix, "git:");
  EXPECT_EQ(c.call(W::Plumb_send{0, "nothing", false}).body, std::string(1, '\0'));

  // Installed handlers answer; a threaded host operation answers through its parked reply.
  server_->set_settings_handler([](uint8_t mode, const std::string& key, const std::string&, bool) -> Handler_result {
    if (mode == 9) return std::unexpected("no such mode");
    return std::string("\x05") + std::string("\x01\x00\x00\x00", 4) + key.substr(0, 1);
  });
  // Echoes the sub-operation byte and the host, so the replies show that "LOCAL " reaches the
  // handler with its case and trailing blank unchanged.
  server_->set_host_op_handler([](uint8_t sub, const std::string& host, const std::string&,
                                  const std::string&) -> Handler_result {
    return std::string(1, char(sub)) + host;
  });
  EXPECT_EQ(c.call(W::Settings_op{0, "k", "", false}).tag, W::Tag_value);
  EXPECT_EQ(c.call(W::Settings_op{9, "k", "", false}).text(), "no such mode");
  EXPECT_EQ(c.call(W::Host_op{10, "LOCAL ", "", ""}).text(), "\x0ALOCAL ");
  // The literal is split because "b" is a hex digit and would otherwise become part of the escape.
  EXPECT_EQ(c.call(W::Host_op{10, "box", "", ""}).text(), "\x0A" "box");
  EXPECT_EQ(c.call(W::Host_op{13, "", "", ""}).text(), "\x0D");
  // An operation on a thread of its own can be asked to stop once nobody awaits its answer; one on
  // the service thread is never asked.
  server_->set_host_op_handler([](uint8_t, const std::string&, const std::string&, const std::string&) -> Handler_result {
    // A token without a stop source says that a stop is not possible, so the answer tells where
    // the handler ran. Sub-operation 3 gets a thread for "box" but stays on the service thread for
    // "local".
    return std::string(Janet_ctl::host_op_stop_token().stop_possible() ? "stoppable" : "kept");
  });
  EXPECT_EQ(c.call(W::Host_op{9, "", "", ""}).text(), "stoppable");
  EXPECT_EQ(c.call(W::Host_op{3, "box", "", ""}).text(), "stoppable");
  EXPECT_EQ(c.call(W::Host_op{3, "local", "", ""}).text(), "kept");
  std::atomic<bool>* flag = nullptr;
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The panel -3 in the request reaches the sender as an empty optional. Returning a Completion
  // parks the reply until the flag turns true.
  server_->set_plumb_sender([&](std::optional<int> panel, const std::string&, bool) -> std::optional<Completion> {
    EXPECT_FALSE(panel);
    flag = done.get();
    return done;
  });
  ASSERT_TRUE(c.send(W::Plumb_send{-3, "x", true}));
  // The flag is raised only after the sender has been called, so the request really goes through
  // the parked path before its reply is let go.
  ASSERT_TRUE(eventually([&] { return flag != nullptr; }));
  done->store(true);
  EXPECT_EQ(c.recv().body, std::string(1, '\x01'));
}

// Eight clients, each with its own VM and a mix of deferred and immediate requests: every
// reply belongs to its own request.
TEST_F(JanetCtlServerTest, ManyClientsGetTheirOwnReplies) {
  constexpr int clients = 8, requests = 200;
  {
    // The VMs belong to the server and not to the connection that spawned them: setup is closed
    // before the clients start.
    Client setup(server_->addr());
    for (int i = 0; i < clients; ++i)
      ASSERT_EQ(setup.call(W::Vm_spawn{"c" + std::to_string(i), "", "", true}).tag, W::Tag_vm_info);
  }
  std::atomic<int> wrong{0}, answered{0};
  std::vector<std::jthread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      Client c(server_->addr());
      for (int n = 0; n < requests; ++n) {
        // The closing "!" keeps one tag from being part of another. Without it a search for "r1-1"
        // would also be satisfied by the reply for "r1-10".
        const std::string tag = "r" + std::to_string(i) + "-" + std::to_string(n) + "!";
        Reply r;
        if (n % 2 == 0) {
          // Even requests walk over the VMs, so client 0 calls c0, c2, c4, c6 and then c0 again.
          // Clients whose numbers have the same parity therefore share VMs, and their replies
          // could be mixed up if the server lost track of who asked.
          r = c.call(W::Vm_call{"c" + std::to_string((i + n) % clients), "\"" + tag + "\"", 0});
          if (r.tag != W::Tag_value || r.text().find(tag) == std::string::npos) ++wrong;
        } else {
          std::string payload;
          W::mj_put_str(payload, tag);
          r = c.call(W::Json_encode{payload, 0});
          if (r.tag != W::Tag_value || r.text() != "\"" + tag + "\"") ++wrong;
        }
        ++answered;
      }
    });
  }
  // Destroying the jthreads joins them, so both counters are final when they are read.
  threads.clear();
  EXPECT_EQ(answered.load(), clients * requests);
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(JanetCtlServerTest, ClientLeavingMidCallLeavesTheOthersServed) {
  Client setup(server_->addr());
  ASSERT_EQ(setup.call(W::Vm_spawn{"slow", "", "", true}).tag, W::Tag_vm_info);
  ASSERT_EQ(setup.call(W::Vm_spawn{"fast", "", "", true}).tag, W::Tag_vm_info);
  {
    Client leaver(server_->addr());
    // Both requests are still open when the scope ends: the call sleeps half a second in "slow",
    // and the receive waits without limit on id 1, which is the same VM.
    ASSERT_TRUE(leaver.send(W::Vm_call{"slow", "(os/sleep 0.5) 1", 0}));
    ASSERT_TRUE(leaver.send(W::Vm_recv{1, -1}));
  }
  Client other(server_->addr());
  EXPECT_EQ(other.call(W::Vm_call{"fast", "2", 0}).tag, W::Tag_value);
  // The slow call ends, its reply finds the connection gone; the server keeps going.
  EXPECT_EQ(other.call(W::Vm_call{"slow", "3", 0}).tag, W::Tag_value);
  // A client that leaves takes no VM with it.
  EXPECT_EQ(vm_list(other).size(), 2u);
}

TEST_F(JanetCtlServerTest, StopWithPendingCallsJoinsEverything) {
  // The fixture's server is already running and is part of this count, so what comes on top
  // belongs to the second server started here.
  const int before = thread_count();
  auto s = JanetCtlServer::start({.root = root_.string()});
  ASSERT_TRUE(s);
  const std::string addr = s->addr();
  Client c(addr), d(addr);
  ASSERT_EQ(c.call(W::Vm_spawn{"a", "", "", true}).tag, W::Tag_vm_info);
  ASSERT_EQ(c.call(W::Vm_spawn{"b", "", "", true}).tag, W::Tag_vm_info);
  ASSERT_TRUE(c.send(W::Vm_call{"a", "(os/sleep 0.3) 1", 0}));
  ASSERT_TRUE(d.send(W::Vm_recv{2, -1}));
  // Waits until the new server and its VMs have threads to join. Otherwise the final comparison
  // could pass without anything having been stopped.
  ASSERT_TRUE(eventually([&] { return thread_count() >= before + 3; }));
  s->stop();
  s->stop();  // a second stop returns at once
  struct stat st {};
  EXPECT_NE(::stat(addr.c_str(), &st), 0) << "socket path still there";
  auto cr = c.recv();
  // Both pending requests must end in a closed connection, neither answered nor left to run into
  // the timeout.
  EXPECT_EQ(cr.tag, -2) << cr.text();
  auto dr = d.recv();
  EXPECT_EQ(dr.tag, -2) << dr.text();
  // Polled, because a thread's entry under /proc can outlast the join by a moment.
  EXPECT_TRUE(eventually([&] { return thread_count() == before; })) << thread_count() << " vs " << before;
}

TEST_F(JanetCtlServerTest, AVmDroppedWithoutAJoinEndsOnItsOwn) {
  // Its last reference going before anyone joined its thread must not end the process.
  const int before = thread_count();
  // The list of VMs is changed under the server's lock. The local reference keeps the VM alive
  // while it is taken off the list, so the reset below is what lets it go.
  Vm_ref vm = server_->with_lock([&] { return spawn_vm_locked(*server_, "dropped"); });
  ASSERT_TRUE(vm);
  server_->with_lock([&] { std::erase_if(server_->vms, [&](const Vm_ref& v) { return v == vm; }); });
  // The session is closed first, which gives the VM's thread its reason to end. After the reset
  // nobody is left to join it, and the falling thread count shows that it finished.
  vm->session->close(false);
  vm.reset();
  EXPECT_TRUE(eventually([&] { return thread_count() <= before; })) << thread_count() << " vs " << before;
}

// Members of a poll table by name.
struct Poll {
  Json::Object o;
  // The members keep their wire order, so this is a linear search. running() and lines() use the
  // result unchecked, relying on the table carrying each key even when its value is nil.
  const Json::Value* get(std::string_view k) const {
    for (const auto& [n, v] : o)
      if (n == k) return &v;
    return nullptr;
  }
  bool running() const { return std::get<bool>(get("running")->v); }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& l : std::get<Json::Array>(get("lines")->v)) out.push_back(*l.string());
    return out;
  }
};

// wait_ms is how long the server may hold the poll, and it must stay below the client's own reply
// wait. An error reply and a table that cannot be decoded both give nullopt.
std::optional<Poll> poll(Client& c, int job, int wait_ms, bool keywords = true) {
  auto r = c.call(W::Proc_poll{job, wait_ms, keywords});
  if (r.tag != W::Tag_value) return std::nullopt;
  auto v = rd_mjval_to_json(r.text(), 0);
  if (!v) return std::nullopt;
  return Poll{std::get<Json::Object>(v->first.v)};
}

// Polls until the job has exited, gathering lines and events.
struct Gathered {
  std::vector<std::string> lines, events;
  std::optional<Json::Value> exit_code;
  std::string text;
};
// A poll hands out what is new since the last one, so the pieces are simply appended. The lines
// are taken before the running check because the poll that reports the exit may carry the last
// output. exit_code stays empty if the deadline passes first.
Gathered gather(Client& c, int job) {
  Gathered g;
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end) {
    auto p = poll(c, job, 2000);
    if (!p) break;
    for (auto& l : p->lines()) g.lines.push_back(l);
    for (const auto& e : std::get<Json::Array>(p->get("events")->v)) g.events.push_back(json_text(e));
    g.text += *p->get("text-delta")->string();
    if (!p->running()) {
      g.exit_code = *p->get("exit-code");
      break;
    }
  }
  return g;
}

int job_of(const Reply& r) {
  auto id = Mox_proto::rd_i32(r.body, 0);
  return id ? id->value : -1;
}

TEST_F(JanetCtlServerTest, ChildProcessesStreamLinesEventsAndTakeSignals) {
  Client c(server_->addr());
  ASSERT_TRUE(c.ok());
  // Each piece is written only after the last one came back, so the split is the test's own.
  auto lines = c.call(W::Proc_spawn{"cat", "  ", "a\nb", true, 1});
  ASSERT_EQ(lines.tag, W::Tag_process) << lines.text();
  // One poll may bring several lines, so the result can hold more than n. At the deadline it
  // returns what it has, and the comparison fails instead of hanging.
  auto lines_until = [&](std::size_t n) {
    std::vector<std::string> got;
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (got.size() < n && std::chrono::steady_clock::now() < end) {
      auto p = poll(c, job_of(lines), 2000);
      if (!p) break;
      for (auto& l : p->lines()) got.push_back(l);
    }
    return got;
  };
  EXPECT_EQ(lines_until(1), (std::vector<std::string>{"a"}));
  // The first LF completes "bc" from the held "b". The CR LF and the last LF each give an empty
  // line, since lines are kept when they are blank.
  ASSERT_EQ(c.call(W::Proc_write{job_of(lines), "c\n\r\n\n", false}).tag, W::Tag_bool);
  EXPECT_EQ(lines_until(3), (std::vector<std::string>{"bc", "", ""}));
  // The last argument closes the child's input, so cat exits, and that exit brings out "tail"
  // although it has no LF.
  ASSERT_EQ(c.call(W::Proc_write{job_of(lines), "tail", true}).tag, W::Tag_bool);
  auto g = gather(c, job_of(lines));
  EXPECT_EQ(g.lines, (std::vector<std::string>{"tail"}));
  ASSERT_TRUE(g.exit_code);
  EXPECT_EQ(json_text(*g.exit_code), "0");
  // A finished job answers at once, every time, with empty deltas.
  for (int i = 0; i < 2; ++i) {
    auto again = poll(c, job_of(lines), 5000);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->running());
    EXPECT_EQ(*again->get("raw-delta")->string(), "");
  }

  // A bad line drops the rest of its chunk. The sleep lets the second document arrive in a later
  // chunk, where it decodes again.
  auto nd = c.call(W::Proc_spawn{"printf '{\"a\":1}\\nnot json\\n'; sleep 0.1; printf '{\"b\":[2]}\\n'", "", "", false, 2});
  ASSERT_EQ(nd.tag, W::Tag_process);
  auto events = gather(c, job_of(nd));
  EXPECT_EQ(events.events, (std::vector<std::string>{"{\"a\":1}", "{\"b\":[2]}"}));

  auto cat = c.call(W::Proc_spawn{"cat", "", "first\n", true, 1});
  ASSERT_EQ(cat.tag, W::Tag_process);
  EXPECT_EQ(c.call(W::Proc_write{job_of(cat), "second\n", true}).body, std::string(1, '\x01'));
  auto fed = gather(c, job_of(cat));
  EXPECT_EQ(fed.lines, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(c.call(W::Proc_write{job_of(cat), "late", false}).tag, W::Tag_error);

  // A job that ignores TERM ends with KILL; its entry keeps answering.
  auto stubborn = c.call(W::Proc_spawn{"trap '' TERM; echo up; while :; do sleep 0.05; done", "", "", false, 0});
  ASSERT_EQ(stubborn.tag, W::Tag_process);
  const int job = job_of(stubborn);
  // The wait ends when "up" arrives, which the script prints after setting its trap. Without this
  // poll the TERM could come first and end the job.
  auto first = poll(c, job, 5000);
  ASSERT_TRUE(first);
  // True means that the signal was delivered, not that the job has ended: the next poll still
  // finds it running.
  EXPECT_EQ(c.call(W::Proc_stop{job, false}).body, std::string(1, '\x01'));
  auto still = poll(c, job, 0);
  ASSERT_TRUE(still);
  EXPECT_TRUE(still->running());
  EXPECT_EQ(c.call(W::Proc_stop{job, true}).body, std::string(1, '\x01'));
  auto killed = gather(c, job);
  EXPECT_TRUE(killed.exit_code);
}

// A job a VM started is that VM's: it ends when the VM is stopped (an agent panel's command line
// kept between turns, its panel closed), and one asked for by a VM already stopped ends at once.
// A job that names no VM outlives them.
TEST_F(JanetCtlServerTest, TheJobsOfAVmEndWithIt) {
  Client c(server_->addr());
  ASSERT_TRUE(c.ok());
  auto vm = c.call(W::Vm_spawn{"panel", "", "", true});
  ASSERT_EQ(vm.tag, W::Tag_vm_info) << vm.text();
  const int owner = info_of(vm).id;
  // The multiplexer's record of the job that runs the command.
  auto job_of_command = [&](std::string_view command) -> std::optional<Mux::MuxJobSummary> {
    for (auto& j : Mux::get_session(*mux_).jobs)
      if (j.command == command) return j;
    return std::nullopt;
  };
  // A job without a record counts as not ended, so this also proves that the multiplexer had
  // started it.
  auto ended = [&](std::string_view command) {
    return eventually([&] {
      auto j = job_of_command(command);
      return j && j->exit_code.has_value();
    });
  };
  auto owned = c.call(W::Proc_spawn{"cat # owned", "", "", true, 0, owner});
  auto free = c.call(W::Proc_spawn{"cat # nobody's", "", "", true, 0});
  ASSERT_EQ(owned.tag, W::Tag_process) << owned.text();
  ASSERT_EQ(free.tag, W::Tag_process) << free.text();
  auto running = [&](const Reply& job) {
    auto p = poll(c, job_of(job), 0);
    return p && p->running();
  };
  ASSERT_TRUE(running(owned) && running(free));

  ASSERT_EQ(c.call(W::Vm_stop{"panel"}).body, std::string(1, '\x01'));
  EXPECT_TRUE(ended("cat # owned"));
  auto gone = gather(c, job_of(owned));
  EXPECT_TRUE(gone.exit_code) << "the ended job still answers its polls";

  // The refusal comes although a process was created: the multiplexer has a record of it, and that
  // record must get an exit code.
  auto late = c.call(W::Proc_spawn{"cat # late", "", "", true, 0, owner});
  ASSERT_EQ(late.tag, W::Tag_error);
  EXPECT_EQ(late.text(), "the VM that started the process has stopped");
  EXPECT_TRUE(ended("cat # late"));

  // This job was spawned without an owner, so stopping the VM has left it alone. The test ends it
  // itself.
  EXPECT_TRUE(running(free));
  EXPECT_EQ(c.call(W::Proc_stop{job_of(free), false}).body, std::string(1, '\x01'));
  EXPECT_TRUE(ended("cat # nobody's"));
}

// What the polls of an agent-kind job add up to.
struct Agent_polls {
  std::string text;
  std::optional<std::string> activity, session_id, model;
  std::vector<bool> turn_ends;
  int64_t tool_count = 0;
  std::string usage;
  bool exited = false;
};
Agent_polls gather_agent(Client& c, int job) {
  Agent_polls g;
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!g.exited && std::chrono::steady_clock::now() < end) {
    auto p = poll(c, job, 2000);
    if (!p) break;
    g.text += *p->get("text-delta")->string();
    if (auto a = p->get("activity")->string()) g.activity = *a;
    if (auto a = p->get("session-id")->string()) g.session_id = *a;
    if (auto a = p->get("model")->string()) g.model = *a;
    // The first member of the turn-done table is "is-error", so false records a turn that ended
    // well.
    if (const auto* t = std::get_if<Json::Object>(&p->get("turn-done")->v)) g.turn_ends.push_back(std::get<bool>(t->at(0).second.v));
    // The count is a running total and not a delta, so it replaces the old value.
    g.tool_count = std::get<int64_t>(p->get("tool-count")->v);
    if (!p->get("usage")->is_null()) g.usage = json_text(*p->get("usage"));
    g.exited = !p->running();
  }
  return g;
}

TEST_F(JanetCtlServerTest, AgentStreamKindsTurnToolOutputIntoPanelText) {
  Client c(server_->addr());
  ASSERT_TRUE(c.ok());
  const std::string lines =
      R"({"type":"system","subtype":"init","session_id":"s-1","model":"m-1"})" "\n"
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1","name":"Read","input":{"file_path":")" +
      root_.string() + R"(/a.txt"}}],"usage":{"input_tokens":5}}})" "\n"
      "not json\n"
      R"({"type":"result","result":"all done","usage":{"output_tokens":9}})";  // no LF: the exit flushes it
  std::ofstream(root_ / "agent.out") << lines;
  // Kind 3 is an agent stream. The job runs in the server's root, which is why the bare file name
  // works.
  auto job = c.call(W::Proc_spawn{"cat agent.out", "", "", false, 3});
  ASSERT_EQ(job.tag, W::Tag_process) << job.text();
  const Agent_polls g = gather_agent(c, job_of(job));
  ASSERT_TRUE(g.exited);
  // The tool's path is shown relative to the root, and a line that is not JSON passes through as
  // text.
  EXPECT_EQ(g.text, "  > Read a.txt\nnot json\n");
  EXPECT_EQ(g.session_id, "s-1");
  EXPECT_EQ(g.model, "m-1");
  EXPECT_EQ(g.turn_ends, std::vector<bool>{false});
  EXPECT_EQ(g.tool_count, 1);
  // The counts come from two lines: 5 input tokens from the assistant message and 9 output tokens
  // from the result.
  EXPECT_EQ(g.usage, R"({"input-tokens":5,"output-tokens":9,"cache-read-tokens":0,"cost-usd":0,"num-turns":0})");

  // Output that outran the job's ring before it was read: the panel is told, the broken
  // line is not shown, and what follows the next LF decodes.
  const std::string big(1u << 20, 'x');
  // The middle line carries 1048576 times "x", which overruns the job's ring while nobody reads.
  // The file "written" is created after the flush, so its existence tells that the whole output
  // has left the script.
  const std::string script =
      "import sys\n"
      "w=sys.stdout.write\n"
      "w('{\"type\":\"stream_event\",\"event\":{\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"before\"}}}\\n')\n"
      "w('{\"type\":\"stream_event\",\"event\":{\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"' + 'x'*(1<<20) + '\"}}}\\n')\n"
      "w('{\"type\":\"result\",\"result\":\"after\"}\\n')\n"
      "sys.stdout.flush()\n"
      "open('written','w').close()\n";
  std::ofstream(root_ / "burst.py") << script;
  auto burst = c.call(W::Proc_spawn{"python3 burst.py", "", "", false, 3});
  ASSERT_EQ(burst.tag, W::Tag_process) << burst.text();
  // No poll may happen before this point, since reading early could save part of the output from
  // being lost.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(root_ / "written"); }));
  const Agent_polls b = gather_agent(c, job_of(burst));
  ASSERT_TRUE(b.exited);
  // The text begins with the notice, so the line saying "before" was lost too. "after" comes from
  // the result behind the next LF.
  EXPECT_TRUE(b.text.starts_with("[output skipped: ")) << b.text.substr(0, 200);
  EXPECT_TRUE(b.text.ends_with(" bytes were lost before they could be read]\nafter\n")) << b.text.substr(0, 200);
  EXPECT_EQ(b.text.find("xxxx"), std::string::npos);
  EXPECT_FALSE(b.turn_ends.empty());
}

TEST_F(JanetCtlServerTest, ControlMarkerIsPrivateAndFound) {
  ASSERT_TRUE(write_ctl_marker(root_.string(), server_->addr()));
  struct stat st {};
  ASSERT_EQ(::stat((root_ / ".mox_ctl").c_str(), &st), 0);
  // Only the owner may read or write the marker that holds the server's address.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::unsetenv("MOX_CTL_SOCK");
  // With no address passed in and MOX_CTL_SOCK unset, the address has to come from the marker in
  // the root.
  EXPECT_EQ(Srv_common::discover_mox_ctl(std::nullopt, root_.string()), server_->addr());
}

// A script run by `mox janet run` gets a temporary control server and drives VMs through it.
TEST_F(JanetCtlServerTest, JanetRunDrivesDomainVms) {
  // With the fixture's server gone, the script has to reach the temporary one that the run
  // provides.
  server_->stop();
  const auto script = root_ / "drive.janet";
  // In alpha x is 40, so the call prints 42. The table for beta is sent before beta is asked to
  // receive on its own id, so it waits in the inbox and gives 41. Stopping alpha takes the list
  // from 2 to 1.
  std::ofstream(script) << R"JANET((def c (mox/ctl-connect))
(def a (mox/ctl-vm-spawn c "alpha" "(def x 40)" nil true))
(def b (mox/ctl-vm-spawn c "beta" "" nil true))
(mox/ctl-vm-send c "beta" @{:hello 41})
(print "call " (mox/ctl-vm-call c "alpha" "(+ x 2)" 5000))
(print "recv " (mox/ctl-vm-call c "beta" (string "(get (mox/ctl-vm-recv (mox/ctl-connect) " (b :id) " 5000) :hello)") 5000))
(print "list " (length (mox/ctl-vm-list c)))
(print "stop " (mox/ctl-vm-stop c "alpha"))
(print "list " (length (mox/ctl-vm-list c)))
)JANET";
  const auto out_path = root_ / "out.txt", err_path = root_ / "err.txt";
  FILE* out = std::fopen(out_path.c_str(), "w");
  FILE* err = std::fopen(err_path.c_str(), "w");
  ::unsetenv("MOX_CTL_SOCK");
  const int rc = Janet_cli::run_file(std::string(""), root_.string(), {}, script.string(), {stdin, out, err});
  // Closing writes out the buffered output, so it has to come before the files are read back.
  std::fclose(out);
  std::fclose(err);
  std::ifstream o(out_path), e(err_path);
  const std::string got((std::istreambuf_iterator<char>(o)), {}), errs((std::istreambuf_iterator<char>(e)), {});
  EXPECT_EQ(rc, 0) << errs;
  EXPECT_EQ(got, "call 42\nrecv 41\nlist 2\nstop true\nlist 1\n") << errs;
}

}  // namespace
