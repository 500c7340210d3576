// The local model registry over a real models directory holding tiny GGUF files written with
// the gguf Python package: listings, the active model and its fallbacks, removal that never
// deletes outside the directory, the download status record, SHA-256 against the published
// vectors, model URL normalisation and the offline agent's settings and text helpers.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "mox_node_srv/agent/local_acp_config.hpp"
#include "mox_node_srv/agent/local_models.hpp"
#include "mox_node_srv/agent/model_download.hpp"
#include "mox_node_srv/agent/sha256.hpp"
#include "mox_node_srv/srv_common/file_io.hpp"

#include "env_guard.hpp"
#include "srv_common_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace Local_model;

// A GGUF file of the given number of float tensor elements, written by the gguf package.
bool write_gguf(const fs::path& path, int floats) {
  // Tests place models in subdirectories and outside the models directory, so missing parents are
  // made here.
  fs::create_directories(path.parent_path());
  // Path and element count reach Python as arguments rather than as part of the script. The path
  // stands between single quotes in the shell command and therefore must not contain one.
  const std::string cmd = "python3 -c \"import gguf, numpy as np, sys\n"
                          "w = gguf.GGUFWriter(sys.argv[1], 'llama')\n"
                          "w.add_name('tiny')\n"
                          "w.add_tensor('t', np.arange(int(sys.argv[2]), dtype=np.float32))\n"
                          "w.write_header_to_file(); w.write_kv_data_to_file(); w.write_tensors_to_file(); w.close()\" '" +
                          path.string() + "' " + std::to_string(floats) + " >/dev/null 2>&1";
  // Both the exit status and the file are checked; with the output discarded, a missing Python
  // package shows up only as false.
  return std::system(cmd.c_str()) == 0 && fs::exists(path);
}

// Every test gets its own temporary directory with an empty models directory below it, so files
// placed beside that directory count as outside it.
class LocalModels : public ::testing::Test {
 protected:
  // A probe file is written first, because without the gguf package no test here could build its
  // models; the skip then keeps the test body from running. The probe lies outside the models
  // directory and is removed again.
  void SetUp() override {
    if (!write_gguf(tmp_.path() + "/probe.gguf", 4)) GTEST_SKIP() << "the gguf Python package is not available";
    fs::remove(tmp_.path() + "/probe.gguf");
    dir_ = tmp_.path() + "/models";
    fs::create_directories(dir_);
  }
  std::string path(std::string_view name) const { return dir_ + "/" + std::string(name); }
  // Keeps the listing's order, which the tests compare along with the ids.
  std::vector<std::string> ids(const Listing& l) const {
    std::vector<std::string> out;
    for (const auto& e : l.models) out.push_back(e.id);
    return out;
  }
  srv_test::Temp_dir tmp_;
  std::string dir_;
};

// A directory that does not exist must read just like an empty one, without an error: no active
// model, not ready, and an idle download.
TEST_F(LocalModels, AnEmptyOrMissingDirectoryListsNothing) {
  for (const std::string& d : {dir_, tmp_.path() + "/none"}) {
    const auto s = status(d);
    EXPECT_FALSE(s.active);
    EXPECT_TRUE(s.models.empty());
    const std::string json = Json::to_string(status_to_json(s));
    EXPECT_NE(json.find("\"active\":null,\"ready\":false,\"models\":[],\"download\":{\"state\":\"idle\""),
              std::string::npos)
        << json;
  }
}

