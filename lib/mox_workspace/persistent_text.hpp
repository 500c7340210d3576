#pragma once
// The persistent text under every text buffer: the original text (`base`), an append-only store of
// everything ever inserted (`added`, shared by every table derived from one creation), and the
// sequence of pieces whose bytes, in order, are the text. Every edit returns a new table; older
// tables stay valid because bytes already in `added` are never changed.
//
// The piece sequence is kept in a persistent height-balanced tree, so reads and edits cost
// O(log pieces) instead of a walk from the head; the sequence itself is exactly the list that the
// split / trim / seam-merge rules produce.
//
// Tables derived from one creation share `added`, and `apply` appends to it: such a family of
// tables is used by one thread at a time (a copy made with of_string shares nothing).

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mox_workspace {

namespace piece_detail {
struct Node;
using Tree = std::shared_ptr<const Node>;
}  // namespace piece_detail

class Piece_table {
 public:
  enum class Source : uint8_t { Base, Added };

  struct Piece {
    Source source = Source::Base;
    int64_t start = 0;
    int64_t len = 0;  // never 0 inside a table
    bool operator==(const Piece&) const = default;
  };

  struct Insert {
    int64_t pos = 0;
    std::string text;
  };
  struct Delete {
    int64_t pos = 0;
    int64_t len = 0;
  };
  using Edit = std::variant<Insert, Delete>;

  struct Out_of_bounds {
    bool operator==(const Out_of_bounds&) const = default;
  };

  static Piece_table empty();
  static Piece_table of_string(std::string s);

  int64_t length() const { return length_; }
  int64_t rev() const { return rev_; }
  std::string to_string() const;
  // Appends the whole text to out (no intermediate copy).
  void append_to(std::string& out) const;
  // True while the text is the original text untouched: base() is then the whole text.
  bool is_whole_base() const;
  // The whole text, leaving this table empty. The original text's storage is handed over instead
  // of copied when the text is still exactly it and no other table shares it.
  std::string release();

  // Throws std::invalid_argument("Piece_table.char_at") outside 0..length-1.
  char char_at(int64_t i) const;
  // Empty for len <= 0 without further checks; otherwise throws
  // std::invalid_argument("Piece_table.sub") when pos < 0 or pos + len > length.
  std::string sub(int64_t pos, int64_t len) const;

  // Never changes *this; bounds are checked before anything is appended to `added`.
  std::expected<Piece_table, Out_of_bounds> apply(const Edit& edit) const;

  // The piece sequence in text order (a copy; O(pieces)).
  std::vector<Piece> pieces() const;
  size_t piece_count() const;
  const std::string& base() const { return *base_; }
  std::string_view added() const { return *added_; }

 private:
  Piece_table() = default;
  std::string_view store(Source s) const { return s == Source::Base ? std::string_view(*base_) : *added_; }

  std::shared_ptr<std::string> base_;
  std::shared_ptr<std::string> added_;
  piece_detail::Tree pieces_;
  int64_t length_ = 0;
  int64_t rev_ = 0;
};

}  // namespace mox_workspace
