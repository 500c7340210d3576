#pragma once
// Bearer tokens kept in small files of the user's private runtime directory (a 0700 directory of
// the user's own): the way a token reaches another process of the same user without passing
// through a command line, which every local user can read, or an environment that children inherit.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace Srv_common {

// The private runtime directory ("$XDG_RUNTIME_DIR/mox" or "/tmp/mox-UID"), made when missing;
// none when it cannot be made private.
std::optional<std::string> private_runtime_dir();

// Writes the secret and a newline to path with mode 0600, replacing what was there.
std::expected<void, std::string> write_secret_file(const std::string& path, std::string_view secret);
// The trimmed content of path when it is a regular file of this user that neither group nor
// others can read or write (a link is not followed); none otherwise or when it is empty.
std::optional<std::string> read_secret_file(const std::string& path);

// Removes its file when it goes out of scope, so a secret lives no longer than its owner.
class Secret_file {
 public:
  Secret_file() = default;
  explicit Secret_file(std::string path) : path_(std::move(path)) {}
  Secret_file(Secret_file&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  Secret_file& operator=(Secret_file&& o) noexcept;
  Secret_file(const Secret_file&) = delete;
  Secret_file& operator=(const Secret_file&) = delete;
  ~Secret_file();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace Srv_common
