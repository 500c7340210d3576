/*
 * Runs both ends of the message channel in one process: a listener, a client that connects to its
 * path and the accepted server side. Messages then pass from client to server, and connection and
 * listener are closed in turn, each twice, to show that a repeated close does no harm.
 */
#include "mox_native_core/ipc.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace Ipc = Mox_native_core::Ipc;

namespace {

// Accept doesn't wait for a client, so it is tried about once a millisecond, up to 2000 times.
std::optional<Ipc::Conn> accept_wait(Ipc::Server& s) {
  for (int i = 0; i < 2000; ++i) {
    if (auto c = Ipc::accept(s)) return c;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::nullopt;
}

}  // namespace

TEST(Ipc, MessagesTimeoutsAndClosedConnections) {
  auto listened = Ipc::listen();
  ASSERT_TRUE(listened);
  auto& [srv, path] = *listened;
  auto client = Ipc::connect(path);
  ASSERT_TRUE(client);
  auto server = accept_wait(srv);
  ASSERT_TRUE(server);

  EXPECT_TRUE(std::holds_alternative<Ipc::Timeout>(Ipc::recv(*server, 0)));
  ASSERT_TRUE(Ipc::send(*client, ""));
  ASSERT_TRUE(Ipc::send_timeout(*client, std::string("a\0b", 3), -1));
  auto r = Ipc::recv(*server, 1000);
  ASSERT_TRUE(std::holds_alternative<Ipc::Message>(r));
  EXPECT_EQ(std::get<Ipc::Message>(r).bytes, "");
  r = Ipc::recv(*server, 1000);
  ASSERT_TRUE(std::holds_alternative<Ipc::Message>(r));
  EXPECT_EQ(std::get<Ipc::Message>(r).bytes, std::string("a\0b", 3));

  // A copy held by another thread sees the close from this one.
  std::thread reader([conn = *server]() mutable {
    EXPECT_TRUE(std::holds_alternative<Ipc::Closed>(Ipc::recv(conn, -1)));
  });
  // Gives the reader time to block in recv, so that the close has to wake it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Ipc::conn_close(*server);
  reader.join();
  EXPECT_FALSE(Ipc::send(*server, "x"));
  Ipc::conn_close(*server);

  // Copied before the close, so the last check doesn't depend on what closing does to path.
  const std::string socket_path = path;
  Ipc::srv_close(srv);
  Ipc::srv_close(srv);
  EXPECT_FALSE(Ipc::accept(srv));
  EXPECT_FALSE(Ipc::connect(socket_path));
}

TEST(Ipc, EmptyHandlesAndBadPaths) {
  Ipc::Conn none;
  EXPECT_FALSE(Ipc::send(none, "x"));
  EXPECT_TRUE(std::holds_alternative<Ipc::Closed>(Ipc::recv(none, 0)));
  Ipc::conn_close(none);
  // A path with a NUL inside must be refused, not shortened to "/tmp/a".
  EXPECT_FALSE(Ipc::connect(std::string("/tmp/a\0b", 8)));
  EXPECT_FALSE(Ipc::connect(""));
}
