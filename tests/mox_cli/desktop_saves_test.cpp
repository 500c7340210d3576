// Saving and opening files as users meet it: a real `mox desktop --headless` over a workspace of its
// own, driven with `mox plumb` and `mox panel` as a user's shell would. Most run it as an
// unprivileged user, while the test, as root, plants files of other owners, modes and links in the
// workspace the way a system leaves them.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <format>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "headless_desktop.hpp"
#include "test_paths.hpp"

namespace {

namespace fs = std::filesystem;
using Headless_desktop::eventually;
using Headless_desktop::slurp;

constexpr uid_t user = 65534;  // nobody

struct Saves_result {
  int status;
  std::string out, err;
};

struct stat stat_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st;
}

// The id of a process that has ended, and so is not there to signal.
pid_t ended_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return pid;
}

// The desktop as the test's own user, and the commands a user's shell gives it.
class DesktopSaves : public Headless_desktop::Fixture {
 protected:
  DesktopSaves() : Fixture(fs::path("/tmp") / ("mox-desktop-saves-" + std::to_string(::getpid()))) {}

  // Twice: the first only warns while a panel holds text its file does not (a save refused).
  void ask_quit() override {
    if (mox("panel exec Quit").status != 0) mox("panel exec Quit");
  }

  // The desktop's socket is given outright: its marker is another user's, which is not trusted.
  Saves_result mox(const std::string& args) {
    const std::string o = (root_ / "out").string(), e = (root_ / "err").string();
    std::string sock = slurp(root_ / ".mox_sock");
    while (!sock.empty() && sock.back() == '\n') sock.pop_back();
    const std::string cmd = "cd " + root_.string() + " && env MOX_SOCK='" + sock + "' HOME=" + (root_ / "home").string() +
                            " MOX_SETTINGS_FILE=" + (root_ / "settings.cfg").string() + " " + MOX_BINARY_DIR + "/bin/mox " +
                            args + " </dev/null >" + o + " 2>" + e;
    int st = std::system(cmd.c_str());
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, slurp(o), slurp(e)};
  }

  // A file of the given owner and mode, planted as root.
  fs::path plant(const std::string& name, const std::string& text, uid_t owner, mode_t mode) {
    const fs::path p = root_ / name;
    std::ofstream(p, std::ios::binary) << text;
    EXPECT_EQ(::chown(p.c_str(), owner, owner), 0);
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    return p;
  }

  // The id of the panel titled name, once there is one.
  std::string panel_titled(const std::string& name) {
    std::string id;
    eventually([&] {
      std::istringstream list(mox("panel list --tsv").out);
      for (std::string line; std::getline(list, line);) {
        std::vector<std::string> fields;
        std::istringstream cols(line);
        for (std::string f; std::getline(cols, f, '\t');) fields.push_back(f);
        if (fields.size() > 5 && fields[5] == name) id = fields[0];
      }
      return !id.empty();
    });
    return id;
  }

  // Opens the file as a right click would, gives the user's edit to its panel and saves it.
  void edit_and_put(const std::string& name, const std::string& text) {
    ASSERT_EQ(mox("plumb " + name).status, 0);
    const std::string id = panel_titled(name);
    ASSERT_FALSE(id.empty()) << name << " did not open: " << mox("panel list --tsv").out << errors();
    ASSERT_EQ(mox("panel update " + id + " -b '" + text + "'").status, 0);
    ASSERT_EQ(mox("panel exec -p " + id + " Put").status, 0);
  }

  std::string errors() { return mox("panel get +Errors").out; }
  bool errors_say(const std::string& text) {
    return eventually([&] { return errors().find(text) != std::string::npos; });
  }
};

// The desktop as an unprivileged user.
class DesktopAsAUser : public DesktopSaves {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "running the desktop as another user needs root";
    DesktopSaves::SetUp();
  }
  void in_child() override {
    if (::chown(root_.c_str(), user, user) != 0 || ::chown((root_ / "home").c_str(), user, user) != 0 ||
        ::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0)
      ::_exit(126);
  }
};

