#pragma once
// Where the natives find the desktop's UI socket and the control socket when a script names
// none: the VM's own addresses, the environment, then marker files and the multiplexer's
// address cache.
//
// A marker in the workspace root or the current directory can be written by anyone who can
// write there, so an address read from one is used only when its socket belongs to this
// user: its file owner when looked up, and the peer's credentials once connected.

#include <janet.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

struct mox_janet_vm;
struct mox_ipc_conn;

namespace Janet_discovery {

struct Found {
  std::string address;
  std::string marker;  // the marker file it was read from; empty for a trusted source
};

// The first line of a file as addresses are stored: at most 511 bytes read, leading blanks
// and line breaks skipped, up to CR or LF, trailing spaces and tabs removed; none when empty.
std::optional<std::string> first_line(const std::string& path);

// The error is the refusal of a marker that names another user's socket; prefix is the
// family's ("mox/ipc" or "mox/ctl").
using Lookup = std::expected<std::optional<Found>, std::string>;
// vm may be null: the steps that need it are skipped.
Lookup ui_socket(const mox_janet_vm* vm);
Lookup ctl_socket(const mox_janet_vm* vm);

// After connecting to an address read from a marker: the peer must run as this user.
std::expected<void, std::string> check_peer(mox_ipc_conn* conn, const Found& found, std::string_view prefix);

// Connects to address, or (when null) to the one lookup finds, checking a marker's peer.
// Null when there is no address or nothing answers there; the error is lookup's or the
// peer check's refusal.
std::expected<mox_ipc_conn*, std::string> connect(const char* address, Lookup (*lookup)(const mox_janet_vm*),
                                                  const mox_janet_vm* vm, std::string_view prefix);

// The bodies of each family's natives that name its socket and connect to it, for the VM
// running the native: the address, or nil when none is found; a connection value (with an
// event queue for panel connections), or nil when nothing answers.
Janet default_socket_native(int32_t argc, Lookup (*lookup)(const mox_janet_vm*));
Janet connect_native(int32_t argc, Janet* argv, Lookup (*lookup)(const mox_janet_vm*), std::string_view prefix,
                     bool with_queue);

}  // namespace Janet_discovery
