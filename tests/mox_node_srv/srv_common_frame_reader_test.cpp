#include "mox_node_srv/srv_common/frame_reader.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "mox_node_srv/srv_common/frame.hpp"

using Srv_common::Frame_reader;

namespace {

std::string header(std::uint32_t n) {
  std::string h;
  Srv_common::add_u32(h, n);
  return h;
}

std::string frame(std::string_view payload) { return header(std::uint32_t(payload.size())) + std::string(payload); }

// A peer whose bytes arrive in the given pieces, one piece per read at most; every read is counted.
struct Scripted_peer {
  std::deque<std::string> pieces;
  int reads = 0;
  Frame_reader reader(Frame_reader::Length length = Frame_reader::Length::low_31_bits) {
    return Frame_reader(
        [this](std::string& buf, std::size_t want) -> std::optional<std::size_t> {
          ++reads;
          if (pieces.empty()) return std::nullopt;
          std::string& p = pieces.front();
          const std::size_t k = std::min(want, p.size());
          buf.append(p, 0, k);
          p.erase(0, k);
          if (p.empty()) pieces.pop_front();
          return k;
        },
        length);
  }
};

}  // namespace

// A burst that one read brings is taken frame by frame without reading again, and the reader says
// while further whole frames are at hand; a frame split across reads waits for its rest.
TEST(FrameReader, BurstsAreReadOnceAndSplitFramesWaitForTheirRest) {
  Scripted_peer peer;
  const std::string big(300'000, 'x');  // longer than one read's default share
  peer.pieces = {frame("one") + frame("") + frame("three") + frame(big).substr(0, 10), frame(big).substr(10)};
  auto r = peer.reader();
  EXPECT_FALSE(r.ready());
  EXPECT_EQ(r.next(), "one");
  EXPECT_EQ(peer.reads, 1);
  EXPECT_TRUE(r.ready());
  EXPECT_EQ(r.next(), "");
  EXPECT_TRUE(r.ready());
  EXPECT_EQ(r.next(), "three");
  EXPECT_FALSE(r.ready());  // only the start of the large frame is here
  EXPECT_EQ(peer.reads, 1);
  auto got = r.next();
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == big);
  EXPECT_EQ(peer.reads, 2);  // the rest of the large frame in one read
  EXPECT_EQ(r.next(), std::nullopt);
}

// The length word's readings, as read_frame_fd takes them for StreamFrames, and whole for the
// frames of QUIC streams.
TEST(FrameReader, LengthWordsUpToTheBound) {
  struct Case {
    std::uint32_t word;
    Frame_reader::Length length;
    std::optional<std::size_t> read_as;
  } cases[] = {
      {5, Frame_reader::Length::low_31_bits, 5},
      {0x80000005u, Frame_reader::Length::low_31_bits, 5},
      {0x80000005u, Frame_reader::Length::whole_word, std::nullopt},
      {Srv_common::max_frame_payload, Frame_reader::Length::low_31_bits, Srv_common::max_frame_payload},
      {Srv_common::max_frame_payload, Frame_reader::Length::whole_word, Srv_common::max_frame_payload},
      {Srv_common::max_frame_payload + 1, Frame_reader::Length::low_31_bits, std::nullopt},
      {Srv_common::max_frame_payload + 1, Frame_reader::Length::whole_word, std::nullopt},
  };
  for (const auto& c : cases) {
    Scripted_peer peer;
    peer.pieces = {header(c.word)};
    if (c.read_as) peer.pieces.push_back(std::string(*c.read_as, 'p'));
    auto r = peer.reader(c.length);
    auto got = r.next();
    if (!c.read_as) {
      // Refused from its header alone, before any of the payload is read.
      EXPECT_TRUE(r.ready()) << c.word;
      EXPECT_EQ(got, std::nullopt) << c.word;
      EXPECT_EQ(peer.reads, 1) << c.word;
      continue;
    }
    ASSERT_TRUE(got) << c.word;
    EXPECT_EQ(got->size(), *c.read_as) << c.word;
  }
}

// A wait that gives up ends the stream before any read; a read that brings nothing (EAGAIN) is
// waited for again.
TEST(FrameReader, WaitsBeforeEachRead) {
  Scripted_peer peer;
  peer.pieces = {"", frame("x")};
  int waits = 0;
  auto r = peer.reader();
  EXPECT_EQ(r.next([&] { return ++waits <= 2; }), "x");
  EXPECT_EQ(waits, 2);
  EXPECT_EQ(r.next([&] { return false; }), std::nullopt);
  EXPECT_EQ(peer.reads, 2);
}
