// Model downloads through the real curl from a loopback HTTP server (model_server.py) that
// honours or refuses ranges, changes its file, serves HTML, drops or stalls a transfer: a
// partial file is resumed only when it still is the same file, cancels and bad files leave
// nothing behind, and the hub token never shows in a process list or a file outside the
// transfer's private directory.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <dirent.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "mox_node_srv/agent/local_models.hpp"
#include "mox_node_srv/agent/model_download.hpp"
#include "mox_node_srv/agent/sha256.hpp"
#include "mox_node_srv/srv_common/exe_search.hpp"
#include "mox_node_srv/srv_common/file_io.hpp"

#include "env_guard.hpp"
#include "srv_common_fixture.hpp"
#include "test_paths.hpp"

namespace {

namespace fs = std::filesystem;
using namespace Local_model;
using srv_test::eventually;

using srv_test::slurp;

bool write_gguf(const fs::path& path, int floats, int seed) {
  fs::create_directories(path.parent_path());
  const std::string cmd = "python3 -c \"import gguf, numpy as np, sys\n"
                          "w = gguf.GGUFWriter(sys.argv[1], 'llama')\n"
                          "w.add_name('tiny')\n"
                          "w.add_tensor('t', np.arange(int(sys.argv[2]), dtype=np.float32) + int(sys.argv[3]))\n"
                          "w.write_header_to_file(); w.write_kv_data_to_file(); w.write_tensors_to_file(); w.close()\" '" +
                          path.string() + "' " + std::to_string(floats) + " " + std::to_string(seed) +
                          " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0 && fs::exists(path);
}

class ModelDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Srv_common::find_executable("curl")) GTEST_SKIP() << "curl is not installed";
    root_ = tmp_.path();
    fs::create_directories(root_ + "/srv/files");
    fs::create_directories(root_ + "/tmp");
    models_ = root_ + "/models";
    if (!write_gguf(root_ + "/srv/files/m.gguf", 250000, 0)) GTEST_SKIP() << "the gguf Python package is not available";
    set_mode("normal");
    // Made before the fork: the child only execs.
    const std::string script = MOX_SOURCE_DIR + "/tests/mox_node_srv/model_server.py";
    server_ = ::fork();
    if (server_ == 0) {
      ::execlp("python3", "python3", script.c_str(), (root_ + "/srv").c_str(),
               (root_ + "/port").c_str(), nullptr);
      ::_exit(127);
    }
    ASSERT_TRUE(eventually([&] { return fs::exists(root_ + "/port"); })) << "the test server did not start";
    port_ = slurp(root_ + "/port");
    url_ = "http://127.0.0.1:" + port_ + "/m.gguf";
  }
  void TearDown() override {
    if (server_ > 0) {
      ::kill(server_, SIGTERM);
      ::waitpid(server_, nullptr, 0);
    }
  }
  void set_mode(const std::string& m) {
    std::ofstream(root_ + "/srv/mode.tmp") << m;
    fs::rename(root_ + "/srv/mode.tmp", root_ + "/srv/mode");
  }
  std::string log() const { return slurp(root_ + "/srv/requests.log"); }
  std::string source() const { return slurp(root_ + "/srv/files/m.gguf"); }
  std::string part() const { return models_ + "/m.gguf.part"; }
  std::int64_t part_size() const { return file_size_opt(part()).value_or(0); }
  Download_request request(std::optional<std::string> sha = std::nullopt) const {
    return {models_, std::nullopt, std::move(sha), true, url_};
  }
  // The transfer program this process started, found by its parent id.
  pid_t curl_child() const {
    DIR* d = ::opendir("/proc");
    pid_t found = -1;
    while (auto* e = d ? ::readdir(d) : nullptr) {
      if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
      const std::string stat = slurp(std::string("/proc/") + e->d_name + "/stat");
      const std::size_t close = stat.rfind(')');
      if (close == std::string::npos || stat.find("(curl)") == std::string::npos) continue;
      if (std::atoi(stat.c_str() + close + 4) == ::getpid()) found = std::atoi(e->d_name);
    }
    if (d) ::closedir(d);
    return found;
  }

  srv_test::Temp_dir tmp_;
  Env tmpdir_{"TMPDIR", tmp_.path() + "/tmp"};
  Env token_{"HF_TOKEN", std::nullopt};
  std::string root_, models_, port_, url_;
  pid_t server_ = -1;
};

