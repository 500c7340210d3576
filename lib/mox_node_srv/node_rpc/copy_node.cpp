/*
 * Wraps a client connection in the set of callbacks the copy engine works with. Each callback
 * holds a share of the connection, forwards to the matching node call and reduces a call error to
 * its plain text.
 */
#include "mox_node_srv/node_rpc/copy_node.hpp"

#include <utility>

#include "mox_node_srv/node_rpc/calls.hpp"
#include "mox_node_srv/node_rpc/client.hpp"

namespace Node_rpc {

namespace {

// Takes the result by value so that the payload or the error text can be moved out; the rest of
// the error is dropped.
template <class T>
File_transfer::Result<T> text_of(Call_result<T> r) {
  if (!r) return std::unexpected(std::move(r.error().text));
  return std::move(*r);
}

}  // namespace

File_transfer::Remote_node copy_node(std::shared_ptr<NodeClient> conn) {
  File_transfer::Remote_node n;
  // The endpoint and the legacy flag are read once, here. The generation below is asked for on
  // every call, so the engine sees the current one.
  n.endpoint = conn->endpoint();
  n.legacy = conn->is_legacy_v10();
  n.vfs_rpc = [conn](std::string_view frame) { return text_of(vfs_rpc(*conn, frame)); };
  n.generation = [conn] { return conn->conn_gen(); };
  n.alloc_fid = [conn] { return conn->alloc_vfs_fid(); };
  n.vfs_rpc_batch = [conn](const std::vector<std::string>& frames, bool want)
      -> std::optional<std::vector<File_transfer::Result<std::string>>> {
    auto sent = vfs_rpc_batch(*conn, frames, want);
    // No value means the batch as a whole gave no results. A single failing frame instead keeps
    // its error in its own slot, and the slots keep their order.
    if (!sent) return std::nullopt;
    std::vector<File_transfer::Result<std::string>> out;
    out.reserve(sent->size());
    for (auto& r : *sent) out.push_back(text_of(std::move(r)));
    return out;
  };
  n.batch_in_order = [conn] { return vfs_batch_in_order(*conn); };
  n.list_dir_legacy = [conn](const std::string& path) -> File_transfer::Result<std::vector<File_transfer::Dir_entry>> {
    auto r = list_dir_legacy(*conn, path);
    if (!r) return std::unexpected(std::move(r.error().text));
    std::vector<File_transfer::Dir_entry> out;
    out.reserve(r->size());
    for (auto& e : *r) out.push_back({std::move(e.name), e.is_dir, e.size});
    return out;
  };
  n.read_file_legacy = [conn](const std::string& path) { return text_of(read_file_legacy(*conn, path)); };
  n.put_file_legacy = [conn](const std::string& path, const std::string& data) -> File_transfer::Result<void> {
    auto r = put_file_legacy(*conn, path, data);
    if (!r) return std::unexpected(std::move(r.error().text));
    return {};
  };
  // The outcome is discarded, so the engine cannot tell whether the command succeeded.
  n.exec = [conn](const std::string& command) { (void)exec_command(*conn, ".", command, ""); };
  return n;
}

}  // namespace Node_rpc
