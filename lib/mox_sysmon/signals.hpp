#pragma once
// The portable signal vocabulary shared by command lines, panels, scripts and the node protocol,
// and the process sort keys.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace mox_sysmon {

enum class SysmonSignal { TERM, KILL, INT, HUP, STOP, CONT, USR1, USR2 };

enum class SignalError { Invalid_target, No_such_process, Permission_denied, Unsupported_signal, Os_error };

enum class SysmonSortKey { cpu, mem, disk, net, pid };

// A word that names no signal; carries the word after trimming, lower-casing and dropping "sig".
struct Invalid_signal {
  std::string word;
};

// A word that names no sort key; carries the trimmed, lower-cased word.
struct Invalid_sort_key {
  std::string word;
};

std::expected<SysmonSignal, Invalid_signal> parse_signal(std::string_view word);
std::string_view signal_name(SysmonSignal s);
int signal_to_code(SysmonSignal s);
std::optional<SysmonSignal> signal_of_code(int code);

std::expected<void, SignalError> send_signal_local(int pid, SysmonSignal s);
std::string_view signal_error_message(SignalError e);
int current_pid();

std::expected<SysmonSortKey, Invalid_sort_key> parse_sort_key(std::string_view word);
std::string_view sort_key_name(SysmonSortKey k);

}  // namespace mox_sysmon
