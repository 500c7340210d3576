#pragma once
// StreamFrames read through a buffer of the link's own: one read takes whatever has arrived, so a
// burst of frames costs one read rather than two for each, and the reader can tell that further
// frames are already at hand (a server then gathers its replies to them into one write).
// read_frame_fd reads one frame at a time with a deadline; this is the same frame, read in bulk.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace Srv_common {

class Frame_reader {
 public:
  // Appends at most want bytes to buf: their count (0 when none had come after all), or nothing
  // at the end of the stream or on an error.
  using Read_fn = std::function<std::optional<std::size_t>(std::string& buf, std::size_t want)>;
  // Waits until a read may find bytes; false gives up (the stream is then taken as ended).
  using Wait_fn = std::function<bool()>;

  // How a header's word gives the length: its low 31 bits (StreamFrame), or the whole word, any
  // with the top bit set being out of bounds (the frames of QUIC streams).
  enum class Length { low_31_bits, whole_word };

  explicit Frame_reader(Read_fn read, Length length = Length::low_31_bits) : read_(std::move(read)), length_(length) {}
  // Reads straight from a descriptor; EINTR and EAGAIN count as nothing read.
  static Frame_reader of_fd(int fd);

  // A whole frame (or a header over the bound, which next() refuses at once) is already here.
  bool ready() const;
  // The next frame's payload, waiting (through wait) for its bytes; nothing at the end of the
  // stream, on an error, when wait gives up, or for a frame over the bound.
  std::optional<std::string> next(const Wait_fn& wait = {});

 private:
  static constexpr std::size_t read_chunk = 256 * 1024;
  std::uint32_t length_at() const;
  Read_fn read_;
  Length length_;
  std::string rx_;
  std::size_t at_ = 0;
};

}  // namespace Srv_common
