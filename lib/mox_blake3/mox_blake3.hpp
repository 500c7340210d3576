#pragma once
// The system's content digest: BLAKE3 in hash mode, 32-byte output.

#include <cstddef>
#include <cstdint>

extern "C" {
// Writes the BLAKE3 digest of data[0, length) to out. Never fails.
void mox_blake3_hash(const void* data, size_t length, uint8_t out[32]);
}
