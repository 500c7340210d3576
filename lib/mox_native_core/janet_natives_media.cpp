// The identity, hashing, encoding, image, system-monitor, audio and frame-channel natives.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <numbers>
#include <string>
#include <vector>

#include "mox_blake3/mox_blake3.hpp"
#include "mox_native_core/janet_natives_common.hpp"
#include "mox_native_core/janet_natives_media.hpp"
#include "mox_native_core/janet_shm_handle.hpp"
#include "mox_native_core/janet_smon.hpp"
#include "mox_native_core/mox_image.hpp"
#include "mox_native_core/mox_janet_vm_internal.hpp"
#include "mox_native_core/mox_local_ipc.hpp"
#include "mox_native_core/mox_sysmon.hpp"

namespace Mox_janet_natives {
namespace {

constexpr const char* mox_version = "0.1.0";
constexpr size_t max_image_file = 33554432;
constexpr int default_image_w = 560, default_image_h = 420;


// ---- identity ----

Janet cfun_version(int32_t argc, Janet*) {
  janet_fixarity(argc, 0);
  return janet_cstringv(mox_version);
}

Janet cfun_janet_version(int32_t argc, Janet*) {
  janet_fixarity(argc, 0);
  return janet_cstringv(mox_janet_version());
}

std::string_view root_dir_of(const mox_janet_vm* vm) {
  return vm && !vm->root_dir.empty() ? std::string_view(vm->root_dir) : std::string_view(".");
}

Janet cfun_root_dir(int32_t argc, Janet*) {
  janet_fixarity(argc, 0);
  return wrap_bytes(root_dir_of(mox_janet_active_vm()));
}

Janet cfun_vm_self(int32_t argc, Janet*) {
  janet_fixarity(argc, 0);
  const mox_janet_vm* vm = mox_janet_active_vm();
  JanetTable* t = janet_table(5);
  put(t, "id", janet_wrap_number(vm ? vm->vm_id : 0));
  put(t, "name", wrap_bytes(vm && !vm->vm_name.empty() ? std::string_view(vm->vm_name) : "main"));
  put(t, "domain-id", janet_wrap_number(vm ? vm->domain_id : 0));
  put(t, "source", wrap_bytes(vm ? std::string_view(vm->current_source) : ""));
  put(t, "root-dir", wrap_bytes(root_dir_of(vm)));
  return janet_wrap_table(t);
}

// ---- digests and encodings ----

Janet cfun_blake3(int32_t argc, Janet* argv) {
  janet_arity(argc, 1, 2);
  const JanetByteView b = janet_getbytes(argv, 0);
  uint8_t digest[32];
  mox_blake3_hash(b.bytes, size_t(b.len), digest);
  if (argc > 1 && janet_truthy(argv[1]))
    return wrap_buffer(std::string_view(reinterpret_cast<const char*>(digest), 32));
  static constexpr char hex[] = "0123456789abcdef";
  char out[64];
  for (int i = 0; i < 32; ++i) out[2 * i] = hex[digest[i] >> 4], out[2 * i + 1] = hex[digest[i] & 15];
  return wrap_bytes(std::string_view(out, 64));
}

Janet cfun_base64(int32_t argc, Janet* argv) {
  janet_fixarity(argc, 1);
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const JanetByteView b = janet_getbytes(argv, 0);
  const size_t n = size_t(b.len);
  uint8_t* out = janet_string_begin(int32_t((n + 2) / 3 * 4));
  size_t o = 0;
  for (size_t i = 0; i < n; i += 3) {
    const uint32_t v = uint32_t(b.bytes[i]) << 16 | (i + 1 < n ? uint32_t(b.bytes[i + 1]) << 8 : 0) |
                       (i + 2 < n ? uint32_t(b.bytes[i + 2]) : 0);
    out[o++] = uint8_t(alphabet[(v >> 18) & 63]);
    out[o++] = uint8_t(alphabet[(v >> 12) & 63]);
    out[o++] = i + 1 < n ? uint8_t(alphabet[(v >> 6) & 63]) : uint8_t('=');
    out[o++] = i + 2 < n ? uint8_t(alphabet[v & 63]) : uint8_t('=');
  }
  return janet_wrap_string(janet_string_end(out));
}

// ---- images ----

bool has_image_signature(std::string_view b) {
  auto starts = [&](std::string_view p) { return b.substr(0, p.size()) == p; };
  if (b.size() >= 8 && starts("\x89PNG")) return true;
  if (starts("\xFF\xD8\xFF") || starts("BM")) return true;
  if (b.size() >= 3 && b[0] == 'P' && (b[1] == '5' || b[1] == '6' || b[1] == '2' || b[1] == '3'))
    return b[2] == ' ' || b[2] == '\t' || b[2] == '\n' || b[2] == '\r' || b[2] == '\v' || b[2] == '\f';
  return false;
}

bool is_absolute(std::string_view p) {
  return (!p.empty() && (p[0] == '/' || p[0] == '\\')) ||
         (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z')));
}

struct Read_fd {
  int fd;
  explicit Read_fd(const std::string& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~Read_fd() {
    if (fd >= 0) ::close(fd);
  }
  Read_fd(const Read_fd&) = delete;
  Read_fd& operator=(const Read_fd&) = delete;
};

// A regular file of 1 byte to 32 MiB.
std::optional<std::string> read_image_file(const std::string& path) {
  const Read_fd f(path);
  const int fd = f.fd;
  if (fd < 0) return std::nullopt;
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1 || size_t(st.st_size) > max_image_file)
    return std::nullopt;
  std::string data(size_t(st.st_size), '\0');
  size_t got = 0;
  while (got < data.size()) {
    const ssize_t r = ::read(fd, data.data() + got, data.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    got += size_t(r);
  }
  return data;
}

Janet cfun_image_decode(int32_t argc, Janet* argv) {
  janet_arity(argc, 1, 3);
  auto bound = [&](int32_t i, int dflt) {
    return i < argc && janet_checktype(argv[i], JANET_NUMBER) ? int(trunc_i32(janet_unwrap_number(argv[i]))) : dflt;
  };
  const int max_w = bound(1, default_image_w), max_h = bound(2, default_image_h);
  std::optional<std::string> file;
  std::string_view bytes;
  if (janet_checktype(argv[0], JANET_BUFFER)) {
    bytes = *byte_string(argv[0]);
  } else if (janet_checktype(argv[0], JANET_STRING)) {
    const std::string_view s = *byte_string(argv[0]);
    if (has_image_signature(s)) {
      bytes = s;
    } else if (!s.empty() && s.find('\0') == std::string_view::npos) {
      const std::string path(s);
      if (const mox_janet_vm* vm = mox_janet_active_vm(); vm && !is_absolute(s))
        file = read_image_file(std::string(root_dir_of(vm)) + "/" + path);
      if (!file) file = read_image_file(path);
      if (!file) return janet_wrap_nil();
      bytes = *file;
    }
  }
  if (bytes.empty()) return janet_wrap_nil();
  const auto img = Mox_native_core::Image::decode_rgba(bytes, max_w, max_h);
  file.reset();
  if (!img) return janet_wrap_nil();
  JanetTable* t = janet_table(4);
  put(t, "width", janet_wrap_number(img->width));
  put(t, "height", janet_wrap_number(img->height));
  put(t, "rgba", wrap_buffer(img->rgba));
  put(t, "key", wrap_bytes(key_bytes(texture_key(img->rgba, uint32_t(img->width), uint32_t(img->height)))));
  return janet_wrap_table(t);
}

// ---- system monitor ----

Janet cfun_sysmon_capture(int32_t argc, Janet*) {
  janet_fixarity(argc, 0);
  size_t len = 0;
  std::unique_ptr<uint8_t, decltype(&free)> wire(mox_sysmon_capture_wire(&len), &free);
  const std::string_view bytes(reinterpret_cast<const char*>(wire.get()), wire ? len : 0);
  if (bytes.size() < 16 || bytes.substr(0, 4) != "SMON") {
    wire.reset();
    janet_panic("mox/sysmon-capture: kernel counter capture failed");
  }
  const auto r = smon_to_janet(bytes);
  wire.reset();
  if (!r) janet_panicv(wrap_bytes(r.error()));
  return *r;
}

Janet cfun_sysmon_signal(int32_t argc, Janet* argv) {
  janet_arity(argc, 1, 2);
  const int32_t pid = janet_getinteger(argv, 0);
  int32_t kind = 1;
  if (argc > 1)
    if (const auto w = word(argv[1]); w && !janet_checktype(argv[1], JANET_SYMBOL)) {
      struct Name {
        std::string_view word;
        int32_t kind;
      };
      static constexpr Name names[] = {{"kill", 2}, {"SIGKILL", 2}, {"9", 2},    {"int", 3},     {"SIGINT", 3},
                                       {"2", 3},    {"hup", 4},     {"SIGHUP", 4}, {"1", 4},     {"stop", 5},
                                       {"SIGSTOP", 5}, {"cont", 6}, {"SIGCONT", 6}};
      for (const auto& n : names)
        if (n.word == *w) kind = n.kind;
    }
  return janet_wrap_boolean(mox_sysmon_send_signal(pid, kind) == 0);
}

// ---- audio ----

double field(Janet voice, const char* k, double dflt) {
  const Janet v = get_key(voice, k);
  return janet_checktype(v, JANET_NUMBER) ? janet_unwrap_number(v) : dflt;
}

int16_t pcm_sample(double y) {
  y = std::clamp(y, -1.0, 1.0);
  return int16_t(std::min(32767.0, y * 32767.0));
}

void put_pcm(JanetBuffer* b, int16_t s) {
  const uint8_t le[2] = {uint8_t(uint16_t(s) & 0xff), uint8_t(uint16_t(s) >> 8)};
  janet_buffer_push_bytes(b, le, 2);
}

Janet cfun_pcm_pack(int32_t argc, Janet* argv) {
  janet_arity(argc, 1, 2);
  const JanetView samples = janet_getindexed(argv, 0);
  const double gain = argc > 1 && janet_checktype(argv[1], JANET_NUMBER) ? janet_unwrap_number(argv[1]) : 1.0;
  JanetBuffer* b = janet_buffer(samples.len * 2);
  for (int32_t i = 0; i < samples.len; ++i)
    put_pcm(b, janet_checktype(samples.items[i], JANET_NUMBER) ? pcm_sample(gain * janet_unwrap_number(samples.items[i]))
                                                               : int16_t(0));
  return janet_wrap_buffer(b);
}

enum class Wave { square, triangle, saw, sine, noise };

Wave wave_of(Janet v) {
  const auto w = word(v);
  if (!w) return Wave::square;
  if (*w == "triangle" || *w == "tri") return Wave::triangle;
  if (*w == "saw" || *w == "sawtooth") return Wave::saw;
  if (*w == "sine" || *w == "sin") return Wave::sine;
  if (*w == "noise") return Wave::noise;
  return Wave::square;
}

constexpr double max_synth_seconds = 10;

struct Voice {
  Wave wave;
  double freq, freq_end, start, dur, vol, duty, attack, release, vib_hz, vib_depth;
};

Voice read_voice(Janet v) {
  Voice r;
  r.wave = wave_of(get_key(v, "wave"));
  r.freq = field(v, "freq", 440);
  r.freq_end = field(v, "freq-end", r.freq);
  r.start = field(v, "start", 0);
  r.dur = field(v, "dur", 0.15);
  r.vol = field(v, "vol", 0.25);
  r.duty = std::clamp(field(v, "duty", 0.5), 0.05, 0.95);
  r.attack = field(v, "attack", 0.004);
  r.release = field(v, "release", 0.035);
  r.vib_hz = field(v, "vibrato-hz", 0);
  r.vib_depth = field(v, "vibrato-depth", 0);
  return r;
}

void render_voice(const Voice& v, int64_t seed, double rate, std::vector<float>& mix) {
  const int64_t n = int64_t(mix.size());
  if (!(v.dur > 0) || !(v.vol > 0) || (v.wave != Wave::noise && !(v.freq > 0))) return;
  const int64_t s0 = std::max<int64_t>(0, trunc_i64(v.start * rate));
  if (s0 >= n) return;
  int64_t len = trunc_i64(v.dur * rate);
  if (len <= 0) return;
  len = std::min(len, n - s0);
  // A 15-bit register; the all-zero state would never leave itself.
  uint32_t lfsr = uint32_t((uint64_t(seed + trunc_i64(v.freq)) ^ 0xACE1u) & 0x7fff);
  if (lfsr == 0) lfsr = 1;
  const int64_t hold = v.freq > 40 ? std::max<int64_t>(1, trunc_i64(rate / (4 * v.freq))) : 8;
  int64_t counter = 0;
  double noise = 0;
  double p = 0;
  for (int64_t j = 0; j < len; ++j) {
    const double u = len > 1 ? double(j) / double(len - 1) : 0;
    const double t = double(j) / rate;
    double e = v.attack > 1e-5 && t < v.attack ? t / v.attack : 1;
    if (v.release > 1e-5 && v.dur - t < v.release) e *= (v.dur - t) / v.release;
    e = std::max(0.0, e);
    double f = v.freq + u * (v.freq_end - v.freq);
    if (v.vib_hz > 0 && v.vib_depth != 0) f *= 1 + v.vib_depth * std::sin(2 * std::numbers::pi * v.vib_hz * t);
    f = std::max(1.0, f);
    double value = 0;
    switch (v.wave) {
      case Wave::square: value = p < v.duty ? v.vol : -v.vol; break;
      case Wave::triangle: value = (p < 0.5 ? 4 * p - 1 : 3 - 4 * p) * v.vol; break;
      case Wave::saw: value = (2 * p - 1) * v.vol; break;
      case Wave::sine: value = std::sin(2 * std::numbers::pi * p) * v.vol; break;
      case Wave::noise:
        if (counter <= 0) {
          const uint32_t bit = (lfsr ^ (lfsr >> 1)) & 1;
          lfsr = (lfsr >> 1) | (bit << 14);
          noise = (lfsr & 1) ? 0.85 : -0.85;
          counter = hold;
        }
        --counter;
        value = noise * v.vol;
        break;
    }
    mix[size_t(s0 + j)] += float(e * value);
    p += f / rate;
    p -= std::floor(p);
  }
}

Janet cfun_synth_render(int32_t argc, Janet* argv) {
  janet_arity(argc, 1, 4);
  auto opt = [&](int32_t i, double dflt) {
    return i < argc && janet_checktype(argv[i], JANET_NUMBER) ? janet_unwrap_number(argv[i]) : dflt;
  };
  const double rate = double(std::clamp<int64_t>(trunc_i64(opt(1, 22050)), 4000, 96000));
  const int32_t points = int32_t(std::clamp<int64_t>(trunc_i64(opt(2, 96)), 8, 1024));
  const double min_dur = std::clamp(opt(3, 0), 0.0, max_synth_seconds);

  std::vector<Janet> entries;
  const Janet v = argv[0];
  const Janet* items;
  int32_t n_items;
  if (janet_checktypes(v, JANET_TFLAG_DICTIONARY)) entries.push_back(v);
  else if (janet_indexed_view(v, &items, &n_items)) entries.assign(items, items + n_items);

  double total = min_dur;
  std::vector<std::pair<int64_t, Voice>> voices;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!janet_checktypes(entries[i], JANET_TFLAG_DICTIONARY)) continue;
    const Voice voice = read_voice(entries[i]);
    total = std::max(total, std::max(voice.start, 0.0) + std::max(voice.dur, 0.0));
    voices.emplace_back(int64_t(7919 * i), voice);
  }
  total = std::min(total, max_synth_seconds);
  const double rounded = std::round((entries.empty() ? min_dur : total) * rate);
  const int64_t n = std::max<int64_t>(1, int64_t(rounded));

  std::vector<float> mix(size_t(n), 0.0f);
  for (const auto& [seed, voice] : voices) render_voice(voice, seed, rate, mix);

  JanetBuffer* pcm = janet_buffer(int32_t(n * 2));
  for (float& x : mix) {
    const double y = std::clamp(double(x) / (0.35 * std::fabs(double(x)) + 1), -1.0, 1.0);
    put_pcm(pcm, pcm_sample(y));
    x = float(y);
  }
  JanetArray* preview = janet_array(points);
  for (int32_t i = 0; i < points; ++i) {
    const int64_t at = rounded < 2 ? 0 : (n - 1) * i / (points - 1);
    janet_array_push(preview, janet_wrap_number(double(mix[size_t(at)])));
  }
  JanetTable* t = janet_table(4);
  put(t, "pcm", janet_wrap_buffer(pcm));
  put(t, "samples", janet_wrap_array(preview));
  put(t, "rate", janet_wrap_number(rate));
  put(t, "duration", janet_wrap_number(double(n) / rate));
  return janet_wrap_table(t);
}

// ---- frame channel ----

int shm_gc(void* p, size_t) {
  auto* h = static_cast<Shm_handle*>(p);
  if (h->chan) mox_shm_chan_close(h->chan);
  h->chan = nullptr;
  return 0;
}

Janet cfun_shm_open(int32_t argc, Janet* argv) {
  janet_fixarity(argc, 1);
  const char* name = janet_getcstring(argv, 0);
  mox_shm_chan* ch = mox_shm_chan_open(name);
  if (!ch) janet_panicf("mox/shm-open: cannot map Shm_chan '%s'", name);
  auto* h = static_cast<Shm_handle*>(janet_abstract(&shm_chan_type, sizeof(Shm_handle)));
  new (h) Shm_handle{};
  h->chan = ch;
  return janet_wrap_abstract(h);
}

Janet cfun_shm_close(int32_t argc, Janet* argv) {
  janet_fixarity(argc, 1);
  auto* h = static_cast<Shm_handle*>(janet_getabstract(argv, 0, &shm_chan_type));
  shm_gc(h, sizeof *h);
  return janet_wrap_nil();
}

Janet cfun_shm_publish(int32_t argc, Janet* argv) {
  janet_fixarity(argc, 2);
  auto* h = static_cast<Shm_handle*>(janet_getabstract(argv, 0, &shm_chan_type));
  const Janet wv = get_key(argv[1], "width"), hv = get_key(argv[1], "height"), mv = get_key(argv[1], "mcv1");
  if (!janet_checktype(wv, JANET_NUMBER) || !janet_checktype(hv, JANET_NUMBER) || !janet_checktype(mv, JANET_BUFFER))
    janet_panic("mox/shm-publish: expected canvas from (mox/canvas ...)");
  if (!h->chan) return janet_wrap_false();
  mox_janet_note_rendered(mox_janet_active_vm());
  const JanetBuffer* b = janet_unwrap_buffer(mv);
  const int rc = mox_shm_chan_publish_frame(h->chan, uint32_t(std::max(0, trunc_i32(janet_unwrap_number(wv)))),
                                            uint32_t(std::max(0, trunc_i32(janet_unwrap_number(hv)))), b->data,
                                            uint32_t(b->count));
  return janet_wrap_boolean(rc == 0);
}

Janet cfun_shm_poll_input(int32_t argc, Janet* argv) {
  janet_fixarity(argc, 1);
  auto* h = static_cast<Shm_handle*>(janet_getabstract(argv, 0, &shm_chan_type));
  mox_shm_input_ev_t ev{};
  if (!h->chan || mox_shm_chan_poll_input(h->chan, &ev) != 1) return janet_wrap_nil();
  static constexpr const char* kinds[] = {"unknown",    "key-down",   "key-up", "mouse-down", "mouse-up",
                                          "mouse-move", "resize",     "close",  "wheel"};
  JanetTable* t = janet_table(8);
  put(t, "kind", janet_ckeywordv(ev.kind >= 0 && ev.kind <= 8 ? kinds[ev.kind] : "unknown"));
  put(t, "code", janet_wrap_number(ev.code));
  put(t, "x", janet_wrap_number(ev.x));
  put(t, "y", janet_wrap_number(ev.y));
  put(t, "dx", janet_wrap_number(ev.dx));
  put(t, "dy", janet_wrap_number(ev.dy));
  put(t, "buttons", janet_wrap_number(ev.buttons));
  put(t, "mods", janet_wrap_number(ev.mods));
  return janet_wrap_table(t);
}

}  // namespace

const JanetAbstractType shm_chan_type = {.name = "mox/shm-chan", .gc = shm_gc};

Shm_handle* shm_handle(Janet v) {
  return static_cast<Shm_handle*>(janet_checkabstract(v, &shm_chan_type));
}

}  // namespace Mox_janet_natives

