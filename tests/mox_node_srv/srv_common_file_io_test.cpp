#include "mox_node_srv/srv_common/file_io.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "mox_node_srv/srv_common/home.hpp"
#include "srv_common_fixture.hpp"
#include "test_files.hpp"

using namespace Srv_common;
using srv_test::Temp_dir;
namespace fs = std::filesystem;

namespace {
mode_t file_mode(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}
using Mox_test::names_in;
}  // namespace

TEST(FileIo, CappedReads) {
  Temp_dir tmp;
  srv_test::write_file(tmp / "ten", "0123456789");
  srv_test::write_file(tmp / "k", std::string(1000, 'k'));
  EXPECT_EQ(read_file_capped_res(tmp / "ten", 10), "0123456789");
  EXPECT_EQ(read_file_capped_res(tmp / "ten", 9), std::unexpected("file exceeds 9-byte limit (10 bytes)"));
  EXPECT_EQ(read_file_capped_res(tmp / "none", 9), std::unexpected((tmp / "none") + ": No such file or directory"));
  EXPECT_EQ(read_file_capped(tmp / "k", 512), std::string(512, 'k'));
  EXPECT_EQ(read_file_capped(tmp / "none", 512), "");
  EXPECT_EQ(read_file_full(tmp / "k"), std::string(1000, 'k'));
  EXPECT_EQ(read_file_full(tmp / "none"), std::nullopt);
}

// A whole-file read takes what the file yields, not what its size says: a pipe or a /proc file
// has no size, and a directory is no file to read.
TEST(FileIo, FullReadOfFilesWithoutSize) {
  Temp_dir tmp;
  std::string fifo = tmp / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::jthread writer([fifo] { srv_test::write_file(fifo, std::string(100000, 'p')); });
  EXPECT_EQ(read_file_full(fifo), std::string(100000, 'p'));
  auto status = read_file_full("/proc/self/status");
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->starts_with("Name:")) << *status;
  EXPECT_EQ(read_file_full(tmp.path()), std::nullopt);
}

TEST(FileIo, CappedReadOfAStreamWithoutSizeStopsOneBytePastTheCap) {
  Temp_dir tmp;
  std::string fifo = tmp / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::jthread writer([fifo] { srv_test::write_file(fifo, std::string(100, 'p')); });
  EXPECT_EQ(read_file_capped_res(fifo, 50), std::unexpected("file exceeds 50-byte limit"));
}

// A file's digest read in pieces is the digest of its whole content, across the pieces' edges;
// a file that cannot be read (missing, a directory) has none.
TEST(FileIo, DigestOfAFileReadInPieces) {
  Temp_dir tmp;
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1} << 20, (std::size_t{1} << 20) + 1,
                           (std::size_t{3} << 20) + 5}) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131) % 251);
    srv_test::write_file(tmp / "f", data);
    EXPECT_EQ(blake3_file_hex(std::nullopt, tmp / "f"), blake3_hex(std::nullopt, data)) << size;
    EXPECT_EQ(blake3_file_hex(16, tmp / "f"), blake3_hex(16, data)) << size;
  }
  EXPECT_EQ(blake3_file_hex(16, tmp / "none"), std::nullopt);
  EXPECT_EQ(blake3_file_hex(16, tmp.path()), std::nullopt);
}

TEST(FileIo, MkdirPCreatesParentsWithTheMode) {
  Temp_dir tmp;
  mkdir_p(tmp / "a/b/c");
  EXPECT_TRUE(fs::is_directory(tmp / "a/b/c"));
  EXPECT_EQ(file_mode(tmp / "a") & 0700, 0700u);
  EXPECT_EQ(file_mode(tmp / "a") & 077, 0u);
  mkdir_p(tmp / "a/b/c");  // exists: nothing happens
  srv_test::write_file(tmp / "file", "x");
  mkdir_p(tmp / "file/sub");  // failures are silent
  EXPECT_FALSE(fs::exists(tmp / "file/sub"));
}

TEST(FileIo, TempIdsAreOneProcessWideSequence) {
  std::int64_t first = next_temp_id();
  std::vector<std::int64_t> seen[4];
  {
    std::vector<std::jthread> ts;
    for (auto& v : seen)
      ts.emplace_back([&v] {
        for (int i = 0; i < 1000; ++i) v.push_back(next_temp_id());
      });
  }
  std::vector<std::int64_t> all;
  for (auto& v : seen) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], first + 1 + static_cast<std::int64_t>(i));
  EXPECT_EQ(temp_name_for("/x/f", 42, 7), "/x/f.42.7.tmp");
}

