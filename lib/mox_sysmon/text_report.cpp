/*
 * Renders a SysmonReport as one text page: a title, the summary lines and the process table,
 * appended in that order to the string inside Page. The formatters in text_format shorten raw
 * numbers to small cells, and the page functions give those cells fixed widths so that the columns
 * line up. Colour is put around a cell only after it has its width, because escape bytes would
 * otherwise count as padding. Host, device, user and command text goes through safe_display_text
 * before it is cut or printed.
 */
#include "mox_sysmon/text_report.hpp"
#include "mox_workspace/text_helpers.hpp"

#include "mox_sysmon/query.hpp"
#include "mox_sysmon/safe_text.hpp"
#include "mox_sysmon/text_format.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <format>
#include <iterator>

namespace mox_sysmon {

namespace text_format {
namespace {

// Sizes and byte rates step by 1024, while format_rate_num steps by 1000.
constexpr double kib = 1024.0;
constexpr double mib = kib * 1024;
constexpr double gib = mib * 1024;
constexpr double tib = gib * 1024;

// Seconds beyond this (about 31 million years) are clamped so that the integer casts stay defined.
constexpr double max_seconds = 1e15;

// NaN fails the comparison and becomes 0 too, so the formatters built on this never print "nan".
double at_least_zero(double v) { return v > 0 ? v : 0.0; }

}  // namespace

// Negative counts show as "0B" and 1536 gives "1.5K". There is no unit above T, so larger values
// just grow in digits.
std::string format_bytes(int64_t raw) {
  double v = raw > 0 ? static_cast<double>(raw) : 0.0;
  if (v < kib) return std::format("{:.0f}B", v);
  if (v < mib) return std::format("{:.1f}K", v / kib);
  if (v < gib) return std::format("{:.1f}M", v / mib);
  if (v < tib) return std::format("{:.1f}G", v / gib);
  return std::format("{:.2f}T", v / tib);
}

std::string format_bps(double raw) {
  double v = at_least_zero(raw);
  if (v < 1) return "0B/s";
  if (v < kib) return std::format("{:.0f}B/s", v);
  if (v < mib) return std::format("{:.1f}K/s", v / kib);
  if (v < gib) return std::format("{:.1f}M/s", v / mib);
  return std::format("{:.2f}G/s", v / gib);
}

// For events rather than bytes, hence the decimal steps: 1500 gives "1.5K/s".
std::string format_rate_num(double raw) {
  double v = at_least_zero(raw);
  if (v < 1000) return std::format("{:.0f}/s", v);
  if (v < 1e6) return std::format("{:.1f}K/s", v / 1000);
  return std::format("{:.1f}M/s", v / 1e6);
}

std::string format_duration(double sec) {
  double t = std::trunc(sec);
  // The test also sends NaN and negative values to 0, and infinity is cut to max_seconds before
  // the cast.
  int64_t s = t > 0 ? static_cast<int64_t>(std::min(t, max_seconds)) : 0;
  // 93784 seconds split into 1 day, 2 hours, 3 minutes and 4 seconds, printed as "1d 02:03:04".
  // The day part is left out when it is 0.
  int64_t d = s / 86400, h = (s % 86400) / 3600, m = (s % 3600) / 60, r = s % 60;
  if (d > 0) return std::format("{}d {:02}:{:02}:{:02}", d, h, m, r);
  return std::format("{:02}:{:02}:{:02}", h, m, r);
}

std::string format_cpu_time(double v) {
  // Written as a negation so that NaN takes this branch and never reaches the integer cast below.
  if (!(v >= 60)) return std::format("{:.2f}s", v);
  // Whole minutes: 125 seconds give 2 with 5 left over, printed as "2m05s".
  int64_t m = static_cast<int64_t>(std::min(v / 60, max_seconds));
  double r = v - 60.0 * static_cast<double>(m);
  if (m < 60) return std::format("{}m{:02.0f}s", m, r);
  // From one hour on the seconds are dropped: 7500 seconds are 125 minutes and print as "2h05m".
  return std::format("{}h{:02}m", m / 60, m % 60);
}

// Uses the time zone of the machine that renders the page, which need not be that of the machine
// in the report.
std::string format_wall_time(int64_t sec) {
  time_t t = static_cast<time_t>(sec);
  tm local{};
  // The first test catches a time_t too narrow for the value; localtime_r returns null when the
  // year does not fit. Both give the zero date, which has the usual width.
  if (static_cast<int64_t>(t) != sec || !localtime_r(&t, &local)) return "0000-00-00 00:00:00";
  return std::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

// Gives exactly width bytes, counting bytes and not screen columns. With width 4, "ab" gets two
// blanks and "abcdef" becomes "abc~", where the tilde marks the cut.
std::string pad_or_trunc(int width, std::string_view text) {
  size_t w = width > 0 ? static_cast<size_t>(width) : 0;
  size_t n = text.size();
  if (n == w) return std::string(text);
  if (n > w) {
    // Too narrow for a character and a tilde, so the text is simply cut.
    if (w < 2) return std::string(text.substr(0, w));
    return std::string(text.substr(0, w - 1)) + "~";
  }
  return std::string(text) + std::string(w - n, ' ');
}

std::string ascii_bar(int width, double pct) {
  int w = std::max(0, width);
  // Adding 0.5 rounds to the nearest cell: with width 12, 55 percent is 6.6 + 0.5 = 7.1 and fills
  // 7.
  double f = pct / 100.0 * w + 0.5;
  // The bound is applied while the value is still a double, since casting one outside the int
  // range is undefined. NaN fills nothing.
  int filled = f > 0 ? static_cast<int>(std::min(f, static_cast<double>(w))) : 0;
  filled = std::clamp(filled, 0, w);
  return "[" + std::string(static_cast<size_t>(filled), '#') + std::string(static_cast<size_t>(w - filled), '.') + "]";
}

}  // namespace text_format

namespace {

using namespace text_format;

constexpr int page_width = 110;
// Two less than page_width: title_on ends in a blank and another stands before the reset, so the
// coloured bar is 110 wide.
constexpr int title_width = 108;
constexpr int bar_width = 12;
constexpr size_t page_start_cap = 8192;

constexpr std::string_view c_label = "1;36";
constexpr std::string_view c_heading = "1;97";
constexpr std::string_view c_grey = "90";
constexpr std::string_view c_green = "32";
constexpr std::string_view c_yellow = "33";
constexpr std::string_view c_red = "1;31";
constexpr std::string_view title_on = "\x1b[48;5;235;97;1m ";
constexpr std::string_view reset = "\x1b[0m";

// Collects the output and decides about colour. Code that builds the page calls esc in either mode
// and needs no test of its own.
struct Page {
  bool color;
  std::string out;