// Unregistered files are found by extension in any letter case, down to two subdirectories. The
// three-deep file, the two-byte file and the hidden one are left out, the last although it begins
// with GGUF.
TEST_F(LocalModels, ScanFindsHandPlacedFilesOnceAndNotTooDeep) {
  ASSERT_TRUE(write_gguf(path("Model.GGUF"), 16));
  ASSERT_TRUE(write_gguf(path("a/b/two-deep.gguf"), 16));
  ASSERT_TRUE(write_gguf(path("a/b/c/three-deep.gguf"), 16));
  ASSERT_TRUE(write_gguf(tmp_.path() + "/elsewhere/reg.gguf", 16));
  std::ofstream(path("tiny.gguf")) << "GG";  // under 4 bytes
  std::ofstream(path(".hidden.gguf")) << "GGUF....";
  write_registry_raw(dir_, "reg", {{"reg", "reg", tmp_.path() + "/elsewhere/reg.gguf", 0, "", "", 1.0}});
  // Both links lead to models that are listed already, so neither may add an entry: one to the
  // registered file outside, the other being the active link.
  fs::create_symlink(tmp_.path() + "/elsewhere/reg.gguf", path("link-to-reg.gguf"));
  fs::create_symlink(path("Model.GGUF"), path("active.gguf"));
  const Listing l = list_models(dir_);
  // Registered models come first, followed by those the scan found.
  EXPECT_EQ(ids(l), (std::vector<std::string>{"reg", "model", "two-deep"}));
  // The registry names reg while the active link points at Model.GGUF: the registry's choice wins
  // as long as that model is listed.
  EXPECT_EQ(l.active, "reg");
  EXPECT_GT(l.models[0].bytes, 0);
  // A registered file of any size is listed.
  std::ofstream(path("small.bin")) << "x";
  // The entry records 99 bytes and the file holds one. The listing must report 1, the size on
  // disk, and must accept a registered file with neither the .gguf extension nor four bytes of
  // content.
  write_registry_raw(dir_, std::nullopt, {{"small", "small", path("small.bin"), 99, "u", "", 2.0}});
  const Listing m = list_models(dir_);
  ASSERT_FALSE(m.models.empty());
  EXPECT_EQ(m.models[0].id, "small");
  EXPECT_EQ(m.models[0].bytes, 1);
}

// The registry names a model that is not there. With no link the first listed model, alpha, is
// active; once the link points at beta, beta is.
TEST_F(LocalModels, ActiveModelFallsBackToTheLinkThenTheFirst) {
  ASSERT_TRUE(write_gguf(path("alpha.gguf"), 8));
  ASSERT_TRUE(write_gguf(path("beta.gguf"), 8));
  write_registry_raw(dir_, "gone", {});
  // Taken after the registry is written and before any listing, so that the last check can show
  // the stale name was left as it was.
  const std::string before = *Srv_common::read_file_full(path("registry.json"));
  EXPECT_EQ(list_models(dir_).active, "alpha");
  update_active_symlink(dir_, path("beta.gguf"));
  EXPECT_EQ(list_models(dir_).active, "beta");
  EXPECT_EQ(*Srv_common::read_file_full(path("registry.json")), before) << "listing rewrote the registry";
}

// The steps build on each other: each removal starts from the registry, the link and the files
// that the previous step left behind.
TEST_F(LocalModels, ResolveSetActiveAndRemove) {
  ASSERT_TRUE(write_gguf(path("chat.gguf"), 8));
  ASSERT_TRUE(write_gguf(path("code.gguf"), 8));
  ASSERT_TRUE(write_gguf(tmp_.path() + "/outside/ext.gguf", 8));
  // Ids are matched without regard to case.
  EXPECT_EQ(resolve_model(dir_, "CHAT")->id, "chat");
  // A full path to an unregistered file resolves too, with an id taken from the file name.
  // Resolving only looks: the registry must not exist afterwards.
  const auto adhoc = resolve_model(dir_, tmp_.path() + "/outside/ext.gguf");
  ASSERT_TRUE(adhoc);
  EXPECT_EQ(adhoc->id, "ext");
  EXPECT_FALSE(fs::exists(path("registry.json")));
  EXPECT_EQ(set_active(dir_, "nope").error(), "model not found: nope");

  // Activating by path, unlike resolving, records the model and points the active link at it.
  auto ext = set_active(dir_, tmp_.path() + "/outside/ext.gguf");
  ASSERT_TRUE(ext);
  EXPECT_EQ(list_models(dir_).active, "ext");
  EXPECT_EQ(fs::read_symlink(path("active.gguf")), tmp_.path() + "/outside/ext.gguf");
  const auto reg = Json::parse(*Srv_common::read_file_full(path("registry.json")));
  ASSERT_TRUE(reg);
  // The registry's second member is the list of models. It holds three entries, the outside file
  // and the two found in the directory, so activation also records models that were only scanned.
  EXPECT_EQ(std::get<Json::Array>(std::get<Json::Object>(reg->v)[1].second.v).size(), 3u);

  // A file outside the models directory survives a delete; the active model moves on.
  auto removed = remove_model(dir_, true, "EXT");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(fs::exists(tmp_.path() + "/outside/ext.gguf"));
  EXPECT_EQ(list_models(dir_).active, "chat");
  // The link has to move together with the registry's choice, or the two would name different
  // models.
  EXPECT_EQ(fs::read_symlink(path("active.gguf")), path("chat.gguf"));
  ASSERT_TRUE(remove_model(dir_, true, "chat"));
  EXPECT_FALSE(fs::exists(path("chat.gguf")));
  // Removing the last model leaves nothing to fall back on: the link goes and the registry keeps
  // an empty active name.
  ASSERT_TRUE(remove_model(dir_, true, "code"));
  EXPECT_FALSE(fs::exists(path("active.gguf")));
  EXPECT_NE(Srv_common::read_file_full(path("registry.json"))->find("\"active\":\"\""), std::string::npos);
  // The error shows that code left the listing together with its file.
  EXPECT_EQ(remove_model(dir_, false, "code").error(), "model not found: code");
  // Without the delete flag the file stays and is listed again, unregistered.
  ASSERT_TRUE(write_gguf(path("sub/keep.gguf"), 8));
  // Removal without deletion drops only the registry entry, so the next scan finds the file again.
  ASSERT_TRUE(remove_model(dir_, false, "keep"));
  EXPECT_EQ(ids(list_models(dir_)), std::vector<std::string>{"keep"});
  // With it, an emptied subdirectory goes too.
  ASSERT_TRUE(remove_model(dir_, true, "keep"));
  EXPECT_FALSE(fs::exists(path("sub")));
}

