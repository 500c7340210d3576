// The desktop's small clients (`panel`, `plumb`, `env`, `setting`, `apps --open`) run as real
// processes against a scripted stand-in for the desktop on a real local socket: it speaks the real
// panel IPC protocol and keeps a list of panels, and records what the clients asked of it.
#include "mox_native_core/ipc.hpp"
#include "mox_native_core/shm_chan.hpp"
#include "mox_proto/panel_ipc/message.hpp"
#include "mox_proto/panel_ipc/request.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>
#include "child_start.hpp"
#include "test_paths.hpp"

namespace {

namespace Ipc = Mox_native_core::Ipc;
namespace req = Panel_ipc::req;
namespace msg = Panel_ipc::msg;
namespace fs = std::filesystem;

// The server thread and the test share the panels, the recorded requests, the channel and the
// events to push; m_ guards them, and the accessors return copies so a test can look at them
// without holding the lock.
class FakeDesktop {
 public:
  FakeDesktop() {
    auto l = Ipc::listen();
    if (!l) throw std::runtime_error("listen failed");
    server_ = std::move(l->first);
    address_ = l->second;
    // Started last, when server_ and address_ are set: neither changes afterwards, so they are
    // read without the lock.
    thread_ = std::jthread([this](std::stop_token st) { serve(st); });
  }
  ~FakeDesktop() {
    thread_.request_stop();
    // serve() looks at the stop token once a round, so the join is short, and it has to finish
    // before the members the thread uses are destroyed.
    thread_.join();
  }
  const std::string& address() const { return address_; }

  void add(Panel_ipc::PanelSnapshot p) {
    std::lock_guard<std::mutex> g(m_);
    panels_.push_back(std::move(p));
  }
  std::vector<Panel_ipc::PanelIpcRequest> seen() {
    std::lock_guard<std::mutex> g(m_);
    return seen_;
  }
  std::vector<Panel_ipc::PanelSnapshot> panels() {
    std::lock_guard<std::mutex> g(m_);
    return panels_;
  }
  // Events the desktop pushes into a channel as soon as it is attached.
  void push_on_attach(std::vector<Mox_native_core::ShmInputEvent> events) {
    // The list replaces the former one and is not used up by an attach, so a later client gets the
    // same events. It has to be set before the client starts.
    std::lock_guard<std::mutex> g(m_);
    on_attach_ = std::move(events);
  }
  // The newest frame published into the attached channel.
  std::optional<Mox_native_core::Shm_chan::Frame> newest_frame() {
    std::lock_guard<std::mutex> g(m_);
    // Empty until a client has attached. Afterwards the channel stays held here, so the last frame
    // can be read even when the client has exited.
    if (!chan_) return std::nullopt;
    return Mox_native_core::Shm_chan::acquire(chan_);
  }
  // Keeps the order of arrival, so back() is the newest request of that type. A caller using
  // back() has to know that one arrived, since the list may be empty.
  template <class T>
  std::vector<T> seen_of() {
    std::vector<T> out;
    for (auto& r : seen())
      if (auto* x = std::get_if<T>(&r)) out.push_back(*x);
    return out;
  }