TEST_F(ModelDownload, DownloadChecksRegistersAndActivates) {
  std::vector<DownloadStatus> seen;
  const std::string digest = Sha256::string(source());
  auto r = download_model(request(" " + std::string(1, char(std::toupper(digest[0]))) + digest.substr(1) + " "),
                          [&](const DownloadStatus& s) { seen.push_back(s); });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->id, "m");
  EXPECT_EQ(r->path, models_ + "/m.gguf");
  EXPECT_EQ(r->sha256, digest);
  EXPECT_EQ(slurp(r->path), source());
  EXPECT_FALSE(fs::exists(part()));
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.front().state, "downloading");
  EXPECT_EQ(seen.back().state, "done");
  EXPECT_EQ(seen.back().pct, 100.0);
  EXPECT_EQ(read_download_status(models_).state, "done");
  EXPECT_EQ(list_models(models_).active, "m");
  EXPECT_EQ(fs::read_symlink(models_ + "/active.gguf"), models_ + "/m.gguf");
  // A second model without activation leaves the active one; fetching it again replaces its
  // entry rather than adding one.
  Download_request other = request();
  other.name = "Other Model";
  other.activate = false;
  ASSERT_TRUE(download_model(other));
  ASSERT_TRUE(download_model(other));
  const Listing l = list_models(models_);
  EXPECT_EQ(l.active, "m");
  ASSERT_EQ(l.models.size(), 2u);
  EXPECT_EQ(l.models[0].id, "other-model");
  // Nothing of the transfer's own is left in the temporary directory.
  EXPECT_TRUE(fs::is_empty(root_ + "/tmp"));
}

// curl writes through a buffer of its own: a stalled transfer's partial file holds nearly,
// not exactly, what the server sent.
constexpr std::int64_t curl_buffer_slack = 65536;

TEST_F(ModelDownload, KilledTransferResumesAgainstTheWholeSize) {
  const std::int64_t total = std::int64_t(source().size());
  set_mode("stall 300000");
  auto first = std::async(std::launch::async, [&] { return download_model(request()); });
  ASSERT_TRUE(eventually([&] { return part_size() >= 300000 - curl_buffer_slack; }));
  pid_t curl = -1;
  ASSERT_TRUE(eventually([&] { return (curl = curl_child()) > 0; }));
  ::kill(curl, SIGKILL);
  auto r1 = first.get();
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error(), "download interrupted by signal 9");
  const std::int64_t kept = part_size();
  EXPECT_GT(kept, 0);
  EXPECT_EQ(read_download_status(models_).state, "error");

  // The next attempt starts at once from the partial file, asks for the rest only if the file
  // is still the same, and measures its progress against the whole file.
  set_mode("stall 200000");
  std::vector<DownloadStatus> seen;
  std::mutex m;
  auto second = std::async(std::launch::async, [&] {
    return download_model(request(), [&](const DownloadStatus& s) {
      std::lock_guard g(m);
      seen.push_back(s);
    });
  });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard g(m);
    return !seen.empty() && seen.back().downloaded_bytes >= kept + 200000 - curl_buffer_slack &&
           seen.back().total_bytes > 0;
  }));
  {
    std::lock_guard g(m);
    EXPECT_EQ(seen.front().downloaded_bytes, kept);
    EXPECT_EQ(seen.back().total_bytes, total);
    EXPECT_NEAR(seen.back().pct, 100.0 * double(seen.back().downloaded_bytes) / double(total), 0.01);
  }
  EXPECT_NE(log().find("range=bytes=" + std::to_string(kept) + "- if-range=\""), std::string::npos) << log();
  set_mode("normal");  // the stalled answer ends short
  ASSERT_FALSE(second.get());
  const std::int64_t again = part_size();
  auto r3 = download_model(request());
  ASSERT_TRUE(r3) << r3.error();
  EXPECT_EQ(slurp(r3->path), source());
  EXPECT_NE(log().find("range=bytes=" + std::to_string(again) + "- if-range=\""), std::string::npos) << log();
  EXPECT_NE(log().find("-> 206 normal"), std::string::npos) << log();
}

TEST_F(ModelDownload, APartialFileOfAnotherVersionOrWithoutRangesStartsOver) {
  struct Case {
    std::string name;
    std::function<void()> between;
    std::string after_mode;
  };
  const std::vector<Case> cases = {
      {"the file changed", [&] { ASSERT_TRUE(write_gguf(root_ + "/srv/files/m.gguf", 260000, 7)); }, "normal"},
      {"the server refuses ranges", [] {}, "norange"},
  };
  for (const auto& c : cases) {
    fs::remove_all(models_);
    fs::remove(root_ + "/srv/requests.log");
    set_mode("drop 100000");
    auto r1 = download_model(request());
    ASSERT_FALSE(r1) << c.name;
    EXPECT_TRUE(r1.error().starts_with("download failed (exit 18): curl: (18)")) << r1.error();
    ASSERT_EQ(part_size(), 100000) << c.name;
    c.between();
    set_mode(c.after_mode);
    auto r2 = download_model(request());
    ASSERT_TRUE(r2) << c.name << ": " << r2.error();
    EXPECT_EQ(slurp(r2->path), source()) << c.name << " joined two versions";
    const std::string l = log();
    EXPECT_NE(l.find("range=bytes=100000-"), std::string::npos) << c.name << "\n" << l;
    EXPECT_NE(l.rfind("range=- if-range=- - -> 200"), std::string::npos) << c.name << "\n" << l;
  }
  // A partial file with no record of where it came from is not trusted either.
  fs::remove_all(models_);
  fs::create_directories(models_);
  std::ofstream(part()) << "GGUF-from-somewhere-else";
  auto r = download_model(request());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(slurp(r->path), source());
}