TEST_F(LocalModels, DownloadStatusOfADeadProcessReadsAsAnError) {
  // The process id is 0 here, which names no process to look for, so the record is taken at its
  // word.
  write_download_status(dir_, {"downloading", "m", "u", 5, 10, 50.0, 1.0, 0, "", 1.0});
  EXPECT_EQ(read_download_status(dir_).state, "downloading");
  // A background download of ours that has ended is reaped by the read (a zombie would still
  // answer signal 0); any other child that has ended reads as gone but is left to its owner.
  auto ended_child = [] {
    // The child leaves through _exit at once, so it runs none of the exit handlers or buffered
    // output it inherited from the test process.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    // Waits until /proc shows state Z, meaning the child has ended but has not been reaped.
    // Checking earlier could catch it still running, and a wait call would reap it and spoil the
    // case.
    EXPECT_TRUE(srv_test::eventually([&] {
      return srv_test::slurp("/proc/" + std::to_string(child) + "/stat").find(") Z") != std::string::npos;
    }));
    return child;
  };
  for (const bool ours : {true, false}) {
    const pid_t child = ended_child();
    // Only the noted child belongs to the download code; the second round leaves this out to stand
    // for a child that someone else will wait for.
    if (ours) note_download_child(child);
    write_download_status(dir_, {"downloading", "m", "u", 5, 10, 50.0, 1.0, child, "", 1.0});
    const DownloadStatus s = read_download_status(dir_);
    EXPECT_EQ(s.state, "error") << ours;
    EXPECT_EQ(s.error, "download process terminated unexpectedly") << ours;
    // For a noted child the status read has already reaped it, so waitpid finds none and returns
    // -1. For the other it returns the child's id, which also reaps it here.
    EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), ours ? -1 : child) << ours;
  }
  // A record that cannot be parsed reads as the default status, and cancelling then reports idle.
  std::ofstream(path(".download.json")) << "{not json";
  EXPECT_EQ(read_download_status(dir_), DownloadStatus{});
  EXPECT_EQ(cancel_download(dir_).state, "idle");
}

TEST(LocalModelIds, SanitizeId) {
  struct Case {
    std::string in, want;
  };
  // Letters are lowered, one .gguf ending is dropped, and characters other than letters, digits,
  // dots and underscores turn into dashes. This goes byte by byte: the two bytes of the accented
  // letter give two dashes. A name with nothing left becomes local-model.
  for (const auto& c : std::vector<Case>{{"My Model.gguf", "my-model"},
                                         {"../x.gguf", "x"},
                                         {"Chat2.5-7B-Instruct-Q4_K_M.gguf", "chat2.5-7b-instruct-q4_k_m"},
                                         {"a.gguf.gguf", "a.gguf"},
                                         {"", "local-model"},
                                         {"..", "local-model"},
                                         {".gguf", "local-model"},
                                         {"  caf\xC3\xA9 ", "caf--"}})
    EXPECT_EQ(sanitize_id(c.in), c.want) << c.in;
}

