#pragma once
// A look at the newest frame of a desktop's shared-memory channel from outside, for tests that
// check what reached the desktop.

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "mox_native_core/mox_shm_chan.hpp"
#include "mox_proto/panel_ipc/canvas_bin.hpp"

namespace shm_peek {

// A copy of the newest frame of a channel, read through a read-only mapping so that the desktop,
// the channel's one consumer, misses none. Retried while a publish races the copy.
inline std::optional<mox_workspace::Canvas> peek_frame(const std::filesystem::path& segment) {
  FILE* f = std::fopen(segment.c_str(), "rb");
  if (!f) return std::nullopt;
  // A segment the desktop is making is shorter than its mapping until it is sized: a read past its
  // end would be a bus error.
  struct stat st{};
  if (::fstat(::fileno(f), &st) != 0 || std::size_t(st.st_size) < MOX_SHM_SEGMENT_BYTES) {
    std::fclose(f);
    return std::nullopt;
  }
  void* p = ::mmap(nullptr, MOX_SHM_SEGMENT_BYTES, PROT_READ, MAP_SHARED, ::fileno(f), 0);
  std::fclose(f);
  if (p == MAP_FAILED) return std::nullopt;
  auto* mem = static_cast<const mox_shm_chan_mem_t*>(p);
  std::optional<mox_workspace::Canvas> out;
  for (int attempt = 0; attempt < 50 && !out; ++attempt) {
    auto seq = std::atomic_ref(const_cast<uint64_t&>(mem->published_seq)).load();
    auto slot = std::atomic_ref(const_cast<uint32_t&>(mem->published_slot)).load();
    if (seq == 0 || slot >= MOX_SHM_SLOTS) break;
    auto len = std::min(mem->slot_len[slot], MOX_SHM_SLOT_BYTES);
    std::string bytes(reinterpret_cast<const char*>(mem->slots[slot]), len);
    if (std::atomic_ref(const_cast<uint64_t&>(mem->published_seq)).load() != seq) continue;
    out = Panel_ipc::decode_canvas_bin(bytes);
  }
  ::munmap(p, MOX_SHM_SEGMENT_BYTES);
  return out;
}

}  // namespace shm_peek