namespace N = Mox_janet_natives;

const JanetReg mox_media_natives[] = {
    {"mox/version", N::cfun_version, "Returns the MOX runtime version string."},
    {"mox/janet-version", N::cfun_janet_version, "Returns the embedded Janet VM version string."},
    {"mox/root-dir", N::cfun_root_dir, "Returns the confined workspace root directory."},
    {"mox/vm-self", N::cfun_vm_self, "Returns {:id :name :domain-id :source :root-dir} for the active Janet VM."},
    {"mox/blake3", N::cfun_blake3, "(mox/blake3 bytes &opt raw?) -> BLAKE3-256 hex or 32B buffer."},
    {"mox/base64-encode", N::cfun_base64, "(mox/base64-encode bytes) -> RFC 4648 base64 string."},
    {"mox/image-decode", N::cfun_image_decode,
     "(mox/image-decode path-or-bytes &opt max-w max-h) -> {:width :height :rgba}."},
    {"mox/sysmon-capture", N::cfun_sysmon_capture, "(mox/sysmon-capture) -> host & per-process atop counter snapshot."},
    {"mox/sysmon-signal", N::cfun_sysmon_signal, "(mox/sysmon-signal pid &opt sig) -> sends signal to process."},
    {"mox/pcm-pack", N::cfun_pcm_pack, "(mox/pcm-pack samples &opt gain) -> 16-bit LE PCM buffer."},
    {"mox/synth-render", N::cfun_synth_render,
     "(mox/synth-render voices &opt rate preview-pts min-dur) -> {:pcm :samples :rate :duration}."},
    {"mox/shm-open", N::cfun_shm_open, "(mox/shm-open shm-name) -> Shm_chan handle."},
    {"mox/shm-close", N::cfun_shm_close, "(mox/shm-close shm) -> closes Shm_chan."},
    {"mox/shm-publish", N::cfun_shm_publish, "(mox/shm-publish shm canvas) -> blits 60 FPS frame."},
    {"mox/shm-poll-input", N::cfun_shm_poll_input, "(mox/shm-poll-input shm) -> input event or nil."},
    {nullptr, nullptr, nullptr},
};
