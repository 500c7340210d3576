// The copy-job host operations over a daemon core with real files: requests, answers as the
// Janet side reads them, and the announcement a finished job queues for the daemon thread.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <format>
#include <fstream>
#include <thread>

#include "mox_node_srv/commands/host_copy_ops.hpp"
#include "mox_node_srv/daemon/daemon_core.hpp"
#include "mox_node_srv/daemon/mux_calls.hpp"
#include "mox_node_srv/mux/state.hpp"
#include "mox_node_srv/daemon/node_client_link.hpp"
#include "mjval_text.hpp"
#include "node_child.hpp"
#include "test_files.hpp"
#include "test_paths.hpp"

namespace fs = std::filesystem;
using namespace Host_copy_ops;

namespace {

// A fresh directory under the build tree for each instance. `mkdtemp` overwrites the X's in place,
// hence the mutable string, and `path` takes its own copy before that string goes away. Removal
// uses the `error_code` overload so that a failed delete does not throw from the destructor.
struct Copy_dir {
  fs::path path;
  Copy_dir() {
    const auto base = fs::path(MOX_BINARY_DIR) / "test_artifacts";
    fs::create_directories(base);
    std::string tmpl = (base / "host_copy_ops-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~Copy_dir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A daemon core over a temporary root, with the test thread acting as the daemon thread. Member
// order matters: the directory is declared first, so it is removed last, after the mux and core
// that work in it.
struct Copy_core {
  Copy_dir t;
  Mux::State_ptr mux = Mux::create(t.path, true, false);
  Daemon_core::DaemonState st;
  std::unique_ptr<DaemonCore> core;
  std::vector<std::string> errors;  // "title: message"
  Copy_core() {
    st.root = t.path;
    st.mux = mux.get();
    core = std::make_unique<DaemonCore>(st);
    // The hook captures `this` and appends to `errors`, so the core must not outlive that vector.
    core->report_error_hook = [this](auto&, std::string_view source, auto&, std::string_view message) {
      errors.push_back(std::string(source) + ": " + std::string(message));
    };
  }
  // The core goes first, while `errors` and the mux it was given a raw pointer to still exist;
  // only then is the mux told to shut down.
  ~Copy_core() {
    core.reset();
    Mux::request_shutdown(*mux);
  }
  // Runs queued daemon-thread events until the condition holds.
  bool drain_until(const std::function<bool()>& cond) {
    // The limit is on the steady clock, so wall-clock changes don't affect it. The queue is
    // emptied before each check, which lets the condition see the effects of closures that have
    // just run; false means 30 seconds passed without it holding.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      while (auto e = core->pop_int())
        if (auto* run = std::get_if<Daemon_core::InternalEvent::Run>(&*e)) run->fn();
      if (cond()) return true;
      std::this_thread::yield();
    }
    return false;
  }
};

using Mox_test::write_file;

TEST(HostCopyOps, RequestParsing) {
  struct Case {
    std::string json;
    std::string error;  // empty: parses
    Host_copy_request want;
  };
  Host_copy_request base;
  base.src_paths = {"a"};
  // Each expected value starts from a copy of `base`, so a case names only the fields that differ
  // from the defaults.
  auto with = [&](auto f) {
    auto r = base;
    f(r);
    return r;
  };
  const std::vector<Case> cases = {
      {"not json", std::string(msg_invalid_json), {}},
      {R"(["a"])", std::string(msg_not_object), {}},
      {R"({"src_paths":["", "  "]})", std::string(msg_no_sources), {}},
      {R"({"src_paths":["a"]})", "", base},
      {R"({"src_paths":["a", 7, " b "], "overwrite":"no", "preserve_mode":false, "exclude":[".git", ""],
          "src_host":"", "dst_host":"far", "dst_path":5})",
       "", with([](auto& r) {
         // What the lambda leaves out matters too: the string given for `overwrite` and the number
         // given for `dst_path` have the wrong type and leave the defaults standing. The 7 and the
         // empty exclude entry are dropped, while " b " keeps its blanks.
         r.src_paths = {"a", " b "};
         r.preserve_mode = false;
         r.exclude = {".git"};
         r.src_host = "";
         r.dst_host = "far";
       })},
      {R"({"src_paths":["a"], "dst_path":"first", "dst_path":"second"})", "",
       with([](auto& r) { r.dst_path = "first"; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = parse_host_copy_request(c.json);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(HostCopyOps, StartListCancelClearAndAnnounce) {
  Copy_core f;
  write_file(f.t.path / "src/a.txt", "alpha");
  write_file(f.t.path / "src/b.txt", "bee");

  // Refused requests use up no job number: after these three, the first accepted job is still
  // number 1.
  EXPECT_EQ(mj_text(host_copy_start(*f.core, R"({"src_paths":["x"], "src_host":"ghost"})")),
            "{:ok false :error \"source host not connected: @ghost\"}");
  EXPECT_EQ(mj_text(host_copy_start(*f.core, R"({"src_paths":["x"], "dst_host":"far"})")),
            "{:ok false :error \"destination host not connected: @far\"}");
  EXPECT_EQ(mj_text(host_copy_start(*f.core, "[1]")), "{:ok false :error \"host-copy: expected JSON object\"}");

  // An empty src_host is the primary host, which is the local one here.
  auto started = mj_text(host_copy_start(*f.core, R"({"src_host":"", "src_paths":["src"], "dst_path":"out/"})"));
  EXPECT_EQ(started, "{:ok true :job-id 1}");
  // A missing source is not refused at the start; the job gets its id and fails while running.
  auto failed = mj_text(host_copy_start(*f.core, R"({"src_paths":["nope"], "dst_path":"out/"})"));
  EXPECT_EQ(failed, "{:ok true :job-id 2}");

  // Waiting for the job states alone would not be enough, since the failure's announcement is a
  // separate queued event that must also have run here before `errors` is compared.
  ASSERT_TRUE(f.drain_until([&] {
    auto jobs = Mux_calls::snapshot_transfer_jobs(*f.core);
    return jobs.size() == 2 && jobs[0].state != "running" && jobs[1].state != "running" && !f.errors.empty();
  }));
  EXPECT_TRUE(fs::exists(f.t.path / "out/src/a.txt"));
  EXPECT_TRUE(fs::exists(f.t.path / "out/src/b.txt"));
  // Comparing the whole vector also shows that the successful job 1 reported no error.
  EXPECT_EQ(f.errors, (std::vector<std::string>{"Transfer #2: source not found: nope"}));

  // The verb is matched without regard to case or surrounding blanks, and the newest job is listed
  // first.
  auto listed = mj_text(host_copy_jobs(*f.core, " LIST ", ""));
  EXPECT_TRUE(listed.starts_with("[{:id 2 :src-host \"local\" :src-paths [\"nope\"] :dst-host \"local\" :dst-path "
                                 "\"out/\" :status \"error\" :error \"source not found: nope\" :phase \"error\""))
      << listed;
  // The 8 bytes are "alpha" (5) plus "bee" (3).
  EXPECT_NE(listed.find("{:id 1 :src-host \"local\" :src-paths [\"src\"] :dst-host \"local\" :dst-path \"out/\" "
                        ":status \"done\" :error \"\" :phase \"done\" :done-files 2 :total-files 2 :skipped-files 0 "
                        ":done-bytes 8 :total-bytes 8 :dirs-created 1 :current-path "),
            std::string::npos)
      << listed;
  EXPECT_EQ(mj_text(host_copy_jobs(*f.core, "whatever", "")), listed) << "an unknown verb lists";

  struct Cancel {
    std::string id;
    std::string answer;
  };
  // An id that is not a number or not known answers false. Blanks around an id are ignored, and
  // cancelling job 1 answers true even though it has already finished.
  for (const auto& c : std::vector<Cancel>{{"x", "{:ok false}"}, {" 1 ", "{:ok true}"}, {"99", "{:ok false}"}})
    EXPECT_EQ(mj_text(host_copy_jobs(*f.core, "Cancel", c.id)), c.answer) << c.id;
  EXPECT_EQ(mj_text(host_copy_jobs(*f.core, "clear", "")), "true");
  EXPECT_EQ(mj_text(host_copy_jobs(*f.core, "list", "")), "[]");
}

// A real `mox-node serve --stdio` mounted as a host: a job copies a tree there and back.
TEST(HostCopyOps, CopiesToAndFromARealNode) {
  const std::string bin = MOX_BINARY_DIR + "/bin/mox-node";
  if (!fs::exists(bin)) GTEST_SKIP() << "mox-node is not built";
  Copy_core f;
  write_file(f.t.path / "src/a.txt", "alpha");
  write_file(f.t.path / "src/deep/b.txt", "bee");
  fs::create_directories(f.t.path / "node");
  Stdio_node node(bin, (f.t.path / "node").string());
  // Both descriptors are taken out of `node`, leaving -1 behind, because the client's close
  // callback now closes them; otherwise two owners would close the same numbers.
  const int r = std::exchange(node.from, -1), w = std::exchange(node.to, -1);
  auto client = Node_rpc::of_fds("stdio", r, w, [r, w] {
    ::close(r);
    ::close(w);
  });
  ASSERT_TRUE(client) << client.error();
  auto link = std::make_shared<Node_client_link::Link>(std::shared_ptr<Node_rpc::NodeClient>(std::move(*client)));
  f.core->mount_remote_host(nullptr, "node", link->endpoint(), false, link);
  f.core->sync_host_snapshot();

  // An empty `state` means the job has not been seen yet, so the wait continues until it is listed
  // and no longer running. After a timeout the last state seen is returned, and the comparison
  // with "done" fails.
  auto done_state = [&](std::int64_t id) {
    std::string state;
    f.drain_until([&] {
      for (auto& j : Mux_calls::snapshot_transfer_jobs(*f.core))
        if (j.id == id) state = j.state;
      return state != "running" && !state.empty();
    });
    return state;
  };
  EXPECT_EQ(mj_text(host_copy_start(*f.core, R"({"src_paths":["src"], "dst_host":"node", "dst_path":"up/"})")),
            "{:ok true :job-id 1}");
  EXPECT_EQ(done_state(1), "done");
  // `diff -r` exits with 0 only when both trees hold the same names and contents, so this covers
  // the nested file as well.
  EXPECT_EQ(std::system(("diff -r '" + (f.t.path / "src").string() + "' '" + (f.t.path / "node/up/src").string() +
                         "' >/dev/null").c_str()),
            0);
  // Without a trailing slash, and with no `back` there yet, the copied directory itself becomes
  // `back`: the file lands at `back/deep/b.txt`, not `back/src/deep/b.txt`. The upload to "up/"
  // did keep the `src` level.
  EXPECT_EQ(mj_text(host_copy_start(*f.core, R"({"src_host":"node", "src_paths":["up/src"], "dst_path":"back"})")),
            "{:ok true :job-id 2}");
  EXPECT_EQ(done_state(2), "done");
  EXPECT_TRUE(fs::exists(f.t.path / "back/deep/b.txt"));
  EXPECT_TRUE(f.errors.empty());
  link->client().close();
}

TEST(HostCopyOps, StatusLines) {
  File_transfer::CopyProgress p;
  p.done_files = 3;
  p.done_bytes = 1234;
  p.status = File_transfer::Status::Done{};
  EXPECT_EQ(copy_status_line(7, "far", "dst/", p), "Transfer #7 complete: 3 file(s), 1234 B \u2192 @far:dst/");
  // Two of five entries were links the copy does not follow: they count apart.
  p.done_files = 5;
  // The same progress object is reused, so the byte count stays at 1234; 5 entries done less 2 not
  // copied gives the 3 files in the line.
  p.skipped_files = 2;
  p.not_copied = 2;
  EXPECT_EQ(copy_status_line(7, "far", "dst/", p),
            "Transfer #7 complete: 3 file(s), 1234 B \u2192 @far:dst/ (2 not copied: symbolic links or special files)");
  p.status = File_transfer::Status::Cancelled{};
  EXPECT_EQ(copy_status_line(7, "far", "dst/", p), "Transfer #7 cancelled");
  // A failed job has no status line; its message goes through the error hook instead, as job 2
  // shows in the start-and-list test.
  p.status = File_transfer::Status::Failed{"x"};
  EXPECT_EQ(copy_status_line(7, "far", "dst/", p), std::nullopt);
}

}  // namespace