// A save keeps what the file is besides its bytes: its owner, its mode, its other names. Only a
// file of the user's own with one name, in a directory the user may write, is replaced whole.
TEST_F(DesktopAsAUser, PutKeepsTheFilesOwnerModeAndLinks) {
  const fs::path own = plant("own.txt", "own\n", user, 0640);
  const ino_t own_ino = stat_of(own).st_ino;
  fs::create_directory(root_ / "shared");  // root's, 0755: the user may not create files in it
  const fs::path shared = plant("shared/open.txt", "shared\n", 0, 0666);
  const fs::path linked = plant("linked.txt", "linked\n", user, 0644);
  fs::create_hard_link(linked, root_ / "twin.txt");
  const fs::path ro = plant("ro.txt", "shipped\n", 0, 0444);

  edit_and_put("own.txt", "new own");
  edit_and_put("shared/open.txt", "new shared");
  edit_and_put("linked.txt", "new linked");
  EXPECT_TRUE(eventually([&] { return slurp(own) == "new own"; })) << slurp(own) << errors();
  EXPECT_TRUE(eventually([&] { return slurp(shared) == "new shared"; })) << slurp(shared) << errors();
  EXPECT_TRUE(eventually([&] { return slurp(linked) == "new linked"; })) << slurp(linked) << errors();

  EXPECT_EQ(stat_of(own).st_mode & 07777, 0640u);
  EXPECT_NE(stat_of(own).st_ino, own_ino) << "the user's own file is no longer replaced whole";
  EXPECT_EQ(stat_of(shared).st_uid, 0u);
  EXPECT_EQ(stat_of(shared).st_mode & 07777, 0666u);
  EXPECT_EQ(slurp(root_ / "twin.txt"), "new linked") << "the hard link was cut off";
  EXPECT_EQ(stat_of(linked).st_nlink, 2u);

  edit_and_put("ro.txt", "overwritten");
  EXPECT_TRUE(errors_say("ro.txt is read-only")) << errors();
  EXPECT_EQ(slurp(ro), "shipped\n");
  EXPECT_EQ(stat_of(ro).st_uid, 0u);
  EXPECT_EQ(stat_of(ro).st_mode & 07777, 0444u);
}

// A file that is there but cannot be shown says why, however it is opened: plumbed, opened with
// Open, from a tree row or reloaded with Get.
TEST_F(DesktopAsAUser, OpeningAFileThatCannotBeShownSaysWhy) {
  struct Reason {
    std::string kind, says;
    std::function<void(const fs::path&)> make;
  };
  const std::vector<Reason> reasons = {
      {"big", "over the 8 MiB limit (8388609 bytes)",
       [](const fs::path& p) { std::ofstream(p, std::ios::binary) << std::string(8'388'609, 'x'); }},
      {"secret", "permission denied",
       [](const fs::path& p) {
         std::ofstream(p) << "secret\n";
         EXPECT_EQ(::chown(p.c_str(), 0, 0), 0);
         EXPECT_EQ(::chmod(p.c_str(), 0600), 0);
       }},
      {"pipe", "not a regular file", [](const fs::path& p) { EXPECT_EQ(::mkfifo(p.c_str(), 0666), 0); }},
  };
  auto says = [&](const std::string& name, const Reason& r) {
    EXPECT_TRUE(errors_say("cannot open " + name + ": " + r.says)) << name << ":\n" << errors();
  };

  // Panels that showed the files while they could still be shown.
  std::vector<std::string> reload;
  for (const auto& r : reasons) {
    const std::string name = "get-" + r.kind + ".txt";
    plant(name, "small\n", user, 0644);
    ASSERT_EQ(mox("plumb " + name).status, 0);
    reload.push_back(panel_titled(name));
    ASSERT_FALSE(reload.back().empty()) << name;
    fs::remove(root_ / name);
    r.make(root_ / name);
  }
  for (const auto& r : reasons) r.make(root_ / ("tree-" + r.kind + ".txt"));

  for (size_t i = 0; i < reasons.size(); ++i) {
    const auto& r = reasons[i];
    SCOPED_TRACE(r.kind);
    r.make(root_ / ("plumb-" + r.kind + ".txt"));
    ASSERT_EQ(mox("plumb plumb-" + r.kind + ".txt").status, 0);
    says("plumb-" + r.kind + ".txt", r);

    r.make(root_ / ("open-" + r.kind + ".txt"));
    ASSERT_EQ(mox("panel exec 'Open open-" + r.kind + ".txt'").status, 0);
    says("open-" + r.kind + ".txt", r);

    ASSERT_EQ(mox("panel exec -p " + reload[i] + " Get").status, 0);
    says("get-" + r.kind + ".txt", r);
  }

  // The tree lists the files (but for the FIFO, which it leaves out); a click on a row opens it.
  ASSERT_EQ(mox("panel exec Open").status, 0);
  std::string tree, body;
  ASSERT_TRUE(eventually([&] {
    std::istringstream list(mox("panel list --tsv").out);
    for (std::string line; std::getline(list, line);)
      if (line.find("\tdir\t") != std::string::npos) tree = line.substr(0, line.find('\t'));
    return !tree.empty() && (body = mox("panel get " + tree).out).find("tree-secret.txt") != std::string::npos;
  })) << mox("panel list --tsv").out << body;
  for (const auto& r : reasons) {
    SCOPED_TRACE(r.kind);
    const std::string name = "tree-" + r.kind + ".txt";
    if (r.kind == "pipe") continue;
    ASSERT_EQ(mox("plumb -p " + tree + " @tree_toggle:" + std::to_string(body.find(name))).status, 0);
    says(name, r);
  }
}

