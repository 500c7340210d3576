/*
 * Builds DEFLATE streams bit by bit and checks what inflate_zlib makes of them, both intact and
 * damaged. Bit_writer supplies the two bit orders, and the helpers for stored, fixed and dynamic
 * blocks append to one writer, so a test can chain block types in a single stream. Calling done()
 * pads the last byte, after which inflate() puts a zlib header in front and turns a refusal into
 * an empty optional. The header test calls the decoder directly, since it needs headers of its
 * own.
 */
#include "mox_native_core/inflate.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using mox_image_detail::Inflate_result;
using mox_image_detail::inflate_zlib;

// DEFLATE packs header fields least significant bit first and Huffman codes from their top bit.
class Bit_writer {
 public:
  // put(2, 2) sends 0 and then 1.
  void put(uint32_t v, int n) {
    for (int i = 0; i < n; ++i) bit((v >> i) & 1);
  }
  // code(2, 2) sends 1 and then 0, the reverse of put with the same arguments. Using the wrong one
  // of the two yields a different symbol.
  void code(uint32_t c, int len) {
    for (int i = len - 1; i >= 0; --i) bit((c >> i) & 1);
  }
  void align() {
    while (nbits_ != 0) bit(0);
  }
  void bytes(const std::string& s) {
    align();
    out_ += s;
  }
  std::string done() {
    align();
    return out_;
  }

 private:
  void bit(uint32_t b) {
    // A new byte is begun when the previous one is full, and bits fill it from the lowest position
    // up. A count of 0 therefore means that the output ends on a byte boundary, which is what
    // align() waits for.
    if (nbits_ == 0) out_ += '\0';
    out_.back() = char(uint8_t(out_.back()) | (b << nbits_));
    nbits_ = (nbits_ + 1) & 7;
  }
  std::string out_;
  int nbits_ = 0;
};

std::optional<std::string> inflate(const std::string& deflate) {
  // 0x7801 is 30721 = 31 * 991, so the header passes the zlib check. The 16 passed below is a size
  // estimate, not a limit.
  const std::string z = "\x78\x01" + deflate;
  Inflate_result r;
  if (!inflate_zlib(reinterpret_cast<const uint8_t*>(z.data()), z.size(), 16, r)) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(r.data.get()), r.size);
}

void stored_block(Bit_writer& w, const std::string& s, bool final) {
  w.put(final, 1);
  w.put(0, 2);
  // A stored block's length starts on a byte boundary, after its three header bits. It is followed
  // by its complement: for "ab" these are 2 and 0xFFFD.
  w.align();
  const unsigned n = unsigned(s.size());
  w.put(n, 16);
  w.put(~n & 0xffff, 16);
  w.bytes(s);
}

void fixed_literal(Bit_writer& w, unsigned sym) {
  // The fixed code's four ranges. 'c' is 99 and becomes 0x93 in 8 bits, the end mark 256 becomes 0
  // in 7 bits, and 285 becomes 0xC5 in 8 bits.
  if (sym < 144) w.code(0x30 + sym, 8);
  else if (sym < 256) w.code(0x190 + sym - 144, 9);
  else if (sym < 280) w.code(sym - 256, 7);
  else w.code(0xc0 + sym - 280, 8);
}

// A dynamic block whose literal/length code gives length 2 to each symbol in `two` (and 0 to the
// rest), with one distance code of length 1. The code-length code gives 0, 1, 2 and 18 two bits
// each, so they are 00, 01, 10 and 11.
void dynamic_header(Bit_writer& w, bool final, const std::vector<unsigned>& two) {
  w.put(final, 1);
  w.put(2, 2);
  w.put(0, 5);   // 257 literal/length codes
  w.put(0, 5);   // 1 distance code
  w.put(14, 4);  // 18 code-length code lengths, up to the one for symbol 1
  // The format sends code-length lengths in this order. Symbol 1 stands at index 17, so 18 entries
  // are needed and the last, for symbol 15, is left out.
  const int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  for (int i = 0; i < 18; ++i) {
    const int s = order[i];
    w.put(s == 0 || s == 1 || s == 2 || s == 18 ? 2 : 0, 3);
  }
  // Literal/length and distance lengths form one sequence, 257 + 1 entries, and a run of zeros may
  // cross from one to the other.
  std::vector<int> lens(258, 0);
  for (unsigned s : two) lens[s] = 2;
  lens[257] = 1;  // the distance code
  for (size_t i = 0; i < lens.size();) {
    if (lens[i] == 0) {
      size_t run = 0;
      while (i + run < lens.size() && lens[i + run] == 0 && run < 138) ++run;
      // Symbol 18 stands for 11 to 138 zeros, with the count less 11 in 7 bits. For 'a', 'b' and
      // 256, the 97 zeros before 'a' are sent as 86, and the 157 after 'b' as runs of 138 and 19.
      // Shorter runs are written zero by zero.
      if (run >= 11) {
        w.code(3, 2);
        w.put(uint32_t(run - 11), 7);
        i += run;
        continue;
      }
      w.code(0, 2);
      ++i;
      continue;
    }
    // Lengths 1 and 2 have the codes 01 and 10, so the length is its own code.
    w.code(uint32_t(lens[i]), 2);
    ++i;
  }
}