TEST_F(ModelDownload, CancelStopsTheTransferAndRemovesThePart) {
  set_mode("stall 300000");
  auto run = std::async(std::launch::async, [&] { return download_model(request()); });
  ASSERT_TRUE(eventually([&] { return part_size() >= 300000 - curl_buffer_slack; }));
  EXPECT_EQ(cancel_download(models_).state, "cancelled");
  auto r = run.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "download cancelled");
  EXPECT_FALSE(fs::exists(part()));
  const DownloadStatus s = read_download_status(models_);
  EXPECT_EQ(s.state, "cancelled");
  EXPECT_EQ(s.error, "cancelled by user");
  EXPECT_EQ(cancel_download(models_).state, "cancelled");
  set_mode("normal");
}

TEST_F(ModelDownload, BadFilesAreRefusedAndLeaveNothing) {
  struct Case {
    std::string name, mode;
    std::optional<std::string> sha;
    std::string error_start;
  };
  const std::string actual = Sha256::string(source());
  const std::vector<Case> cases = {
      {"an HTML page", "html", std::nullopt, "downloaded file is not a valid GGUF binary (missing 'GGUF' header"},
      {"a wrong digest", "normal", std::string(64, 'a'), "SHA-256 mismatch: expected " + std::string(64, 'a') + ", got " + actual},
      {"a missing file", "normal", std::nullopt, "download failed (exit 22): curl: (22)"},
  };
  for (const auto& c : cases) {
    set_mode(c.mode);
    Download_request req = request(c.sha);
    if (c.name == "a missing file") req.url = "http://127.0.0.1:" + port_ + "/absent.gguf";
    auto r = download_model(req);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().starts_with(c.error_start)) << c.name << ": " << r.error();
    EXPECT_FALSE(fs::exists(part())) << c.name;
    const DownloadStatus s = read_download_status(models_);
    EXPECT_EQ(s.state, "error") << c.name;
    EXPECT_EQ(s.error, r.error()) << c.name;
    EXPECT_TRUE(list_models(models_).models.empty()) << c.name;
  }
}

// The hub only answers over HTTPS, which the loopback server does not speak: a stand-in for
// curl on PATH records what it was given and what the process list shows (reading the access
// configuration uses it up), then runs the real curl, whose TLS handshake fails.
TEST_F(ModelDownload, HubTokenStaysOutOfCommandLinesAndFiles) {
  const std::string token = "hf_secret_4242_token";
  const std::string bin = root_ + "/bin";
  fs::create_directories(bin);
  const std::string rec = root_ + "/rec";
  std::ofstream(bin + "/curl") << "#!/bin/sh\n"
                                  "ps -eo args > " + rec + ".ps\n"
                                  "printf '%s\\n' \"$@\" > " + rec + ".argv\n"
                                  "prev=\n"
                                  "for a in \"$@\"; do\n"
                                  "  if [ \"$prev\" = -K ]; then\n"
                                  "    stat -L -c %F \"$a\" > " + rec + ".kind\n"
                                  "    grep -c 'header = \"Authorization: Bearer ' \"$a\" > " + rec + ".header\n"
                                  "    echo \"$a\" > " + rec + ".cfg\n"
                                  "  fi\n"
                                  "  prev=$a\n"
                                  "done\n"
                                  "exec " + *Srv_common::find_executable("curl") + " \"$@\"\n";
  fs::permissions(bin + "/curl", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  Env path_env("PATH", bin + ":" + (path ? path : "/usr/bin:/bin"));
  Env hub("MOX_MODEL_HUB_HOST", "127.0.0.1:" + port_);
  Env tok("HF_TOKEN", " " + token + "\n");
  Download_request req = request();
  req.url = "hf://org/repo/m.gguf";
  auto r = download_model(req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("download failed (exit ")) << r.error();
  EXPECT_EQ(r.error().find(token), std::string::npos);
  ASSERT_TRUE(fs::exists(rec + ".argv")) << "the stand-in did not run";
  // The configuration came through a pipe: there was never a file to leave behind.
  EXPECT_EQ(slurp(rec + ".cfg"), "/dev/fd/3\n");
  EXPECT_EQ(slurp(rec + ".kind"), "fifo\n");
  EXPECT_EQ(slurp(rec + ".header"), "1\n");
  EXPECT_EQ(slurp(rec + ".argv").find(token), std::string::npos);
  EXPECT_EQ(slurp(rec + ".ps").find(token), std::string::npos);
  // No file anywhere in the test's tree (temporary directory, models, records) holds it.
  for (const auto& e : fs::recursive_directory_iterator(root_)) {
    if (e.is_regular_file()) {
      EXPECT_EQ(slurp(e.path()).find(token), std::string::npos) << e.path();
    }
  }
}

}  // namespace
