// Signal words, kind codes, local sending and sort keys.

#include "mox_sysmon/signals.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

using namespace mox_sysmon;

namespace {

// Blanks are trimmed, case is ignored and a leading "sig" is dropped; nothing left means TERM.
// Numbers follow several platforms at once: SIGSTOP is 19 on x86 Linux and 17 on macOS, and both
// give STOP.
TEST(Signals, ParseWordsAndNumbers) {
  struct Case {
    const char* word;
    SysmonSignal want;
  } cases[] = {
      {"SIGKILL", SysmonSignal::KILL}, {"  sIgKiLl \n", SysmonSignal::KILL}, {"Kill", SysmonSignal::KILL},
      {"9", SysmonSignal::KILL},       {"sig9", SysmonSignal::KILL},         {"", SysmonSignal::TERM},
      {" \t", SysmonSignal::TERM},     {"sig", SysmonSignal::TERM},          {"15", SysmonSignal::TERM},
      {"terminate", SysmonSignal::TERM}, {"interrupt", SysmonSignal::INT},   {"2", SysmonSignal::INT},
      {"hangup", SysmonSignal::HUP},   {"1", SysmonSignal::HUP},             {"17", SysmonSignal::STOP},
      {"19", SysmonSignal::STOP},      {"pause", SysmonSignal::STOP},        {"18", SysmonSignal::CONT},
      {"25", SysmonSignal::CONT},      {"resume", SysmonSignal::CONT},       {"30", SysmonSignal::USR1},
      {"10", SysmonSignal::USR1},      {"31", SysmonSignal::USR2},           {"SIGUSR2", SysmonSignal::USR2},
  };
  for (const auto& c : cases) {
    auto s = parse_signal(c.word);
    ASSERT_TRUE(s) << c.word;
    EXPECT_EQ(*s, c.want) << c.word;
  }
}

// The error carries the word after trimming, lowering and dropping "sig", so "signal" leaves
// "nal". Trimming comes first, which is why "Sig Kill" keeps its inner blank. Numbers are matched
// as text, so "09" and "+9" are unknown.
TEST(Signals, BadWordsCarryTheNormalisedWord) {
  struct Case {
    const char* word;
    const char* carried;
  } cases[] = {{"signal", "nal"}, {" SIGSEGV ", "segv"}, {"09", "09"}, {"+9", "+9"}, {"Sig Kill", " kill"}};
  for (const auto& c : cases) {
    auto s = parse_signal(c.word);
    ASSERT_FALSE(s) << c.word;
    EXPECT_EQ(s.error().word, c.carried);
  }
}

// These codes are the program's own and not the system's signal numbers: code 1 is SIGTERM, which
// the system numbers 15. The order of the names fixes the codes.
TEST(Signals, NamesAndCodes) {
  const char* names[] = {"SIGTERM", "SIGKILL", "SIGINT", "SIGHUP", "SIGSTOP", "SIGCONT", "SIGUSR1", "SIGUSR2"};
  for (int code = 1; code <= 8; ++code) {
    auto s = signal_of_code(code);
    ASSERT_TRUE(s);
    EXPECT_EQ(signal_to_code(*s), code);
    EXPECT_EQ(signal_name(*s), names[code - 1]);
  }
  EXPECT_FALSE(signal_of_code(0));
  EXPECT_FALSE(signal_of_code(9));
  EXPECT_FALSE(signal_of_code(-1));
}

// Pids of 1 and below must be refused before the system call, since kill takes 0 and negative
// numbers as process groups and 1 is init.
TEST(Signals, SendLocal) {
  for (int pid : {1, 0, -5}) {
    auto r = send_signal_local(pid, SysmonSignal::KILL);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), SignalError::Invalid_target);
  }
  EXPECT_EQ(signal_error_message(SignalError::Invalid_target), "invalid PID (cannot signal PID <= 1)");

  pid_t child = fork();
  if (child == 0) {
    // The child must never return into the test runner, or the remaining tests would run twice. It
    // waits here until the signal ends it.
    for (;;) pause();
  }
  ASSERT_GT(child, 0);
  EXPECT_TRUE(send_signal_local(child, SysmonSignal::TERM));
  int status = 0;
  // Reaping is needed for the next step too: until then the dead child stays a zombie, its pid
  // still exists and a further signal would succeed.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);

  auto gone = send_signal_local(child, SysmonSignal::TERM);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), SignalError::No_such_process);
  EXPECT_EQ(signal_error_message(gone.error()), "no such process (ESRCH)");
  EXPECT_EQ(current_pid(), getpid());
}

TEST(Signals, ErrorMessages) {
  EXPECT_EQ(signal_error_message(SignalError::Permission_denied), "permission denied (EPERM)");
  EXPECT_EQ(signal_error_message(SignalError::Unsupported_signal), "signal not supported on this OS");
  EXPECT_EQ(signal_error_message(SignalError::Os_error), "OS kernel rejected signal");
}

// Whole words are compared, so "memo" fails although "memory" is known. Unlike signal words, an
// empty word is an error and no "sig" is dropped.
TEST(SortKeys, Parse) {
  struct Case {
    const char* word;
    std::optional<SysmonSortKey> want;
  } cases[] = {
      {" MEM ", SysmonSortKey::mem}, {"RSS", SysmonSortKey::mem}, {"memory", SysmonSortKey::mem},
      {"io", SysmonSortKey::disk},   {"dsk", SysmonSortKey::disk}, {"C", SysmonSortKey::cpu},
      {"network", SysmonSortKey::net}, {"p", SysmonSortKey::pid}, {"", std::nullopt},
      {"memo", std::nullopt},        {"sigcpu", std::nullopt},
  };
  for (const auto& c : cases) {
    auto k = parse_sort_key(c.word);
    EXPECT_EQ(k.has_value(), c.want.has_value()) << c.word;
    // The check above does not stop the test on a mismatch, so both values must be present before
    // they are read.
    if (k && c.want) {
      EXPECT_EQ(*k, *c.want) << c.word;
    }
  }
  EXPECT_EQ(parse_sort_key(" MEMO ").error().word, "memo");
  const char* names[] = {"cpu", "mem", "disk", "net", "pid"};
  // The cast ties each name to its enumerator's value, so reordering the sort keys breaks this
  // test.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(sort_key_name(static_cast<SysmonSortKey>(i)), names[i]);
}

}  // namespace
