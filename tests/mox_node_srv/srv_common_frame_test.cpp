/*
 * These tests drive the frame reader and writer over real kernel links, and also cover the option
 * and list decoders, child exit codes and deadlines. A frame is a 32-bit length word followed by
 * its payload, so the tests can forge a header and send it apart from any body. The parameterised
 * cases run over both a pipe and a Unix stream socket pair. Where a payload may exceed what the
 * link buffers, a second thread or fiber writes, since one thread doing both would block before it
 * came to read. An over-long length, an expired wait and a peer's close are all expected as
 * End_of_stream.
 */
#include "mox_node_srv/srv_common/frame.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Srv_common;
using Fiber::Task;

namespace {

// Owns both ends of a link. The value -1 marks an end that is closed or handed on, so a test that
// closes or gives away a descriptor must store -1, or the destructor would close that number a
// second time.
struct Fd_pair {
  int r = -1, w = -1;
  ~Fd_pair() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
};

enum class Link { Pipe, Socketpair };

// For a pipe the order matters, as pipe2 puts the read end in fds[0]. A socket pair works both
// ways, so the same assignment suits it.
Fd_pair make_link(Link kind) {
  Fd_pair p;
  int fds[2];
  if (kind == Link::Pipe) {
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  } else {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  }
  p.r = fds[0];
  p.w = fds[1];
  return p;
}

std::string header(std::uint32_t n) {
  std::string h;
  add_u32(h, n);
  return h;
}

// The step 131 is odd, so the bytes run through 256 distinct values before repeating: 7, 138, 13
// and so on. A few lost, doubled or shifted bytes therefore show up in a comparison.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + 7);
  return s;
}

}  // namespace