// Sets the umask for one scope and restores it however the scope ends.
class Umask_guard {
 public:
  explicit Umask_guard(mode_t mask) : old_(::umask(mask)) {}
  Umask_guard(const Umask_guard&) = delete;
  Umask_guard& operator=(const Umask_guard&) = delete;
  ~Umask_guard() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(FileIo, AtomicWriteUnderBothUmasksNeverWidensTheMode) {
  for (mode_t mask : {022, 077}) {
    Temp_dir tmp;
    Umask_guard guard(mask);
    std::string target = tmp / "dir/sub/out.txt";
    ASSERT_TRUE(write_file_atomic(target, "hello").has_value());
    EXPECT_EQ(read_file_full(target), "hello");
    EXPECT_EQ(file_mode(target), 0600u);
    EXPECT_EQ(file_mode(tmp / "dir") & 077, 0u);
    ASSERT_TRUE(write_file_atomic(target, "again", 0640).has_value());
    EXPECT_EQ(read_file_full(target), "again");
    EXPECT_EQ(file_mode(target), 0640u);  // the requested mode, not narrowed by the umask
    EXPECT_EQ(names_in(tmp / "dir/sub"), std::vector<std::string>{"out.txt"});
  }
}

// The mode must hold from the first byte on, whatever the umask: a child process is told of each
// file created in the directory and reports the mode of the temporary one. A write can end before
// the child looks; it is then repeated until one is seen.
TEST(FileIo, AtomicWriteTempFileIsPrivateBeforeItsFirstByte) {
  Temp_dir tmp;
  Umask_guard guard(022);
  const std::string target = tmp / "big";
  const std::string data(64 << 20, 'z');
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool seen = false;
  while (!seen && std::chrono::steady_clock::now() < deadline) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Exit 0: the temporary file was seen with mode 0600; 1: with another mode; 2: not seen.
      ::close(ready[0]);
      int in = ::inotify_init1(IN_CLOEXEC);
      if (in < 0 || ::inotify_add_watch(in, tmp.path().c_str(), IN_CREATE) < 0) ::_exit(3);
      (void)!::write(ready[1], "r", 1);
      alignas(inotify_event) char buf[4096];
      for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n <= 0) ::_exit(3);
        for (char* p = buf; p < buf + n;) {
          auto* ev = reinterpret_cast<inotify_event*>(p);
          std::string name = ev->len ? ev->name : "";
          p += sizeof(inotify_event) + ev->len;
          if (name == "big") ::_exit(2);
          if (!name.ends_with(".tmp")) continue;
          struct stat st {};
          if (::stat((tmp / name).c_str(), &st) != 0) ::_exit(2);
          ::_exit((st.st_mode & 0777) == 0600 ? 0 : 1);
        }
      }
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1) << "the watcher could not watch the directory";
    ::close(ready[0]);
    EXPECT_TRUE(write_file_atomic(target, data).has_value());
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 1) << "temporary file seen with a wider mode";
    ASSERT_NE(WEXITSTATUS(status), 3) << "the watcher failed";
    seen = WEXITSTATUS(status) == 0;
    fs::remove(target);
  }
  EXPECT_TRUE(seen) << "no write was slow enough for its temporary file to be seen";
}

TEST(FileIo, AtomicWriteFailuresLeaveNoTemporaryFile) {
  Temp_dir tmp;
  // Renaming a file over a non-empty directory fails.
  fs::create_directories(tmp / "busy/inside");
  auto r = write_file_atomic(tmp / "busy", "data");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message.starts_with((tmp / "busy") + ": ")) << r.error().message;
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"busy"});
  // A link or file planted at the next temporary names is passed over, never written through.
  srv_test::write_file(tmp / "victim", "keep");
  std::string target = tmp / "t";
  const std::int64_t next = next_temp_id() + 1;
  std::string planted_link = temp_name_for(target, ::getpid(), next);
  std::string planted_file = temp_name_for(target, ::getpid(), next + 1);
  fs::create_symlink(tmp / "victim", planted_link);
  srv_test::write_file(planted_file, "planted");
  auto r2 = write_file_atomic(target, "data");
  EXPECT_TRUE(r2.has_value()) << r2.error().message;
  EXPECT_EQ(read_file_full(tmp / "victim"), "keep");
  EXPECT_EQ(read_file_full(planted_file), "planted");
  EXPECT_EQ(read_file_full(target), "data");
  // A directory that cannot be written to: the create fails, the target keeps its content.
  if (::geteuid() != 0) {
    srv_test::write_file(tmp / "ro/f", "old");
    ::chmod((tmp / "ro").c_str(), 0500);
    EXPECT_FALSE(write_file_atomic(tmp / "ro/f", "new").has_value());
    EXPECT_EQ(read_file_full(tmp / "ro/f"), "old");
    ::chmod((tmp / "ro").c_str(), 0700);
  }
}
