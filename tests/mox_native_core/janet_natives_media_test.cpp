// The identity, digest, encoding, image, system-monitor, audio and frame-channel natives
// through a real VM: published BLAKE3 and RFC 4648 vectors, PngSuite files by path and by
// bytes, the live /proc capture, real signals to a real child, and a real frame channel.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "blake3_vectors.hpp"
#include "janet_vm_fixture.hpp"
#include "mox_native_core/janet_smon.hpp"
#include "mox_native_core/shm_chan.hpp"
#include "mox_sysmon/sample.hpp"
#include "test_paths.hpp"

// Runs short Janet programs inside the fixture's VM and checks in C++ what the natives hand back.
// The usual path is def, which binds an expression's value to a name and returns it, then key,
// num, bytes or numbers to pull C++ values out. Later script text can refer to those names, as the
// hashing and image tests do. Two tests also work from the C++ side: one feeds the snapshot
// decoder directly, the other holds the owner end of a frame channel while the script acts as
// producer. The environ declaration serves posix_spawn, which takes the child's environment
// explicitly.
extern char** environ;

namespace janet_natives_test {
namespace {

namespace fs = std::filesystem;
namespace Shm = Mox_native_core::Shm_chan;

// The trailing slash lets file names be appended directly, and it makes the bare value usable as
// the directory case in the image table.
const std::string png_dir = MOX_TESTDATA_DIR + "/pngsuite/";

// A fresh directory in the build tree.
fs::path scratch(const std::string& name) {
  // Old contents go first because fs::copy_file throws when its target exists, so a second run
  // would otherwise fail. Two calls with the same name wipe each other's files; callers that need
  // both directories must use different names.
  const fs::path d = fs::path(MOX_BINARY_DIR) / "tests" / "janet_natives_media" / name;
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

using Media = Natives;

// Checks the identity values twice: first the defaults of a VM without context, then the values
// after a context is set.
TEST_F(Media, Identity) {
  EXPECT_EQ(bytes(def("v", "(mox/version)")), "0.1.0");
  // The runtime actually linked, as the host reports it.
  EXPECT_EQ(bytes(def("v", "(mox/janet-version)")), mox_janet_version());
  EXPECT_EQ(bytes(def("v", "(mox/root-dir)")), ".");
  Janet self = def("s", "(mox/vm-self)");
  EXPECT_EQ(num(key(self, "id")), 0);
  EXPECT_EQ(bytes(key(self, "name")), "main");
  EXPECT_EQ(bytes(key(self, "source")), "");
  mox_janet_vm_set_context(vm, "/ctl", 7, 3, "app");
  char *o, *e, *v;
  const std::string code = "(def s (mox/vm-self))";
  // Calls the evaluator directly because the source name is an argument of the call, and the table
  // built by this code must report that very name. The result is fetched afterwards with get,
  // since the evaluator itself returns just strings.
  ASSERT_EQ(mox_janet_vm_eval(vm, code.data(), code.size(), "apps/game.janet", 0, &o, &e, &v), 0);
  free(o), free(e), free(v);
  self = get("s");
  EXPECT_EQ(num(key(self, "id")), 7);
  EXPECT_EQ(num(key(self, "domain-id")), 3);
  EXPECT_EQ(bytes(key(self, "name")), "app");
  EXPECT_EQ(bytes(key(self, "source")), "apps/game.janet");
  EXPECT_EQ(bytes(key(self, "root-dir")), ".");
}

TEST_F(Media, Blake3PublishedVectors) {
  const auto vectors = blake3_vectors::published();
  // Pins the count, because the loop below would pass without checking anything if the list came
  // back empty.
  EXPECT_EQ(vectors.size(), 35u);
  for (const auto& v : vectors) {
    const std::string len = std::to_string(v.input_len);
    // The input is the repeating pattern 0 to 250, built inside the VM. For a length of 1024, byte
    // 251 is 0 again and the last byte is 1023 % 251 = 19.
    const std::string fill = "(def in (buffer/new " + len + ")) (for i 0 " + len + " (buffer/push-byte in (% i 251)))";
    ASSERT_EQ(eval(fill).rc, 0);
    EXPECT_EQ(bytes(def("h", "(mox/blake3 in)")), v.hash) << "input length " << len;
    // The hex call above takes a buffer and this one a string, so both byte types are hashed and
    // must agree. The extra true asks for the 32 raw bytes, which come back as a buffer.
    const std::string raw = bytes(def("r", "(mox/blake3 (string in) true)"));
    ASSERT_EQ(raw.size(), 32u);
    EXPECT_TRUE(janet_checktype(get("r"), JANET_BUFFER));
    std::string hex;
    // The loop variable is unsigned so that bytes from 0x80 up give two digits, and the zero
    // padding keeps a byte such as 0x0a from shrinking to one digit.
    for (unsigned char b : raw) hex += std::format("{:02x}", b);
    EXPECT_EQ(hex, v.hash);
  }
}

TEST_F(Media, Base64Rfc4648Vectors) {
  // Inputs are Janet source literals, hence the inner quotes. The last one is a buffer with high
  // bytes and a final zero: ff fe fd splits into 63, 63, 59, 61, which is "//79", and the lone 00
  // gives "AA==". An encoder that stopped at a zero byte would lose that tail.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"\"\"", ""},           {"\"f\"", "Zg=="},         {"\"fo\"", "Zm8="},        {"\"foo\"", "Zm9v"},
      {"\"foob\"", "Zm9vYg=="}, {"\"fooba\"", "Zm9vYmE="}, {"\"foobar\"", "Zm9vYmFy"}, {"\"ab\"", "YWI="},
      {"@\"\\xff\\xfe\\xfd\\0\"", "//79AA=="},
  };
  for (const auto& c : cases) EXPECT_EQ(bytes(def("b", std::string("(mox/base64-encode ") + c.in + ")")), c.out) << c.in;
}

TEST_F(Media, ImageDecodeFromPathsAndBytes) {
  // The argument is a path, a buffer or a string of file bytes, with optional size limits. Limits
  // of 16 by 8 turn a 32 by 32 picture into 8 by 8: the tighter limit decides and the aspect ratio
  // stays. A damaged file, a missing file, a directory, bytes with just a PNG signature and a
  // plain number must all give nil rather than raise an error.
  struct Case {
    std::string arg;
    int width, height;  // 0: nil
  } cases[] = {
      {"\"" + png_dir + "basn2c08.png\"", 32, 32},
      {"\"" + png_dir + "basn6a16.png\" 16 8", 8, 8},
      {"\"" + png_dir + "basi3p02.png\"", 32, 32},
      {"(slurp \"" + png_dir + "basn0g04.png\")", 32, 32},
      {"(string (slurp \"" + png_dir + "basn0g04.png\"))", 32, 32},
      {"\"" + png_dir + "xcrn0g04.png\"", 0, 0},
      {"\"" + png_dir + "no-such-file.png\"", 0, 0},
      {"\"" + png_dir + "\"", 0, 0},
      {"\"\\x89PNG\\r\\n\\x1a\\nbroken\"", 0, 0},
      {"42", 0, 0},
  };
  for (const auto& c : cases) {
    const Janet img = def("img", "(mox/image-decode " + c.arg + ")");
    if (c.width == 0) {
      EXPECT_TRUE(janet_checktype(img, JANET_NIL)) << c.arg;
      continue;
    }
    ASSERT_FALSE(janet_checktype(img, JANET_NIL)) << c.arg;
    EXPECT_EQ(num(key(img, "width")), c.width) << c.arg;
    EXPECT_EQ(num(key(img, "height")), c.height) << c.arg;
    EXPECT_TRUE(janet_checktype(key(img, "rgba"), JANET_BUFFER));
    // Four bytes per pixel whatever the source's colour type, so a 32 by 32 greyscale file still
    // yields 4096 bytes.
    EXPECT_EQ(bytes(key(img, "rgba")).size(), size_t(c.width * c.height * 4)) << c.arg;
    // The key is the one the scene packer computes for the same texture.
    const std::string packed = bytes(def("s", "(mox/wgpu-pack nil nil nil nil nil [{:texture img}])"));
    // Skips to the texture key of the first draw: the 32-byte header, four kind and state bytes,
    // an empty source length, two entry names of seven letters with 2-byte lengths, forty floats
    // and two empty data lengths. That is offset 226. A change to the default entry names or the
    // record layout moves it.
    EXPECT_EQ(packed.substr(32 + 4 + 4 + 2 * (2 + 7) + 160 + 4 + 4, 8), bytes(key(img, "key"))) << c.arg;
  }
}

// Gives the VM its own root directory. The returned pointer refers to the text of root_, so the
// string has to be a member; a local one would leave the pointer dangling. Another call would
// clear the directory and replace the string.
class MediaInRoot : public Natives {
 protected:
  const char* root_dir() override {
    root_ = scratch("root").string();
    return root_.c_str();
  }
  std::string root_;
};

TEST_F(MediaInRoot, RelativeImagePathsTryTheRootFirst) {
  const fs::path cwd = scratch("cwd");
  // Both directories get a pic.png with different pictures, so the decoded pixels tell which one
  // was found. A third name exists just in the working directory, to exercise the fallback.
  fs::copy_file(png_dir + "basn2c08.png", fs::path(root_) / "pic.png");
  fs::copy_file(png_dir + "basn0g01.png", cwd / "pic.png");
  fs::copy_file(png_dir + "basn0g01.png", cwd / "only-here.png");
  // The unnamed stream creates a file of zero bytes and closes it at the end of the statement.
  std::ofstream(fs::path(root_) / "empty.png");
  fs::copy_file(png_dir + "basn0g01.png", cwd / "empty.png");
  const fs::path old = fs::current_path();
  // The working directory belongs to the whole process, so it is restored at the end. The checks
  // in between are EXPECT, not ASSERT, because a failed ASSERT would return before the restore and
  // later tests would run from here.
  fs::current_path(cwd);
  EXPECT_EQ(bytes(def("r", "(mox/root-dir)")), root_);
  const std::string in_root = bytes(key(def("a", "(mox/image-decode \"pic.png\")"), "rgba"));
  EXPECT_EQ(in_root, bytes(key(def("b", "(mox/image-decode \"" + root_ + "/pic.png\")"), "rgba")));
  // Shows that the two pictures really decode to different pixels; without this, the equality
  // above would prove nothing about which file was chosen.
  EXPECT_NE(in_root, bytes(key(def("c", "(mox/image-decode \"" + (cwd / "pic.png").string() + "\")"), "rgba")));
  EXPECT_FALSE(janet_checktype(def("d", "(mox/image-decode \"only-here.png\")"), JANET_NIL));
  // An empty file under the root is not an image; the search goes on to the name as given.
  EXPECT_FALSE(janet_checktype(def("e", "(mox/image-decode \"empty.png\")"), JANET_NIL));
  // Now both candidates are empty, so the search runs out and the result is nil.
  std::ofstream(cwd / "empty.png", std::ios::trunc);
  EXPECT_TRUE(janet_checktype(def("e", "(mox/image-decode \"empty.png\")"), JANET_NIL));
  fs::current_path(old);
}

// Values of a running machine cannot be fixed in advance, so this compares with what the process
// can ask the system itself and otherwise checks relations and types.
TEST_F(Media, SysmonCaptureOfTheLiveSystem) {
  const Janet s = def("s", "(mox/sysmon-capture)");
  char host[256] = {};
  // One byte less than the zeroed array is offered, so the name ends in a zero even if it was cut
  // to fit.
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(bytes(key(s, "hostname")), host);
  EXPECT_EQ(bytes(key(s, "os-arch")).substr(0, 5), "linux");
  EXPECT_GE(num(key(s, "ncpu")), 1);
  EXPECT_EQ(numbers(key(s, "load")).size(), 3u);
  const Janet mem = key(s, "mem");
  EXPECT_GT(num(key(mem, "total")), 0);
  // Holds exactly because the three numbers come from one capture; reading them in separate
  // captures would let them drift apart.
  EXPECT_EQ(num(key(mem, "used")), num(key(mem, "total")) - num(key(mem, "avail")));
  EXPECT_TRUE(janet_checktype(key(mem, "slab"), JANET_NIL));
  EXPECT_GT(num(key(key(s, "cpu"), "user-ns")), 0);
  bool found_self = false;
  const Janet* procs;
  int32_t n;
  ASSERT_TRUE(janet_indexed_view(key(s, "procs"), &procs, &n));
  // This process is the one entry that must exist during the capture, which makes it a dependable
  // row to check. The flag is needed since a list without it would otherwise skip the checks
  // inside.
  for (int32_t i = 0; i < n; ++i)
    if (num(key(procs[i], "pid")) == getpid()) {
      found_self = true;
      EXPECT_EQ(num(key(procs[i], "ppid")), getppid());
      EXPECT_EQ(bytes(key(procs[i], "state")).size(), 1u);
      EXPECT_GT(num(key(procs[i], "rss")), 0);
    }
  EXPECT_TRUE(found_self);
  const Janet* nets;
  ASSERT_TRUE(janet_indexed_view(key(s, "nets"), &nets, &n));
  // Checks the type alone, as interfaces differ between machines; an empty list passes too.
  for (int32_t i = 0; i < n; ++i) EXPECT_TRUE(janet_checktype(key(nets[i], "loopback"), JANET_BOOLEAN));
}

TEST_F(Media, SmonSectionsAndTheirTruncationErrors) {
  // Builds a sample by hand with mostly different numbers, so that two swapped fields show up as a
  // wrong value. The fractions 7.5, 0.5, 0.25 and 0.125 are exact in binary and can be compared
  // for equality.
  mox_sysmon::SysmonSample in;
  in.mono_ns = 5, in.wall_sec = 6, in.hostname = "h", in.os_arch = "linux/x86_64", in.uptime_sec = 7.5;
  in.ncpu = 2, in.page_size = 4096, in.load1 = 0.5, in.load5 = 0.25, in.load15 = 0.125;
  in.agg_cpu = {1, 2, 3, 4, 5, 6, 7};
  in.cores = {{0, {1, 1, 1, 1, 1, 1, 1}}};
  in.mem_total = 100, in.mem_free = 10, in.mem_available = 40, in.mem_cached = 3, in.mem_buffers = 2;
  in.swap_total = 50, in.swap_free = 20;
  in.disks = {{"sda", 1, 2, 3, 4, 5}};
  in.nets = {{"lo", true, 11, 12, 13, 14, 15, 16}};
  mox_sysmon::smon_proc_t p;
  p.pid = 42, p.ppid = 1, p.state = 'S', p.threads = 3, p.user = "u", p.name = "n", p.cmdline = "n -x";
  p.cpu_user_ns = 9, p.rss_bytes = 4096, p.net_sockets = 2;
  in.procs = {p};
  const std::string wire = mox_sysmon::encode_raw_sample(in);

  const auto full = Mox_janet_natives::smon_to_janet(wire);
  ASSERT_TRUE(full.has_value()) << full.error();
  const Janet s = *full;
  EXPECT_EQ(num(key(s, "uptime-sec")), 7.5);
  EXPECT_EQ(numbers(key(s, "load")), (std::vector<double>{0.5, 0.25, 0.125}));
  EXPECT_EQ(num(key(key(s, "cpu"), "steal-ns")), 7);
  // Derived, not stored: 100 total less 40 available is 60. Using the free figure instead would
  // give 90.
  EXPECT_EQ(num(key(key(s, "mem"), "used")), 60);
  EXPECT_EQ(num(key(key(s, "mem"), "swap-free")), 20);
  // Unwrapping does not check the type, so this relies on the section being a Janet array with at
  // least one entry.
  const Janet disk = janet_unwrap_array(key(s, "disks"))->data[0];
  EXPECT_EQ(bytes(key(disk, "name")), "sda");
  EXPECT_EQ(num(key(disk, "io-ms")), 5);
  const Janet net = janet_unwrap_array(key(s, "nets"))->data[0];
  EXPECT_TRUE(janet_unwrap_boolean(key(net, "loopback")));
  EXPECT_EQ(num(key(net, "rx-packets")), 12);
  // The sample's six counters run from 11 to 16. Expecting 12, 14 and 15 for these three keys
  // proves that the reader steps over the 13 between them.
  EXPECT_EQ(num(key(net, "tx-bytes")), 14);
  EXPECT_EQ(num(key(net, "tx-packets")), 15);
  const Janet proc = janet_unwrap_array(key(s, "procs"))->data[0];
  EXPECT_EQ(bytes(key(proc, "state")), "S");
  EXPECT_EQ(bytes(key(proc, "cmd")), "n -x");
  EXPECT_EQ(num(key(proc, "threads")), 3);
  EXPECT_EQ(num(key(proc, "rss")), 4096);
  EXPECT_EQ(num(key(proc, "sockets")), 2);

  // Where each section ends in this sample, and the error of a snapshot cut inside it.
  const size_t header = 4 + 1 + 16 + (4 + 1) + (4 + 12) + 8 + 8 + 24 + 16 + 56;
  // Each end is the previous end plus that section's bytes. The disk section is a 4-byte count, a
  // 4-byte name length, the three letters of "sda" and five 8-byte counters, 51 bytes in total.
  // Changing a name in the sample changes these sums.
  const size_t cores = header + 4 + 60, memory = cores + 64, disk_end = memory + 4 + 4 + 3 + 40;
  const size_t nets_count = disk_end + 4, net_end = nets_count + 4 + 2 + 1 + 48, procs_count = net_end + 4;
  struct Section {
    size_t end;
    std::string_view error;
  } sections[] = {
      {header, "truncated SMON header"},  {cores, "truncated core counters"}, {memory, "truncated memory section"},
      {disk_end, "truncated disk entry"}, {nets_count, "truncated nets count"}, {net_end, "truncated net entry"},
      {procs_count, "truncated procs count"}, {wire.size(), "truncated proc entry"},
  };
  size_t from = 0;
  for (const auto& sec : sections) {
    // Tries every length shorter than the whole snapshot. A cut exactly at a section's end belongs
    // to the next section, so from takes over the old end: the header complete with nothing after
    // it is reported as truncated core counters.
    for (size_t len = from; len < sec.end; ++len) {
      const auto r = Mox_janet_natives::smon_to_janet(std::string_view(wire).substr(0, len));
      ASSERT_FALSE(r.has_value()) << len;
      ASSERT_EQ(r.error(), "mox/sysmon-capture: " + std::string(sec.error)) << "cut at " << len;
    }
    from = sec.end;
  }
  std::string v2 = wire;
  // Byte 4 follows the four-byte tag and holds the format version. An unknown version shares the
  // error text of a short header.
  v2[4] = 2;
  EXPECT_EQ(Mox_janet_natives::smon_to_janet(v2).error(), "mox/sysmon-capture: truncated SMON header");
}

TEST_F(Media, SignalsReachARealChild) {
  // Both are refused without a signal. Zero matters most: kill takes it to mean the caller's
  // process group, so passing it on would terminate this test run.
  EXPECT_EQ(eval("(mox/sysmon-signal 1 :kill)").value, "false");
  EXPECT_EQ(eval("(mox/sysmon-signal 0)").value, "false");
  // A signal may be a keyword, a name with or without the SIG prefix, or a number in a string. An
  // unknown name and a missing argument both fall back to SIGTERM.
  struct Case {
    const char* sig;
    int want;
  } cases[] = {
      {":kill", SIGKILL}, {"\"SIGINT\"", SIGINT}, {"\"1\"", SIGHUP}, {":hup", SIGHUP},
      {"\"bogus\"", SIGTERM}, {"", SIGTERM},
  };
  for (const auto& c : cases) {
    pid_t pid;
    // Writable arrays, because argv holds char* and string literals are const. The 60 seconds also
    // bound the wait below: if no signal arrived, the child would exit normally and the
    // WIFSIGNALED check would fail.
    char arg0[] = "sleep", arg1[] = "60";
    char* argv[] = {arg0, arg1, nullptr};
    ASSERT_EQ(posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
    EXPECT_EQ(eval("(mox/sysmon-signal " + std::to_string(pid) + " " + c.sig + ")").value, "true") << c.sig;
    int status = 0;
    // Waits for the child to end and reaps it. The signal number in the status is meaningful just
    // when WIFSIGNALED holds, hence the order of the checks.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << c.sig;
    EXPECT_EQ(WTERMSIG(status), c.want) << c.sig;
  }
  // A process that is gone.
  pid_t pid;
  char arg0[] = "true";
  char* argv[] = {arg0, nullptr};
  ASSERT_EQ(posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ), 0);
  // Reaping is what makes the pid disappear. An exited child that nobody waited for still exists
  // as a zombie, and signalling it would succeed.
  waitpid(pid, nullptr, 0);
  EXPECT_EQ(eval("(mox/sysmon-signal " + std::to_string(pid) + ")").value, "false");
}

// Reinterprets packed bytes as 16-bit samples in host byte order. It copies because string data
// need not be aligned for int16_t; an odd last byte is dropped by the division.
std::vector<int16_t> pcm(const std::string& b) {
  std::vector<int16_t> r(b.size() / 2);
  std::memcpy(r.data(), b.data(), r.size() * 2);
  return r;
}

TEST_F(Media, PcmPack) {
  // Input is clamped to -1..1, scaled by 32767 and truncated: 2 gives 32767, and 0.5 gives 16383
  // from 16383.5. Something that is not a number becomes 0. In the next line the gain multiplies
  // first, so 0.5 * 0.5 ends as 8191; a gain that is not a number counts as 1.
  EXPECT_EQ(pcm(bytes(def("p", "(mox/pcm-pack [2 -2 0.5 :kw])"))), (std::vector<int16_t>{32767, -32767, 16383, 0}));
  EXPECT_EQ(pcm(bytes(def("p", "(mox/pcm-pack [1 0.5] 0.5)"))), (std::vector<int16_t>{16383, 8191}));
  EXPECT_EQ(pcm(bytes(def("p", "(mox/pcm-pack [1] :loud)"))), (std::vector<int16_t>{32767}));
}

TEST_F(Media, SynthRender) {
  // Covers defaults and limits. Length is duration times rate, so 0.5 s at 22050 gives 11025
  // samples. The rate is held within 4000 to 96000, the preview within 8 to 1024 points and the
  // length to 10 s: a voice starting at 12 s leaves 220500 silent samples. A frequency of 0
  // silences a tone but not noise, and the entry 42 is skipped.
  struct Case {
    const char* call;
    size_t samples;
    size_t points;
    double rate;
    bool silent;
  } cases[] = {
      {"(mox/synth-render {:freq 440 :dur 0.5})", 11025, 96, 22050, false},
      {"(mox/synth-render nil 8000 8 0.25)", 2000, 8, 8000, true},
      {"(mox/synth-render [] 8000 8 0.25)", 2000, 8, 8000, true},
      {"(mox/synth-render [{:start 12 :dur 1}])", 220500, 96, 22050, true},
      {"(mox/synth-render [{:wave :noise :freq 0 :dur 0.1}] 8000)", 800, 96, 8000, false},
      {"(mox/synth-render [{:freq 0 :dur 0.1}] 8000)", 800, 96, 8000, true},
      {"(mox/synth-render [{:vol 0}] 8000)", 1200, 96, 8000, true},
      {"(mox/synth-render [42 {:dur 0.1 :wave :sine}] 1000 2000 0)", 400, 1024, 4000, false},
      {"(mox/synth-render [{:dur 100}] 200000 1)", 960000, 8, 96000, false},
  };
  for (const auto& c : cases) {
    const Janet r = def("r", c.call);
    const std::vector<int16_t> s = pcm(bytes(key(r, "pcm")));
    EXPECT_EQ(s.size(), c.samples) << c.call;
    EXPECT_EQ(numbers(key(r, "samples")).size(), c.points) << c.call;
    EXPECT_EQ(num(key(r, "rate")), c.rate) << c.call;
    // The duration must follow from the samples really produced, not from the requested time,
    // which differs when the length is capped.
    EXPECT_DOUBLE_EQ(num(key(r, "duration")), double(c.samples) / c.rate) << c.call;
    EXPECT_EQ(std::all_of(s.begin(), s.end(), [](int16_t v) { return v == 0; }), c.silent) << c.call;
  }
}

TEST_F(Media, SynthWavesThroughTheLimiter) {
  // A full-scale square without envelope: +1 through the soft limiter is 1 / 1.35.
  const Janet r = def("r", "(mox/synth-render {:vol 1 :attack 0 :release 0 :dur 0.01 :freq 100} 8000 8)");
  const std::vector<int16_t> s = pcm(bytes(key(r, "pcm")));
  ASSERT_EQ(s.size(), 80u);
  // One period of 100 Hz at 8000 samples per second is 80 samples, so the sign flips at 40. The
  // level is 32767 / 1.35 = 24271.85, truncated towards zero on both sides.
  for (size_t i = 0; i < 40; ++i) ASSERT_EQ(s[i], 24271) << i;
  for (size_t i = 40; i < 80; ++i) ASSERT_EQ(s[i], -24271) << i;
  const std::vector<double> preview = numbers(key(r, "samples"));
  // The preview is taken before rounding to 16 bits: 24271 / 32767 is off by about 0.000026 and
  // would miss this tolerance.
  EXPECT_NEAR(preview.front(), 1 / 1.35, 1e-6);
  EXPECT_NEAR(preview.back(), -1 / 1.35, 1e-6);
  // Two voices add before limiting; the attack starts every voice from silence.
  const std::vector<int16_t> two =
      pcm(bytes(key(def("t", "(mox/synth-render [{:vol 0.5 :release 0 :freq 100 :dur 0.01} {:vol 0.5 :release 0 "
                             ":freq 100 :dur 0.01}] 8000)"),
                    "pcm")));
  EXPECT_EQ(two[0], 0);
  // At sample 40, 5 ms in, the default attack has finished and the square is in its negative half.
  // The two halves sum to -1 and so match the single full-scale voice above.
  EXPECT_EQ(two[40], -24271);
  // Noise is held for rate / (4 freq) samples.
  const std::vector<int16_t> noise =
      pcm(bytes(key(def("n", "(mox/synth-render {:wave :noise :vol 1 :attack 0 :release 0 :freq 1000 :dur 0.1} 8000)"),
                    "pcm")));
  // Here the hold is 8000 / (4 * 1000) = 2 samples, so values come in equal pairs. The bound i + 1
  // keeps an odd count from reading past the end.
  for (size_t i = 0; i + 1 < noise.size(); i += 2) ASSERT_EQ(noise[i], noise[i + 1]) << i;
  EXPECT_TRUE(std::any_of(noise.begin(), noise.end(), [&](int16_t v) { return v != noise[0]; }));
  // A seed that would leave the register all zero still gives noise, not a constant level.
  const std::vector<int16_t> stuck = pcm(bytes(
      key(def("z", "(mox/synth-render {:wave :noise :vol 1 :attack 0 :release 0 :freq 11489 :dur 0.01} 8000)"), "pcm")));
  EXPECT_TRUE(std::any_of(stuck.begin(), stuck.end(), [&](int16_t v) { return v != stuck[0]; }));
}

TEST_F(Media, FrameChannel) {
  EXPECT_NE(error_of("(mox/shm-open \"/no-such-mox-channel\")").find("mox/shm-open: cannot map Shm_chan '/no-such-mox-channel'"),
            std::string::npos);
  auto owner = Shm::create();
  if (!owner) GTEST_SKIP() << "no shared-memory channel can be created here";
  // Binds by reference, so the channel stays inside owner and lives until the test ends. The
  // script attaches to it by name as the second party.
  auto& [chan, name] = *owner;
  ASSERT_EQ(eval("(def shm (mox/shm-open \"" + name + "\")) (def c (mox/canvas-build 20 10 nil [[:rect 0 0 5 5]]))").rc, 0);
  EXPECT_EQ(eval("(mox/shm-poll-input shm)").value, "");
  EXPECT_EQ(eval("(mox/shm-publish shm c)").value, "true");
  const auto frame = Shm::acquire(chan);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->width, 20u);
  EXPECT_EQ(frame->height, 10u);
  // The payload is the canvas's own encoded bytes, passed through unchanged.
  EXPECT_EQ(frame->payload, bytes(key(get("c"), "mcv1")));

