/*
 * Keeps a text as a balanced tree of pieces, each a byte range in one of two stores: the starting
 * text or an added store that only grows. apply builds a new version by splitting the tree at the
 * edit's positions and joining the parts. The old version stays readable, because its nodes do not
 * change and its pieces hold offsets, not pointers. Versions share the stores, which is why
 * release checks for other owners before it moves text out.
 */
#include "mox_workspace/persistent_text.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace mox_workspace {

namespace piece_detail {

// An AVL node; `bytes` is the text length of the whole subtree. Nodes are immutable and shared
// between table versions, so every change copies only the path it touches.
struct Node {
  Piece_table::Piece piece;
  int64_t bytes = 0;
  int32_t height = 0;
  Tree left, right;
};

}  // namespace piece_detail

namespace {

using piece_detail::Node;
using piece_detail::Tree;
using Piece = Piece_table::Piece;

// Capacities the added store starts with; they only affect allocation.
constexpr size_t added_capacity_nonempty = 256;
constexpr size_t added_capacity_empty = 64;

int32_t height(const Tree& t) { return t ? t->height : 0; }
int64_t bytes(const Tree& t) { return t ? t->bytes : 0; }

// Computes the cached height and byte count from the children, so nodes must be built here. It
// does not balance: callers pass subtrees of fitting height or rotate the result.
Tree make(Tree l, const Piece& p, Tree r) {
  auto n = std::make_shared<Node>();
  n->piece = p;
  n->height = 1 + std::max(height(l), height(r));
  n->bytes = bytes(l) + p.len + bytes(r);
  n->left = std::move(l);
  n->right = std::move(r);
  return n;
}

Tree rotate_left(const Tree& t) {
  const Tree& r = t->right;
  return make(make(t->left, t->piece, r->left), r->piece, r->right);
}

Tree rotate_right(const Tree& t) {
  const Tree& l = t->left;
  return make(l->left, l->piece, make(l->right, t->piece, t->right));
}

// Join of two balanced trees around a middle piece, every piece of tl before every piece of tr.
Tree join_right(const Tree& tl, const Piece& k, const Tree& tr) {
  const Tree& l = tl->left;
  const Tree& c = tl->right;
  // Goes down the right spine of tl until the subtree is at most one level taller than tr, so the
  // cost follows the height difference, not the text size.
  if (height(c) <= height(tr) + 1) {
    Tree t2 = make(c, k, tr);
    if (height(t2) <= height(l) + 1) return make(l, tl->piece, t2);
    // Here c is one level taller than tr, so t2 leans left; a single left rotation would leave the
    // tree unbalanced.
    return rotate_left(make(l, tl->piece, rotate_right(t2)));
  }
  Tree t2 = join_right(c, k, tr);
  bool balanced = height(t2) <= height(l) + 1;
  Tree t3 = make(l, tl->piece, std::move(t2));
  return balanced ? t3 : rotate_left(t3);
}

// Mirror of join_right for a taller tr, going down its left spine.
Tree join_left(const Tree& tl, const Piece& k, const Tree& tr) {
  const Tree& c = tr->left;
  const Tree& r = tr->right;
  if (height(c) <= height(tl) + 1) {
    Tree t2 = make(tl, k, c);
    if (height(t2) <= height(r) + 1) return make(t2, tr->piece, r);
    return rotate_right(make(rotate_left(t2), tr->piece, r));
  }
  Tree t2 = join_left(tl, k, c);
  bool balanced = height(t2) <= height(r) + 1;
  Tree t3 = make(std::move(t2), tr->piece, r);
  return balanced ? t3 : rotate_right(t3);
}

Tree join(const Tree& tl, const Piece& k, const Tree& tr) {
  if (height(tl) > height(tr) + 1) return join_right(tl, k, tr);
  if (height(tr) > height(tl) + 1) return join_left(tl, k, tr);
  return make(tl, k, tr);
}

const Piece& first_piece(const Tree& t) {
  const Node* n = t.get();
  while (n->left) n = n->left.get();
  return n->piece;
}

const Piece& last_piece(const Tree& t) {
  const Node* n = t.get();
  while (n->right) n = n->right.get();
  return n->piece;
}

Tree drop_first(const Tree& t) {
  // A node without a left child holds the first piece, so its right subtree replaces it. t must
  // not be null.
  if (!t->left) return t->right;
  return join(drop_first(t->left), t->piece, t->right);
}

Tree drop_last(const Tree& t) {
  if (!t->right) return t->left;
  return join(t->left, t->piece, drop_last(t->right));
}

// Join without a middle piece.
Tree concat(const Tree& l, const Tree& r) {
  if (!l) return r;
  if (!r) return l;
  return join(drop_last(l), last_piece(l), r);
}

// Splits the sequence at byte pos: pieces ending at or before pos go left, a piece that straddles
// pos is cut in two. Equivalent to walking the list and cutting the head piece.
std::pair<Tree, Tree> split(const Tree& t, int64_t pos) {
  if (!t) return {nullptr, nullptr};
  int64_t lb = bytes(t->left);
  const Piece& p = t->piece;
  if (pos < lb) {
    auto [a, b] = split(t->left, pos);
    return {std::move(a), join(b, p, t->right)};
  }
  // A position on a piece boundary moves the piece whole, here and in the equal case below, so no
  // zero-length piece arises.
  if (pos == lb) return {t->left, join(nullptr, p, t->right)};
  if (pos >= lb + p.len) {
    if (pos == lb + p.len) return {join(t->left, p, nullptr), t->right};
    auto [a, b] = split(t->right, pos - lb - p.len);
    return {join(t->left, p, a), std::move(b)};
  }
  // With 3 bytes on the left and a piece of start 10 and length 5, pos 5 gives cut 2: the head
  // covers 10 to 11, the tail 12 to 14.
  int64_t cut = pos - lb;
  Piece head{p.source, p.start, cut};
  Piece tail{p.source, p.start + cut, p.len - cut};
  return {join(t->left, head, nullptr), join(nullptr, tail, t->right)};
}

// Recurses only to the left and loops to the right, so the stack depth stays within the tree
// height.
template <class F>
void for_each_piece(const Node* n, F& f) {
  while (n) {
    for_each_piece(n->left.get(), f);
    f(n->piece);
    n = n->right.get();
  }
}

size_t count_pieces(const Node* n) {
  size_t c = 0;
  while (n) {
    c += 1 + count_pieces(n->left.get());
    n = n->right.get();
  }
  return c;
}

}  // namespace

