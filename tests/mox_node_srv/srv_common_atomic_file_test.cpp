#include "mox_node_srv/srv_common/atomic_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "srv_common_fixture.hpp"
#include "test_files.hpp"

using namespace Srv_common;
using srv_test::Temp_dir;
namespace fs = std::filesystem;

namespace {

using Mox_test::names_in;

// Bytes that differ from one position to the next, so that a stretch written twice, skipped or
// out of place shows in the comparison.
std::string patterned(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
  return s;
}

}  // namespace

// The target holds its old bytes or all of its new ones, never a mix: a write given up, or a
// writer killed before its rename, leaves the old file whole. The new body spans several of the
// stretches the disk is handed and ends inside one, and is written in two appends.
TEST(AtomicFile, TheTargetHasItsOldOrAllItsNewBytes) {
  enum class End { Committed, Given_up, Killed };
  struct Case {
    const char* name;
    End end;
  };
  const std::string old_body = patterned(3 << 20).substr(1000);
  const std::string new_body = patterned((5 << 20) + 12345);
  const auto half = new_body.size() / 2 + 17;
  for (const Case& c : {Case{"committed", End::Committed}, Case{"given up", End::Given_up},
                        Case{"killed before the rename", End::Killed}}) {
    SCOPED_TRACE(c.name);
    Temp_dir tmp;
    const std::string target = tmp / "notes.txt";
    srv_test::write_file(target, old_body);
    auto write_new = [&](Atomic_file& f) {
      return f.write(std::string_view(new_body).substr(0, half)).has_value() &&
             f.write(std::string_view(new_body).substr(half)).has_value();
    };
    switch (c.end) {
      case End::Committed: {
        auto f = Atomic_file::create(target, 0640);
        ASSERT_TRUE(f.has_value()) << f.error().message;
        ASSERT_TRUE(write_new(*f));
        auto done = f->commit();
        ASSERT_TRUE(done.has_value()) << done.error().message;
        EXPECT_TRUE(srv_test::slurp(target) == new_body);
        EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"notes.txt"});
        break;
      }
      case End::Given_up: {
        {
          auto f = Atomic_file::create(target, 0640);
          ASSERT_TRUE(f.has_value()) << f.error().message;
          ASSERT_TRUE(write_new(*f));
          EXPECT_TRUE(fs::exists(f->temp_path()));
        }
        EXPECT_TRUE(srv_test::slurp(target) == old_body);
        EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"notes.txt"});
        break;
      }
      case End::Killed: {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
          auto f = Atomic_file::create(target, 0640);
          if (!f || !write_new(*f)) ::_exit(3);
          ::raise(SIGKILL);
          ::_exit(4);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer did not get to its rename";
        EXPECT_TRUE(srv_test::slurp(target) == old_body);
        // What the writer left is its temporary file beside the target, never the target itself.
        auto names = names_in(tmp.path());
        ASSERT_EQ(names.size(), 2u);
        EXPECT_TRUE(names[0] == "notes.txt" || names[1] == "notes.txt");
        break;
      }
    }
  }
}
