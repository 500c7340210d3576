/*
 * Compares a body with the file its tag names, from the cheapest test to the dearest, and returns
 * the body's digest when they are identical; every failure gives an empty result.
 */
#include "mox_native_core/panel_file_text.hpp"

#include <filesystem>
#include <fstream>

#include "mox_proto/panel_ipc/snapshot.hpp"
#include "mox_workspace/kesti_text.hpp"

namespace Mox_native_core {

std::optional<std::string> file_text_digest(std::string_view tag, std::string_view body) {
  const std::string path = mox_workspace::Kesti_text::parse_tag_path(tag);
  // A system panel's name or another host's path names no file here.
  if (path.empty() || path.starts_with('+') || path.starts_with('@')) return std::nullopt;
  std::error_code ec;
  // Comparing sizes first avoids reading a file that cannot match.
  if (!std::filesystem::is_regular_file(path, ec) || std::filesystem::file_size(path, ec) != body.size() || ec)
    return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  std::string text(body.size(), '\0');
  if (!in.read(text.data(), std::streamsize(text.size())) || text != body) return std::nullopt;
  return Panel_ipc::body_digest(body);
}

}  // namespace Mox_native_core
