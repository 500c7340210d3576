#pragma once
// Identifiers of panels (viewers) and nodes, and the wrapping sequence counter.

#include <compare>
#include <cstdint>
#include <functional>

namespace Mox_proto {

class Viewer_id {
 public:
  // Throws std::invalid_argument("Viewer_id.of_u32_exn") outside 0..4,294,967,295.
  static Viewer_id of_u32_exn(std::int64_t v);
  constexpr std::int64_t to_int() const { return v_; }
  friend constexpr auto operator<=>(Viewer_id, Viewer_id) = default;

 private:
  constexpr explicit Viewer_id(std::uint32_t v) : v_(v) {}
  std::uint32_t v_;
};

class Node_id {
 public:
  // Throws std::invalid_argument("Node_id.of_u32_exn") outside 0..4,294,967,295.
  static Node_id of_u32_exn(std::int64_t v);
  constexpr std::int64_t to_int() const { return v_; }
  friend constexpr bool operator==(Node_id, Node_id) = default;

 private:
  constexpr explicit Node_id(std::uint32_t v) : v_(v) {}
  std::uint32_t v_;
};

// Counts from 1 and wraps from 4,294,967,295 back to 1, so a counter never holds 0 — except a
// value taken from the wire as it stands (of_u32).
class Seq_id {
 public:
  static constexpr Seq_id first() { return Seq_id(1); }
  static constexpr Seq_id of_u32(std::uint32_t v) { return Seq_id(v); }
  constexpr Seq_id next() const { return Seq_id(v_ == 0xFFFFFFFFu ? 1u : v_ + 1u); }
  constexpr std::int64_t to_int() const { return v_; }
  friend constexpr auto operator<=>(Seq_id, Seq_id) = default;

 private:
  constexpr explicit Seq_id(std::uint32_t v) : v_(v) {}
  std::uint32_t v_;
};

}  // namespace Mox_proto

template <>
struct std::hash<Mox_proto::Viewer_id> {
  std::size_t operator()(Mox_proto::Viewer_id v) const noexcept {
    return std::hash<std::int64_t>{}(v.to_int());
  }
};

template <>
struct std::hash<Mox_proto::Node_id> {
  std::size_t operator()(Mox_proto::Node_id v) const noexcept {
    return std::hash<std::int64_t>{}(v.to_int());
  }
};
