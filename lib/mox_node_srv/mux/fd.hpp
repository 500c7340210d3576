#pragma once
// A descriptor owned by exactly one holder; moving it out of a job is how a pipe end is detached
// under the state lock and then closed outside it, never twice.

#include <utility>

#include <unistd.h>

namespace Mux {

class Unique_fd {
 public:
  Unique_fd() = default;
  explicit Unique_fd(int fd) : fd_(fd) {}
  Unique_fd(Unique_fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Unique_fd& operator=(Unique_fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Unique_fd(const Unique_fd&) = delete;
  Unique_fd& operator=(const Unique_fd&) = delete;
  ~Unique_fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

}  // namespace Mux
