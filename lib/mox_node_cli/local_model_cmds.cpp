/*
 * Command actions for local models: listing, downloading, choosing and removing them. Each action
 * runs inside a wrapper that turns exceptions into a printed failure, calls the model library with
 * the chosen directory, and prints either text or one JSON object. Failures give status 1 in both
 * forms, and successes give 0.
 */
#include "mox_node_cli/local_model_cmds.hpp"

#include <cstdio>
#include <format>

#include "mox_node_srv/facade/local_model.hpp"

namespace Local_model_cmds {

namespace {

namespace L = Mox_node_srv::Local_model;
namespace Json = Mox_node_srv::Json;

// In percentage points, not seconds.
constexpr double progress_step = 2.0;

L::Dir models_dir(const Cli::Args& a) { return a.text("models-dir"); }

void put_json(const Json::Value& v) {
  std::printf("%s\n", Json::to_string(v).c_str());
  std::fflush(stdout);
}

// A failure in the output form the command was asked for; the status is 1.
int failed(const Cli::Args& a, const std::string& message, bool newline_first = false) {
  // The JSON form goes to standard output even for an error, so a script reads one object there
  // whatever the outcome.
  if (a.flag("json")) {
    put_json(Json::Object{{"ok", false}, {"error", message}});
  } else {
    // The leading newline moves off a progress line that was drawn with a carriage return and
    // never ended.
    std::fprintf(stderr, "%sError: %s\n", newline_first ? "\n" : "", message.c_str());
  }
  return 1;
}

int succeeded(const char* key, Json::Value v) {
  put_json(Json::Object{{"ok", true}, {key, std::move(v)}});
  return 0;
}

L::Download_request request_of(const Cli::Args& a) {
  // Filled by position, so the order must match the fields of the request type.
  return {models_dir(a), a.text("name"), a.text("sha256"), !a.flag("no-activate"), a.text_or("URL", "")};
}

// A background download's own process may get its URL's credentials from its parent.
L::Download_request foreground_request_of(const Cli::Args& a) {
  L::Download_request r = request_of(a);
  r.url = L::url_from_parent(r.url);
  return r;
}

// Registry writes that fail raise; they end the command as any other failure.
template <class F>
int guarded(const Cli::Args& a, F&& f) {
  // The action's own status passes through unchanged; only exceptions derived from std::exception
  // become status 1.
  try {
    return f();
  } catch (const std::exception& e) {
    return failed(a, e.what());
  }
}

}  // namespace

std::string fmt_size(int64_t bytes) {
  const double b = double(bytes);
  if (bytes >= 1073741824) return std::format("{:.2f} GiB", b / 1073741824.0);
  if (bytes >= 1048576) return std::format("{:.1f} MiB", b / 1048576.0);
  if (bytes >= 1024) return std::format("{:.1f} KiB", b / 1024.0);
  return std::format("{} B", bytes);
}

// Progress is measured from the last line written, not from fixed marks: after a line at 3.5 the
// next is due at 5.5 or above.
bool progress_line_due(double pct, double last_written) { return pct >= last_written + progress_step; }

int list_action(const Cli::Args& a) {
  return guarded(a, [&] {
    const L::LocalModelStatus s = L::status(models_dir(a));
    if (a.flag("json")) {
      // The status object is printed as it is, without the ok field that the other commands add.
      put_json(L::status_to_json(s));
      return 0;
    }
    std::printf("Models directory : %s\n", s.models_dir.c_str());
    std::printf("llama-server     : %s\n", s.llama_server ? s.llama_server->c_str() : "(not found on PATH)");
    std::printf("Active model     : %s\n", s.active ? s.active->c_str() : "(none)");
    std::printf("Offline ACP ready: %s\n", s.ready ? "yes" : "no");
    // The download line appears only while one is running; the escaped bytes are a middle dot in
    // UTF-8.
    if (s.download.state == "downloading")
      std::printf("%s", std::format("Download         : {} ({:.1f}% \xC2\xB7 {} / {})\n", s.download.id, s.download.pct,
                                    fmt_size(s.download.downloaded_bytes), fmt_size(s.download.total_bytes))
                            .c_str());
    if (s.models.empty()) {
      std::printf("\nNo local .gguf models installed yet.\n"
                  "Use `mox local-model add <https-or-hf-url>` or Controls -> Local Models in `+Agent`.\n");
    } else {
      std::printf("\nInstalled models:\n");
      // The star marks the active model. With no active model the comparison is false for every
      // entry, so none is marked.
      for (const auto& m : s.models)
        std::printf("%s", std::format("  {} {:<34}  {:>9}  {}\n", s.active == m.id ? "*" : " ", m.id, fmt_size(m.bytes),
                                      m.path)
                              .c_str());
    }
    std::fflush(stdout);
    return 0;
  });
}

int add_action(const Cli::Args& a) {
  return guarded(a, [&] {
    const bool json = a.flag("json");
    // Starting at -1 makes the first line due at 1 percent, not at 0. The callback updates this
    // value by reference, so it must outlive the download call.
    double last = -1.0;
    auto progress = [&](const L::DownloadStatus& s) {
      // With --json nothing is drawn, which leaves the final object as the command's output.
      if (json || s.state != "downloading" || !progress_line_due(s.pct, last)) return;
      last = s.pct;
      std::fprintf(stderr, "%s",
                   std::format("\rDownloading {}: {:5.1f}% ({} / {})   ", s.id, s.pct, fmt_size(s.downloaded_bytes),
                               fmt_size(s.total_bytes))
                       .c_str());
      std::fflush(stderr);
    };
    // Runs in this process until the download ends, calling the progress function on the way.
    auto r = L::download_model(foreground_request_of(a), progress);
    if (!r) return failed(a, r.error(), true);
    if (json) return succeeded("model", L::model_entry_to_json(*r));
    // Text output goes to standard error here, after a newline that closes the progress line.
    std::fprintf(stderr, "\nInstalled %s (%s) -> %s\n", r->id.c_str(), fmt_size(r->bytes).c_str(), r->path.c_str());
    return 0;
  });
}

int start_download_action(const Cli::Args& a) {
  return guarded(a, [&] {
    // Passes the URL as typed, without the lookup in the parent process that the foreground
    // command makes.
    auto r = L::start_background_download(request_of(a));
    if (!r) return failed(a, r.error());
    if (a.flag("json")) return succeeded("download", L::download_status_to_json(*r));
    std::printf("Started download %s (pid %lld)\n", r->id.c_str(), static_cast<long long>(r->pid));
    return 0;
  });
}

int cancel_download_action(const Cli::Args& a) {
  return guarded(a, [&] {
    // The call returns a plain status with no error branch, so only an exception makes this
    // command fail.
    const L::DownloadStatus s = L::cancel_download(models_dir(a));
    if (a.flag("json")) return succeeded("download", L::download_status_to_json(s));
    std::printf("Download state: %s\n", s.state.c_str());
    return 0;
  });
}

int use_action(const Cli::Args& a) {
  return guarded(a, [&] {
    // A missing MODEL argument is passed on as empty text, and a refusal comes back as an error to
    // print.
    auto r = L::set_active(models_dir(a), a.text_or("MODEL", ""));
    if (!r) return failed(a, r.error());
    if (a.flag("json")) return succeeded("model", L::model_entry_to_json(*r));
    std::printf("Active local model: %s (%s)\n", r->id.c_str(), r->path.c_str());
    return 0;
  });
}

int remove_action(const Cli::Args& a) {
  return guarded(a, [&] {
    // The entry comes back from the removal itself, so its id can still be reported afterwards.
    auto r = L::remove_model(models_dir(a), a.flag("delete-file"), a.text_or("MODEL", ""));
    if (!r) return failed(a, r.error());
    if (a.flag("json")) return succeeded("removed", L::model_entry_to_json(*r));
    std::printf("Removed local model: %s\n", r->id.c_str());
    return 0;
  });
}

}  // namespace Local_model_cmds
