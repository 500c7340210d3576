#pragma once
// The 9P-lite client over any transport that carries one request and brings back its reply:
// request numbering, the one-message fid operations, the path model and the cached root
// attachment. Requests are not serialised; the lock guards the cached root only.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mox_proto/vfs9p.hpp"

namespace Vfs_client {

using Send_fn = std::function<std::expected<std::string, std::string>(std::string_view)>;
using Generation_fn = std::function<std::int64_t()>;
using Fid_alloc_fn = std::function<std::uint32_t()>;
// Several requests sent at once, their replies in the same order; with want_replies false they
// only go out (the answer is then empty) and their replies are dropped as they come.
using Batch_fn = std::function<std::vector<std::expected<std::string, std::string>>(
    const std::vector<std::string>& requests, bool want_replies)>;

struct Root_attachment {
  std::int64_t generation = 0;
  std::uint32_t fid = 0;
  int rights = 0;
};

struct VfsClient {
  std::string label;
  Send_fn send;
  Generation_fn generation;
  Fid_alloc_fn alloc_fid;
  std::optional<Root_attachment> root;  // under lock
  std::atomic<std::uint32_t> next_tag{1};
  std::mutex lock;
  std::function<void()> close_hook;
  // A whole-file read keeps several chunk reads in flight when opening the file (walk, stat and
  // open: three round trips) took longer than this: on a fast path to a server that answers one
  // request after another the threads and hand-offs cost more than the round trips they hide.
  std::chrono::microseconds read_ahead_after{2000};
  // True when the transport's server works on several requests at once (a stream each): there
  // the chunks in flight are read and sent side by side, which pays on any path. None: it does not.
  std::function<bool()> serves_side_by_side;
  // None: requests go one after another (see vfs_batch.hpp).
  Batch_fn send_batch;
  // True when the server works on the requests of one sending one after another, in their order.
  std::function<bool()> batch_in_order;
};
using Client_ptr = std::shared_ptr<VfsClient>;

struct Vfs9pError {
  Vfs9p::Vfs9pErrno err;
  std::string text;
  friend bool operator==(const Vfs9pError&, const Vfs9pError&) = default;
};
template <class T>
using Result = std::expected<T, Vfs9pError>;

inline constexpr std::uint32_t first_fid = 10;
inline constexpr std::uint32_t fid_mask = 0x3FFFFFFF;

Fid_alloc_fn make_default_fid_alloc(std::uint32_t start = first_fid);
Client_ptr create(std::string label, Send_fn send, Generation_fn generation, Fid_alloc_fn alloc = {},
                  std::function<void()> close_hook = {});
// A server in this process: the same client code reaches the local disk.
Client_ptr of_local(std::string root, std::string label = "local", bool confined = false, bool writable = true);
const std::string& label(const VfsClient& c);
void close(VfsClient& c);

std::uint16_t alloc_tag(VfsClient& c);
std::uint32_t alloc_fid(VfsClient& c);
Result<Vfs9p::Vfs9pReply> call(VfsClient& c, const Vfs9p::Vfs9pRequest& req);
std::string err_to_string(const Vfs9pError& e);
// A failure of this side's own, which the protocol reports as an I/O error.
inline Vfs9pError eio(std::string text) { return Vfs9pError{Vfs9p::Known_errno::eio, std::move(text)}; }
// The error as the results that carry a text take it.
inline std::unexpected<std::string> text_of(const Vfs9pError& e) { return std::unexpected(err_to_string(e)); }

struct Attached {
  std::uint32_t fid = 0;
  Vfs9p::Qid qid;
  int rights = 0;
};
struct Walked {
  std::uint32_t fid = 0;
  std::vector<Vfs9p::Qid> qids;
};
struct Opened {
  Vfs9p::Qid qid;
  std::uint32_t iounit = 0;
};

Result<Attached> attach(VfsClient& c, std::int64_t cap = 0, std::string subpath = {});
Result<Walked> walk(VfsClient& c, std::uint32_t fid, std::vector<std::string> names);
Result<Opened> open_fid(VfsClient& c, std::uint32_t fid, int mode);
Result<Opened> create_fid(VfsClient& c, std::uint32_t fid, std::string name, std::uint32_t perm, int mode, bool dir);
Result<std::string> read_fid(VfsClient& c, std::uint32_t fid, std::int64_t offset, std::uint32_t count);
Result<std::uint32_t> write_fid(VfsClient& c, std::uint32_t fid, std::int64_t offset, std::string data);
Result<Vfs9p::Vfs9pStat> stat_fid(VfsClient& c, std::uint32_t fid);
Result<void> wstat_fid(VfsClient& c, std::uint32_t fid, std::optional<std::uint32_t> mode,
                       std::optional<std::int64_t> size);
Result<void> remove_fid(VfsClient& c, std::uint32_t fid);
Result<void> rename_fid(VfsClient& c, std::uint32_t fid, std::uint32_t dirfid, std::string name);
void clunk(VfsClient& c, std::uint32_t fid);

// Runs work on fid and clunks it afterwards, also when work throws.
template <class Work>
auto with_fid(VfsClient& c, std::uint32_t fid, Work&& work) {
  struct Clunk_on_exit {
    VfsClient& c;
    std::uint32_t fid;
    ~Clunk_on_exit() { clunk(c, fid); }
  } guard{c, fid};
  return work(fid);
}

// Path model.
std::string_view trim_path(std::string_view p);
std::vector<std::string> split_rel_components(std::string_view path);
bool is_absolute_or_tilde(std::string_view path);
std::pair<std::string, std::vector<std::string>> split_abs_prefix_and_tail(std::string_view path);
std::string join_base_prefix(std::string_view prefix, const std::vector<std::string>& comps);

// (base fid, owned, remaining components); an owned base is the operation's to clunk.
struct Attachment {
  std::uint32_t fid = 0;
  bool owned = false;
  std::vector<std::string> comps;
};

Result<std::pair<std::uint32_t, int>> ensure_root_fid(VfsClient& c);
Result<Attachment> attach_for_path(VfsClient& c, bool deep, std::string_view path);
// (directory fid, owned)
Result<std::pair<std::uint32_t, bool>> ensure_dir_chain(VfsClient& c, std::uint32_t base, std::uint32_t perm,
                                                        const std::vector<std::string>& comps);

// Work gets a private fid (never the cached root) and answers expected<T, std::string>.
template <class Work>
auto with_walked_path(VfsClient& c, std::string_view path, Work&& work) -> decltype(work(std::uint32_t{})) {
  using R = decltype(work(std::uint32_t{}));
  auto a = attach_for_path(c, false, path);
  if (!a) return R(std::unexpect, err_to_string(a.error()));
  struct Base {
    VfsClient& c;
    const Attachment& a;
    ~Base() {
      if (a.owned) clunk(c, a.fid);
    }
  } base{c, *a};
  auto w = walk(c, a->fid, a->comps);
  if (!w) return R(std::unexpect, err_to_string(w.error()));
  return with_fid(c, w->fid, work);
}

}  // namespace Vfs_client