 private:
  // One thread serves all clients: a round accepts at most one new connection and answers at most
  // one message from each open one, so no client has to finish before another is heard.
  void serve(std::stop_token st) {
    std::vector<Ipc::Conn> conns;
    while (!st.stop_requested()) {
      if (auto c = Ipc::accept(server_)) conns.push_back(*c);
      bool idle = true;
      for (auto it = conns.begin(); it != conns.end();) {
        auto r = Ipc::recv(*it, 0);
        if (auto* m = std::get_if<Ipc::Message>(&r)) {
          idle = false;
          Ipc::send(*it, Panel_ipc::encode_msg(answer(m->bytes)));
          ++it;
        } else if (std::holds_alternative<Ipc::Closed>(r)) {
          // erase already gives the next connection, so this branch does not advance the iterator
          // as the others do.
          it = conns.erase(it);
        } else {
          ++it;
        }
      }
      // The pause comes only after a round without a message, so a run of requests is answered
      // without delay and waiting does not keep a processor busy.
      if (idle) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  // To be called with m_ held. The pointer leads into panels_ and is good only until that list
  // changes; null means no panel has the id.
  Panel_ipc::PanelSnapshot* find(int64_t id) {
    for (auto& p : panels_)
      if (p.panel_id == id) return &p;
    return nullptr;
  }

  Panel_ipc::PanelIpcMessage answer(const std::string& bytes) {
    auto r = Panel_ipc::decode_req(bytes);
    if (!r) return msg::Error{"bad request"};
    std::lock_guard<std::mutex> g(m_);
    // Recorded before the reply is sent, so once a client has its answer the test finds the
    // request in seen(). Requests the fake refuses are recorded too; bytes that do not decode are
    // not.
    seen_.push_back(*r);
    if (std::holds_alternative<req::List_panels>(*r)) return msg::Panels{panels_};
    if (auto* g2 = std::get_if<req::Get_panel>(&*r)) {
      if (auto* p = find(g2->panel_id)) return msg::Panel{*p};
      return msg::Error{"no such panel"};
    }
    if (auto* o = std::get_if<req::Open_panel>(&*r)) {
      Panel_ipc::PanelSnapshot p;
      // Numbering starts at 100, away from the fixture's panel 7, so the first panel a test opens
      // is 100 and the next 101.
      p.panel_id = next_++;
      // The title is the tag up to its first space: "notebook.mox  Put  Run" gives "notebook.mox".
      // A tag without a space is taken whole.
      p.title = o->tag.substr(0, o->tag.find(' '));
      p.badge = o->badge;
      p.accent = o->accent;
      p.mode = o->mode;
      p.tag = o->tag;
      p.body = o->body;
      panels_.push_back(p);
      return msg::Opened{p.panel_id};
    }
    if (auto* b = std::get_if<req::Set_body>(&*r)) {
      // An unknown id changes nothing and still gets Ok, so a test has to look at the recorded
      // request or the panel, not at the client's success.
      if (auto* p = find(b->panel_id)) {
        p->body = b->body;
        p->caret = b->cursor;
        p->dirty = b->dirty;
      }
      return msg::Ok{};
    }
    if (auto* c = std::get_if<req::Close_panel>(&*r)) {
      std::erase_if(panels_, [&](const auto& p) { return p.panel_id == c->panel_id; });
      return msg::Ok{};
    }
    // The command name "Fail" is the way for a test to get a refusal; other names fall through to
    // the Ok at the end.
    if (auto* e = std::get_if<req::Trigger_exec>(&*r); e && e->cmd == "Fail") return msg::Error{"no such command"};
    if (auto* at = std::get_if<req::Attach_shm>(&*r)) {
      auto created = Mox_native_core::Shm_chan::create();
      if (!created) return msg::Error{"cannot create channel"};
      // A new attach replaces the channel of the one before.
      chan_ = std::move(created->first);
      // The events are in the channel before the reply tells the client where to find it, so they
      // are waiting when it first looks.
      for (const auto& ev : on_attach_) Mox_native_core::Shm_chan::push_input(chan_, ev);
      return msg::Shm_attached{at->panel_id, created->second};
    }
    // Requests without a branch above, such as Plumb, Focus_panel or Put_canvas, are just recorded
    // and acknowledged.
    return msg::Ok{};
  }

  Ipc::Server server_;
  std::string address_;
  std::mutex m_;
  std::vector<Panel_ipc::PanelSnapshot> panels_;
  std::vector<Panel_ipc::PanelIpcRequest> seen_;
  int64_t next_ = 100;
  Mox_native_core::Shm_chan::Chan chan_;
  std::vector<Mox_native_core::ShmInputEvent> on_attach_;
  std::jthread thread_;
};

// status is the exit code, or -1 when the command did not exit normally, for instance when a
// signal ended it.
struct Command_result {
  int status;
  std::string out, err;
};

// Each test gets a fresh desktop holding one panel, number 7, and an empty directory that serves
// as home and holds the settings file. The process id in its name keeps test programs running at
// once apart.
class DesktopCommands : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("mox-cli-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    Panel_ipc::PanelSnapshot notes;
    notes.panel_id = 7;
    notes.title = "notes.md";
    notes.badge = "NOTEBOOK";
    notes.tag = "notes.md Put | Look";
    notes.body = "a";
    // The caret stands after the single character of the body.
    notes.caret = 1;
    desk_.add(notes);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs mox with the desktop's socket in MOX_SOCK and a private settings file.
  Command_result mox(const std::string& args, const std::string& input = "", bool with_sock = true) {
    // The same three files serve every call, so they hold the latest run. The arguments go to the
    // shell as they are: a caller quotes what the shell must not interpret.
    const std::string o = (dir_ / "out").string(), e = (dir_ / "err").string(), in = (dir_ / "in").string();
    std::ofstream(in) << input;
    // MOX_SOCK is removed first, so a desktop the developer has running is not reached; without
    // with_sock it stays unset.
    std::string env = "env -u MOX_SOCK -u MOX_REMOTE MOX_SETTINGS_FILE=" + (dir_ / "settings.cfg").string() + " HOME=" +
                      dir_.string() + (with_sock ? " MOX_SOCK=" + desk_.address() : "");
    std::string cmd = "cd " + dir_.string() + " && " + env + " " + MOX_BINARY_DIR + "/bin/mox " + args + " <" + in + " >" + o +
                      " 2>" + e;
    // Blocks until the client has ended, so what it asked of the desktop and was answered is in
    // seen() on return.
    int st = std::system(cmd.c_str());
    auto slurp = [](const std::string& p) {
      std::ifstream f(p);
      return std::string(std::istreambuf_iterator<char>(f), {});
    };
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, slurp(o), slurp(e)};
  }

  fs::path dir_;
  FakeDesktop desk_;
};

// The steps build on each other: panel 100 opened here is closed near the end, and the text
// appended to panel 7 starts from its first body.
TEST_F(DesktopCommands, PanelSubcommands) {
  Command_result list = mox("panel list");
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, "ID    BADGE       MODE    DIRTY  LINES   TITLE                   TAG\n"
                      "7     NOTEBOOK    prose   clean  1       notes.md                notes.md Put | Look\n");
  EXPECT_EQ(mox("panel ls --tsv").out, "7\tNOTEBOOK\tprose\tfalse\t1\tnotes.md\tnotes.md Put | Look\n");
  EXPECT_EQ(mox("panel sock").out, desk_.address() + " (1 panels)\n");
  // A panel can be named by part of its title as well as by its number: "notes" finds notes.md.
  EXPECT_EQ(mox("panel cat notes").out, "a\n");
  EXPECT_EQ(mox("panel get 7 --meta").out,
            "panel_id: 7\ntitle: notes.md\nbadge: NOTEBOOK\nmode: prose\ndirty: false\ncaret: 1\ntag: notes.md Put | Look\n---\na\n");

