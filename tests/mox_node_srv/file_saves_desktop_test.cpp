// Saving files as users meet it: a real `mox desktop --headless` whose workspace daemon connects a
// real `mox-node serve`, words run through `mox panel exec`, and the files changed beside it by
// other programs, as a shell or another editor would.
#include <gtest/gtest.h>

#include <format>
#include <fstream>
#include <optional>
#include <string>

#include "node_desktop_fixture.hpp"

namespace {

using namespace node_desktop;

class FileSaves : public Node_desktop {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Node_desktop::SetUp());
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(start_desktop());
    ASSERT_NO_FATAL_FAILURE(connect_box());
  }
  fs::path local_root() const { return desktop_->dir.path(); }
  Panel_ipc::PanelSnapshot panel(std::int64_t id) { return std::get<msg::Panel>(call(req::Get_panel{id})).panel; }
  // Opens the file with the Open word and gives its panel once it shows the file's text.
  std::optional<std::int64_t> open(const std::string& path, const std::string& title, const std::string& text) {
    exec(std::nullopt, "Open " + path);
    std::optional<std::int64_t> id;
    eventually([&] {
      auto p = titled(title);
      if (p && p->body == text) id = p->panel_id;
      return id.has_value();
    });
    return id;
  }
  // The user's edit: the panel's body replaced, dirty.
  void edit(std::int64_t id, const std::string& body) { call(req::Set_body{id, body, true, 0}); }
  bool file_becomes(const fs::path& p, const std::string& text) {
    return eventually([&] { return slurp(p) == text; });
  }
};

struct Where {
  std::string name;
  std::string spec;   // what Open is given
  std::string title;  // the panel's title, as messages name the file
};

// Another program appends to the file while it is open: the first Put says so and writes nothing,
// the second writes the panel's text. After that save, the next Put writes at once.
TEST_F(FileSaves, PutDoesNotSilentlyOverwriteAChangeMadeOnDisk) {
  for (const Where& w : {Where{"local", "@local:draft.txt", "draft.txt"}, Where{"node", "@box:hello.txt", "@box:hello.txt"}}) {
    SCOPED_TRACE(w.name);
    const fs::path file = w.name == "local" ? local_root() / "draft.txt" : node_root() / "hello.txt";
    std::ofstream(file, std::ios::binary) << "first\n";
    auto id = open(w.spec, w.title, "first\n");
    ASSERT_TRUE(id) << titles() << statuses();

    std::ofstream(file, std::ios::app) << "x\n";  // echo x >> file
    edit(*id, "edited\n");
    exec(*id, "Put");
    const std::string warning = w.title + " changed on disk since it was read; Put again to overwrite";
    ASSERT_TRUE(status_seen([&](auto& s) { return s == warning; })) << statuses();
    EXPECT_EQ(slurp(file), "first\nx\n") << "the other program's line is gone";

    exec(*id, "Put");
    EXPECT_TRUE(file_becomes(file, "edited\n")) << slurp(file);

    edit(*id, "again\n");
    exec(*id, "Put");
    EXPECT_TRUE(file_becomes(file, "again\n")) << slurp(file) << statuses();
  }
}

// Get takes the file as it now is: the Put after it writes without a warning.
TEST_F(FileSaves, GetAfterAChangeOnDiskReloadsItAndPutThenWrites) {
  for (const Where& w : {Where{"local", "@local:notes.txt", "notes.txt"}, Where{"node", "@box:hello.txt", "@box:hello.txt"}}) {
    SCOPED_TRACE(w.name);
    const fs::path file = w.name == "local" ? local_root() / "notes.txt" : node_root() / "hello.txt";
    std::ofstream(file, std::ios::binary) << "one\n";
    auto id = open(w.spec, w.title, "one\n");
    ASSERT_TRUE(id) << titles() << statuses();
    std::ofstream(file, std::ios::app) << "two\n";
    exec(*id, "Get");
    ASSERT_TRUE(eventually([&] { return panel(*id).body == "one\ntwo\n"; })) << panel(*id).body;
    edit(*id, "one\ntwo\nthree\n");
    exec(*id, "Put");
    EXPECT_TRUE(file_becomes(file, "one\ntwo\nthree\n")) << slurp(file) << statuses();
  }
}

}  // namespace
