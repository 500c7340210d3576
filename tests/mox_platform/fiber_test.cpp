#include "mox_platform/fiber.hpp"
#include "mox_platform/fiber_watch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;
using Fiber::Task;

namespace {

int open_fd_count() {
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

std::pair<int, int> socket_pair() {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  return {sv[0], sv[1]};
}

Task<int> add_after(Fiber::Duration d, int a, int b) {
  co_await Fiber::sleep(d);
  co_return a + b;
}

}  // namespace

TEST(Fiber, RunGivesTheMainResultAndKnowsWhereItRuns) {
  EXPECT_FALSE(Fiber::running_under_scheduler());
  int v = Fiber::run([]() -> Task<int> {
    EXPECT_TRUE(Fiber::running_under_scheduler());
    co_return co_await add_after(1ms, 2, 3);
  }());
  EXPECT_EQ(v, 5);
  EXPECT_FALSE(Fiber::running_under_scheduler());
}

TEST(Fiber, SleepsEndInDeadlineOrderAndYieldLetsOthersRun) {
  std::vector<int> order;
  Fiber::run([](std::vector<int>* order) -> Task<void> {
    co_await Fiber::Switch::run([order](Fiber::Switch& sw) -> Task<void> {
      for (int i : {3, 1, 2})
        sw.fork([](int i, std::vector<int>* order) -> Task<void> {
          // Steps wide enough that a loaded machine cannot reorder them.
          co_await Fiber::sleep(i * 150ms);
          order->push_back(i);
        }(i, order));
      sw.fork([](std::vector<int>* order) -> Task<void> {
        order->push_back(10);
        co_await Fiber::yield();
        order->push_back(12);
      }(order));
      sw.fork([](std::vector<int>* order) -> Task<void> {
        order->push_back(11);
        co_return;
      }(order));
      co_return;
    });
  }(&order));
  EXPECT_EQ(order, (std::vector<int>{10, 11, 12, 1, 2, 3}));
}

TEST(Fiber, ThousandsOfFibersWithSleepsAndCancellationsAllEnd) {
  constexpr int n = 4000;
  std::atomic<int> finished = 0, cancelled = 0;
  Fiber::run([](std::atomic<int>* finished, std::atomic<int>* cancelled) -> Task<void> {
    co_await Fiber::Switch::run([=](Fiber::Switch& outer) -> Task<void> {
      std::mt19937 rng(7);
      // Half the fibers sleep briefly and finish; the other half sleep far longer than the test
      // may last and must be woken by the cancellation of their switch.
      for (int i = 0; i < n / 2; ++i) {
        auto d = std::chrono::milliseconds(rng() % 20);
        outer.fork([](Fiber::Duration d, std::atomic<int>* finished) -> Task<void> {
          co_await Fiber::sleep(d);
          co_await Fiber::yield();
          ++*finished;
        }(d, finished));
      }
      try {
        co_await Fiber::Switch::run([=](Fiber::Switch& doomed) -> Task<void> {
          for (int i = 0; i < n / 2; ++i)
            doomed.fork([](std::atomic<int>* cancelled) -> Task<void> {
              try {
                co_await Fiber::sleep(1h);
              } catch (const Fiber::Cancelled&) {
                ++*cancelled;
                throw;
              }
            }(cancelled));
          co_await Fiber::sleep(5ms);
          doomed.cancel();
        });
        ADD_FAILURE() << "a cancelled switch must not end normally";
      } catch (const Fiber::Cancelled&) {
      }
    });
  }(&finished, &cancelled));
  EXPECT_EQ(finished, n / 2);
  EXPECT_EQ(cancelled, n / 2);
}

TEST(Fiber, AFailingFiberCancelsItsSiblingsAndTheSwitchRethrows) {
  bool sibling_cancelled = false;
  EXPECT_THROW(Fiber::run([](bool* sibling_cancelled) -> Task<void> {
                 co_await Fiber::Switch::run([=](Fiber::Switch& sw) -> Task<void> {
                   sw.fork([](bool* flag) -> Task<void> {
                     try {
                       co_await Fiber::sleep(1h);
                     } catch (const Fiber::Cancelled&) {
                       *flag = true;
                       throw;
                     }
                   }(sibling_cancelled));
                   sw.fork([]() -> Task<void> {
                     co_await Fiber::sleep(2ms);
                     throw std::runtime_error("boom");
                   }());
                   co_return;
                 });
               }(&sibling_cancelled)),
               std::runtime_error);
  EXPECT_TRUE(sibling_cancelled);
}

// Sleeps are woken by the loop's own wait: a loop that never runs out of work must still wake
// them, a wake-up from another thread must not lose them, and the longest sleep must not wrap
// into an expired one.
TEST(Fiber, SleepersWakeUnderABusyLoopAfterForeignWakeUpsAndNeverWrap) {
  Fiber::run([]() -> Task<void> {
    bool woke = false;
    long spins = 0;
    co_await Fiber::Switch::run([&](Fiber::Switch& sw) -> Task<void> {
      sw.fork([](bool* woke) -> Task<void> {
        co_await Fiber::sleep(5ms);
        *woke = true;
      }(&woke));
      // Always runnable: the loop never waits while this spins.
      while (!woke) {
        co_await Fiber::yield();
        ++spins;
      }
      co_return;
    });
    EXPECT_TRUE(woke);
    EXPECT_GT(spins, 0);

    // The other way round: a fiber whose sleeps are always already over must not keep the rest
    // of the loop from running.
    bool others_done = false;
    co_await Fiber::Switch::run([&](Fiber::Switch& sw) -> Task<void> {
      sw.fork([](bool* done) -> Task<void> {
        for (int i = 0; i < 100; ++i) co_await Fiber::yield();
        *done = true;
      }(&others_done));
      while (!others_done) co_await Fiber::sleep(0ms);
      co_return;
    });
    EXPECT_TRUE(others_done);

    std::vector<std::string> order;
    Fiber::Promise<int> p;
    std::jthread resolver;
    co_await Fiber::Switch::run([&](Fiber::Switch& sw) -> Task<void> {
      sw.fork([](std::vector<std::string>* order) -> Task<void> {
        co_await Fiber::sleep(200ms);  // far beyond the resolution on a loaded machine
        order->push_back("slept");
      }(&order));
      sw.fork([](Fiber::Promise<int> p, std::vector<std::string>* order) -> Task<void> {
        order->push_back("resolved " + std::to_string(co_await p.await()));
      }(p, &order));
      resolver = std::jthread([p]() mutable { p.resolve(7); });
      co_return;
    });
    EXPECT_EQ(order, (std::vector<std::string>{"resolved 7", "slept"}));

    for (Fiber::Duration forever : {Fiber::Duration::max(), Fiber::Duration(std::chrono::hours(24 * 365 * 200))}) {
      auto r = co_await Fiber::with_timeout(5ms, [](Fiber::Duration d) -> Task<void> { co_await Fiber::sleep(d); }(forever));
      EXPECT_FALSE(r.has_value()) << "a sleep of " << forever.count() << " ended at once";
    }
  }());
}

TEST(Fiber, TimeoutsCancelTheAwaitedOperationOnlyWhenTheyFire) {
  Fiber::run([]() -> Task<void> {
    auto slow = co_await Fiber::with_timeout(10ms, add_after(1h, 1, 1));
    EXPECT_FALSE(slow.has_value());
    auto quick = co_await Fiber::with_timeout(1h, add_after(1ms, 1, 1));
    EXPECT_EQ(quick.value_or(0), 2);
    // Fibers forked beneath the time-out are cancelled with it.
    auto nested = co_await Fiber::with_timeout(10ms, Fiber::Switch::run([](Fiber::Switch& sw) -> Task<void> {
      sw.fork([]() -> Task<void> { co_await Fiber::sleep(1h); }());
      co_return;
    }));
    EXPECT_FALSE(nested.has_value());
    // An outer cancellation is not a time-out: it passes through as Cancelled.
    bool saw_cancel = false;
    try {
      co_await Fiber::Switch::run([](Fiber::Switch& sw) -> Task<void> {
        sw.fork([](Fiber::Switch* sw) -> Task<void> {
          co_await Fiber::sleep(2ms);
          sw->cancel();
        }(&sw));
        auto r = co_await Fiber::with_timeout(1h, add_after(1h, 0, 0));
        ADD_FAILURE() << "with_timeout gave a result under cancellation: " << r.has_value();
      });
    } catch (const Fiber::Cancelled&) {
      saw_cancel = true;
    }
    EXPECT_TRUE(saw_cancel);
  }());
}

TEST(Fiber, PromisesResolveFromOtherThreadsAndWaitsCanBeCancelled) {
  Fiber::run([]() -> Task<void> {
    Fiber::Promise<std::string> p;
    std::vector<std::string> got;
    std::jthread resolver;
    co_await Fiber::Switch::run([&](Fiber::Switch& sw) -> Task<void> {
      for (int i = 0; i < 3; ++i)
        sw.fork([](Fiber::Promise<std::string> p, std::vector<std::string>* got) -> Task<void> {
          got->push_back(co_await p.await());
        }(p, &got));
      co_await Fiber::sleep(2ms);
      resolver = std::jthread([p]() mutable { p.resolve("ready"); });
      co_return;
    });
    EXPECT_EQ(got, (std::vector<std::string>{"ready", "ready", "ready"}));
    EXPECT_THROW(p.resolve("again"), std::logic_error);
    // Awaiting a resolved promise does not suspend.
    EXPECT_EQ(co_await p.await(), "ready");

    Fiber::Promise<int> never;
    auto r = co_await Fiber::with_timeout(5ms, [](Fiber::Promise<int> never) -> Task<int> {
      co_return co_await never.await();
    }(never));
    EXPECT_FALSE(r.has_value());
  }());
}

TEST(Fiber, StreamsCarryBytesAndReadExactSeesTheEnd) {
  auto [a, b] = socket_pair();
  Fiber::run([](int a, int b) -> Task<void> {
    Fiber::Stream wa = Fiber::Stream::adopt(a);
    Fiber::Stream rb = Fiber::Stream::adopt(b);
    std::string big(200000, 'x');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    co_await Fiber::Switch::run([&](Fiber::Switch& sw) -> Task<void> {
      sw.fork([](Fiber::Stream* w, const std::string* big) -> Task<void> {
        EXPECT_TRUE((co_await w->write("head")).has_value());
        EXPECT_TRUE((co_await w->write(*big)).has_value());
        w->close();
      }(&wa, &big));
      Fiber::Buf_reader r(rb, 4096);
      auto head = co_await r.read_exact(4);
      EXPECT_EQ(head.value_or(""), "head");
      auto body = co_await r.read_exact(big.size());
      EXPECT_TRUE(body.value_or("") == big);
      auto end = co_await r.read_exact(1);
      EXPECT_EQ(end, std::unexpected(Fiber::Flow_error{0}));
    });
  }(a, b));
}

// A readiness wait ends when bytes arrive (also after the caller closed its descriptor), gives the
// error of a descriptor that cannot be waited on, and leaves no descriptor of its own behind
// whether it ended or was cancelled.
TEST(Fiber, ReadableWaitsEndOnDataOrCancellation) {
  const int before = open_fd_count();
  struct Case {
    const char* name;
    bool write;
    bool close_first;
  } cases[] = {
      {"data arrives", true, false}, {"caller closed its descriptor", true, true}, {"nobody writes", false, false}};
  for (const auto& c : cases) {
    auto [a, b] = socket_pair();
    Fiber::run([](int a, int b, Case c) -> Task<void> {
      co_await Fiber::Switch::run([&](Fiber::Switch& sw) -> Task<void> {
        sw.fork([](int a, int b, Case c) -> Task<void> {
          if (c.close_first) ::close(a);
          if (c.write) {
            EXPECT_EQ(::write(b, "x", 1), 1) << c.name;
          }
          co_return;
        }(a, b, c));
        auto r = co_await Fiber::with_timeout(c.write ? 30s : 20ms, [](int fd) -> Task<int> {
          co_return co_await Fiber::readable(fd);
        }(a));
        EXPECT_EQ(r.has_value(), c.write) << c.name;
        if (r) {
          EXPECT_EQ(*r, 0) << c.name;
        }
      });
    }(a, b, c));
    if (!c.close_first) {
      char got = 0;
      EXPECT_EQ(::recv(a, &got, 1, MSG_DONTWAIT), c.write ? 1 : -1) << c.name;
      ::close(a);
    }
    ::close(b);
  }
  Fiber::run([]() -> Task<void> { EXPECT_EQ(co_await Fiber::readable(-1), EBADF); }());
  EXPECT_EQ(open_fd_count(), before);
}

// A watching sleep ends on input to one of its descriptors and names it; while another operation
// waits on the kernel the loop cannot poll for it, and the sleep says so instead of claiming idle.
TEST(Fiber, WatchingSleepsEndOnInputAndTellWhenTheyCouldNotWatch) {
  struct Case {
    const char* name;
    bool write;           // a sibling writes to the second descriptor
    bool other_wait;      // a sibling waits on a readable descriptor of its own meanwhile
    Fiber::Duration d;
    bool watched;
    bool second_ready;
    bool hold = false;    // the sibling keeps the loop busy until the sleep is over
  } cases[] = {
      {"input ends it early", true, false, 60s, true, true},
      {"nothing arrives", false, false, 5ms, true, false},
      {"another wait is in flight", true, true, 250ms, false, false},
      {"the sleep runs out while another wait is in flight", false, true, 100ms, false, false, true},
  };
  for (const auto& c : cases) {
    auto [a, b] = socket_pair();
    auto [x, y] = socket_pair();
    auto [o, p] = socket_pair();
    Fiber::run([](int a, int x, int y, int o, int p, Case c) -> Task<void> {
      co_await Fiber::Switch::run([&](Fiber::Switch& sw) -> Task<void> {
        if (c.other_wait) sw.fork([](int o) -> Task<void> { (void)co_await Fiber::readable(o); }(o));
        sw.fork([](int y, Case c) -> Task<void> {
          const auto over = std::chrono::steady_clock::now() + c.d;
          co_await Fiber::yield();
          while (c.hold && std::chrono::steady_clock::now() <= over) {
          }
          if (c.write) {
            EXPECT_EQ(::write(y, "x", 1), 1) << c.name;
          }
        }(y, c));
        Fiber::Watched fds[] = {{a, true}, {x, true}};
        const bool watched = co_await Fiber::sleep_watching(c.d, fds);
        EXPECT_EQ(watched, c.watched) << c.name;
        EXPECT_FALSE(fds[0].ready) << c.name;
        EXPECT_EQ(fds[1].ready, c.second_ready) << c.name;
        if (c.other_wait) {
          EXPECT_EQ(::write(p, "x", 1), 1) << c.name;
        }
      });
    }(a, x, y, o, p, c));
    for (int fd : {a, b, x, y, o, p}) ::close(fd);
  }
}

// The loop keeps watched descriptors registered between waits. A number that another connection
// took over, with its new key, and a descriptor that sat out a wait, are still watched: input to
// them ends the sleep early and names them.
TEST(Fiber, WatchingSleepsSeeReusedNumbersAndReturningDescriptors) {
  struct Case {
    const char* name;
    bool reuse;             // the first connection closes and another takes its number
    bool plain_sleep;       // a sleep that watches nothing comes between the two waits
    bool skip_one_wait;     // a wait without the descriptor comes between
  } cases[] = {
      {"number reused by a new connection", true, false, false},
      {"number reused across a plain sleep", true, true, false},
      {"descriptor back after a wait without it", false, false, true},
      {"descriptor back after a plain sleep", false, true, false},
  };
  for (const auto& c : cases) {
    auto [a, b] = socket_pair();
    auto [x, y] = socket_pair();
    Fiber::run([](int a, int& b, int x, Case c) -> Task<void> {
      Fiber::Watched first[] = {{.fd = a, .key = 1}, {.fd = x, .key = 7}};
      EXPECT_TRUE(co_await Fiber::sleep_watching(1ms, first)) << c.name;
      EXPECT_FALSE(first[0].ready) << c.name;
      std::uint64_t key = 1;
      if (c.reuse) {
        auto [n, m] = socket_pair();
        EXPECT_EQ(::dup2(n, a), a) << c.name;  // closes the first connection's end
        ::close(n);
        ::close(b);
        b = m;
        key = 2;
      }
      if (c.plain_sleep) co_await Fiber::sleep(1ms);
      if (c.skip_one_wait) {
        Fiber::Watched only_x[] = {{.fd = x, .key = 7}};
        EXPECT_TRUE(co_await Fiber::sleep_watching(1ms, only_x)) << c.name;
      }
      EXPECT_EQ(::write(b, "x", 1), 1) << c.name;
      Fiber::Watched second[] = {{.fd = a, .key = key}, {.fd = x, .key = 7}};
      EXPECT_TRUE(co_await Fiber::sleep_watching(60s, second)) << c.name;
      EXPECT_TRUE(second[0].ready) << c.name;
      EXPECT_FALSE(second[1].ready) << c.name;
    }(a, b, x, c));
    for (int fd : {a, b, x, y}) ::close(fd);
  }
}

// A watching sleep asked to look for room ends once the reader of a full socket takes its bytes;
// one not asked sleeps on past a socket that has room, also right after a wait that asked.
TEST(Fiber, WatchingSleepsEndOnRoomToWriteOnlyWhenAskedFor) {
  struct Case {
    const char* name;
    bool writable;  // the sleep asks for room
    bool full;          // the socket is filled, and a sibling then drains its other end
    bool asked_before;  // a wait that asked for room on it came first
    Fiber::Duration d;
    bool ready;
  } cases[] = {
      {"a full socket drained by its reader", true, true, false, 60s, true},
      {"room not asked for", false, false, false, 5ms, false},
      {"room not asked for after a wait that asked", false, false, true, 5ms, false},
  };
  for (const auto& c : cases) {
    auto [a, b] = socket_pair();
    if (c.full) {
      std::string chunk(65536, 'x');
      while (::send(a, chunk.data(), chunk.size(), MSG_DONTWAIT) > 0) {
      }
    }
    Fiber::run([](int a, int b, Case c) -> Task<void> {
      co_await Fiber::Switch::run([&](Fiber::Switch& sw) -> Task<void> {
        if (c.full)
          sw.fork([](int b) -> Task<void> {
            co_await Fiber::yield();
            char buf[65536];
            while (::recv(b, buf, sizeof buf, MSG_DONTWAIT) > 0) {
            }
          }(b));
        if (c.asked_before) {
          Fiber::Watched before[] = {{a, false, true}};
          EXPECT_TRUE(co_await Fiber::sleep_watching(60s, before)) << c.name;
          EXPECT_TRUE(before[0].ready) << c.name;
        }
        Fiber::Watched fds[] = {{a, false, c.writable}};
        EXPECT_TRUE(co_await Fiber::sleep_watching(c.d, fds)) << c.name;
        EXPECT_EQ(fds[0].ready, c.ready) << c.name;
      });
    }(a, b, c));
    for (int fd : {a, b}) ::close(fd);
  }
}

TEST(Fiber, ACancelledSwitchReleasesItsSockets) {
  int before = open_fd_count();
  Fiber::run([]() -> Task<void> {
    auto r = co_await Fiber::with_timeout(20ms, Fiber::Switch::run([](Fiber::Switch& sw) -> Task<void> {
      for (int i = 0; i < 50; ++i) {
        auto [x, y] = socket_pair();
        sw.fork([](int x, int y) -> Task<void> {
          Fiber::Stream sx = Fiber::Stream::adopt(x);
          Fiber::Stream sy = Fiber::Stream::adopt(y);
          char c;
          (void)co_await sx.read_some(&c, 1);  // nobody writes: only the cancellation ends it
          ADD_FAILURE() << "read ended without data";
        }(x, y));
      }
      co_return;
    }));
    EXPECT_FALSE(r.has_value());
  }());
  EXPECT_EQ(open_fd_count(), before);
}

TEST(Fiber, PoolWorkRunsOffTheLoopAndRethrows) {
  Fiber::run([]() -> Task<void> {
    auto loop_thread = std::this_thread::get_id();
    auto id = co_await Fiber::run_in_pool([] { return std::this_thread::get_id(); });
    EXPECT_NE(id, loop_thread);
    bool threw = false;
    try {
      co_await Fiber::run_in_pool([] { throw std::invalid_argument("bad"); });
    } catch (const std::invalid_argument& e) {
      threw = std::string(e.what()) == "bad";
    }
    EXPECT_TRUE(threw);
  }());
}

// A kernel that refuses io_uring (here: a seccomp filter failing io_uring_setup with EPERM) must
// make run fail at once with a message naming the build option, not hang.
TEST(Fiber, RefusedRingGivesANamedErrorNotAHang) {
  if (Fiber::backend_name() != "io_uring") GTEST_SKIP() << "this build uses " << Fiber::backend_name();
  // A kernel that refuses rings, and a lasting shortage of memory for one, which is asked again
  // for a while but must still end in the named error.
  for (int refusal : {EPERM, ENOMEM}) {
    SCOPED_TRACE(refusal);
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(pipefd[0]);
      sock_filter filter[] = {
          BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(refusal)),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      };
      sock_fprog prog{static_cast<unsigned short>(std::size(filter)), filter};
      if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
        ::_exit(3);
      std::string msg = "no error";
      try {
        Fiber::run([]() -> Task<void> { co_await Fiber::sleep(1ms); }());
      } catch (const Fiber::Setup_error& e) {
        msg = e.what();
      } catch (...) {
        msg = "other exception";
      }
      (void)!::write(pipefd[1], msg.data(), msg.size());
      ::_exit(0);
    }
    ::close(pipefd[1]);
    std::string msg;
    char buf[512];
    for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) msg.append(buf, static_cast<std::size_t>(n));
    ::close(pipefd[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 3) << "could not install the seccomp filter";
    EXPECT_NE(msg.find("MOX_IO_BACKEND=epoll"), std::string::npos) << msg;
    EXPECT_NE(msg.find("io_uring"), std::string::npos) << msg;
  }
}