  Command_result missing = mox("panel get nothing-like-it");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "Error: no open panel matching \"nothing-like-it\".\n");

  Command_result opened = mox("panel open");
  EXPECT_EQ(opened.status, 0) << opened.err;
  EXPECT_EQ(opened.out, "100\n");
  // With no options the client itself fills in the notebook badge and tag, half width and a place
  // to the right.
  auto open = desk_.seen_of<req::Open_panel>().back();
  EXPECT_EQ(open.badge, "NOTEBOOK");
  EXPECT_EQ(open.tag, "notebook.mox  Put  Run  Del | ");
  EXPECT_EQ(open.accent, Panel_ipc::PanelAccent::Neutral);
  EXPECT_TRUE(std::holds_alternative<mox_workspace::Layout::Half>(open.width));
  EXPECT_EQ(open.place, Panel_ipc::PanelPlace::Right);

  // --live changes the badge, the accent and the tag, and the word `row` travels as Stack.
  EXPECT_EQ(mox("panel new --live -w 640 --place row -t x.janet").status, 0);
  open = desk_.seen_of<req::Open_panel>().back();
  EXPECT_EQ(open.badge, "LIVE");
  EXPECT_EQ(open.accent, Panel_ipc::PanelAccent::Cyan);
  EXPECT_EQ(open.tag, "x.janet  Put  Run  +Live  Del | ");
  // std::get throws if the width is of another kind, so this line also checks that -w gave a
  // custom width.
  EXPECT_EQ(std::get<mox_workspace::Layout::Custom>(open.width).px, 640);
  EXPECT_EQ(open.place, Panel_ipc::PanelPlace::Stack);

