#pragma once
// Many small whole files in a few round trips: the requests for all of them go out together, as
// the 9P-lite tags allow. Over a transport whose node works on a link's requests one after
// another, a request may name a fid that an earlier one of the same sending makes, so a whole
// batch costs one round trip; elsewhere each step of the batch (walk, create, write, ...) is one
// round trip for all its files. A written file lands under a temporary name and is renamed over
// its own only once its bytes are there, as a staged write is.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mox_node_srv/vfs/vfs_client.hpp"
#include "mox_node_srv/vfs/vfs_files.hpp"

namespace Vfs_client {

// True when the transport sends several requests at once (else they go one after another).
bool sends_batches(const VfsClient& c);
// The replies of reqs in their order; with want_replies false the requests only go out and the
// answer is empty (for clunks, whose outcome changes nothing).
std::vector<Result<Vfs9p::Vfs9pReply>> call_batch(VfsClient& c, std::vector<Vfs9p::Vfs9pRequest> reqs,
                                                  bool want_replies = true);

struct Small_put {
  std::string name;  // a name within the directory
  std::uint32_t perm = default_file_perm;
  bool set_mode = true;  // set perm again once written, whatever the server's umask made of it
  std::string data;
};
struct Small_get {
  std::string name;
  std::int64_t size = 0;  // as listed
};
struct Small_got {
  std::string data;
  // False when the file held more than its listed size: its first bytes only are here.
  bool whole = true;
};

// Files no larger than one read each are read and written whole by these.
inline constexpr std::int64_t small_file_max = 262'144;

// Directories beneath base (which must exist), each named by its path relative to base; a
// parent comes before its children, and one that is there already counts as made. One answer
// per directory, in their order: where the server keeps a sending's order, all of them cost one
// round trip, elsewhere one round trip each depth.
std::vector<Text_result<void>> make_dirs(VfsClient& c, std::string_view base, const std::vector<std::string>& rel,
                                         std::uint32_t perm);

// One answer per file, in their order. The directory must exist.
std::vector<Text_result<void>> put_small_files(VfsClient& c, std::string_view dir, const std::vector<Small_put>& files);
std::vector<Text_result<Small_got>> get_small_files(VfsClient& c, std::string_view dir,
                                                    const std::vector<Small_get>& files);

}  // namespace Vfs_client
