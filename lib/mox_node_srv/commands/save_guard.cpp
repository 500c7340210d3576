/*
 * Guards a panel's file by comparing file stamps around a save. A caller takes the panel's record
 * with read_of, passes it to save_unless_changed, and then reports the result through note_written
 * or note_refused, which update core.disk_reads for the next attempt.
 */
#include "mox_node_srv/commands/save_guard.hpp"

#include "mox_node_srv/srv_common/text_util.hpp"

namespace Daemon_events::Save_guard {

using Srv_common::detail::ascii_lower;

std::optional<Disk_read> read_of(const DaemonCore& core, std::int64_t panel_id, const HostContext& ctx,
                                 std::string_view path) {
  auto it = core.disk_reads.find(panel_id);
  if (it == core.disk_reads.end()) return std::nullopt;
  // A record for another host or path counts as no read, as after a panel is renamed. Alias case
  // and path spelling are levelled before comparing.
  if (it->second.host != ascii_lower(ctx.alias) || it->second.path != core.normalize_rel_for_host(ctx, path))
    return std::nullopt;
  return it->second;
}

Outcome save_unless_changed(const DaemonCore& core, const HostContext& ctx, std::string_view path,
                            std::string_view body, const std::optional<Disk_read>& read, bool clean_unread) {
  if (read) {
    // A file gone since is no one's change to lose: the save puts it back.
    auto now = core.stamp_file_on(ctx, path);
    // Two stamps let the save through: the one read and the one last accepted. If A was read and B
    // is found, the save is refused and B becomes accepted; the next Put writes over B, but a file
    // that has since become C is refused again.
    if (now && *now != read->stamp && now != read->accepted)
      return {std::unexpected(Daemon_core::Save_error{"changed on disk"}), now, std::nullopt};
  } else if (clean_unread) {
    auto probe = core.probe_kind_on(ctx, path);
    // With no stamp to compare, the content decides: equal text means nothing would be lost.
    if (auto* f = std::get_if<Daemon_core::Probe::File>(&probe); f && f->stamp && f->content != body)
      return {std::unexpected(Daemon_core::Save_error{"changed on disk"}), f->stamp, std::nullopt};
  }
  Outcome out{core.save_file_on(ctx, path, body), std::nullopt, std::nullopt};
  // Stamped after the write and at the path the save returned, so the next comparison starts from
  // the panel's own file.
  if (out.saved) out.stamp = core.stamp_file_on(ctx, out.saved->first);
  return out;
}

void note_written(DaemonCore& core, std::int64_t panel_id, const HostContext& ctx, std::string_view saved_path,
                  const std::optional<Disk_stamp>& stamp) {
  core.remember_read(panel_id, ctx, saved_path, stamp);
}

void note_refused(DaemonCore& core, const HostContext& ctx, std::int64_t panel_id, std::string_view path,
                  const Disk_stamp& found) {
  // A panel refused without a read of its own is taken as read now: the next Put writes.
  if (!read_of(core, panel_id, ctx, path)) core.remember_read(panel_id, ctx, core.normalize_rel_for_host(ctx, path), found);
  if (auto it = core.disk_reads.find(panel_id); it != core.disk_reads.end()) it->second.accepted = found;
}

std::string changed_message(std::string_view display_path) {
  return std::string(display_path) + " changed on disk since it was read; Put again to overwrite";
}

}  // namespace Daemon_events::Save_guard
