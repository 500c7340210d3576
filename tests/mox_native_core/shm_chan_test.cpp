/*
 * Drives a shared-memory channel from both ends in one process: the creator takes frames and
 * pushes input events, while a second handle opened by name publishes frames and polls events. The
 * steps depend on their order, since closing the owner changes what the producer's later calls
 * answer.
 */
#include "mox_native_core/shm_chan.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace Shm = Mox_native_core::Shm_chan;
using Mox_native_core::ShmInputEvent;

TEST(ShmChanTyped, FramesEventsAndClosing) {
  auto made = Shm::create();
  ASSERT_TRUE(made);
  auto& [owner, name] = *made;
  auto prod = Shm::open(name);
  ASSERT_TRUE(prod);
  EXPECT_FALSE(Shm::acquire(owner));
  EXPECT_EQ(Shm::publish_frame(*prod, 3, 4, ""), Shm::Publish_result::Ok);
  auto f = Shm::acquire(owner);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->width, 3u);
  EXPECT_EQ(f->height, 4u);
  EXPECT_EQ(f->payload, "");
  EXPECT_EQ(Shm::last_seen_seq(owner), 1u);
  // The payload is one byte over 2 MiB (2 * 1048576 = 2097152) and is refused.
  EXPECT_EQ(Shm::publish_frame(*prod, 1, 1, std::string(2097153, 'x')), Shm::Publish_result::Error);

  const ShmInputEvent e{1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_TRUE(Shm::push_input(owner, e));
  EXPECT_EQ(Shm::poll_input(*prod), e);
  EXPECT_FALSE(Shm::poll_input(*prod));

  Shm::close(owner);
  Shm::close(owner);
  EXPECT_FALSE(std::filesystem::exists(name));
  EXPECT_EQ(Shm::publish_frame(*prod, 1, 1, "x"), Shm::Publish_result::Closed);
  // After the owner has closed, the producer's poll returns an event of kind 7 instead of nothing.
  EXPECT_EQ(Shm::poll_input(*prod)->kind, 7);
  Shm::close(*prod);
  EXPECT_EQ(Shm::publish_frame(*prod, 1, 1, "x"), Shm::Publish_result::Error);

  // An emptied handle does nothing.
  EXPECT_FALSE(Shm::acquire(owner));
  EXPECT_FALSE(Shm::poll_input(owner));
  EXPECT_FALSE(Shm::push_input(owner, e));
  EXPECT_EQ(Shm::last_seen_seq(owner), 0u);
  Shm::ack_last_seen(owner);
  Shm::bump_epoch(owner);
  Shm::set_track_ack(owner, false);
  EXPECT_FALSE(Shm::open(name));
}
