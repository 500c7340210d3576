// The file server takes frames from any node client: a run of arbitrary frames against a writable
// session on a scratch root must never crash, leak or reach outside that root. The input is cut
// into frames by a u8 length before each one; every run starts from a fresh session.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <unistd.h>

#include "mox_node_srv/vfs/vfs_server.hpp"

namespace {

// Never destroyed: the exit handler that removes the tree runs after static destructors would.
const std::string& scratch_root() {
  static const std::string* root = [] {
    std::string t = (std::filesystem::temp_directory_path() / "mox_fuzz_vfs_XXXXXX").string();
    if (!::mkdtemp(t.data())) std::abort();
    std::filesystem::create_directories(t + "/d/e");
    auto* kept = new std::string(std::move(t));
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(*root, ec);
    });
    return kept;
  }();
  return *root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto s = Vfs_server::create(true, scratch_root(), true);
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (!in.empty()) {
    const std::size_t n = std::min<std::size_t>(static_cast<std::uint8_t>(in[0]), in.size() - 1);
    const auto reply = Vfs_server::handle_frame(*s, in.substr(1, n));
    if (!Vfs9p::decode_resp(reply)) std::abort();
    in.remove_prefix(1 + n);
  }
  Vfs_server::close_all(*s);
  if (Vfs_server::open_fid_count(*s) != 0) std::abort();
  return 0;
}