  EXPECT_EQ(mox("panel update 7 -a more").out, "updated panel 7 (notes.md)\n");
  auto body = desk_.seen_of<req::Set_body>().back();
  // The body did not end in a line break, so one is put between: "a", the break and "more" make 6
  // characters, and the caret goes to the end at 6.
  EXPECT_EQ(body.body, "a\nmore");
  EXPECT_EQ(body.cursor, 6);
  EXPECT_FALSE(body.dirty);
  // One command sends three requests: the body, the status and the focus.
  EXPECT_EQ(mox("panel set 7 --body xyz --status hi --focus").status, 0);
  body = desk_.seen_of<req::Set_body>().back();
  EXPECT_EQ(body.body, "xyz");
  EXPECT_EQ(desk_.seen_of<req::Set_status>().back().text, "hi");
  EXPECT_EQ(desk_.seen_of<req::Focus_panel>().back().panel_id, 7);

  EXPECT_EQ(mox("panel exec Look --panel 7").out, "exec sent: Look\n");
  EXPECT_EQ(desk_.seen_of<req::Trigger_exec>().back().panel_id, 7);
  Command_result failed = mox("panel exec Fail");
  // A refusal by the desktop ends the client with 1, and the desktop's own text follows the
  // prefix.
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "MOX panel error: no such command\n");

  Command_result none = mox("panel canvas 7", "plain line\n");
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "Error: no @canvas ... @endcanvas blocks found in input.\n");
  // Each block becomes a Put_canvas request of its own, so two blocks are counted below.
  Command_result canvas = mox("panel canvas 7 -a 3 --fps 500", "@canvas 32 32\n@endcanvas\n@canvas 40 40\n@endcanvas\n");
  EXPECT_EQ(canvas.out, "published 2 canvas frame(s) to panel 7 anchor 3\n") << canvas.err;
  EXPECT_EQ(desk_.seen_of<req::Put_canvas>().size(), 2u);
  // Panel ids and canvas anchors travel in 32 bits: a larger number is refused, never cut to the
  // panel or anchor of its low 32 bits (7 and 3 here).
  const std::string beyond_7 = std::to_string((1LL << 32) + 7), beyond_3 = std::to_string((1LL << 32) + 3);
  // 2^32 + 7 is 4294967303. As no panel can have that number, it is reported like a name that
  // matches nothing.
  for (const char* cmd : {"panel close ", "panel get ", "panel set --body gone "}) {
    Command_result r = mox(cmd + beyond_7);
    EXPECT_EQ(r.status, 1) << cmd;
    EXPECT_EQ(r.err, "Error: no open panel matching \"" + beyond_7 + "\".\n") << cmd;
  }
  // Has to stand before the close of panel 100 below, the first close request the desktop should
  // see.
  EXPECT_TRUE(desk_.seen_of<req::Close_panel>().empty());
  Command_result anchored = mox("panel canvas 7 -a " + beyond_3, "@canvas 32 32\n@endcanvas\n");
  EXPECT_EQ(anchored.status, 2);
  // An anchor is a plain number and not a name to look up, so one too large is a usage error with
  // status 2, not 1.
  EXPECT_EQ(anchored.err, "Error: --anchor " + beyond_3 + " is out of range (-2147483648..2147483647)\n");
  // Still the two frames from before: the refused command published nothing.
  EXPECT_EQ(desk_.seen_of<req::Put_canvas>().size(), 2u);

  EXPECT_EQ(mox("panel close 100").out, "closed panel 100 (notebook.mox)\n");
  Command_result watch = mox("panel watch 7 --timeout 0.2 --interval 0.001");
  // Nothing changes panel 7 during the 0.2 seconds, so the watch prints nothing and ends with 124,
  // the code timeout(1) uses too.
  EXPECT_EQ(watch.status, 124);
  EXPECT_EQ(watch.out, "");
}

