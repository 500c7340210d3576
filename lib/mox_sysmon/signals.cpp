/*
 * Maps signal and sort-key words to enum values and back, and sends a signal to a process on this
 * machine. Searches by word clean the input with normalise and scan a table, while searches by
 * enum value index the same table directly, so the rows must stand in the order of the
 * enumerators. The code passed to the native call is the enum value plus one, not a system signal
 * number, and its status is turned into a SignalError.
 */
#include "mox_sysmon/signals.hpp"

#include "mox_native_core/sysmon.hpp"

#include <array>
#include <initializer_list>

namespace mox_sysmon {
namespace {

// The words must be lower case and without the "sig" prefix, because parse_signal removes both
// before it compares. Numbers are matched as text, so "9" is found and "09" is not.
struct Signal_entry {
  SysmonSignal signal;
  std::string_view name;
  std::initializer_list<std::string_view> words;
};

// Table order is the kind-code order (code = index + 1) and the order words are tried in.
// Several numbers per signal: the Linux number first, then the BSD numbers the same word has there.
const std::array<Signal_entry, 8> signal_table{{
    {SysmonSignal::TERM, "SIGTERM", {"term", "terminate", "", "15"}},
    {SysmonSignal::KILL, "SIGKILL", {"kill", "9"}},
    {SysmonSignal::INT, "SIGINT", {"int", "interrupt", "2"}},
    {SysmonSignal::HUP, "SIGHUP", {"hup", "hangup", "1"}},
    {SysmonSignal::STOP, "SIGSTOP", {"stop", "pause", "17", "19"}},
    {SysmonSignal::CONT, "SIGCONT", {"cont", "continue", "resume", "18", "25"}},
    {SysmonSignal::USR1, "SIGUSR1", {"usr1", "10", "30"}},
    {SysmonSignal::USR2, "SIGUSR2", {"usr2", "12", "31"}},
}};

struct Sort_entry {
  SysmonSortKey key;
  std::string_view name;
  std::initializer_list<std::string_view> words;
};

// Rows follow SysmonSortKey, since sort_key_name uses the enum value as the index. A word listed
// in two rows would go to the earlier one.
const std::array<Sort_entry, 5> sort_table{{
    {SysmonSortKey::cpu, "cpu", {"cpu", "c"}},
    {SysmonSortKey::mem, "mem", {"mem", "memory", "rss", "m"}},
    {SysmonSortKey::disk, "disk", {"disk", "dsk", "io", "d"}},
    {SysmonSortKey::net, "net", {"net", "network", "n"}},
    {SysmonSortKey::pid, "pid", {"pid", "p"}},
}};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Trims blanks at both ends and lower-cases A to Z by hand, which keeps the result independent of
// the locale and leaves bytes outside ASCII as they are.
std::string normalise(std::string_view w) {
  while (!w.empty() && is_blank(w.front())) w.remove_prefix(1);
  while (!w.empty() && is_blank(w.back())) w.remove_suffix(1);
  std::string out(w);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

// " SigKill " becomes "sigkill", then "kill", and gives KILL; "sig9" gets there too.
std::expected<SysmonSignal, Invalid_signal> parse_signal(std::string_view word) {
  std::string w = normalise(word);
  // Comes after lower-casing so that one test covers "SIG" and "Sig". The prefix is dropped once
  // only.
  if (w.starts_with("sig")) w.erase(0, 3);
  for (const auto& e : signal_table)
    for (auto candidate : e.words)
      if (w == candidate) return e.signal;
  return std::unexpected(Invalid_signal{w});
}

// No range check: the value must be one of the declared enumerators.
std::string_view signal_name(SysmonSignal s) { return signal_table[static_cast<size_t>(s)].name; }

// KILL gives 2 and INT gives 3, whatever numbers the system uses for them.
int signal_to_code(SysmonSignal s) { return static_cast<int>(s) + 1; }

// The inverse of signal_to_code. Codes run from 1 to the table size, so 0 and 9 give nothing.
std::optional<SysmonSignal> signal_of_code(int code) {
  if (code < 1 || code > static_cast<int>(signal_table.size())) return std::nullopt;
  return signal_table[static_cast<size_t>(code - 1)].signal;
}

std::expected<void, SignalError> send_signal_local(int pid, SysmonSignal s) {
  // Refused before any system call: init, pid 0 and negative pids (process groups) are never hit.
  if (pid <= 1) return std::unexpected(SignalError::Invalid_target);
  switch (Mox_native_core::Sysmon::send_signal_code(pid, signal_to_code(s))) {
    case 0: return {};
    case -1: return std::unexpected(SignalError::Invalid_target);
    case -2: return std::unexpected(SignalError::No_such_process);
    case -3: return std::unexpected(SignalError::Permission_denied);
    case -4: return std::unexpected(SignalError::Unsupported_signal);
    // Any status not listed above, positive ones included, counts as a refusal by the system.
    default: return std::unexpected(SignalError::Os_error);
  }
}

std::string_view signal_error_message(SignalError e) {
  switch (e) {
    case SignalError::Invalid_target: return "invalid PID (cannot signal PID <= 1)";
    case SignalError::No_such_process: return "no such process (ESRCH)";
    case SignalError::Permission_denied: return "permission denied (EPERM)";
    case SignalError::Unsupported_signal: return "signal not supported on this OS";
    // Leaves the switch for the shared text below, which also serves a value outside the enum.
    // Without a default label, compilers can warn about an enumerator that was added but not
    // handled.
    case SignalError::Os_error: break;
  }
  return "OS kernel rejected signal";
}

int current_pid() { return Mox_native_core::Sysmon::current_pid(); }

// Unlike parse_signal this strips no prefix; "RSS" gives mem and "io" gives disk.
std::expected<SysmonSortKey, Invalid_sort_key> parse_sort_key(std::string_view word) {
  std::string w = normalise(word);
  for (const auto& e : sort_table)
    for (auto candidate : e.words)
      if (w == candidate) return e.key;
  return std::unexpected(Invalid_sort_key{w});
}

std::string_view sort_key_name(SysmonSortKey k) { return sort_table[static_cast<size_t>(k)].name; }

}  // namespace mox_sysmon