// A save killed before its rename leaves its temporary file beside the file. The next save of that
// file removes those of writers that have ended; a running writer's stays, and so do another
// file's.
TEST_F(DesktopAsAUser, TheNextSaveRemovesTheTemporaryFilesOfKilledSaves) {
  const pid_t dead = ended_pid();
  const pid_t live = ::fork();  // a writer of the same user, still running
  if (live == 0) {
    if (::setgid(user) == 0 && ::setuid(user) == 0) ::pause();
    ::_exit(0);
  }
  plant("own.txt", "own\n", user, 0644);
  plant("other.txt", "other\n", user, 0644);
  const fs::path left = plant(std::format("own.txt.{}.0.tmp", dead), "cut", user, 0644);
  const fs::path running = plant(std::format("own.txt.{}.1.tmp", live), "half", user, 0644);
  const fs::path others = plant(std::format("other.txt.{}.0.tmp", dead), "cut", user, 0644);

  edit_and_put("own.txt", "saved");
  EXPECT_TRUE(eventually([&] { return slurp(root_ / "own.txt") == "saved"; })) << errors();
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(running)) << "a save still running lost its file";
  EXPECT_TRUE(fs::exists(others));
  ::kill(live, SIGKILL);
  ::waitpid(live, nullptr, 0);
}

// The temporary files a killed save left are there when the desktop starts again.
class DesktopStartingOverLeftovers : public DesktopAsAUser {
 protected:
  void in_child() override {
    std::ofstream(root_ / "notes.txt") << "kept\n";
    std::ofstream(left()) << "cut";
    if (::chown(left().c_str(), user, user) != 0) ::_exit(126);
    DesktopAsAUser::in_child();
  }
  fs::path left() const { return root_ / std::format("notes.txt.{}.7.tmp", dead_); }
  const pid_t dead_ = ended_pid();
};

TEST_F(DesktopStartingOverLeftovers, TheNextStartRemovesThem) {
  EXPECT_TRUE(eventually([&] { return !fs::exists(left()); })) << left();
  EXPECT_EQ(slurp(root_ / "notes.txt"), "kept\n");
}

// A link planted where the workspace's control marker goes: the marker replaces the link, and the
// file it pointed to is left as it was.
class DesktopOverAPlantedCtlLink : public DesktopSaves {
 protected:
  void in_child() override {
    std::ofstream(victim()) << "precious\n";
    fs::create_symlink(victim(), root_ / ".mox_ctl");
  }
  fs::path victim() const { return root_ / "home" / "victim"; }
};

