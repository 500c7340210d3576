// Janet scripts run by `mox janet run` against a real headless desktop: the panel natives open
// and change panels, put a compiled canvas, read snapshots and the desktop's state, and receive
// the exec event of a word the desktop hands on; a canvas compiled by mox/canvas-build goes
// into a panel, and a 3D scene reaches the desktop's renderer through an attached frame
// channel until the renderer's acknowledgement lets the packer leave its mesh out. The script
// finds the desktop as a user's would, through the .mox_sock marker of its working directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "headless_desktop.hpp"
#include "mox_native_core/mox_local_ipc.hpp"
#include "mox_proto/panel_ipc/canvas_bin.hpp"
#include "mox_proto/panel_ipc/message.hpp"
#include "mox_proto/panel_ipc/request.hpp"
#include "test_paths.hpp"

namespace {

namespace fs = std::filesystem;

using Headless_desktop::slurp;

class JanetNativesDesktop : public Headless_desktop::Janet_fixture {
 protected:
  JanetNativesDesktop()
      : Janet_fixture(fs::path(MOX_BINARY_DIR) / ("janet-natives-desktop-" + std::to_string(::getpid()))) {}

  // The desktop's own account of a panel, asked for over its socket with the panel codec.
  std::optional<Panel_ipc::PanelStats> stats_of(std::int64_t id) {
    std::string addr = slurp(root_ / ".mox_sock");
    addr.erase(addr.find_last_not_of("\r\n \t") + 1);
    mox_ipc_conn* conn = mox_ipc_connect(addr.c_str());
    if (!conn) return std::nullopt;
    const std::string req = Panel_ipc::encode_req(Panel_ipc::req::Get_panel_stats{});
    std::optional<Panel_ipc::PanelStats> found;
    if (mox_ipc_send(conn, req.data(), uint32_t(req.size())) == 0) {
      // Events the desktop broadcasts may come first; the reply is the first frame that is none.
      for (int frames = 0; frames < 64 && !found; ++frames) {
        uint8_t* buf = nullptr;
        const int n = mox_ipc_recv(conn, &buf, 20000);
        if (n <= 0) break;
        const auto m = Panel_ipc::decode_msg(std::string_view(reinterpret_cast<const char*>(buf), size_t(n)));
        std::free(buf);
        if (!m || Panel_ipc::is_event(*m)) continue;
        if (const auto* st = std::get_if<Panel_ipc::msg::Panel_stats>(&*m))
          for (const auto& p : st->stats)
            if (p.panel_id == id) found = p;
        break;
      }
    }
    mox_ipc_conn_close(conn);
    return found;
  }

};

TEST_F(JanetNativesDesktop, ScriptDrivesPanelsAndHearsExecEvents) {
  mox_workspace::Canvas canvas{3, 64, 32, 0x101010ff, {mox_workspace::canvas::Rect{1, 2, 30, 10, 0, 0x00ff00ff, 0}}};
  std::ofstream(root_ / "canvas.bin", std::ios::binary) << Panel_ipc::encode_canvas_bin(canvas);

  const auto [status, out] = run_script(R"(
(def c (mox/ipc-connect))
(print "open " (mox/ipc-open? c))
(mox/ipc-subscribe c "natives-test")
(def id (mox/ipc-panel-open c nil nil "NOTE" :cyan :prose "Hello" "first" true))
(print "set-body " (mox/ipc-set-body c id "second body" false 0))
(print "append " (mox/ipc-append-body c id " and more"))
(print "canvas " (mox/ipc-put-canvas c id 1 (slurp "canvas.bin")))
(def snap (mox/ipc-panel-get c id))
(print "body " (snap :body) "|")
(print "badge " (snap :badge) " accent " (snap :accent) " mode " (snap :mode))
(print "listed " (truthy? (find |(= ($ :id) id) (mox/ipc-panels c))))
(def d (mox/ipc-get-desktop c))
(print "slot " (truthy? (find |(= ($ :panel-id) id) (d :slots))))
(print "palette " (type ((mox/ipc-get-appearance c) :palette)))
(print "exec " (mox/ipc-trigger-exec c "Hello" id))
(var ev nil)
(loop [_ :range [0 300] :until ev]
  (when-let [e (mox/ipc-poll-event c 100)]
    (when (= (e :type) :exec) (set ev e))))
(print "event " (ev :cmd) " " (= (ev :panel-id) id))
(let [[ok err] (protect (mox/ipc-set-body c 999999 "x" false 0))] (print "bad " ok " " err))
(print "still " (mox/ipc-open? c))
)");
  ASSERT_EQ(status, 0) << out;
  for (const char* line :
       {"open true\n", "set-body true\n", "append true\n", "canvas true\n", "body second body and more|\n",
        "badge NOTE accent cyan mode prose\n", "listed true\n", "slot true\n", "palette table\n", "exec true\n",
        "event Hello true\n", "still true\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  EXPECT_NE(out.find("bad false mox/ipc: "), std::string::npos) << out;
}

// A program's words to its own open panel, or to none, are taken as built-in and panel words only:
// whatever it plants in them never runs as a shell command on the desktop's machine, while the same
// kind of word from the user's own `mox panel exec` does.
TEST_F(JanetNativesDesktop, AProgramsPlantedWordsRunNoShellCommand) {
  const std::string at = root_.string();
  std::string words;
  int n = 0;
  for (std::string form : {"$(touch P)", "touch P", "|touch P", "!touch P", ">touch P", "<touch P", "Bg touch P",
                           "Run touch P", "Exec touch P", "+Agent:cmd:touch P"}) {
    const std::string planted = "'" + at + "/planted-" + std::to_string(++n) + "'";
    form.replace(form.find('P'), 1, planted);
    for (const char* target : {" id", ""})
      words += "(print \"sent \" (mox/ipc-trigger-exec c `" + form + "`" + target + "))\n";
  }
  const auto [status, out] = run_script("(def c (mox/ipc-connect))\n"
                                        "(def id (mox/ipc-panel-open c nil nil \"NOTE\" :cyan :mono \"notes.txt\" \"x\" true))\n" +
                                        words);
  ASSERT_EQ(status, 0) << out;
  // The user's word is handled after the program's: once it has run, the program's had their turn.
  const std::string cmd = "cd " + at + " && env -u MOX_SOCK HOME=" + (root_ / "home").string() + " " + MOX_BINARY_DIR +
                          "/bin/mox panel exec \"touch '" + at + "/by-user'\" >" + (root_ / "exec.out").string() + " 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << slurp(root_ / "exec.out");
  ASSERT_TRUE(Headless_desktop::eventually([&] { return fs::exists(root_ / "by-user"); }))
      << "the user's own command did not run";
  std::vector<std::string> ran;
  for (auto& e : fs::directory_iterator(root_))
    if (e.path().filename().string().starts_with("planted")) ran.push_back(e.path().filename().string());
  EXPECT_EQ(ran, std::vector<std::string>{}) << out;
}

TEST_F(JanetNativesDesktop, CompiledCanvasAndFrameChannelReachTheDesktop) {
  const auto [status, out] = run_script(R"(
(def c (mox/ipc-connect))
(def id (mox/ipc-panel-open c nil nil "3D" :cyan :prose "Scene" "" true))
(print "id " id)
(def cv (mox/canvas-build 96 48 "#101010" [[:rect 4 4 40 20 :green] [:text 4 30 "hi" :ink 12 :sans]]))
(print "put " (mox/ipc-put-canvas c id 7 cv))
# The same anchor again replaces the canvas rather than adding one.
(print "upsert " (mox/ipc-put-canvas c id 7 (mox/canvas-build 96 48 :bg [[:circle 10 10 5 :red]])))
(def snap (mox/ipc-panel-get c id))
(print "snap " (= (snap :id) id) " " (snap :badge) " " (snap :title))
(def a (mox/ipc-attach-shm c id))
(print "attached " (= (a :panel-id) id))
(def shm (mox/shm-open (a :shm-name)))
(def mesh (mox/mesh-cube 1))
(def vp (mox/mat4-mul (mox/mat4-perspective 1 1.5 0.1 100) (mox/mat4-look-at [0 2 4] [0 0 0])))
(defn pack [] (mox/wgpu-pack nil nil nil vp nil [{:mesh mesh}] shm))
(def full (length (pack)))
(var left-out nil)
(def deadline (+ (os/clock :monotonic) 30))
(while (and (not left-out) (< (os/clock :monotonic) deadline))
  (def scene (pack))
  (if (< (length scene) full)
    (set left-out (- full (length scene)))
    (do
      (mox/shm-publish shm (mox/canvas-build 96 64 nil [[:wgpu 0 0 96 64 scene]]))
      (os/sleep 0.02))))
(print "left out " left-out)
)");
  ASSERT_EQ(status, 0) << out;
  for (const char* line : {"put true\n", "upsert true\n", "snap true 3D Scene\n", "attached true\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  // The cube's 24 vertices of 48 bytes and 36 u32 indices stay behind once the renderer holds them.
  EXPECT_NE(out.find("left out " + std::to_string(24 * 48 + 36 * 4) + "\n"), std::string::npos) << out;

  const auto id_at = out.find("id ");
  ASSERT_NE(id_at, std::string::npos) << out;
  const auto stats = stats_of(std::stoll(out.substr(id_at + 3)));
  ASSERT_TRUE(stats) << "the desktop does not list the panel";
  EXPECT_EQ(stats->outputs_count, 1);
  // The upserted canvas and the last frame of the channel.
  EXPECT_EQ(stats->canvas_count, 2);
  EXPECT_TRUE(stats->shm_active);
}

}  // namespace