  // Events are filled in by position: kind, code, x, y, dx, dy, buttons, mods. The wheel row has a
  // negative dy to show that the sign survives, and kind 42 shows that an unrecognised event is
  // still delivered, as "unknown".
  struct Case {
    Mox_native_core::ShmInputEvent ev;
    const char* kind;
  } cases[] = {
      {{3, 1, 10, 20, 0, 0, 1, 0}, "mouse-down"}, {{1, 65, 0, 0, 0, 0, 0, 2}, "key-down"},
      {{8, 0, 1, 2, 3, -4, 0, 0}, "wheel"},       {{42, 0, 0, 0, 0, 0, 0, 0}, "unknown"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(Shm::push_input(chan, c.ev));
    const Janet e = def("e", "(mox/shm-poll-input shm)");
    EXPECT_EQ(bytes(key(e, "kind")), c.kind);
    EXPECT_EQ(num(key(e, "code")), c.ev.code);
    EXPECT_EQ(num(key(e, "x")), c.ev.x);
    EXPECT_EQ(num(key(e, "y")), c.ev.y);
    EXPECT_EQ(num(key(e, "dx")), c.ev.dx);
    EXPECT_EQ(num(key(e, "dy")), c.ev.dy);
    EXPECT_EQ(num(key(e, "buttons")), c.ev.buttons);
    EXPECT_EQ(num(key(e, "mods")), c.ev.mods);
  }
  EXPECT_NE(error_of("(mox/shm-publish shm {:width 1 :height 1})").find("mox/shm-publish: expected canvas from (mox/canvas ...)"),
            std::string::npos);
  EXPECT_NE(error_of("(mox/shm-publish shm {:width 1 :height 1 :mcv1 \"MCV1\"})").find("expected canvas"),
            std::string::npos);
  // A reload that published a frame has drawn: the host does not call render after it.
  auto reload = [&](const std::string& code) {
    // The argument 1 marks this evaluation as a reload, where the other direct call passes 0. The
    // return code is checked with EXPECT because ASSERT needs a function returning void, and this
    // one returns the captured output.
    char *o, *e, *v;
    const int rc = mox_janet_vm_eval(vm, code.data(), code.size(), "app.janet", 1, &o, &e, &v);
    const std::string out = take(o), err = take(e);
    EXPECT_EQ(rc, 0) << err;
    free(v);
    return out;
  };
  EXPECT_EQ(reload("(defn render [] (print \"render\"))"), "render\n");
  EXPECT_EQ(reload("(defn render [] (print \"render\")) (mox/shm-publish shm c)"), "");
  // The owner closes: the producer sees one close event.
  Shm::close(chan);
  EXPECT_EQ(bytes(key(def("e", "(mox/shm-poll-input shm)"), "kind")), "close");
  // The close is reported once; after that a poll yields nil again, so a script that polls in a
  // loop is not flooded.
  EXPECT_EQ(eval("(mox/shm-poll-input shm)").value, "");
  // Closing twice is allowed. The handle stays usable as a value: publishing then returns false
  // and polling returns nil instead of raising an error.
  ASSERT_EQ(eval("(mox/shm-close shm) (mox/shm-close shm)").rc, 0);
  EXPECT_EQ(eval("(mox/shm-publish shm c)").value, "false");
  EXPECT_EQ(eval("(mox/shm-poll-input shm)").value, "");
  EXPECT_NE(error_of("(mox/shm-close 42)").find("mox/shm-chan"), std::string::npos);
}

}  // namespace
}  // namespace janet_natives_test
