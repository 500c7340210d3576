// SMON bytes come from nodes: the decoder, and the report and page built from what it accepts,
// must survive anything.

#include "mox_sysmon/report.hpp"
#include "mox_sysmon/sample.hpp"
#include "mox_sysmon/text_report.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto s = mox_sysmon::decode_raw_sample(bytes);
  if (!s) return 0;

  bool short_strings = s->hostname.size() <= 4096 && s->os_arch.size() <= 4096;
  for (const auto& d : s->disks) short_strings = short_strings && d.name.size() <= 4096;
  for (const auto& n : s->nets) short_strings = short_strings && n.name.size() <= 4096;
  for (const auto& p : s->procs)
    short_strings = short_strings && p.user.size() <= 4096 && p.name.size() <= 4096 && p.cmdline.size() <= 4096;
  if (short_strings) {
    // Compared as bytes: a NaN load or uptime is never equal to itself as a double.
    std::string once = mox_sysmon::encode_raw_sample(*s);
    auto again = mox_sysmon::decode_raw_sample(once);
    if (!again || mox_sysmon::encode_raw_sample(*again) != once) std::abort();
  }

  // The same sample as its own predecessor, and as the first one seen.
  auto r1 = mox_sysmon::compute_report(*s, *s);
  auto r2 = mox_sysmon::compute_report(std::nullopt, *s);
  mox_sysmon::Atop_text_options o;
  o.color = size % 2 == 0;
  o.filter = s->hostname.substr(0, 3);
  o.offset = static_cast<int>(size % 7) - 2;
  auto page = mox_sysmon::render_atop_text(mox_sysmon::SysmonSortKey::cpu, 5, r1, o);
  page += mox_sysmon::render_atop_text(mox_sysmon::SysmonSortKey::disk, 3, r2);
  return page.empty() ? 1 : 0;
}