Piece_table Piece_table::empty() {
  Piece_table t;
  t.base_ = std::make_shared<std::string>();
  t.added_ = std::make_shared<std::string>();
  t.added_->reserve(added_capacity_empty);
  return t;
}

Piece_table Piece_table::of_string(std::string s) {
  Piece_table t;
  t.length_ = static_cast<int64_t>(s.size());
  t.added_ = std::make_shared<std::string>();
  t.added_->reserve(s.empty() ? added_capacity_empty : added_capacity_nonempty);
  t.base_ = std::make_shared<std::string>(std::move(s));
  // An empty text has no tree at all, which keeps zero-length pieces out.
  if (t.length_ > 0) t.pieces_ = make(nullptr, Piece{Source::Base, 0, t.length_}, nullptr);
  return t;
}

void Piece_table::append_to(std::string& out) const {
  out.reserve(out.size() + static_cast<size_t>(length_));
  auto copy = [&](const Piece& p) { out.append(store(p.source).substr(p.start, p.len)); };
  for_each_piece(pieces_.get(), copy);
}

// True when the text is exactly the base store. This can hold again after edits: deleting an
// insertion from the middle of the base makes apply merge the two halves into one piece.
bool Piece_table::is_whole_base() const {
  if (length_ != static_cast<int64_t>(base_->size())) return false;
  if (!pieces_) return true;
  const Node& n = *pieces_;
  return !n.left && !n.right && n.piece.source == Source::Base && n.piece.start == 0;
}

std::string Piece_table::release() {
  std::string out;
  // The base string may be moved out only while this table is its sole owner; another version
  // sharing it would lose its text. Otherwise the text is copied.
  if (is_whole_base() && base_.use_count() == 1)
    out = std::move(*base_);
  else
    append_to(out);
  *this = empty();
  return out;
}

std::string Piece_table::to_string() const {
  std::string out;
  append_to(out);
  return out;
}

char Piece_table::char_at(int64_t i) const {
  if (i < 0 || i >= length_) throw std::invalid_argument("Piece_table.char_at");
  const Node* n = pieces_.get();
  for (;;) {
    // i is relative to the current subtree, so going right subtracts what lies before it. The
    // range check keeps n from becoming null.
    int64_t lb = bytes(n->left);
    if (i < lb) {
      n = n->left.get();
    } else if (i < lb + n->piece.len) {
      return store(n->piece.source)[n->piece.start + i - lb];
    } else {
      i -= lb + n->piece.len;
      n = n->right.get();
    }
  }
}

