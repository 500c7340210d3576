#pragma once
// A job's bounded output: the last `cap` bytes of everything appended. Appends cost amortised
// O(length): the kept bytes move only once the dropped prefix has grown past the capacity.

#include <cstddef>
#include <string>
#include <string_view>

#include "mox_node_srv/mux/utf8.hpp"

namespace Mux {

class Byte_ring {
 public:
  explicit Byte_ring(std::size_t cap) : cap_(cap) {}

  // Over the capacity, the ring keeps the last cap bytes, starting at a code point.
  void append(std::string_view data) {
    buf_.append(data);
    if (buf_.size() - start_ <= cap_) return;
    start_ = detail::utf8_ceil(buf_, buf_.size() - cap_);
    if (start_ > cap_) {
      buf_.erase(0, start_);
      start_ = 0;
    }
  }
  std::string_view view() const { return std::string_view(buf_).substr(start_); }
  std::size_t size() const { return buf_.size() - start_; }
  bool empty() const { return size() == 0; }
  std::size_t capacity() const { return cap_; }
  void clear() {
    buf_.clear();
    start_ = 0;
  }

 private:
  std::string buf_;
  std::size_t start_ = 0;
  std::size_t cap_;
};

}  // namespace Mux
