/*
 * Prints one process report for the local machine, worked out from two captures of the kernel's
 * counters taken an interval apart. The options are checked before the first capture, so a bad
 * sort key or limit ends with status 2 without the wait.
 */
#include "mox_node_cli/ps_cmd.hpp"

#include "mox_node_cli/cli_common.hpp"
#include "mox_sysmon/report.hpp"
#include "mox_sysmon/signals.hpp"
#include "mox_sysmon/text_report.hpp"

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace Mox_node_cli {

// The whole trimmed text must be a number from 0.01 to 60, both included; "0", "90" and "2s"
// quietly give the default. The range test is written as a negation so that a NaN, which fails
// every comparison, is refused too.
double ps_interval(std::optional<std::string_view> text) {
  if (!text) return ps_default_interval;
  std::string_view t = *text;
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.front() == '\n' || t.front() == '\r')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\n' || t.back() == '\r')) t.remove_suffix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size() || !(v >= 0.01 && v <= 60.0)) return ps_default_interval;
  return v;
}

// --color wins when both flags are given, even into a pipe.
bool ps_colour(bool color, bool plain, bool stdout_is_tty) {
  if (color) return true;
  if (plain) return false;
  return stdout_is_tty;
}

int ps_action(const Cli::Args& args) {
  const std::string sort_word = args.text_or("sort", "cpu");
  auto sort = mox_sysmon::parse_sort_key(sort_word);
  if (!sort) {
    std::fprintf(stderr, "Error: invalid --sort '%s' (expected cpu, mem, disk, net, or pid)\n", sort_word.c_str());
    return 2;
  }
  const auto limit = ranged_integer<int>(args, "limit", "--limit", 25);
  if (!limit) return 2;
  const double interval = ps_interval(args.text("interval"));
  const bool colour = ps_colour(args.flag("color"), args.flag("plain"), isatty(STDOUT_FILENO) == 1);

  auto first = mox_sysmon::capture_local();
  if (!first) {
    std::fprintf(stderr, "Error: local kernel counter capture failed.\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(interval));
  auto second = mox_sysmon::capture_local();
  // If the second capture fails, the first stands in for it: the report then compares a sample
  // with itself, and the status is still 0.
  const mox_sysmon::SysmonSample& newer = second ? *second : *first;

  mox_sysmon::Atop_text_options options;
  options.color = colour;
  options.filter = args.text("filter");
  std::string text = mox_sysmon::render_atop_text(*sort, *limit, mox_sysmon::compute_report(*first, newer), options);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace Mox_node_cli