TEST_F(DesktopOverAPlantedCtlLink, TheControlMarkerReplacesTheLink) {
  const fs::path marker = root_ / ".mox_ctl";
  EXPECT_TRUE(eventually([&] { return fs::is_regular_file(fs::symlink_status(marker)); })) << "the link is still there";
  EXPECT_EQ(slurp(victim()), "precious\n");
  EXPECT_EQ(stat_of(marker).st_mode & 07777, 0600u);
  EXPECT_FALSE(slurp(marker).empty());
}

// A shipped lesson or app opens as the workspace's copy of it: its Put writes that copy, and the
// installed file stays as it shipped, even for a user who may write the install.
TEST_F(DesktopSaves, PutOfAShippedDocumentWritesAWorkspaceCopy) {
  struct Shipped {
    std::string token, rel;
  };
  for (const Shipped& d : {Shipped{"@lesson:01", "tutorials/course/01_values_and_canvas.mox"},
                           Shipped{"@code:platformer", "apps/platformer_2d.janet"}}) {
    SCOPED_TRACE(d.token);
    const fs::path installed = fs::path(MOX_SOURCE_DIR) / "share/mox" / d.rel;
    const std::string shipped_text = slurp(installed);
    ASSERT_FALSE(shipped_text.empty()) << installed;
    ASSERT_EQ(mox("plumb " + d.token).status, 0);
    const std::string id = panel_titled(d.rel);
    // Fatal: a panel of the installed file must not be saved.
    ASSERT_FALSE(id.empty()) << "not opened as the workspace's copy: " << mox("panel list --tsv").out;
    ASSERT_EQ(mox("panel update " + id + " -b 'my own version'").status, 0);
    ASSERT_EQ(mox("panel exec -p " + id + " Put").status, 0);
    EXPECT_TRUE(eventually([&] { return slurp(root_ / d.rel) == "my own version"; })) << errors();
    EXPECT_EQ(slurp(installed), shipped_text);
  }
}

// `mox panel exec` never calls a failed word a success: a word the desktop runs and that fails ends
// the command with its reason and status 1; one the workspace runs later is said to be sent.
TEST_F(DesktopSaves, PanelExecSaysWhenAWordFailedAndWhenItWasOnlySent) {
  const std::string id = mox("panel open -m mono -t words.txt -b 'some text'").out;
  ASSERT_FALSE(id.empty());
  const std::string p = id.substr(0, id.find('\n'));
  struct Case {
    std::string word;
    int status;
    std::string said;  // in the output, or in the error for a failure
  };
  const Case cases[] = {
      {"'Edit ,s/(/x/'", 1, "Edit error"},
      {"Put", 0, "exec sent: Put"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    auto r = mox("panel exec -p " + p + " " + c.word);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_TRUE((c.status == 0 ? r.out : r.err).contains(c.said)) << r.out << r.err;
    if (c.status != 0) {
      EXPECT_FALSE(r.out.contains("ok")) << r.out;
    }
  }
  EXPECT_TRUE(eventually([&] { return slurp(root_ / "words.txt") == "some text"; })) << errors();
  // Del over unsaved text only warns: the panel is still there, and the command says why.
  ASSERT_EQ(mox("panel update " + p + " -b 'more text'").status, 0);
  ASSERT_TRUE(eventually([&] { return mox("panel get --meta " + p).out.contains("dirty: true"); }));
  auto del = mox("panel exec -p " + p + " Del");
  EXPECT_EQ(del.status, 1) << del.out;
  EXPECT_TRUE(del.err.contains("unsaved changes")) << del.err;
  EXPECT_EQ(panel_titled("words.txt"), p);
  ASSERT_EQ(mox("panel exec -p " + p + " Put").status, 0);
  EXPECT_TRUE(eventually([&] { return slurp(root_ / "words.txt") == "more text"; })) << errors();
}

}  // namespace
