#pragma once
// A job's bounded output: the last `cap` bytes of everything appended. Appends cost amortised
// O(length): the kept bytes move only once the dropped prefix has grown past the capacity.
// The ring counts every byte ever appended, so a reader that remembers an offset can ask for
// what came after it and tell when some of that was dropped meanwhile. An append may keep more
// than the capacity for a while (a reader behind holds the bytes it has yet to read); the next
// plain append cuts the ring back.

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
  void append(std::string_view data) { append(data, cap_); }
  // As append, keeping the last `keep` bytes (never fewer than the capacity).
  void append(std::string_view data, std::size_t keep) {
    keep = std::max(keep, cap_);
    end_ += static_cast<std::int64_t>(data.size());
    buf_.append(data);
    if (buf_.size() - start_ <= keep) return;
    start_ = detail::utf8_ceil(buf_, buf_.size() - keep);
    // The dropped prefix moves out once it outgrows what is kept, so each byte moves about once;
    // a buffer grown for a reader behind is given back once the ring is small again.
    if (start_ > std::max(cap_, buf_.size() - start_)) {
      buf_.erase(0, start_);
      start_ = 0;
      if (buf_.capacity() > 4 * std::max(cap_, buf_.size())) buf_.shrink_to_fit();
    }
  }
  std::string_view view() const { return std::string_view(buf_).substr(start_); }
  // The last cap bytes, whatever a reader behind holds beyond them.
  std::string_view capped_view() const { return detail::utf8_tail(view(), cap_); }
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