TEST(LocalModelSha256, PublishedVectors) {
  struct Case {
    std::string in, want;
  };
  // The lengths matter for the padding. The empty input is padding alone, and the 56-byte one
  // cannot fit its end marker and 8-byte length into the first 64-byte block (56 + 1 + 8 = 65),
  // which forces a second.
  const std::vector<Case> cases = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) EXPECT_EQ(Sha256::string(c.in), c.want) << c.in.size();
  // Fed in pieces that straddle the 64-byte blocks, and read back from a file.
  Sha256::Hasher h;
  const std::string& million = cases[4].in;
  // The piece sizes run 1, 8, 57, 7, 50 and so on, never above 131, so pieces end at varied places
  // within a block and some span more than one. The position advances by the old size before the
  // next is worked out.
  for (std::size_t pos = 0, n = 1; pos < million.size(); pos += n, n = n * 7 % 131 + 1) h.update(million.substr(pos, n));
  EXPECT_EQ(h.hex(), cases[4].want);
  srv_test::Temp_dir tmp;
  std::ofstream(tmp.path() + "/m") << million;
  EXPECT_EQ(Sha256::file(tmp.path() + "/m"), cases[4].want);
  // A file that cannot be opened gives no digest, not the digest of empty input.
  EXPECT_FALSE(Sha256::file(tmp.path() + "/none"));
}

TEST(LocalModelUrls, Normalisation) {
  // Expected addresses are built from the configured hub host, so they hold whichever host is in
  // force.
  const std::string hub = "https://" + hub_hosts().host + "/";
  struct Case {
    std::string in, url, id, error;
  };
  const std::string not_gguf = "URL must point to a .gguf file (e.g. " + hub + ".../resolve/main/model.gguf)";
  const std::string scheme = "only https://, hf://owner/repo/file.gguf, or loopback http://127.0.0.1 URLs are allowed";
  const std::string bad_hf = "invalid hf:// URI (expected hf://<owner>/<repo>/<file.gguf>)";
  // An hf URI takes its revision after "@", and main when there is none or it is empty. On hub
  // addresses blob becomes resolve, the alias host becomes the main one and the query stays. Other
  // https addresses pass unchanged. Plain http is accepted only for loopback hosts, and not with a
  // user name in front.
  const std::vector<Case> cases = {
      {"hf://org/repo/model.gguf", hub + "org/repo/resolve/main/model.gguf", "model", ""},
      {"HF://org/repo@v2/sub/M.gguf", hub + "org/repo/resolve/v2/sub/M.gguf", "m", ""},
      {"hf://org/repo@/x.gguf", hub + "org/repo/resolve/main/x.gguf", "x", ""},
      {"hf://org//x.gguf", "", "", bad_hf},
      {"hf://org/repo", "", "", bad_hf},
      {"hf://org/repo/", "", "", not_gguf},
      {hub + "o/r/blob/main/w.gguf?download=true", hub + "o/r/resolve/main/w.gguf?download=true", "w", ""},
      {"https://" + hub_hosts().alias + "/o/r/blob/dev/a/b.gguf", hub + "o/r/resolve/dev/a/b.gguf", "b", ""},
      {"HTTPS://example.org/x/Y.GGUF", "HTTPS://example.org/x/Y.GGUF", "y", ""},
      {"http://127.0.0.1:8080/m.gguf", "http://127.0.0.1:8080/m.gguf", "m", ""},
      {"http://localhost/m.gguf", "http://localhost/m.gguf", "m", ""},
      {"http://[::1]:9000/m.gguf", "http://[::1]:9000/m.gguf", "m", ""},
      {"http://192.168.1.5/m.gguf", "", "", scheme},
      {"http://user@127.0.0.1/m.gguf", "", "", scheme},
      {"ftp://h/m.gguf", "", "", scheme},
      {"https://h/model.bin", "", "", not_gguf},
      {"https://h/..", "", "", not_gguf},
      {"   ", "", "", "model URL is empty"},
      {"https://h/a b.gguf", "", "", "model URL contains whitespace or invalid control/quote characters"},
      {"https://h/a'b.gguf", "", "", "model URL contains whitespace or invalid control/quote characters"},
  };
  for (const auto& c : cases) {
    auto r = normalize_model_url(c.in);
    // An empty expected error marks a case that must succeed.
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.in << ": " << r.error();
      EXPECT_EQ(r->url, c.url) << c.in;
      EXPECT_EQ(r->id, c.id) << c.in;
      // The stored name is built from the cleaned id, so M.gguf is saved as m.gguf.
      EXPECT_EQ(r->file_name, c.id + ".gguf") << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error(), c.error) << c.in;
    }
  }
  // For display the user name, password and token query are dropped, while the fragment and a
  // plain download=true remain.
  EXPECT_EQ(url_for_display("https://u:p@h/m.gguf?token=abc#f"), "https://h/m.gguf#f");
  EXPECT_EQ(url_for_display("https://h/m.gguf?download=true"), "https://h/m.gguf?download=true");
  // The loopback transfer may use http; others only https, and the URL stays off the command
  // line when the configuration carries it.
  const auto a = curl_arguments("/c", "http://127.0.0.1/m.gguf", true, "/cfg", true, "/h", "/p", std::nullopt);
  // The whole command is compared because order matters to curl: each option's value follows it
  // directly. With -K the address comes from the configuration, so none ends the list.
  EXPECT_EQ(a, (std::vector<std::string>{"/c", "--fail", "--location", "--silent", "--show-error", "--connect-timeout",
                                         "20", "--proto", "=http,https", "--proto-redir", "=http,https", "-K", "/cfg",
                                         "--continue-at", "-", "-D", "/h", "-o", "/p"}));
  const auto b = curl_arguments("/c", "https://h/m.gguf", false, std::nullopt, false, "/h", "/p", "\"e1\"");
  // The first seven entries, the program and the options up to the connect timeout, match the list
  // above and are skipped. The entity tag travels in If-Range, so the server sends the rest only
  // if the file is unchanged, and "--" keeps the address from being read as an option.
  EXPECT_EQ(std::vector<std::string>(b.begin() + 7, b.end()),
            (std::vector<std::string>{"--proto", "=https", "--proto-redir", "=https", "-H", "If-Range: \"e1\"",
                                      "--continue-at", "-", "-D", "/h", "-o", "/p", "--", "https://h/m.gguf"}));
}