TEST(Inflate, Stored_fixed_and_dynamic_blocks_in_sequence) {
  Bit_writer w;
  // The fixed block's copy reaches back into this stored block: after "abc", length 3 at distance
  // 3 repeats "abc", and the dynamic block adds "ab". History must survive the change of block.
  stored_block(w, "ab", false);
  w.put(0, 1);
  w.put(1, 2);
  fixed_literal(w, 'c');
  fixed_literal(w, 257);  // length 3
  w.code(2, 5);           // distance 3
  fixed_literal(w, 256);
  dynamic_header(w, true, {'a', 'b', 256});
  w.code(0, 2);  // 'a'
  w.code(1, 2);  // 'b'
  w.code(2, 2);  // end of block
  EXPECT_EQ(inflate(w.done()), "abcabcab");
}

TEST(Inflate, Refuses_damaged_streams) {
  struct Case {
    const char* name;
    std::string deflate;
  };
  // Two-bit codes leave room for four symbols, so the list of five in the table claims too many.
  // The list without 256 could never end its block.
  auto dyn = [](std::vector<unsigned> two) {
    Bit_writer w;
    dynamic_header(w, true, two);
    w.code(0, 2);
    w.code(1, 2);
    return w.done();
  };
  auto fixed = [](auto body) {
    Bit_writer w;
    w.put(1, 1);
    w.put(1, 2);
    body(w);
    return w.done();
  };
  Bit_writer bad_nlen;
  bad_nlen.put(1, 1);
  bad_nlen.put(0, 2);
  bad_nlen.put(2, 16);
  bad_nlen.put(2, 16);
  bad_nlen.bytes("ab");
  Bit_writer type3;
  type3.put(1, 1);
  type3.put(3, 2);
  const Case cases[] = {
      {"over-subscribed literal code", dyn({'a', 'b', 'c', 'd', 256})},
      {"end of block without a code", dyn({'a', 'b', 'c'})},
      {"stored length not matching its complement", bad_nlen.done()},
      {"block type 3", type3.done()},
      {"distance past the start of the output", fixed([](Bit_writer& w) {
         fixed_literal(w, 'a');
         fixed_literal(w, 257);
         w.code(1, 5);  // distance 2, one byte produced
         fixed_literal(w, 256);
       })},
      {"distance symbol 30", fixed([](Bit_writer& w) {
         fixed_literal(w, 'a');
         fixed_literal(w, 257);
         // The fixed distance code has five-bit patterns for 30 and 31, but the format gives them
         // no distance.
         w.code(30, 5);
         fixed_literal(w, 256);
       })},
      {"stream ends inside a block", fixed([](Bit_writer& w) { fixed_literal(w, 'a'); })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(inflate(c.deflate), std::nullopt);
  }
}

TEST(Inflate, Zlib_header_checks) {
  Bit_writer w;
  stored_block(w, "xyz", true);
  const std::string body = w.done() + "\0\0\0\0";
  struct Case {
    std::string z;
    bool ok;
  };
  // 0x78BB is 30907 = 31 * 997 and has the bit 0x20 set, which announces a four-byte dictionary id
  // before the data; "DICT" plays that part.
  const Case cases[] = {
      {"\x78\x01" + body, true},
      {"\x78\x02" + body, false},                        // not a multiple of 31
      {"\x79\x01" + body, false},                        // not DEFLATE
      {std::string("\x78\xbb\1\2\3\4\5", 7), false},       // too short for a dictionary id
      {std::string("\x78\xbb", 2) + "DICT" + body, true},       // preset dictionary id skipped
      {"\x78\x01", false},
  };
  for (const auto& c : cases) {
    Inflate_result r;
    EXPECT_EQ(inflate_zlib(reinterpret_cast<const uint8_t*>(c.z.data()), c.z.size(), 16, r), c.ok);
  }
}

TEST(Inflate, Output_grows_past_the_expected_size) {
  // A run of 258-byte copies makes 100,000 bytes out of an estimate of 16.
  Bit_writer w;
  w.put(1, 1);
  w.put(1, 2);
  fixed_literal(w, 'q');
  for (int i = 0; i < 388; ++i) {
    // Symbol 285 means length 258 without extra bits, and distance code 0 means 1, so each copy
    // repeats the last byte. The total is 1 + 388 * 258 = 100,105 bytes.
    fixed_literal(w, 285);
    w.code(0, 5);
  }
  fixed_literal(w, 256);
  const auto out = inflate(w.done());
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), 1u + 388u * 258u);
  EXPECT_EQ(out->find_first_not_of('q'), std::string::npos);
}

}  // namespace
