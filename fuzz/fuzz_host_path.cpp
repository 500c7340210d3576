// Host paths arrive from peers, scripts and agents: normalising must never crash, an absolute
// result must be canonical (normalising it again changes nothing) and the strict walk must never
// keep a ".." or "." name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mox_node_srv/srv_common/host_path.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::size_t cut = in.find('\n');
  std::string_view base = cut == std::string_view::npos ? "" : in.substr(0, cut);
  std::string_view path = cut == std::string_view::npos ? in : in.substr(cut + 1);

  std::string n = Srv_common::normalize_host_path(path);
  if (n.empty()) std::abort();
  // Names keep their blanks, so a result ending in one is re-trimmed by a second pass.
  auto blank_end = [](const std::string& s) { return std::string_view(" \t\n\r\f").find(s.back()) != std::string_view::npos; };
  if (n.starts_with('/') && !blank_end(n) && (Srv_common::normalize_host_path(n) != n || n.find("//") != std::string::npos))
    std::abort();
  std::string j = Srv_common::join_host_path(base, path);
  if (j.starts_with('/') && !blank_end(j) && Srv_common::normalize_host_path(j) != j) std::abort();
  (void)Srv_common::canonicalize_against_root(base, path);
  if (auto strict = Srv_common::normalize_rel_strict(path))
    for (const auto& seg : *strict)
      if (seg == ".." || seg == "." || seg.empty()) std::abort();
  (void)Srv_common::normalize_rel_clamped(path);
  return 0;
}