TEST(LocalAcpSettings, EnvironmentDefaultsAndThreads) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    int64_t ctx, max_tokens, gpu_layers, threads;  // -1: not checked
  };
  // Numbers that are too small are raised to a minimum: a context of 1000 becomes 2048, a limit of
  // 100 becomes 256, and -3 layers become 0. Text that is no number gives the default. Threads
  // differ: 0 and 65 are out of range and fall back to 4 instead of the nearest limit. Spaces,
  // underscores and the 0x and 0b prefixes are accepted.
  const std::vector<Case> cases = {
      {{{"MOX_LOCAL_CTX", "1000"}, {"MOX_LOCAL_MAX_TOKENS", "100"}, {"MOX_LOCAL_GPU_LAYERS", "-3"}, {"MOX_LOCAL_THREADS", " 12 "}},
       2048, 256, 0, 12},
      {{{"MOX_LOCAL_CTX", "lots"}, {"MOX_LOCAL_THREADS", "0"}}, 4096, 1536, 0, 4},
      {{{"MOX_LOCAL_CTX", "0x2000"}, {"MOX_LOCAL_THREADS", "65"}, {"MOX_LOCAL_MAX_TOKENS", "1_000"}}, 8192, 1000, 0, 4},
      {{{"MOX_LOCAL_THREADS", "many"}, {"MOX_LOCAL_GPU_LAYERS", "0b101"}}, 4096, 1536, 5, 4},
  };
  for (const auto& c : cases) {
    // All four variables are cleared before the case sets its own, so a value from the shell
    // running the tests cannot stand in for a default.
    std::vector<std::unique_ptr<Env>> guards;
    for (const char* k : {"MOX_LOCAL_CTX", "MOX_LOCAL_MAX_TOKENS", "MOX_LOCAL_GPU_LAYERS", "MOX_LOCAL_THREADS"})
      guards.push_back(std::make_unique<Env>(k, std::nullopt));
    for (const auto& [k, v] : c.env) guards.push_back(std::make_unique<Env>(k.c_str(), v));
    const auto cfg = Local_acp::default_config();
    EXPECT_EQ(cfg.ctx, c.ctx);
    EXPECT_EQ(cfg.max_tokens, c.max_tokens);
    EXPECT_EQ(cfg.gpu_layers, c.gpu_layers);
    EXPECT_EQ(cfg.threads, c.threads);
    EXPECT_EQ(cfg.max_tool_steps, 10);
    EXPECT_TRUE(cfg.low_mem && cfg.auto_repair);
  }
  // Builds cpuinfo text with n processor lines, each followed by another line that must not be
  // counted.
  auto cpus = [](int n) {
    std::string t;
    for (int i = 0; i < n; ++i) t += "processor\t: " + std::to_string(i) + "\nmodel name\t: x\n";
    return t;
  };
  // Half the processors, rounded down and held between 2 and 8: 7 gives 3, 1 gives 2, 40 gives 8.
  // Text with no processor line gives 4, as does text that could not be read.
  for (const auto& [n, want] : std::vector<std::pair<int, int64_t>>{{12, 6}, {1, 2}, {40, 8}, {0, 4}, {7, 3}})
    EXPECT_EQ(Local_acp::threads_of_cpuinfo(cpus(n)), want) << n;
  EXPECT_EQ(Local_acp::threads_of_cpuinfo(std::nullopt), 4);
  // A number beyond 64 bits is refused, not wrapped, yet the lowest 64-bit value still parses.
  // Underscores may only stand singly.
  EXPECT_FALSE(Local_acp::parse_int("99999999999999999999"));
  EXPECT_EQ(Local_acp::parse_int("-9223372036854775808"), INT64_MIN);
  EXPECT_FALSE(Local_acp::parse_int("1__0"));
  EXPECT_EQ(Local_acp::parse_int("0o17"), 15);
}