// The fake desktop runs here as well, but `false` keeps its address from the client. Status 2
// tells a desktop not found or not reached from a command that failed, which gives 1 in the other
// tests.
TEST_F(DesktopCommands, NoDesktop) {
  Command_result r = mox("panel list", "", false);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Error: could not locate active $MOX_SOCK (start `mox desktop`, set MOX_SOCK, or pass --sock / --root).\n");
  Command_result gone = mox("panel list --sock /nonexistent/mox.sock", "", false);
  EXPECT_EQ(gone.status, 2);
  EXPECT_EQ(gone.err, "Error: failed to connect to $MOX_SOCK (/nonexistent/mox.sock).\n");
  EXPECT_EQ(mox("apps --open", "", false).status, 1);
  // Without a desktop, plumb resolves the location itself.
  EXPECT_EQ(mox("plumb notes.md:12:3", "", false).out, "edit notes.md:12:3\n");
  // A missing line and column count as 1.
  EXPECT_EQ(mox("plumb notes.md", "", false).out, "edit notes.md:1:1\n");
}

TEST_F(DesktopCommands, Plumb) {
  // The leading space and the capitals must not hide the scheme; the message shows it trimmed and
  // in small letters.
  Command_result blocked = mox("plumb ' JavaScript:alert(1)'");
  EXPECT_EQ(blocked.status, 1);
  EXPECT_EQ(blocked.err, "blocked scheme: javascript\n");
  EXPECT_TRUE(desk_.seen().empty());  // refused before any connection

  EXPECT_EQ(mox("plumb notes.md:4 --tag -p notes").out, "plumbed notes.md:4\n");
  auto p = desk_.seen_of<req::Plumb>().back();
  // The token travels as typed, with the line number still in it, while the panel name is turned
  // into the number 7 by the client.
  EXPECT_EQ(p.token, "notes.md:4");
  EXPECT_TRUE(p.from_tag);
  EXPECT_EQ(p.panel_id, 7);
  const size_t before = desk_.seen().size();
  EXPECT_EQ(mox("plumb --offline notes.md:9").out, "edit notes.md:9:1\n");
  EXPECT_EQ(desk_.seen().size(), before);  // --offline never contacts the desktop
  // A panel that was asked for and not found is an error; the plumb does not go ahead without it.
  Command_result unmatched = mox("plumb x --panel zzz");
  EXPECT_EQ(unmatched.status, 1);
  EXPECT_EQ(unmatched.err, "Error: no open panel matching \"zzz\".\n");
}

