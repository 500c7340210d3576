/*
 * Drives the local socket layer from both ends inside one process, then checks which runtime
 * directory it picks. Pair listens, connects and accepts in that order, after which a case passes
 * frames from its client to its server. Where the bytes must be malformed or stop half-way, a raw
 * socket takes the client's place and writes a hand-built length header. Received payloads are
 * released with free, while listeners and connections go back through their own close functions.
 * The directory case changes the process environment, so it holds a guard that restores it.
 */
#include "mox_native_core/mox_local_ipc.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Received payloads must go to free, not delete. unique_ptr skips the deleter for null, so a
// receive that yields no buffer needs no special case.
struct Free {
  void operator()(uint8_t* p) const { free(p); }
};
using Buf = std::unique_ptr<uint8_t, Free>;

// Closing a listener also removes its socket file, which ListenersGetFreshPrivateNames checks
// after a reset.
struct Server_deleter {
  void operator()(mox_ipc_server* s) const { mox_ipc_server_close(s); }
};
struct Conn_deleter {
  void operator()(mox_ipc_conn* c) const { mox_ipc_conn_close(c); }
};
using Server = std::unique_ptr<mox_ipc_server, Server_deleter>;
using Conn = std::unique_ptr<mox_ipc_conn, Conn_deleter>;

