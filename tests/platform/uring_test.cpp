/*
 * Sends a no-op through an io_uring and checks that its tag returns with the completion.
 */
#include <gtest/gtest.h>
#include <liburing.h>

#include <cstring>

TEST(Liburing, QueueInitOrSkip) {
  io_uring ring;
  int rc = io_uring_queue_init(8, &ring, 0);
  // liburing returns the error as a negative errno value, hence the sign change.
  if (rc < 0) GTEST_SKIP() << "kernel refuses io_uring: " << std::strerror(-rc) << " (errno " << -rc << ")";
  io_uring_sqe* sqe = io_uring_get_sqe(&ring);
  ASSERT_NE(sqe, nullptr);
  io_uring_prep_nop(sqe);
  io_uring_sqe_set_data64(sqe, 42);
  ASSERT_EQ(io_uring_submit(&ring), 1);
  io_uring_cqe* cqe = nullptr;
  ASSERT_EQ(io_uring_wait_cqe(&ring, &cqe), 0);
  EXPECT_EQ(io_uring_cqe_get_data64(cqe), 42u);
  io_uring_cqe_seen(&ring, cqe);
  io_uring_queue_exit(&ring);
}