TEST_F(DesktopCommands, Settings) {
  // Nothing is stored yet, so this is the built-in value.
  EXPECT_EQ(mox("setting get theme").out, "dark\n");
  EXPECT_EQ(mox("setting get theme --json").out, "\"dark\"\n");
  // `set` answers with the JSON form, in quotes, where a plain `get` prints the bare text.
  EXPECT_EQ(mox("setting set theme light").out, "\"light\"\n");
  ASSERT_FALSE(desk_.seen_of<req::Plumb>().empty());  // the running desktop hears of it at once
  EXPECT_EQ(desk_.seen_of<req::Plumb>().back().token, "@theme:light");
  EXPECT_TRUE(desk_.seen_of<req::Plumb>().back().from_tag);
  // A value that reads as a number is kept as one and so is shown without quotes, unlike the words
  // below.
  EXPECT_EQ(mox("setting set myapp/zoom 1.5").out, "1.5\n");
  EXPECT_EQ(mox("setting set note 'two words'").out, "\"two words\"\n");
  EXPECT_EQ(mox("setting set hf_token s3cr3t").status, 0);
  Command_result list = mox("setting list --user-only");
  // The keys come in the order they were set. theme was set above too, but is not listed among
  // these.
  EXPECT_EQ(list.out, "myapp/zoom = 1.5\nnote = \"two words\"\nhf_token = \"********\"\n");  // a secret stays masked
  EXPECT_EQ(mox("setting get hf_token").out, "s3cr3t\n");                                  // … unless asked for by name
  EXPECT_EQ(mox("setting ls --tsv theme").out, "theme\t\"light\"\n");
  EXPECT_EQ(mox("setting del note").out, "deleted note\n");
  Command_result del = mox("setting rm never");
  EXPECT_EQ(del.status, 1);
  EXPECT_EQ(del.err, "Error: user setting not found: never\n");
  Command_result get = mox("setting get never");
  EXPECT_EQ(get.status, 1);
  EXPECT_EQ(get.err, "Error: setting not found: never\n");
  // Bytes that are not UTF-8 have no JSON form: refused, and nothing is stored.
  Command_result bad = mox("setting set k \"$(printf 'a\\377b')\"");
  // printf turns \377 into the byte 0xFF, which occurs in no valid UTF-8.
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "Error: setting value is not valid UTF-8\n");
  EXPECT_EQ(mox("setting get k").status, 1);
}

// Processes changing the file at once each read, change and write it whole: every one of them must
// find the others' changes in what it reads.
TEST_F(DesktopCommands, SettingsSetAtOnceKeepEveryKey) {
  constexpr int n = 20;
  const std::string settings = (dir_ / "settings.cfg").string();
  // The `&` starts the 20 processes without waiting for one another. A bare `wait` returns 0
  // whatever they returned, so a set that failed shows up as a missing key below.
  std::string cmd = "cd " + dir_.string() + " && for i in $(seq " + std::to_string(n) + "); do env MOX_SETTINGS_FILE=" +
                    settings + " " + MOX_BINARY_DIR + "/bin/mox setting set key$i $i >/dev/null & done; wait";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  Command_result list = mox("setting list --user-only");
  for (int i = 1; i <= n; ++i)
    EXPECT_NE(list.out.find("key" + std::to_string(i) + " = " + std::to_string(i) + "\n"), std::string::npos)
        << "key" << i << " lost:\n" << list.out;
}

TEST_F(DesktopCommands, EnvOutputIsSafeToEval) {
  const std::string marker = (dir_ / "ran").string();
  // Holds both forms of command substitution and both kinds of quote. If a shell evaluated either
  // substitution, touch would create the marker file.
  const std::string hostile = "/tmp/$(touch " + marker + ")`touch " + marker + "`'\"x";
  // The same value quoted for the shell: '\'' ends the quoted part, adds one quote and opens it
  // again, so mox receives exactly the text of `hostile`.
  Command_result r = mox("env --sock '" + std::string("/tmp/$(touch ") + marker + ")`touch " + marker + "`'\\''\"x'");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("export MOX_SOCK="), std::string::npos) << r.out;
  const std::string script = (dir_ / "eval.sh").string();
  // Reads the output file of the run above, so no other mox() call may come between. printf adds
  // no line break, which lets the value be compared exactly.
  std::ofstream(script) << "eval \"$(cat " << (dir_ / "out").string() << ")\"\nprintf %s \"$MOX_SOCK\"\n";
  std::FILE* p = popen(("sh " + script).c_str(), "r");
  std::string value;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) value.append(buf, n);
  EXPECT_EQ(pclose(p), 0);
  EXPECT_FALSE(fs::exists(marker));  // nothing inside the value ran
  EXPECT_EQ(value, hostile);         // and it arrives whole
}