std::string Piece_table::sub(int64_t pos, int64_t len) const {
  // A length of zero or less returns before pos is checked, so even a pos out of range gives an
  // empty string.
  if (len <= 0) return {};
  // Comparing with length_ - pos avoids the overflow that pos + len could cause.
  if (pos < 0 || pos > length_ || len > length_ - pos) throw std::invalid_argument("Piece_table.sub");
  std::string out;
  out.reserve(static_cast<size_t>(len));
  // Copies the part of the subtree at n (whose text starts at `offset`) that lies in pos..pos+len.
  auto copy = [&](auto&& self, const Node* n, int64_t offset) -> void {
    if (!n) return;
    int64_t end = pos + len;
    // Skips subtrees wholly outside the range without visiting their pieces.
    if (offset >= end || offset + n->bytes <= pos) return;
    int64_t lb = bytes(n->left);
    self(self, n->left.get(), offset);
    int64_t ps = offset + lb, pe = ps + n->piece.len;
    int64_t a = std::max(ps, pos), b = std::min(pe, end);
    if (a < b) out.append(store(n->piece.source).substr(n->piece.start + (a - ps), b - a));
    self(self, n->right.get(), pe);
  };
  copy(copy, pieces_.get(), 0);
  return out;
}

std::expected<Piece_table, Piece_table::Out_of_bounds> Piece_table::apply(const Edit& edit) const {
  Piece_table next = *this;
  if (const Insert* ins = std::get_if<Insert>(&edit)) {
    if (ins->pos < 0 || ins->pos > length_) return std::unexpected(Out_of_bounds{});
    // An insert of empty text still counts as a new revision, as does an empty delete.
    next.rev_ = rev_ + 1;
    if (ins->text.empty()) return next;
    // Taken before the append, since this is where the new text will start. The store is shared
    // with older versions, but their pieces do not reach the bytes added now.
    int64_t added_start = static_cast<int64_t>(added_->size());
    int64_t n = static_cast<int64_t>(ins->text.size());
    added_->append(ins->text);
    auto [left, right] = split(pieces_, ins->pos);
    // Typing: an insert right after the previous insert extends that insert's piece.
    if (left) {
      const Piece& last = last_piece(left);
      // The piece may grow only if it ends where the new bytes begin. Typing a and then b turns a
      // piece of start 0 and length 1 into length 2; if another version appended in between, a new
      // piece is made.
      if (last.source == Source::Added && last.start + last.len == added_start) {
        Piece grown{Source::Added, last.start, last.len + n};
        next.pieces_ = join(drop_last(left), grown, right);
        next.length_ = length_ + n;
        return next;
      }
    }
    next.pieces_ = join(left, Piece{Source::Added, added_start, n}, right);
    next.length_ = length_ + n;
    return next;
  }
  const Delete& del = std::get<Delete>(edit);
  if (del.pos < 0 || del.len < 0 || del.pos > length_ || del.len > length_ - del.pos)
    return std::unexpected(Out_of_bounds{});
  next.rev_ = rev_ + 1;
  if (del.len == 0) return next;
  auto [left, rest] = split(pieces_, del.pos);
  // The middle part is dropped from the tree only; its bytes stay in the stores, where older
  // versions still read them.
  Tree right = split(rest, del.len).second;
  next.length_ = length_ - del.len;
  // Rejoin a piece that an earlier split cut once the deleted range closes the gap.
  if (left && right) {
    const Piece& l = last_piece(left);
    const Piece& r = first_piece(right);
    if (l.source == r.source && l.start + l.len == r.start) {
      Piece merged{l.source, l.start, l.len + r.len};
      next.pieces_ = join(drop_last(left), merged, drop_first(right));
      return next;
    }
  }
  next.pieces_ = concat(left, right);
  return next;
}

std::vector<Piece_table::Piece> Piece_table::pieces() const {
  std::vector<Piece> out;
  auto push = [&](const Piece& p) { out.push_back(p); };
  for_each_piece(pieces_.get(), push);
  return out;
}

size_t Piece_table::piece_count() const { return count_pieces(pieces_.get()); }

}  // namespace mox_workspace
