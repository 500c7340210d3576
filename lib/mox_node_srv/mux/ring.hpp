#pragma once
// A job's bounded output: the last `cap` bytes of everything appended. Appends cost amortised
// O(length): the kept bytes move only once the dropped prefix has grown past the capacity.
// The ring counts every byte ever appended, so a reader that remembers an offset can ask for
// what came after it and tell when some of that was dropped meanwhile.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mox_node_srv/mux/utf8.hpp"

namespace Mux {

class Byte_ring {
 public:
  explicit Byte_ring(std::size_t cap) : cap_(cap) {}

  // Over the capacity, the ring keeps the last cap bytes, starting at a code point.
  void append(std::string_view data) {
    end_ += static_cast<std::int64_t>(data.size());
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
  // Offsets in the whole output: of the first byte kept, and one past the last byte appended.
  std::int64_t base() const { return end_ - static_cast<std::int64_t>(size()); }
  std::int64_t end() const { return end_; }
  // The kept bytes from offset `from` on (from the first kept one when from is older), at most n.
  std::string_view from(std::int64_t from, std::size_t n) const {
    const std::int64_t at = std::max(from, base());
    if (at >= end_) return {};
    return view().substr(static_cast<std::size_t>(at - base()), n);
  }
  // A ring carried over from an earlier process: the bytes it kept ended at offset end.
  void restore_end(std::int64_t end) { end_ = std::max(end, static_cast<std::int64_t>(size())); }
  void clear() {
    buf_.clear();
    start_ = 0;
    end_ = 0;
  }

 private:
  std::string buf_;
  std::size_t start_ = 0;
  std::size_t cap_;
  std::int64_t end_ = 0;
};

}  // namespace Mux
