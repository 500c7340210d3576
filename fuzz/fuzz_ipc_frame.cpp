// Feeds arbitrary bytes from a raw peer socket to the local IPC frame reader and checks
// that every frame it returns is exactly the next frame in those bytes, and that it stops
// at the first malformed or incomplete one.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "mox_native_core/mox_local_ipc.hpp"

namespace {

struct Listener {
  mox_ipc_server* srv = nullptr;
  char path[128] = {};
  Listener() { srv = mox_ipc_listen(path, sizeof path); }
  ~Listener() { mox_ipc_server_close(srv); }
};

int raw_connect(const char* path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  strncpy(sa.sun_path, path, sizeof sa.sun_path - 1);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) abort();
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Listener listener;
  if (!listener.srv) abort();
  const int fd = raw_connect(listener.path);
  mox_ipc_conn* reader = nullptr;
  for (int i = 0; i < 10000 && !reader; ++i) {
    reader = mox_ipc_accept(listener.srv);
    if (!reader) usleep(10);
  }
  if (!reader) abort();
  // The whole input fits the socket buffer (libFuzzer inputs are small); closing the write
  // side makes every short read end at once instead of after the reader's deadline.
  size_t sent = 0;
  while (sent < size) {
    const ssize_t n = write(fd, data + sent, size - sent);
    if (n <= 0) abort();
    sent += size_t(n);
  }
  shutdown(fd, SHUT_WR);
  size_t pos = 0;
  for (;;) {
    uint8_t* buf = nullptr;
    const int n = mox_ipc_recv(reader, &buf, 1000);
    if (n < 0) {
      if (buf) abort();
      break;
    }
    if (n == 0 && !buf) abort();  // the peer is done writing: never a time-out
    if (size - pos < 4) abort();
    uint32_t len;
    memcpy(&len, data + pos, 4);
    if (len != uint32_t(n) || len > MOX_IPC_MAX_FRAME || size - pos - 4 < len) abort();
    if (len && memcmp(buf, data + pos + 4, len) != 0) abort();
    free(buf);
    pos += 4 + len;
  }
  // Refused only when what is left cannot be a whole frame.
  if (size - pos >= 4) {
    uint32_t len;
    memcpy(&len, data + pos, 4);
    if (len <= MOX_IPC_MAX_FRAME && size - pos - 4 >= len) abort();
  }
  mox_ipc_conn_close(reader);
  close(fd);
  return 0;
}