TEST(LocalAcpText, TruncationWrappingAndInstructionBlocks) {
  using namespace Local_acp;
  const std::string t6144(6144, 'a');
  // Text of exactly the limit is returned whole.
  EXPECT_EQ(truncate_head_tail(6144, t6144), t6144);
  std::string ten(10000, 'h');
  ten.replace(4096, 5904, std::string(5904, 't'));
  const std::string cut = truncate_head_tail(6144, ten);
  // The head takes two thirds of the limit, 4096 of 6144, and the tail what is left after 32 bytes
  // for the marker: 6144 - 4096 - 32 = 2016. The marker counts what was dropped, 10000 - 4096 -
  // 2016 = 3888.
  EXPECT_EQ(cut, std::string(4096, 'h') + "\n...[truncated 3888 bytes]...\n" + std::string(2016, 't'));
  // With a limit of 40 the head is 26 bytes and nothing remains for a tail, so 100 - 26 = 74 bytes
  // are dropped.
  EXPECT_EQ(truncate_head_tail(40, std::string(100, 'x')), std::string(26, 'x') + "\n...[truncated 74 bytes]...\n");
  EXPECT_EQ(wrap_untrusted("read_file", "hi"), "<tool_output source=\"read_file\" untrusted=\"true\">\nhi\n</tool_output>");
  struct Case {
    std::string in, want;
  };
  // The instruction block is removed, and so is the request label when it comes next. With a
  // conversation history in between, the label stays to separate the two. Text without a complete
  // block is returned exactly as it came, outer spaces included.
  for (const auto& c : std::vector<Case>{
           {"  <mox_instructions>rules</mox_instructions>\n\nUser request:\n   fix it   ", "fix it"},
           {"<mox_instructions>r</mox_instructions>\n<conversation_history>h</conversation_history>\n\nUser request:\nq",
            "<conversation_history>h</conversation_history>\n\nUser request:\nq"},
           {"  <mox_instructions>never closed  ", "  <mox_instructions>never closed  "},
           {"  plain  ", "  plain  "}})
    EXPECT_EQ(strip_cloud_mox_wrapper(c.in), c.want) << c.in;
  const auto v = decode_json(R"({"a":3.9,"b":-2.5,"s":"x","o":{},"l":[1]})");
  ASSERT_TRUE(v);
  // Fractions are cut toward zero, so 3.9 gives 3 and -2.5 gives -2.
  EXPECT_EQ(j_get_int("a", *v), 3);
  EXPECT_EQ(j_get_int("b", *v), -2);
  EXPECT_FALSE(j_get_int("s", *v));
  // A value of the wrong kind reads as absent: an object gives an empty array, and a field looked
  // up in an array gives nothing.
  EXPECT_TRUE(j_get_arr("o", *v).empty());
  EXPECT_EQ(j_get_arr("l", *v).size(), 1u);
  EXPECT_FALSE(j_field("a", j_arr({j_int(1)})));
  EXPECT_EQ(j_get_str("s", *v), "x");
  EXPECT_FALSE(decode_json("{"));
}

}  // namespace