// Polls up to 2000 times with 1 ms between tries, so it gives up after two seconds or a little
// more. The result is then empty, and callers must test it before use.
Conn accept_wait(mox_ipc_server* s) {
  for (int i = 0; i < 2000; ++i) {
    if (mox_ipc_conn* c = mox_ipc_accept(s)) return Conn(c);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return nullptr;
}

// A listener with one connection to it: both ends through this layer.
struct Pair {
  // Members are destroyed in reverse order, so both connections close before the listener does.
  Server srv;
  std::string path;
  Conn client, server;
  // A failed step leaves the later members empty instead of throwing, so each test must assert the
  // ends it uses. Connecting before accepting works on one thread because the kernel queues the
  // connection on the listening socket.
  Pair() {
    char buf[128];
    srv.reset(mox_ipc_listen(buf, sizeof buf));
    if (!srv) return;
    path = buf;
    client.reset(mox_ipc_connect(buf));
    server = accept_wait(srv.get());
  }
};

// A raw peer socket, for writing bytes that this layer would never send.
int raw_connect(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The extra byte copies the terminator. The path must fit sun_path, which a path just bound by a
  // listener does.
  memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Low byte first: 300 is 0x12C and gives 2C 01 00 00. The braces build the string from four
// characters, so zero bytes stay in it.
std::string header_bytes(uint32_t len) {
  return {char(len), char(len >> 8), char(len >> 16), char(len >> 24)};
}

// Takes the length from n because a payload may contain NUL bytes. A negative n would turn into a
// huge size, so callers assert n first.
std::string frame_text(const Buf& b, int n) { return std::string(reinterpret_cast<char*>(b.get()), size_t(n)); }

// Restores one environment variable at scope end, also when an ASSERT leaves the test early. The
// optional keeps "was unset" apart from "was empty".
struct Env_guard {
  std::string name;
  std::optional<std::string> old;
  explicit Env_guard(const char* n) : name(n) {
    // The value is copied because a later setenv may invalidate the pointer from getenv.
    if (const char* v = getenv(n)) old = v;
  }
  ~Env_guard() {
    if (old) setenv(name.c_str(), old->c_str(), 1);
    else unsetenv(name.c_str());
  }
};

}  // namespace

TEST(LocalIpc, FramesArriveInOrderWithTheirExactBytes) {
  Pair p;
  ASSERT_TRUE(p.client && p.server);
  const std::vector<std::string> frames = {"hello", "", std::string(1, '\0'), std::string(100000, 'x'), "end"};
  // Sending on its own thread lets a send that fills the socket buffer go on while this thread
  // reads.
  std::thread writer([&] {
    for (const auto& f : frames) EXPECT_EQ(mox_ipc_send(p.client.get(), f.data(), uint32_t(f.size())), 0);
  });
  for (const auto& f : frames) {
    uint8_t* raw = nullptr;
    const int n = mox_ipc_recv(p.server.get(), &raw, 5000);
    // Ownership is taken before the assertions, so an early return still frees the payload.
    Buf b(raw);
    ASSERT_EQ(n, int(f.size()));
    ASSERT_NE(raw, nullptr) << "an empty frame must be told apart from a time-out";
    EXPECT_EQ(frame_text(b, n), f);
  }
  writer.join();
}

TEST(LocalIpc, ReceiveTimeOuts) {
  Pair p;
  ASSERT_TRUE(p.client && p.server);
  for (int32_t timeout : {0, 30}) {
    // A non-null start value proves that a time-out itself sets the pointer to null.
    uint8_t* raw = reinterpret_cast<uint8_t*>(&p);
    EXPECT_EQ(mox_ipc_recv(p.server.get(), &raw, timeout), 0) << timeout;
    EXPECT_EQ(raw, nullptr);
  }
  EXPECT_EQ(mox_ipc_recv(p.server.get(), nullptr, 0), -1);
  uint8_t* raw = nullptr;
  EXPECT_EQ(mox_ipc_recv(nullptr, &raw, 0), -1);
}

TEST(LocalIpc, LargestFrameBothWaysAndOneByteMoreRefused) {
  Pair p;
  ASSERT_TRUE(p.client && p.server);
  std::string big(MOX_IPC_MAX_FRAME, 'a');
  // A distinct last byte exposes a payload whose tail was lost or shifted.
  big.back() = 'z';
  std::thread writer([&] { EXPECT_EQ(mox_ipc_send_timeout(p.client.get(), big.data(), MOX_IPC_MAX_FRAME, 10000), 0); });
  uint8_t* raw = nullptr;
  const int n = mox_ipc_recv(p.server.get(), &raw, 10000);
  Buf b(raw);
  // Joined before the first ASSERT, since leaving the test with a joinable thread would end the
  // process.
  writer.join();
  ASSERT_EQ(n, int(MOX_IPC_MAX_FRAME));
  EXPECT_EQ(frame_text(b, n), big);

  big.push_back('!');
  EXPECT_EQ(mox_ipc_send(p.client.get(), big.data(), uint32_t(big.size())), -1);
  // Nothing was written: the next frame is still readable.
  ASSERT_EQ(mox_ipc_send(p.client.get(), "ok", 2), 0);
  // b still owns the large buffer that raw points to; clearing raw keeps the free below from
  // releasing it twice if the receive stores nothing.
  raw = nullptr;
  EXPECT_EQ(mox_ipc_recv(p.server.get(), &raw, 5000), 2);
  free(raw);
}

TEST(LocalIpc, MalformedIncomingFramesAreRefused) {
  Pair p;
  ASSERT_TRUE(p.srv);
  struct Case {
    const char* what;
    std::string bytes;
    // Ends the stream after the bytes, so that the receive meets its end. The oversized length
    // leaves it open: the header alone must be enough to refuse the frame.
    bool close_after;
  };
  const Case cases[] = {
      {"length over 16 MiB", header_bytes(MOX_IPC_MAX_FRAME + 1), false},
      {"stream ends inside the payload", header_bytes(10) + "short", true},
      {"stream ends inside the header", std::string("\x01\x00", 2), true},
  };
  for (const auto& c : cases) {
    // Pair has already accepted its own client, so the next accept returns this raw connection.
    const int fd = raw_connect(p.path);
    ASSERT_GE(fd, 0);
    Conn conn = accept_wait(p.srv.get());
    ASSERT_TRUE(conn);
    ASSERT_EQ(write(fd, c.bytes.data(), c.bytes.size()), ssize_t(c.bytes.size()));
    if (c.close_after) shutdown(fd, SHUT_WR);
    uint8_t* raw = nullptr;
    EXPECT_EQ(mox_ipc_recv(conn.get(), &raw, 5000), -1) << c.what;
    EXPECT_EQ(raw, nullptr) << c.what;
    close(fd);
  }
}

TEST(LocalIpc, StalledPayloadFailsAfterItsOwnDeadline) {
  Pair p;
  ASSERT_TRUE(p.srv);
  const int fd = raw_connect(p.path);
  Conn conn = accept_wait(p.srv.get());
  ASSERT_TRUE(conn);
  // The header promises 100 bytes and 7 follow, so the receive is left waiting for 93.
  const std::string bytes = header_bytes(100) + "partial";
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  uint8_t* raw = nullptr;
  // The caller waits without limit, yet a frame that has begun must finish within 3 s.
  EXPECT_EQ(mox_ipc_recv(conn.get(), &raw, -1), -1);
  EXPECT_EQ(raw, nullptr);
  close(fd);
}

TEST(LocalIpc, SendGivesUpWhenThePeerDoesNotRead) {
  Pair p;
  ASSERT_TRUE(p.client && p.server);
  const std::string chunk(1 << 20, 'x');
  // Fill the socket buffers; a time-out of 0 gives up at the first full buffer.
  int sent = 0;
  while (mox_ipc_send_timeout(p.client.get(), chunk.data(), uint32_t(chunk.size()), 0) == 0 && sent < 64) ++sent;
  // Reaching 64 would mean that 64 MiB were taken with nobody reading.
  EXPECT_LT(sent, 64);
  EXPECT_EQ(mox_ipc_send_timeout(p.client.get(), chunk.data(), uint32_t(chunk.size()), 50), -1);
}

TEST(LocalIpc, SendToAGonePeerFailsWithoutSigpipe) {
  Pair p;
  ASSERT_TRUE(p.client && p.server);
  p.server.reset();
  int r = 0;
  // Stops at the first failure, within ten tries. A SIGPIPE would by default kill the process
  // before the check below.
  for (int i = 0; i < 10 && r == 0; ++i) r = mox_ipc_send(p.client.get(), "x", 1);
  EXPECT_EQ(r, -1);
  uint8_t* raw = nullptr;
  EXPECT_EQ(mox_ipc_recv(p.client.get(), &raw, 1000), -1);
}

TEST(LocalIpc, ShutdownFromAnotherThreadWakesABlockedReceive) {
  Pair p;
  ASSERT_TRUE(p.client && p.server);
  std::atomic<bool> started{false};
  // Starts at a value other than -1, so the final check sees what the receive returned.
  std::atomic<int> result{1};
  // Released from Pair because the test closes it by hand; Pair's destructor would otherwise close
  // it a second time.
  mox_ipc_conn* conn = p.server.release();
  std::thread reader([&] {
    started = true;
    uint8_t* raw = nullptr;
    result = mox_ipc_recv(conn, &raw, -1);
    free(raw);
  });
  while (!started) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The owner lets go while the receive still runs: the record and descriptor must
  // outlive it (the sanitizer would report otherwise).
  mox_ipc_conn_close(conn);
  reader.join();
  EXPECT_EQ(result, -1);
}

TEST(LocalIpc, OperationsOnAShutDownConnectionFail) {
  Pair p;
  ASSERT_TRUE(p.client && p.server);
  mox_ipc_conn_shutdown(p.client.get());
  // A second shutdown must be harmless.
  mox_ipc_conn_shutdown(p.client.get());
  EXPECT_EQ(mox_ipc_send(p.client.get(), "x", 1), -1);
  uint8_t* raw = nullptr;
  // Even with a time-out of 0 the answer is -1, not the 0 that means no frame yet.
  EXPECT_EQ(mox_ipc_recv(p.client.get(), &raw, 0), -1);
  // The peer sees the end of the stream.
  EXPECT_EQ(mox_ipc_recv(p.server.get(), &raw, 1000), -1);
}

TEST(LocalIpc, ConnectRefusesBadAddresses) {
  EXPECT_EQ(mox_ipc_connect(nullptr), nullptr);
  EXPECT_EQ(mox_ipc_connect(""), nullptr);
  // 5 + 103 = 108 characters, which leaves no room for the terminator in the 108 bytes of sun_path
  // on Linux.
  EXPECT_EQ(mox_ipc_connect(("/tmp/" + std::string(103, 'a')).c_str()), nullptr);
  EXPECT_EQ(mox_ipc_connect("/nonexistent/mox.sock"), nullptr);
}

TEST(LocalIpc, ListenersGetFreshPrivateNames) {
  char a[128], b[128];
  Server s1(mox_ipc_listen(a, sizeof a));
  Server s2(mox_ipc_listen(b, sizeof b));
  ASSERT_TRUE(s1 && s2);
  EXPECT_STRNE(a, b);
  struct stat st{};
  ASSERT_EQ(stat(a, &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(fs::path(a).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, getuid());

  // The sequence number is the last field of the name: plant a stale file at the next one.
  const std::string sb(b);
  // The last hyphen is searched for because the directory may contain hyphens too. stoul then
  // stops at the dot: "-7.sock" gives 7, the stale file takes 8, and the next listener must get 9.
  const auto dash = sb.rfind('-');
  const unsigned seq = unsigned(std::stoul(sb.substr(dash + 1)));
  const std::string stale = sb.substr(0, dash + 1) + std::to_string(seq + 1) + ".sock";
  { std::ofstream(stale.c_str()) << "stale"; }
  char c[128];
  Server s3(mox_ipc_listen(c, sizeof c));
  ASSERT_TRUE(s3);
  EXPECT_EQ(std::string(c), sb.substr(0, dash + 1) + std::to_string(seq + 2) + ".sock");
  EXPECT_TRUE(fs::exists(stale)) << "stale files are left alone";
  fs::remove(stale);

  s1.reset();
  EXPECT_FALSE(fs::exists(a));

  // A short buffer receives the path cut to its capacity.
  char tiny[5];
  Server s4(mox_ipc_listen(tiny, sizeof tiny));
  ASSERT_TRUE(s4);
  // Only the first four characters are compared; the fifth byte holds the terminator.
  EXPECT_EQ(std::string(tiny), std::string(c).substr(0, 4));
}

TEST(LocalIpc, RuntimeDirectoryCandidates) {
  Env_guard guard("XDG_RUNTIME_DIR");
  const std::string fallback = "/tmp/mox-" + std::to_string(getuid());
  // The process id keeps parallel runs out of each other's directory.
  const fs::path base = fs::temp_directory_path() / ("mox-ipc-test-" + std::to_string(getpid()));
  fs::create_directories(base);
  struct Case {
    const char* what;
    std::optional<std::string> xdg;
    std::string want;
  };
  const std::string long_xdg = "/" + std::string(59, 'x');
  const Case cases[] = {
      {"unset", std::nullopt, fallback},
      {"relative", "run/user", fallback},
      {"60 bytes", long_xdg, fallback},
      {"usable", base.string(), (base / "mox").string()},
  };
  for (const auto& c : cases) {
    if (c.xdg) setenv("XDG_RUNTIME_DIR", c.xdg->c_str(), 1);
    else unsetenv("XDG_RUNTIME_DIR");
    char out[MOX_RUNTIME_DIR_CAP];
    ASSERT_EQ(mox_runtime_dir(out), 0) << c.what;
    EXPECT_EQ(std::string(out), c.want) << c.what;
  }

  // An existing directory with loose bits is tightened and used.
  setenv("XDG_RUNTIME_DIR", base.c_str(), 1);
  chmod((base / "mox").c_str(), 0755);
  char out[MOX_RUNTIME_DIR_CAP];
  ASSERT_EQ(mox_runtime_dir(out), 0);
  EXPECT_EQ(fs::status(base / "mox").permissions(), fs::perms::owner_all);

  // A directory that is not ours, or a symbolic link, is skipped for the next candidate.
  if (getuid() == 0) {
    // Giving a directory to another user needs root, so other users skip this part.
    ASSERT_EQ(chown((base / "mox").c_str(), 12345, 12345), 0);
    ASSERT_EQ(mox_runtime_dir(out), 0);
    EXPECT_EQ(std::string(out), fallback);
  }
  fs::remove_all(base / "mox");
  // The target is an existing directory, so the entry is not refused merely for dangling. The
  // remove_all below deletes the link and does not follow it.
  fs::create_directory_symlink(fs::temp_directory_path(), base / "mox");
  ASSERT_EQ(mox_runtime_dir(out), 0);
  EXPECT_EQ(std::string(out), fallback);
  fs::remove_all(base);
}
