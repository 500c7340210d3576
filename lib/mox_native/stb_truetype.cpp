// stb_truetype's implementation, in a translation unit of its own: the header yields it only where
// STB_TRUETYPE_IMPLEMENTATION is defined before its first inclusion, and every other source of the
// library includes just its declarations.
#define STB_TRUETYPE_IMPLEMENTATION
#include <stb/stb_truetype.h>
