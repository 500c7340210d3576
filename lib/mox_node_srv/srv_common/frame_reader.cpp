/*
 * Cuts length-prefixed frames out of one growing buffer that a supplied read function refills.
 * next() hands out whole frames from the read offset and reads only when none is left, so frames
 * that arrived together cost no further reads. ready() asks the same question without consuming
 * anything, and both get the length from length_at().
 */
#include "mox_node_srv/srv_common/frame_reader.hpp"

#include <algorithm>
#include <cerrno>

#include <unistd.h>

#include "mox_node_srv/srv_common/frame.hpp"

namespace Srv_common {

Frame_reader Frame_reader::of_fd(int fd) {
  return Frame_reader([fd](std::string& buf, std::size_t want) -> std::optional<std::size_t> {
    const std::size_t old = buf.size();
    ssize_t n = 0;
    int err = 0;
    // A failed read gives back the old size, so buf keeps its former bytes; errno is copied before
    // the string's own work can change it.
    buf.resize_and_overwrite(old + want, [&](char* p, std::size_t) {
      n = ::read(fd, p + old, want);
      err = errno;
      return old + std::size_t(std::max<ssize_t>(n, 0));
    });
    if (n > 0) return std::size_t(n);
    if (n < 0 && (err == EINTR || err == EAGAIN || err == EWOULDBLOCK)) return 0;
    return std::nullopt;
  });
}

// Needs at least 4 bytes from at_ on; both callers check that first.
std::uint32_t Frame_reader::length_at() const {
  const std::uint32_t low = frame_length(std::string_view(rx_).substr(at_, 4));
  if (length_ == Length::whole_word && (static_cast<unsigned char>(rx_[at_ + 3]) & 0x80)) return max_frame_payload + 1;
  return low;
}

bool Frame_reader::ready() const {
  const std::size_t have = rx_.size() - at_;
  if (have < 4) return false;
  const std::uint32_t len = length_at();
  return len > max_frame_payload || have >= 4 + std::size_t(len);
}

std::optional<std::string> Frame_reader::next(const Wait_fn& wait) {
  for (;;) {
    const std::size_t have = rx_.size() - at_;
    std::size_t want = read_chunk;
    if (have >= 4) {
      const std::uint32_t len = length_at();
      if (len > max_frame_payload) return std::nullopt;
      if (have >= 4 + std::size_t(len)) {
        std::string frame = rx_.substr(at_ + 4, len);
        at_ += 4 + std::size_t(len);
        if (at_ == rx_.size()) {
          rx_.clear();
          at_ = 0;
        }
        return frame;
      }
      // The rest of a large frame in one read.
      want = std::max(want, 4 + std::size_t(len) - have);
    }
    // Used bytes are dropped only before a read, so handing out several buffered frames moves
    // nothing.
    if (at_ > 0) {
      rx_.erase(0, at_);
      at_ = 0;
    }
    if (wait && !wait()) return std::nullopt;
    if (!read_(rx_, want)) return std::nullopt;
  }
}

}  // namespace Srv_common
