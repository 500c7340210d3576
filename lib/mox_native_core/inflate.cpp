/*
 * Decompresses a zlib stream into one growable heap buffer. inflate_zlib checks the header and
 * hands the rest to an Inflater, whose run loop reads one block header at a time and either copies
 * the block's bytes or loads two lookup tables and decodes symbols through them. Compressed data
 * passes through a 64-bit bit buffer; a stored block first hands back the whole bytes waiting
 * there. Room must be secured before output is written, and securing it may move the buffer. A
 * failure anywhere returns false up to inflate_zlib, which then empties the result.
 */
#include "mox_native_core/inflate.hpp"

#include <bit>
#include <cstring>
#include <memory>

namespace mox_image_detail {
namespace {

constexpr int table_bits = 15;
constexpr uint32_t table_size = 1u << table_bits;
constexpr uint32_t table_mask = table_size - 1;
// A table entry is code length × 1024 + symbol; 0 marks a bit pattern that no code starts.
constexpr int entry_len_shift = 10;
constexpr uint16_t entry_sym_mask = 1023;

// Indexed by symbol minus 257, with the extra bits added to the base: symbol 266 gives base 13 and
// one extra bit, so a length of 13 or 14.
constexpr uint16_t len_base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                   31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t len_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                   2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t dist_base[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                    33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                    1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t dist_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr uint8_t cl_order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Canonical codes, stored bit-reversed because DEFLATE packs codes starting from their top bit.
bool build_table(uint16_t* table, const uint8_t* lengths, int count) {
  int per_len[16] = {};
  for (int s = 0; s < count; ++s) {
    if (lengths[s] > 15) return false;
    ++per_len[lengths[s]];
  }
  per_len[0] = 0;
  // left counts the codes still free at each length. Lengths {1,2,2} give 1, then 0, a complete
  // code; {1,1,1} gives 2 - 3 = -1 and is refused.
  int left = 1;
  for (int l = 1; l <= 15; ++l) {
    left = (left << 1) - per_len[l];
    if (left < 0) return false;  // over-subscribed
  }
  int next[16] = {};
  for (int l = 1, code = 0; l <= 15; ++l) {
    code = (code + per_len[l - 1]) << 1;
    next[l] = code;
  }
  // A complete code fills every entry; only an incomplete one leaves patterns that must read as 0.
  if (left != 0) std::memset(table, 0, table_size * sizeof(uint16_t));
  for (int s = 0; s < count; ++s) {
    const int l = lengths[s];
    if (l == 0) continue;
    uint32_t code = uint32_t(next[l]++), rev = 0;
    for (int i = 0; i < l; ++i) rev |= ((code >> i) & 1u) << (l - 1 - i);
    const auto entry = uint16_t((l << entry_len_shift) | s);
    // The index bits above a code of length l belong to whatever follows it, so the entry is
    // repeated for each of their values. With lengths {1,2,2}, symbol 1 has code 10, reversed 01,
    // and fills 1, 5, 9 and so on with 2 × 1024 + 1 = 2049.
    for (uint32_t i = rev; i < table_size; i += 1u << l) table[i] = entry;
  }
  return true;
}

// Keeps pos_ at most n_, so that n_ - pos_ cannot wrap, and out_.size at most cap_. As cap_ starts
// at 0, the result must arrive empty.
class Inflater {
 public:
  Inflater(const uint8_t* in, size_t n, Inflate_result& out) : in_(in), n_(n), out_(out) {}

  bool run(size_t expected) {
    tables_.reset(new (std::nothrow) uint16_t[3 * table_size]);
    if (!tables_) return false;
    lit_ = tables_.get();
    dist_ = lit_ + table_size;
    clen_ = dist_ + table_size;
    if (!grow_to(expected)) return false;
    for (;;) {
      uint32_t hdr;
      if (!bits(3, hdr)) return false;
      bool ok = false;
      switch (hdr >> 1) {
        case 0: ok = stored(); break;
        case 1: ok = fixed_tables() && codes(); break;
        case 2: ok = dynamic_tables() && codes(); break;
        default: return false;
      }
      if (!ok) return false;
      if (hdr & 1) return true;
    }
  }

 private:
  // Only the low cnt_ bits of buf_ count as available. With cnt_ at 10, the fast path moves pos_
  // by 53 >> 3 = 6 bytes and cnt_ becomes 10 | 56 = 58. With fewer than 8 bytes left it takes
  // single bytes, and cnt_ may stay short at the end of input, which bits and symbol check for.
  void refill() {
    if (n_ - pos_ >= 8) {
      uint64_t v;
      std::memcpy(&v, in_ + pos_, 8);
      if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
      // Bits above cnt_ already hold the next bytes' low bits; OR-ing the same bits again is harmless.
      buf_ |= v << cnt_;
      pos_ += (63 - cnt_) >> 3;
      cnt_ |= 56;
    } else {
      while (cnt_ <= 56 && pos_ < n_) {
        buf_ |= uint64_t(in_[pos_++]) << cnt_;
        cnt_ += 8;
      }
    }
  }

  bool bits(unsigned k, uint32_t& v) {
    if (cnt_ < k) refill();
    if (cnt_ < k) return false;
    v = uint32_t(buf_ & ((uint64_t(1) << k) - 1));
    buf_ >>= k;
    cnt_ -= k;
    return true;
  }

  bool symbol(const uint16_t* table, unsigned& sym) {
    if (cnt_ < unsigned(table_bits)) refill();
    const uint16_t e = table[buf_ & table_mask];
    const unsigned l = e >> entry_len_shift;
    // Near the end of input the index may include bits that were never supplied, so a code longer
    // than cnt_ is refused along with an empty entry.
    if (e == 0 || l > cnt_) return false;
    buf_ >>= l;
    cnt_ -= l;
    sym = e & entry_sym_mask;
    return true;
  }

  bool grow_to(size_t need) {
    if (need <= cap_) return true;
    if (need > inflate_cap) return false;
    // A failed realloc leaves the old block with out_.data. After a success the old pointer is
    // stale, so it is released, not freed.
    auto* p = static_cast<uint8_t*>(std::realloc(out_.data.get(), need));
    if (!p) return false;
    (void)out_.data.release();
    out_.data.reset(p);
    cap_ = need;
    return true;
  }

  // Doubling (plus the pending copy) keeps a stream that outgrows its header's estimate linear.
  bool reserve(size_t extra) {
    if (out_.size + extra <= cap_) return true;
    size_t want = cap_ * 2 + extra;
    if (want > inflate_cap) want = inflate_cap;
    if (out_.size + extra > want) return false;
    return grow_to(want);
  }

  bool stored() {
    // Drop the bits up to the byte boundary, then give back the whole bytes still buffered so that
    // the block is copied straight from the input.
    cnt_ -= cnt_ & 7;
    // With cnt_ at 29, 5 bits are dropped and 24 >> 3 = 3 bytes go back.
    pos_ -= cnt_ >> 3;
    // refill ORs into buf_, so stale bits would corrupt whatever is read after this block.
    buf_ = 0;
    cnt_ = 0;
    if (n_ - pos_ < 4) return false;
    const unsigned len = in_[pos_] | (in_[pos_ + 1] << 8);
    const unsigned nlen = in_[pos_ + 2] | (in_[pos_ + 3] << 8);
    pos_ += 4;
    if ((len ^ 0xffffu) != nlen) return false;
    if (n_ - pos_ < len) return false;
    if (!reserve(len)) return false;
    std::memcpy(out_.data.get() + out_.size, in_ + pos_, len);
    out_.size += len;
    pos_ += len;
    return true;
  }

  // The tables stay loaded across blocks until dynamic_tables overwrites them. Entering 288 and 32
  // symbols makes both codes complete; codes then refuses symbols above 285 and distance symbols
  // above 29.
  bool fixed_tables() {
    if (fixed_loaded_) return true;
    uint8_t l[288];
    std::memset(l, 8, 144);
    std::memset(l + 144, 9, 112);
    std::memset(l + 256, 7, 24);
    std::memset(l + 280, 8, 8);
    uint8_t d[32];
    std::memset(d, 5, 32);
    if (!build_table(lit_, l, 288) || !build_table(dist_, d, 32)) return false;
    fixed_loaded_ = true;
    return true;
  }

  bool dynamic_tables() {
    fixed_loaded_ = false;
    uint32_t hlit, hdist, hclen;
    if (!bits(5, hlit) || !bits(5, hdist) || !bits(4, hclen)) return false;
    const unsigned nlit = hlit + 257, ndist = hdist + 1, ncl = hclen + 4;
    if (nlit > 286 || ndist > 30) return false;
    uint8_t cl[19] = {};
    for (unsigned i = 0; i < ncl; ++i) {
      uint32_t v;
      if (!bits(3, v)) return false;
      cl[cl_order[i]] = uint8_t(v);
    }
    if (!build_table(clen_, cl, 19)) return false;
    // Both sets of lengths share one array because a repeat may cross the border: with nlit 257, a
    // repeat of 6 at i = 255 sets 255 to 260, the last four being distance lengths.
    uint8_t lens[286 + 30] = {};
    const unsigned total = nlit + ndist;
    for (unsigned i = 0; i < total;) {
      unsigned sym;
      if (!symbol(clen_, sym)) return false;
      if (sym < 16) {
        lens[i++] = uint8_t(sym);
        continue;
      }
      uint32_t rep;
      uint8_t value = 0;
      if (sym == 16) {
        if (i == 0 || !bits(2, rep)) return false;
        value = lens[i - 1];
        rep += 3;
      } else if (sym == 17) {
        if (!bits(3, rep)) return false;
        rep += 3;
      } else {
        if (!bits(7, rep)) return false;
        rep += 11;
      }
      if (rep > total - i) return false;
      std::memset(lens + i, value, rep);
      i += rep;
    }
    // codes ends a block successfully only at symbol 256, so a block that has no code for it is
    // refused early.
    if (lens[256] == 0) return false;
    return build_table(lit_, lens, int(nlit)) && build_table(dist_, lens + nlit, int(ndist));
  }

  // A match takes at most 15 + 5 + 15 + 13 = 48 bits, hence the refill threshold.
  bool codes() {
    for (;;) {
      // One refill covers a length code, its extra bits, a distance code and its extra bits.
      if (cnt_ < 48) refill();
      unsigned sym;
      if (!symbol(lit_, sym)) return false;
      if (sym < 256) {
        if (out_.size == cap_ && !reserve(1)) return false;
        out_.data[out_.size++] = uint8_t(sym);
        continue;
      }
      if (sym == 256) return true;
      if (sym > 285) return false;
      uint32_t extra;
      if (!bits(len_extra[sym - 257], extra)) return false;
      const size_t len = len_base[sym - 257] + extra;
      unsigned dsym;
      if (!symbol(dist_, dsym) || dsym > 29) return false;
      if (!bits(dist_extra[dsym], extra)) return false;
      const size_t dist = dist_base[dsym] + extra;
      if (dist > out_.size) return false;
      if (!reserve(len)) return false;
      copy_match(dist, len);
    }
  }

  void copy_match(size_t dist, size_t len) {
    uint8_t* dst = out_.data.get() + out_.size;
    const uint8_t* src = dst - dist;
    out_.size += len;
    // out_.size already includes len. Steps of 8 can write up to 7 bytes too many (len 10 writes
    // 16), so spare room must exist; later output overwrites the excess. With a distance below 8,
    // a step would read bytes it has yet to write.
    if (dist >= 8 && out_.size + 8 <= cap_) {
      // Each 8-byte step reads only bytes already written, so overlap repeats the pattern as required.
      for (size_t i = 0; i < len; i += 8) std::memcpy(dst + i, src + i, 8);
    } else if (dist == 1) {
      std::memset(dst, *src, len);
    } else {
      for (size_t i = 0; i < len; ++i) dst[i] = src[i];
    }
  }

  const uint8_t* in_;
  size_t n_;
  size_t pos_ = 0;
  uint64_t buf_ = 0;
  unsigned cnt_ = 0;
  Inflate_result& out_;
  size_t cap_ = 0;
  std::unique_ptr<uint16_t[]> tables_;
  uint16_t* lit_ = nullptr;
  uint16_t* dist_ = nullptr;
  uint16_t* clen_ = nullptr;
  bool fixed_loaded_ = false;
};

}  // namespace

bool inflate_zlib(const uint8_t* in, size_t n, size_t expected, Inflate_result& out) {
  out = {};
  if (n < 6) return false;
  // The low four bits must be 8, the DEFLATE method, and the first two bytes read as a big-endian
  // number must divide by 31: 0x78 0x9c is 30876 = 31 × 996.
  if ((in[0] & 0x0f) != 8 || ((in[0] << 8) | in[1]) % 31 != 0) return false;
  size_t start = 2;
  if (in[1] & 0x20) {
    if (n < 10) return false;
    start = 6;  // a preset dictionary id; PNG never uses one, so none is applied
  }
  if (expected > inflate_cap) return false;
  Inflater inf(in + start, n - start, out);
  if (!inf.run(expected)) {
    out = {};
    return false;
  }
  return true;
}

}  // namespace mox_image_detail
