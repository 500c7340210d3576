// The built-in faces: signed-distance-field bitmaps of twelve IBM Plex faces at 20 px, generated at
// build time (gen/gen_plex_sdf.cpp) into the top 2048 x 640 strip of the font atlas.
#pragma once

#include <cstddef>
#include <cstdint>

struct mox_plex_glyph_t {
  uint16_t u, v;     // top-left texel in the font atlas
  uint8_t w, h;      // bitmap size; 0 for the space
  int8_t xoff, yoff;  // from the pen position and from the top of the text line
  uint16_t xadv_hi;  // advance in quarter pixels
  uint32_t blob_off;  // offset of the w x h distance bytes in mox_plex_blob
};

inline constexpr int kPlexFaces = 12;
inline constexpr int kPlexGlyphs = 103;
inline constexpr int kPlexSize = 20;

// The file names each face is looked for under, preferred first: the generator reads these files
// and the font module loads them for ":plex" at other sizes, so both must agree on the slot order.
inline constexpr const char* kPlexFaceNames[kPlexFaces][2] = {
    {"IBMPlexMono-Text", "IBMPlexMono-Regular"},       {"IBMPlexMono-Bold", "IBMPlexMono-SemiBold"},
    {"IBMPlexMono-Italic", "IBMPlexMono-TextItalic"},  {"IBMPlexMono-BoldItalic", "IBMPlexMono-SemiBoldItalic"},
    {"IBMPlexSans-Text", "IBMPlexSans-Regular"},       {"IBMPlexSans-Bold", "IBMPlexSans-SemiBold"},
    {"IBMPlexSans-Italic", "IBMPlexSans-TextItalic"},  {"IBMPlexSans-BoldItalic", "IBMPlexSans-SemiBoldItalic"},
    {"IBMPlexSerif-Text", "IBMPlexSerif-Regular"},     {"IBMPlexSerif-Bold", "IBMPlexSerif-SemiBold"},
    {"IBMPlexSerif-Italic", "IBMPlexSerif-TextItalic"}, {"IBMPlexSerif-BoldItalic", "IBMPlexSerif-SemiBoldItalic"},
};

extern const mox_plex_glyph_t mox_plex_faces[kPlexFaces][kPlexGlyphs];
extern const unsigned char mox_plex_blob[];
extern const size_t mox_plex_blob_size;
