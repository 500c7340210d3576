// Scripts run by the real `mox janet run`, without a desktop: the canvas, scene, geometry and
// media natives are there in the program's VM and give what a script prints.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include "test_paths.hpp"

namespace {

namespace fs = std::filesystem;

// Each script runs in a process of its own, and its exit status and standard output are compared
// with fixed values. run_script writes the script to a file named after the case, has the shell
// send output and errors to files beside it, and reads both back into this struct. A case that
// reused a name would overwrite the earlier one's files.
struct Script_run {
  int status;
  std::string out, err;
};

Script_run run_script(const std::string& name, const std::string& script) {
  const fs::path dir = fs::path(MOX_BINARY_DIR) / "tests" / "janet_media_run";
  fs::create_directories(dir);
  const fs::path file = dir / (name + ".janet"), out = dir / (name + ".out"), err = dir / (name + ".err");
  std::ofstream(file) << script;
  // Errors go to a file of their own, so a message there cannot upset the exact comparison of the
  // output.
  const std::string cmd = "cd " + dir.string() + " && env -u MOX_SOCK -u MOX_CTL_SOCK HOME=" + dir.string() + " " +
                          MOX_BINARY_DIR + "/bin/mox janet run " + file.string() + " >" + out.string() + " 2>" +
                          err.string() + " </dev/null";
  const int st = std::system(cmd.c_str());
  auto slurp = [](const fs::path& p) {
    std::ifstream f(p);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  // WEXITSTATUS means something only after a normal exit; any other end is reported as -1.
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, slurp(out), slurp(err)};
}

// What differs between machines is reduced before printing: sysmon prints whether there are
// processes, not how many.
TEST(JanetMediaRun, NativesInTheProgramsVm) {
  struct Case {
    const char* name;
    std::string script, out;
  } cases[] = {
      {"canvas", "(def c (mox/canvas-build 4 4 nil [[:rect 1 2 3 4 :red]]))\n(prin (c :text))\n(print (length (c :mcv1)))",
       "@canvas 8 8 #090909FF\nRECT 1 2 3 4 0 #FA4D56FF #00000000\n@endcanvas\n53\n"},
      {"scene",
       "(def s (mox/wgpu-pack nil nil nil nil nil [{:mesh (mox/mesh-sphere 1 2 3)}]))\n"
       "(print (string/slice s 0 4) \" \" (s 4) \" \" (s 8))",
       "MGPU 2 1\n"},
      {"mesh", "(def m (mox/mesh-grid 4 0.5))\n(print (m :vertex-count) \" \" (m :topology))", "68 line-list\n"},
      {"digests", "(print (mox/blake3 \"\"))\n(print (mox/base64-encode \"ab\"))",
       "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262\nYWI=\n"},
      {"synth", "(def r (mox/synth-render {:freq 440 :dur 0.5}))\n(print (length (r :pcm)) \" \" (length (r :samples)))",
       "22050 96\n"},
      {"image",
       "(def i (mox/image-decode \"" + MOX_TESTDATA_DIR + "/pngsuite/basn2c08.png\"))\n(print (i :width) \"x\" (i :height))",
       "32x32\n"},
      {"sysmon", "(def s (mox/sysmon-capture))\n(print (> (length (s :procs)) 0) \" \" (mox/sysmon-signal 1))",
       "true false\n"},
      {"version", "(print (mox/version))", "0.1.0\n"},
  };
  for (const auto& c : cases) {
    // The checks are EXPECTs, so one failing case does not keep the later ones from running.
    const Script_run r = run_script(c.name, c.script);
    EXPECT_EQ(r.status, 0) << c.name << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << c.name << "\n" << r.err;
  }
}

}  // namespace