  // Returns the text instead of appending it, so that a coloured cell can be an argument of put.
  std::string esc(std::string_view code, std::string_view t) const {
    if (!color) return std::string(t);
    return std::format("\x1b[{}m{}\x1b[0m", code, t);
  }

  // For load bars: green below 50, yellow from 50, red from 85.
  std::string pct_col(double p, std::string_view t) const {
    return esc(p >= 85 ? c_red : (p >= 50 ? c_yellow : c_green), t);
  }

  template <typename... A>
  void put(std::format_string<A...> f, A&&... a) {
    std::format_to(std::back_inserter(out), f, std::forward<A>(a)...);
  }
};

// A single process is marked earlier than a whole machine: yellow from 10 percent, red from 50,
// plain below that.
std::string proc_cpu_cell(const Page& pg, double pct) {
  std::string cell = std::format("{:5.1f}%", pct);
  if (pct >= 50) return pg.esc(c_red, cell);
  if (pct >= 10) return pg.esc(c_yellow, cell);
  return cell;
}

// One unprintable byte here could move the cursor or break the column, so it is replaced at the
// point of printing.
char safe_state(char s) { return s >= 32 && s <= 126 ? s : '?'; }

std::string upper(std::string_view s) {
  std::string u(s);
  for (char& c : u)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return u;
}

void title(Page& pg, SysmonSortKey sort, const SysmonReport& r) {
  std::string t = std::format("ATOP - {} ({})  {}  up {}  dt {:.2f}s  [sort:{}]", safe_display_text(r.hostname),
                              safe_display_text(r.os_arch), format_wall_time(r.wall_sec),
                              format_duration(r.uptime_sec), r.dt_sec, upper(sort_key_name(sort)));
  // Only the coloured bar needs a fixed width; without colour the title is printed at its full
  // length, neither padded nor cut.
  if (pg.color)
    pg.put("{}{} {}\n", title_on, pad_or_trunc(title_width, t), reset);
  else
    pg.put("{}\n", t);
}

void summary(Page& pg, const Atop_text_options& o, const SysmonReport& r) {
  auto label = [&](std::string_view l) { return pg.esc(c_label, l); };
  const auto& c = r.counts;
  pg.put("{} | sys {:>7} | user {:>7} | #proc {:6} | #trun {:6} | #tslpi {:5} | #tslpu {:4} | #zombie {:3} |\n",
         label("PRC"), format_cpu_time(r.sys_cpu_sec), format_cpu_time(r.user_cpu_sec), c.total, c.running,
         c.sleeping, c.disk_wait, c.zombie);
  // Steal time has no column of its own and is added to the irq figure.
  pg.put("{} | sys {:6.1f}% | user {:6.1f}% | irq {:7.1f}% | idle {:6.1f}% | wait {:6.1f}% | ncpu {:6} | {} {:5.1f}%\n",
         label("CPU"), r.cpu.sys_pct, r.cpu.user_pct, r.cpu.irq_pct + r.cpu.steal_pct, r.cpu.idle_pct,
         r.cpu.iowait_pct, r.ncpu, pg.pct_col(r.cpu.busy_pct, ascii_bar(bar_width, r.cpu.busy_pct)),
         r.cpu.busy_pct);

  // A copy, because the report is const and its own order must stay as it is.
  auto cores = r.per_cpu;
  // Busiest first; the stable sort keeps processors with equal load in report order, so cells do
  // not swap places for no reason.
  std::stable_sort(cores.begin(), cores.end(),
                   [](const auto& a, const auto& b) { return a.second.busy_pct > b.second.busy_pct; });
  // A negative option is raised to 0 before the cast, which would otherwise make it a huge count
  // and show all cells.
  size_t ncells = std::min(cores.size(), static_cast<size_t>(std::max(0, o.max_cpus)));
  // With no cells to show, the whole line is left out, its label included.
  if (ncells > 0) {
    pg.out += pg.esc(c_grey, "cpu");
    pg.out += " |";
    for (size_t i = 0; i < ncells; ++i) {
      const auto& [idx, u] = cores[i];
      pg.put(" cpu{:03} {:5.1f}% (u:{:.0f}% s:{:.0f}%) |", idx, u.busy_pct, u.user_pct, u.sys_pct);
    }
    pg.out += '\n';
  }

  pg.put("{} | avg1 {:6.2f} | avg5 {:7.2f} | avg15 {:6.2f} | csw {:>8} | intr {:>7} |\n", label("CPL"), r.load1,
         r.load5, r.load15, format_rate_num(r.ctxt_per_sec), format_rate_num(r.intr_per_sec));
  const auto& m = r.mem;
  pg.put("{} | tot {:>7} | used {:>7} | avail {:>6} | cache {:>6} | buff {:>7} | slab {:>6} | {} {:5.1f}%\n",
         label("MEM"), format_bytes(m.total), format_bytes(m.used), format_bytes(m.available),
         format_bytes(m.cached), format_bytes(m.buffers), format_bytes(m.slab),
         pg.pct_col(m.used_pct, ascii_bar(bar_width, m.used_pct)), m.used_pct);
  // The blank cells are as wide as cache, buff and slab in the line above, which puts the two bars
  // under each other.
  pg.put("{} | tot {:>7} | used {:>7} | free {:>7} |              |              |             | {} {:5.1f}%\n",
         label("SWP"), format_bytes(m.swap_total), format_bytes(m.swap_used), format_bytes(m.swap_free),
         pg.pct_col(m.swap_pct, ascii_bar(bar_width, m.swap_pct)), m.swap_pct);

  // The device count covers the whole list, also devices that get no line below.
  pg.put("{} | {:<11} | read {:>9} | write {:>9} | iops {:>8} | devs {:6} |\n", label("DSK"), "TOTAL",
         format_bps(r.disk_read_bps), format_bps(r.disk_write_bps), format_rate_num(r.disk_iops), r.disks.size());
  size_t ndisks = std::min(r.disks.size(), static_cast<size_t>(std::max(0, o.max_disks)));
  for (size_t i = 0; i < ndisks; ++i) {
    const DiskRow& d = r.disks[i];
    // With more than two devices, idle ones are passed over. They still use up a place: with
    // max_disks 3 and the second of five idle, two lines appear.
    if (r.disks.size() > 2 && d.read_bps < 1 && d.write_bps < 1) continue;
    pg.put("{} | {:<11} | read {:>9} | write {:>9} | rops {:>8} | wops {:>8} | busy {:5.1f}% |\n",
           pg.esc(c_grey, "dsk"), pad_or_trunc(11, safe_display_text(d.name)), format_bps(d.read_bps),
           format_bps(d.write_bps), format_rate_num(d.read_ops_per_sec), format_rate_num(d.write_ops_per_sec),
           d.busy_pct);
  }

  pg.put("{} | {:<11} | rx   {:>9} | tx    {:>9} | pkt  {:>8} | nics {:6} |\n", label("NET"), "TOTAL",
         format_bps(r.net_rx_bps), format_bps(r.net_tx_bps), format_rate_num(r.net_pps), r.nets.size());
  // Interfaces, unlike disks, are listed even when idle.
  size_t nnets = std::min(r.nets.size(), static_cast<size_t>(std::max(0, o.max_nets)));
  for (size_t i = 0; i < nnets; ++i) {
    const NetRow& n = r.nets[i];
    pg.put("{} | {:<11} | rx   {:>9} | tx    {:>9} | rxpk {:>8} | txpk {:>8} | err  {:>6} |\n",
           pg.esc(c_grey, "net"), pad_or_trunc(11, safe_display_text(n.name)), format_bps(n.rx_bps),
           format_bps(n.tx_bps), format_rate_num(n.rx_pps), format_rate_num(n.tx_pps),
           format_rate_num(n.err_per_sec));
  }
}

using mox_workspace::trim;

// Prints a rule with the row range, the column headings and one line per process. Filtering,
// ordering and paging are left to query_proc_window, so this code only lays out the rows it gets.
void process_table(Page& pg, SysmonSortKey sort, int limit, const Atop_text_options& o, const SysmonReport& r) {
  std::optional<std::string_view> filter;
  // The view points into the options, which the caller keeps alive during the call.
  if (o.filter) filter = *o.filter;
  ProcWindow w = query_proc_window(filter, o.pid, sort, o.offset, limit, r);
  int n = static_cast<int>(w.rows.size());
  // w.start counts from 0 and the label from 1: start 20 with 15 rows reads "rows 21-35". An empty
  // window begins at 0.
  int first = n == 0 ? 0 : w.start + 1;
  int last = w.start + n;
  std::string suffix;
  if (filter && !trim(*filter).empty()) suffix = " \xc2\xb7 filter:" + quoted_literal(trim(*filter));
  std::string label = std::format(" [rows {}-{} of {}{}] ", first, last, w.total, suffix);
  // The dashes fill what the label leaves of the page width: 30 bytes leave 80, or 40 on each
  // side. A long filter still gets two on each side, and the odd dash of an uneven number goes to
  // the right.
  int d = std::max(4, page_width - static_cast<int>(label.size()));
  pg.out += pg.esc(c_grey, std::string(static_cast<size_t>(d / 2), '-'));
  pg.out += pg.esc(c_label, label);
  pg.out += pg.esc(c_grey, std::string(static_cast<size_t>(d - d / 2), '-'));
  pg.out += '\n';

  // Marks the heading of the column that is being sorted by. The inner braces of the format take
  // the width from the argument.
  auto col_hdr = [&](std::string_view word, int width, SysmonSortKey key) {
    return pg.esc(sort == key ? c_label : c_heading, std::format("{:>{}}", word, width));
  };
  auto hdr = [&](std::string_view word, int width) {
    return pg.esc(c_heading, std::format("{:>{}}", word, width));
  };
  // Widths here must match those of the row format below. Disk order is marked on WRDSK and
  // network order on SNET, though each has two columns.
  pg.put("  {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {}\n", col_hdr("PID", 7, SysmonSortKey::pid),
         hdr("SYSCPU", 6), hdr("USRCPU", 6), col_hdr("CPU%", 6, SysmonSortKey::cpu), hdr("VSIZE", 7),
         hdr("RSIZE", 7), col_hdr("MEM%", 5, SysmonSortKey::mem), hdr("RDDSK", 9),
         col_hdr("WRDSK", 9, SysmonSortKey::disk), hdr("RNET", 9), col_hdr("SNET", 9, SysmonSortKey::net),
         hdr("SOCK", 4), pg.esc(c_heading, "S"), hdr("THR", 3), pg.esc(c_heading, std::format("{:<9}", "USER")),
         pg.esc(c_heading, "CMD"));

  for (const ProcRow& p : w.rows) {
    // Falls back to the short name for a process without a command line, so the last column is not
    // left blank.
    const std::string& cmd = p.cmdline.empty() ? p.name : p.cmdline;
    pg.put("  {:7} {:5.1f}% {:5.1f}% {} {:>7} {:>7} {:4.1f}% {:>9} {:>9} {:>9} {:>9} {:4} {} {:3} {:<9} {}\n", p.pid,
           p.sys_pct, p.user_pct, proc_cpu_cell(pg, p.cpu_pct), format_bytes(p.vsize_bytes),
           format_bytes(p.rss_bytes), p.mem_pct, format_bps(p.disk_read_bps), format_bps(p.disk_write_bps),
           format_bps(p.net_rx_bps), format_bps(p.net_tx_bps), p.net_sockets, safe_state(p.state), p.threads,
           pad_or_trunc(9, safe_display_text(p.user)), pad_or_trunc(32, safe_display_text(cmd)));
  }
}

}  // namespace

std::string render_atop_text(SysmonSortKey sort, int limit, const SysmonReport& report,
                             const Atop_text_options& options) {
  Page pg{options.color, {}};
  pg.out.reserve(page_start_cap);
  title(pg, sort, report);
  summary(pg, options, report);
  process_table(pg, sort, limit, options, report);
  // A member of a local object is not moved on return by itself; without std::move the page would
  // be copied.
  return std::move(pg.out);
}

}  // namespace mox_sysmon
