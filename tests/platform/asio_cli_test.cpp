/*
 * Checks that Asio's event loop delivers a timer completion and that CLI11 hands an option to the
 * subcommand declaring it.
 */
#include <gtest/gtest.h>
#include <CLI/CLI.hpp>
#include <asio.hpp>

#include <chrono>

TEST(Asio, SteadyTimerFiresOnIoContext) {
  asio::io_context io;
  asio::steady_timer timer(io, std::chrono::milliseconds(5));
  bool fired = false;
  timer.async_wait([&](const asio::error_code& ec) { fired = !ec; });
  // run() returns once no work is left, so the handler has finished before fired is read.
  io.run();
  EXPECT_TRUE(fired);
}

TEST(Cli11, ParsesASubcommand) {
  CLI::App app{"test"};
  auto* panel = app.add_subcommand("panel", "panels");
  int id = 0;
  panel->add_option("--id", id);
  const char* argv[] = {"mox", "panel", "--id", "7"};
  app.parse(4, argv);
  EXPECT_TRUE(panel->parsed());
  EXPECT_EQ(id, 7);
}
