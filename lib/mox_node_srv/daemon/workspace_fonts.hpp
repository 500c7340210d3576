#pragma once
// The font catalogue: the families a user can pick for the monospaced, prose and interface text.
// Three built-in families always come first; a scan of font directories adds the TrueType and
// OpenType families found there, named from the files' own tables. Nothing here keeps state or
// takes a lock: every scan works on its own tables, and a built catalogue is never changed.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Workspace_cfg {

enum class FontRole { Mono, Prose, Sans };

// The face a file provides within its family.
enum class FaceSlot { Regular, Bold, Italic, Bold_italic };

// What one font file says about itself.
struct SfntInfo {
  std::string family;  // never empty
  std::string style;   // may be empty
  bool fixed_pitch = false;
  bool panose_monospaced = false;
  int panose_serif_style = 0;
  bool operator==(const SfntInfo&) const = default;
};

struct FontFamily {
  std::string id;  // unique within one catalogue
  std::string name;
  FontRole role = FontRole::Mono;
  bool builtin = false;
  std::string regular, bold, italic, bold_italic;  // face file paths, or builtin_faces
  bool operator==(const FontFamily&) const = default;
};

// The face "path" of the built-in families: the faces compiled into the program.
inline constexpr std::string_view builtin_faces = ":plex";
inline constexpr int max_scanned_files = 2400;
inline constexpr int max_scan_depth = 4;

// Letters, digits and '-' kept; every run of anything else becomes one '_', none at either end.
std::string slug_of_family_name(std::string_view name);

// Big-endian fields of a font table; 0 for a field that does not lie inside bytes. The 32-bit
// reader drops the top two bits, so every offset, length and count is below 2^30.
int u16be(std::string_view bytes, size_t offset);
int u32be_int(std::string_view bytes, size_t offset);

// Exactly length bytes of fd at offset; nothing for a short file, an error or a bad range.
std::optional<std::string> read_at_fd(int fd, long long offset, long long length);

// Printable ASCII of a name-table text, trimmed; empty when the range leaves bytes.
std::string decode_utf16be_ascii(std::string_view bytes, long long offset, long long length);
std::string decode_mac_ascii(std::string_view bytes, long long offset, long long length);

// ("IBM Plex Sans", "BoldItalic") from ".../IBMPlexSans-BoldItalic.ttf".
std::pair<std::string, std::string> fallback_family_style_of_filename(std::string_view path);
// One trailing style word (" Bold Italic", " Regular", ...) cut off a legacy family name.
std::string strip_trailing_style_words(std::string_view family);

// The names and hints of a TrueType/OpenType file (the first face of a collection); nothing when
// the file cannot be read or is no font.
std::optional<SfntInfo> inspect_sfnt_file(const std::string& path);

// Families of no use for text (icons, emoji, symbols, mathematics, single scripts) and the
// on-disk copies of the built-in families.
bool should_exclude_clutter_family(std::string_view family);
FontRole classify_role(const SfntInfo& info);
// The slot a style name fills and how well it fits there (100 best).
std::pair<FaceSlot, int> classify_face_weight(std::string_view style);

// MOX_FONT_DIRS, then the user's font directories under HOME, then the system ones.
std::vector<std::string> system_font_roots();

// The built-in families followed by the families found below extra_roots and, when
// standard_roots is set, below system_font_roots(). Unreadable roots and files are skipped.
std::vector<FontFamily> discover_font_families(const std::vector<std::string>& extra_roots = {},
                                               bool standard_roots = true);

// The family whose id, else whose name, equals key (trimmed, case ignored); among the families of
// role first when one is given, then among all.
std::optional<FontFamily> find_font_family(const std::vector<FontFamily>& families, std::optional<FontRole> role,
                                           std::string_view key);

}  // namespace Workspace_cfg
