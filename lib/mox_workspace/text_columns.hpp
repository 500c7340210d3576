#pragma once
// Columns of the monospace grid. A column is one character, not one byte: East Asian wide and
// fullwidth characters take two, combining marks and zero-width characters none, and a TAB runs to
// the next multiple of four. Layout, caret, selection, hit-testing, scrolling and the renderer all
// measure with these, so what is drawn is where the caret goes.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace mox_workspace {

// The cells one code point takes on the grid (0, 1 or 2); a TAB is not a single code point's matter
// and counts 1 here.
int char_cells(uint32_t cp);

// One code point from UTF-8 at s[0..n); *len gets the bytes it used (1 for a broken sequence,
// which reads as U+FFFD).
uint32_t decode_utf8(const unsigned char* s, std::size_t n, std::size_t* len);

// pos moved back to the start of the valid UTF-8 sequence whose inside it falls in; pos itself when
// it starts a character, lies past the text, or sits among bytes that are not valid UTF-8.
std::size_t utf8_sequence_start(std::string_view s, std::size_t pos);

// The column at which the byte offset `byte` of a line stands (clamped to the line).
int column_of_byte(std::string_view line, std::size_t byte);

// The byte offset of the character boundary whose column is the last one not past `column`:
// clicking in the right half of a wide character still lands before it.
std::size_t byte_of_column(std::string_view line, int column);

// The columns of a whole line.
int columns_of(std::string_view line);

}  // namespace mox_workspace