TEST_F(DesktopCommands, ShmBridgePublishesBlocksAndPrintsEvents) {
  // The junk line and the stray @endcanvas are passed over, and the 32x32 block is the first
  // frame. The 40x40 block is dropped when the 48x48 header comes before its end, so 48x48 is the
  // second frame and reaches --max-frames.
  Command_result r = mox("panel shm 7 --max-frames 2",
                 "junk\n@endcanvas\n@canvas 32 32\n@endcanvas\n@canvas 40 40\n@canvas 48 48 #ff0000\n@endcanvas\nrest\n");
  EXPECT_EQ(r.status, 0) << r.err;
  // rfind from position 0 can match only at the start, so the ready line has to come first.
  EXPECT_EQ(r.out.rfind("PANEL_READY 7\n", 0), 0u) << r.out;
  auto frame = desk_.newest_frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 48u);  // the second header restarted the block
  EXPECT_EQ(frame->height, 48u);

  // The first number is the kind of event. The one of kind 9 has no line in the expected output,
  // and the key 98 comes after the closing event (7), so it must not be printed either.
  desk_.push_on_attach({{1, 97, 0, 0, 0, 0, 0, 1}, {9, 1, 2, 3, 4, 5, 6, 7}, {5, 0, 10, 20, 0, 0, 1, 0},
                        {8, 0, 0, 0, 0, -3, 0, 0}, {7, 0, 0, 0, 0, 0, 0, 0}, {1, 98, 0, 0, 0, 0, 0, 0}});
  // Standard input stays open until the bridge has ended: it must end on CLOSE, not on the end of
  // its input.
  const std::string o = (dir_ / "shm.out").string();
  // `exec` lets the bridge take over the shell's pid, so waiting for the forked child is waiting
  // for the bridge itself.
  const std::string cmd = "exec env MOX_SOCK=" + desk_.address() + " " + MOX_BINARY_DIR + "/bin/mox panel shm --open game >" + o;
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  // The server thread does not exist in the child, and a lock it held at the fork would stay
  // locked there, so the child does nothing but set up its input and exec.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::close(in[0]);
    ::close(in[1]);
    ::execl("/bin/sh", "sh", "-c", cmd.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(in[0]);
  // Ends once the bridge has ended; otherwise why it will not (waiting on its input, it stops
  // using the processor).
  int st = 0;
  // The check itself collects the child and fills st when it has ended; an empty answer means that
  // happened.
  const std::string why = Child_start::wait_ready(pid, [&] { return ::waitpid(pid, &st, WNOHANG) == pid; });
  ::close(in[1]);
  // Needed only if the check did not collect the child. Its input was closed just above, so a
  // bridge still waiting for input now sees the end of it.
  if (!why.empty()) ::waitpid(pid, &st, 0);
  EXPECT_EQ(why, "") << "the bridge did not end on CLOSE";
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  std::ifstream f(o);
  std::string out(std::istreambuf_iterator<char>(f), {});
  // 100 is the panel opened by --open, the first one opened in this test; the earlier run attached
  // to panel 7.
  EXPECT_EQ(out, "PANEL_READY 100\nKEY_DOWN 97 1\nMOUSE_MOVE 10 20 1\nWHEEL 0 -3\nCLOSE\n");
  auto open = desk_.seen_of<req::Open_panel>().back();
  EXPECT_EQ(open.tag, "game  Del | ");
  EXPECT_EQ(open.badge, "SHM CLIENT");
  EXPECT_EQ(open.mode, Panel_ipc::PanelMode::Mono);
}

TEST_F(DesktopCommands, AppsOpen) {
  Command_result r = mox("apps --open");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Opened +Apps catalog in mox desktop.\n");
  // The catalog is opened by sending the desktop the command word Apps, so the client needs no
  // panel of its own.
  EXPECT_EQ(desk_.seen_of<req::Trigger_exec>().back().cmd, "Apps");
}

}  // namespace
