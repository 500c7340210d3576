// The leak checker of the sanitised build passes over what the system's GPU driver keeps, and only
// that: a block this program loses is still reported.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

#if defined(__SANITIZE_ADDRESS__)
void* volatile g_sink = nullptr;

// Blocks whose last pointer is overwritten at once: nothing can reach them afterwards.
[[gnu::noinline]] void lose_blocks() {
  for (int i = 0; i < 16; ++i) {
    g_sink = std::malloc(112);
    g_sink = nullptr;
  }
}
#endif

TEST(LeakCheck, ABlockOfOursIsStillReported) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "not a sanitised build";
#else
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    lose_blocks();
    ::_exit(__lsan_do_recoverable_leak_check() != 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a lost block of this program was not reported";
#endif
}

}  // namespace