TEST(Wire, OptionListAndWideningReaders) {
  std::string b;
  add_opt([](std::string& out, std::int64_t v) { add_u32(out, v); }, b, std::optional<std::int64_t>(7));
  add_opt([](std::string& out, std::int64_t v) { add_u32(out, v); }, b, std::optional<std::int64_t>());
  // The signed reader gives -1 back for a word written from -1, although add_u32 wrote it as an
  // unsigned word.
  auto rd = [](std::string_view s, std::size_t off) { return rd_i32(s, off); };
  auto first = rd_opt(rd, b, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->value, std::optional<std::int64_t>(7));
  auto second = rd_opt(rd, b, first->next);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->value, std::nullopt);
  // An absent option takes up its one tag byte and nothing more.
  EXPECT_EQ(second->next, first->next + 1);
  // Five bytes would be enough for a tag and a value, so here the tag 2 itself is refused. The
  // next check has a good tag but only one byte of the four-byte value.
  EXPECT_FALSE(rd_opt(rd, std::string_view("\x02\0\0\0\0", 5), 0));
  EXPECT_FALSE(rd_opt(rd, std::string_view("\x01\0", 2), 0));

  std::string l;
  for (int v : {-1, 2, 3}) add_u32(l, v);
  auto list = rd_list(rd, 3, l, 0);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->value, (std::vector<std::int64_t>{-1, 2, 3}));
  // A count of zero reads nothing, so even an offset beyond the end of the text succeeds and comes
  // back unchanged as next.
  auto none = rd_list(rd, 0, "", 5);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->value.empty());
  EXPECT_EQ(none->next, 5u);
  // A count far beyond what the bytes hold fails without reserving for it.
  EXPECT_FALSE(rd_list(rd, 2'000'000'000, l, 0));
}

class FrameOverLink : public ::testing::TestWithParam<Link> {};

TEST_P(FrameOverLink, BlockingFramesUpToTheBound) {
  ignore_sigpipe_once();
  struct Case {
    // Sent as it stands, independent of the payload size, so a case can set the top bit or
    // announce more than is allowed.
    std::uint32_t length_word;
    std::size_t payload;
    bool accepted;
    std::size_t read_as;
  } cases[] = {
      {0, 0, true, 0},
      {5, 5, true, 5},
      {0x80000005u, 5, true, 5},  // the top bit is not part of the length
      {max_frame_payload, max_frame_payload, true, max_frame_payload},
      {max_frame_payload + 1, 0, false, 0},
  };
  for (const auto& c : cases) {
    Fd_pair link = make_link(GetParam());
    std::string body = pattern(c.payload);
    // Declared after link and body, so it is joined before either is destroyed. The five-second
    // limit on the write keeps that join from hanging if the reader stops early.
    std::jthread writer([&] {
      EXPECT_TRUE(write_all_fd(5000, link.w, header(c.length_word) + body).has_value());
    });
    auto got = read_frame_fd(5000, link.r);
    if (c.accepted) {
      ASSERT_TRUE(got.has_value()) << c.length_word;
      EXPECT_EQ(got->size(), c.read_as);
      EXPECT_TRUE(*got == body.substr(0, c.read_as));
    } else {
      // The refusal carries the same error as a closed peer, so a caller cannot tell the two apart
      // by it.
      EXPECT_EQ(got, std::unexpected(Io_error(End_of_stream{}))) << c.length_word;
    }
  }
}

TEST_P(FrameOverLink, RoundTripAndEndsOfStream) {
  Fd_pair link = make_link(GetParam());
  // Both frames are small enough for the link to hold, so one thread can write them first and read
  // them afterwards. A time-out of nullopt sets no deadline.
  ASSERT_TRUE(write_frame_fd(1000, link.w, "ping").has_value());
  ASSERT_TRUE(write_frame_fd(std::nullopt, link.w, "").has_value());
  EXPECT_EQ(read_frame_fd(1000, link.r), "ping");
  EXPECT_EQ(read_frame_fd(std::nullopt, link.r), "");
  // Nothing arrives: a time-out of 0 still waits 1 ms, then ends the stream.
  EXPECT_EQ(read_frame_fd(0, link.r), std::unexpected(Io_error(End_of_stream{})));
  // A header cut short by the peer's close ends the stream.
  ASSERT_TRUE(write_all_fd(1000, link.w, "\x03\x00").has_value());
  ::close(link.w);
  link.w = -1;
  EXPECT_EQ(read_frame_fd(1000, link.r), std::unexpected(Io_error(End_of_stream{})));
}

// A frame written from two parts reads back as their join, whatever the link takes per write (a
// pipe holds 64 KiB, so the large ones go out in many partial gathered writes), and frames stay
// apart from one another.
TEST_P(FrameOverLink, FramesFromPartsReadAsOne) {
  // The pair 4 and 65,532 makes a payload of exactly 64 KiB, which the length word pushes past a
  // pipe's capacity; 65,533 is one byte more. In the last case the head alone is larger than the
  // pipe.
  struct Case {
    std::size_t head, body;
  } cases[] = {{0, 0}, {4, 0}, {0, 9}, {4, 65'532}, {4, 65'533}, {1, 3 * 1024 * 1024 + 17}, {70'000, 2'097'152}};
  Fd_pair link = make_link(GetParam());
  // The frames go out back to back on one link, so a reader that took a byte too many or too few
  // would spoil each frame after it.
  std::jthread writer([&] {
    for (const auto& c : cases)
      EXPECT_TRUE(write_frame_parts_fd(5000, link.w, pattern(c.head), pattern(c.body + 1).substr(1)).has_value());
  });
  for (const auto& c : cases) {
    auto got = read_frame_fd(5000, link.r);
    ASSERT_TRUE(got.has_value()) << c.head << "+" << c.body;
    // The body starts at the second byte of the pattern, so it opens with 138 where the head opens
    // with 7, and swapped or overlapping parts would not compare equal.
    EXPECT_TRUE(*got == pattern(c.head) + pattern(c.body + 1).substr(1)) << c.head << "+" << c.body;
  }
}

TEST_P(FrameOverLink, NonBlockingReadWithoutDeadlineReportsWouldBlock) {
  Fd_pair link = make_link(GetParam());
  ::fcntl(link.r, F_SETFL, ::fcntl(link.r, F_GETFL) | O_NONBLOCK);
  auto r = read_exact_fd(std::nullopt, link.r, 1);
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(std::holds_alternative<Sys_error>(r.error()));
  EXPECT_EQ(std::get<Sys_error>(r.error()).code, EAGAIN);
  // With a deadline the would-block read waits for data instead.
  std::jthread writer([&] {
    // The pause lets the read most likely start on an empty link, so that it has to wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (void)!::write(link.w, "z", 1);
  });
  EXPECT_EQ(read_exact_fd(2000, link.r, 1), "z");
}

TEST_P(FrameOverLink, FiberFramesShareTheBoundAndTheEnd) {
  Fd_pair link = make_link(GetParam());
  // The streams adopt the descriptors, so the pair gives them up and its destructor finds -1.
  int r = std::exchange(link.r, -1), w = std::exchange(link.w, -1);
  Fiber::run([](int r, int w) -> Task<void> {
    Fiber::Stream in = Fiber::Stream::adopt(r);
    Fiber::Stream out = Fiber::Stream::adopt(w);
    std::string big = pattern(max_frame_payload);
    co_await Fiber::Switch::run([&](Fiber::Switch& sw) -> Task<void> {
      // The pointers are passed as parameters because a coroutine copies those into its frame.
      // Captures would stay in the temporary closure, which is gone after this statement. The
      // objects pointed to outlive the awaited switch.
      sw.fork([](Fiber::Stream* out, const std::string* big) -> Task<void> {
        EXPECT_TRUE((co_await write_frame(*out, "one")).has_value());
        EXPECT_TRUE((co_await write_frame(*out, *big)).has_value());
        // Only a header is sent, one above the bound, so the reader has no payload to go by.
        EXPECT_TRUE((co_await out->write(header(max_frame_payload + 1))).has_value());
        out->close();
      }(&out, &big));
      Fiber::Buf_reader reader(in);
      EXPECT_EQ(co_await read_frame(reader), "one");
      auto second = co_await read_frame(reader);
      EXPECT_TRUE(second.has_value() && *second == big);
      EXPECT_EQ(co_await read_frame(reader), std::unexpected(Io_error(End_of_stream{})));
    });
  }(r, w));
}

INSTANTIATE_TEST_SUITE_P(Links, FrameOverLink, ::testing::Values(Link::Pipe, Link::Socketpair),
                         [](const auto& info) { return info.param == Link::Pipe ? "Pipe" : "Socketpair"; });

TEST(Process, ExitCodesOfRealChildren) {
  struct Case {
    int how;  // >= 0: exit code; < 0: killed by that signal
    int code;
  } cases[] = {{0, 0}, {3, 3}, {-SIGTERM, 143}, {-SIGKILL, 137}};
  // A death by signal is reported as 128 plus its number: SIGTERM is 15 and gives 143, SIGKILL is
  // 9 and gives 137.
  for (const auto& c : cases) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The default action ends the child here. The _exit below serves the plain codes and keeps
      // the child from running the test program's exit handlers.
      if (c.how < 0) ::raise(-c.how);
      ::_exit(c.how);
    }
    auto w = waitpid_nointr(pid);
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(w->first, pid);
    EXPECT_EQ(exit_code_of_status(w->second), c.code);
  }
  EXPECT_FALSE(waitpid_nointr(::getpid()).has_value());  // not a child
}

TEST(Deadline, OfTimeout) {
  EXPECT_EQ(deadline_of_timeout(std::nullopt), std::nullopt);
  auto d = deadline_of_timeout(0);
  ASSERT_TRUE(d);
  auto later = deadline_of_timeout(10'000);
  // Deadlines count in seconds while time-outs are in milliseconds: 10,000 ms against 0 ms lie
  // about 10 apart, and 9.9 leaves room for the short minimum wait.
  EXPECT_GT(*later - *d, 9.9);
  EXPECT_EQ(wait_fd_deadline(false, *d - 10, 0), std::unexpected(Io_error(End_of_stream{})));
}
