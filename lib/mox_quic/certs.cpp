#include "mox_quic/certs.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <format>
#include <memory>
#include <fstream>
#include <sstream>

#include "mox_native_core/fd.hpp"
#include "mox_quic/mox_tls_cert.hpp"
#include "mox_proto/digest.hpp"
#include "mox_workspace/text_helpers.hpp"

namespace Mox_quic {

namespace {

std::atomic<int> cert_seq{1};

unsigned random16() {
  unsigned char b[2] = {};
  if (RAND_bytes(b, 2) != 1) return static_cast<unsigned>(::getpid()) & 0xFFFF;
  return unsigned(b[0]) | (unsigned(b[1]) << 8);
}

std::string temp_dir() {
  std::error_code ec;
  auto p = std::filesystem::temp_directory_path(ec);
  return ec ? std::string("/tmp") : p.string();
}

// The staged directories of the process, readable from a signal handler: fixed slots, each
// published (state 2) only once its path is written whole.
constexpr std::size_t staged_slots = 32;
constexpr std::size_t staged_path_max = 1024;
constexpr std::array<const char*, 2> staged_files = {"/cert.pem", "/key.pem"};
struct Staged_slot {
  std::atomic<int> state{0};  // 0 free, 1 being written, 2 published
  std::array<char, staged_path_max> dir{};
};
std::array<Staged_slot, staged_slots> staged_dirs;

// A slot number, or -1 when the path is too long or every slot is taken: that directory is then
// removed by its own clean-up only.
int register_staged(const std::string& dir) {
  if (dir.size() + std::strlen("/cert.pem") >= staged_path_max) return -1;
  for (std::size_t i = 0; i < staged_slots; ++i) {
    int free_state = 0;
    if (!staged_dirs[i].state.compare_exchange_strong(free_state, 1)) continue;
    std::memcpy(staged_dirs[i].dir.data(), dir.c_str(), dir.size() + 1);
    staged_dirs[i].state.store(2, std::memory_order_release);
    return static_cast<int>(i);
  }
  return -1;
}

void unregister_staged(int slot) {
  if (slot >= 0) staged_dirs[std::size_t(slot)].state.store(0, std::memory_order_release);
}

// Only calls that are safe in a signal handler.
void remove_staged_now() {
  for (auto& slot : staged_dirs) {
    if (slot.state.load(std::memory_order_acquire) != 2) continue;
    std::array<char, staged_path_max> path{};
    std::size_t n = 0;
    while (n < staged_path_max - 1 && slot.dir[n] != '\0') {
      path[n] = slot.dir[n];
      ++n;
    }
    for (const char* name : staged_files) {
      std::size_t k = n;
      for (const char* q = name; *q != '\0' && k < staged_path_max - 1; ++q) path[k++] = *q;
      path[k] = '\0';
      (void)::unlink(path.data());
    }
    path[n] = '\0';
    (void)::rmdir(path.data());
  }
}

extern "C" void remove_staged_and_die(int sig) {
  remove_staged_now();
  // The handler was reset on entry and the signal is blocked while it runs: on return it takes
  // its default action, so the process ends as the signal meant.
  (void)::raise(sig);
}

}  // namespace

bool blank(const std::optional<std::string>& s) { return !s || mox_workspace::trim(*s).empty(); }

void remove_staged_on_signals() {
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction old{};
    if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
    struct sigaction sa{};
    sa.sa_handler = remove_staged_and_die;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND;
    (void)::sigaction(sig, &sa, nullptr);
  }
}

std::expected<Self_signed, std::string> generate_self_signed_cert(std::string_view common_name) {
  auto id = mox_generate_ed25519_cert(common_name.empty() ? default_common_name : common_name);
  if (!id) return std::unexpected(id.error());
  return Self_signed{std::move(id->cert_pem), std::move(id->key_pem)};
}

std::string cert_fingerprint_hex(std::string_view cert_pem) {
  return Mox_proto::to_hex(Mox_proto::digest_string(cert_pem));
}

int next_cert_seq() { return cert_seq.fetch_add(1); }

std::string staged_name(std::string_view prefix, std::string_view suffix) {
  return std::format("{}/{}-{}-{}-{}{}", temp_dir(), prefix, ::getpid(), next_cert_seq(), random16(), suffix);
}

std::expected<void, std::string> write_file_mode(const std::string& path, std::string_view data, unsigned mode) {
  // Created with the final mode already, so a key never exists readable by others.
  Mox_native_core::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) return std::unexpected(std::string(std::strerror(errno)));
  std::size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(fd.get(), data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(std::string(std::strerror(errno)));
    off += std::size_t(n);
  }
  (void)::fchmod(fd.get(), mode);
  if (fd.close_now() != 0) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

std::expected<StagedCerts, std::string> ensure_server_certs(const std::optional<std::string>& cert_file,
                                                            const std::optional<std::string>& key_file,
                                                            std::string_view common_name) {
  if (cert_file.has_value() != key_file.has_value()) return std::unexpected(std::string(msg_cert_key_pair));
  if (!blank(cert_file) && !blank(key_file)) {
    std::ifstream in(*cert_file, std::ios::binary);
    if (!in) return std::unexpected("cannot read TLS cert file: " + std::string(std::strerror(errno)));
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::unexpected("cannot read TLS cert file: " + std::string(std::strerror(errno)));
    return StagedCerts{*cert_file, *key_file, ss.str(), [] {}};
  }
  auto gen = generate_self_signed_cert(common_name);
  if (!gen) return std::unexpected(gen.error());
  const std::string dir = staged_name("mox-tls", "");
  const std::string cert = dir + "/cert.pem";
  const std::string key = dir + "/key.pem";
  if (::mkdir(dir.c_str(), 0700) != 0)
    return std::unexpected("failed to stage ephemeral TLS files: " + std::string(std::strerror(errno)));
  const int slot = register_staged(dir);
  // Once only: a second call must not free a slot another listener has taken since.
  auto cleanup = [dir, cert, key, slot, done = std::make_shared<std::atomic<bool>>(false)] {
    if (done->exchange(true)) return;
    unregister_staged(slot);
    ::unlink(cert.c_str());
    ::unlink(key.c_str());
    ::rmdir(dir.c_str());
  };
  (void)::chmod(dir.c_str(), 0700);
  for (auto [path, text] : {std::pair{&cert, &gen->cert_pem}, std::pair{&key, &gen->key_pem}}) {
    if (auto w = write_file_mode(*path, *text, 0600); !w) {
      cleanup();
      return std::unexpected("failed to stage ephemeral TLS files: " + w.error());
    }
  }
  return StagedCerts{cert, key, std::move(gen->cert_pem), cleanup};
}

}  // namespace Mox_quic
