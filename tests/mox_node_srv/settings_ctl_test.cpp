// The control server's Settings_op handler over a real settings file. The MJVAL side is a small
// codec written here (the control server brings the real one): scalars, strings, arrays, objects.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "env_guard.hpp"
#include "mox_node_srv/daemon/settings_json.hpp"

namespace {

using namespace Workspace_cfg;
namespace fs = std::filesystem;

// Low byte first: 258 becomes the bytes 02 01 00 00.
void u32(std::string& b, std::uint32_t n) {
  for (int i = 0; i < 4; ++i) b.push_back(char((n >> (8 * i)) & 0xff));
}
// The cast to unsigned comes before the shift, so a negative number is written as its two's
// complement bytes: -1 is eight bytes of ff.
void i64(std::string& b, std::int64_t n) {
  for (int i = 0; i < 8; ++i) b.push_back(char((std::uint64_t(n) >> (8 * i)) & 0xff));
}
// A tag byte, a four-byte length and the raw bytes: "v" under tag 5 is 05 01 00 00 00 76. Tag 5
// marks a string and tag 6 a keyword.
std::string str(char tag, std::string_view s) {
  std::string b(1, tag);
  u32(b, std::uint32_t(s.size()));
  b.append(s);
  return b;
}
std::string integer(std::int64_t n) {
  std::string b(1, '\x03');
  i64(b, n);
  return b;
}
// Carries the double's bit pattern, not its rounded value, through the integer writer.
std::string real(double d) {
  std::string b(1, '\x04');
  std::uint64_t bits;
  std::memcpy(&bits, &d, 8);
  i64(b, std::int64_t(bits));
  return b;
}

// Appends the value to the buffer and calls itself for elements. The kw flag turns object keys
// into keywords at each depth; string values keep tag 5.
void write_json(bool kw, std::string& b, const Json::Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) b.push_back('\0');
        else if constexpr (std::is_same_v<T, bool>) b.push_back(x ? '\x02' : '\x01');
        else if constexpr (std::is_same_v<T, std::int64_t>) b += integer(x);
        else if constexpr (std::is_same_v<T, double>) b += real(x);
        else if constexpr (std::is_same_v<T, std::string>) b += str('\x05', x);
        else if constexpr (std::is_same_v<T, Json::Array>) {
          b.push_back('\x07');
          u32(b, std::uint32_t(x.size()));
          for (auto& e : x) write_json(kw, b, e);
        } else {
          b.push_back('\x08');
          // The count is of pairs, so an object with one key is written with 1 although a key and
          // a value follow.
          u32(b, std::uint32_t(x.size()));
          for (auto& [k, e] : x) {
            b += str(kw ? '\x06' : '\x05', k);
            write_json(kw, b, e);
          }
        }
      },
      v.v);
}

// Returns the value with the position just past it, or nothing when the bytes end too early or the
// tag is unknown. Arrays and objects are written by this codec but not read, so their tags also
// give nothing.
std::optional<std::pair<Json::Value, std::size_t>> read_json(std::string_view b, std::size_t pos) {
  if (pos >= b.size()) return std::nullopt;
  // Counts the bytes left after the tag. The subtraction cannot wrap, because pos was checked to
  // lie inside the buffer.
  auto need = [&](std::size_t n) { return b.size() - pos - 1 >= n; };
  auto rd64 = [&](std::size_t at) {
    std::uint64_t v = 0;
    // The byte goes through an unsigned type before it is widened; a negative char such as 0x80
    // would otherwise fill the higher bytes with ones.
    for (int i = 0; i < 8; ++i) v |= std::uint64_t(std::uint8_t(b[at + i])) << (8 * i);
    return v;
  };
  switch (b[pos]) {
    case 0: return std::pair{Json::Value(nullptr), pos + 1};
    case 1: return std::pair{Json::Value(false), pos + 1};
    case 2: return std::pair{Json::Value(true), pos + 1};
    case 3:
      if (!need(8)) return std::nullopt;
      return std::pair{Json::Value(std::int64_t(rd64(pos + 1))), pos + 9};
    case 4: {
      if (!need(8)) return std::nullopt;
      auto bits = rd64(pos + 1);
      double d;
      std::memcpy(&d, &bits, 8);
      return std::pair{Json::Value(d), pos + 9};
    }
    case 5:
    // A keyword is read as a plain string, which is why a theme set as a keyword below is answered
    // as a string.
    case 6: {
      if (!need(4)) return std::nullopt;
      std::uint32_t n = 0;
      for (int i = 0; i < 4; ++i) n |= std::uint32_t(std::uint8_t(b[pos + 1 + i])) << (8 * i);
      // Compares the length with what remains instead of adding it to the position. The check for
      // four bytes above keeps this subtraction from wrapping.
      if (b.size() - pos - 5 < n) return std::nullopt;
      return std::pair{Json::Value(std::string(b.substr(pos + 5, n))), pos + 5 + n};
    }
    default: return std::nullopt;
  }
}

const Mjval_json_codec codec{write_json, read_json};

class SettingsCtl : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run at the same time out of each other's
    // directories.
    dir_ = fs::temp_directory_path() / ("mox-ctl-settings-" + std::to_string(::getpid()) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The file itself is not created, so a test's first operation meets a missing settings file.
    path_ = (dir_ / "settings.cfg").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Sends one request through the handler. Mode 0 gets, 1 sets, 2 deletes and 3 lists; the value
  // is already encoded, and an empty callback means nobody is told of changes.
  std::expected<std::string, std::string> op(int mode, std::string key, std::string value = {}, bool kw = false,
                                             const Settings_change_fn& cb = {}) {
    return handle_ctl_settings(path_, cb, codec, Settings_op_request{mode, std::move(key), std::move(value), kw});
  }
  fs::path dir_;
  Path path_;
};

// The shape of a get reply: an array of two, holding whether the key was found and then its
// encoded value.
std::string array2(bool has, const std::string& v) {
  std::string b = "\x07";
  u32(b, 2);
  b.push_back(has ? '\x02' : '\x01');
  return b + v;
}

TEST_F(SettingsCtl, GetAndSetRepliesAreExact) {
  // Takes the variable out of the environment for this test, so a theme set there cannot decide
  // the expected default.
  Env theme("MOX_THEME", std::nullopt);
  EXPECT_EQ(op(0, "theme"), array2(true, str('\x05', "dark")));
  // Null is a single zero byte, built by count because a string made from the literal would end
  // before it.
  EXPECT_EQ(op(0, "no.such"), array2(false, std::string(1, '\0')));

  struct Case {
    std::string key, value, reply;
  };
  // The cases share one file and run in order: "abc" is answered with 7 because the case before it
  // stored 7. Font deltas are held to 20 and lose their fraction, so 99 gives 20 and 2.9 gives 2.
  // Both spellings of the key name the same setting, and an empty family falls back to its
  // default.
  const Case cases[] = {
      {"font-delta", integer(5), integer(5)},
      {"font-delta", integer(99), integer(20)},
      {"font_delta", real(2.9), integer(2)},
      {"font-delta", str('\x05', "7"), integer(7)},
      {"font-delta", str('\x05', "abc"), integer(7)},
      {"prose_family", str('\x05', ""), str('\x05', "IBM_Plex_Serif")},
      {"sans_family", integer(3), str('\x05', "3")},
      {"theme", str('\x06', "LIGHT"), str('\x05', "light")},
      {"theme", str('\x05', "g10"), str('\x05', "light")},
      {"theme", str('\x05', "solar"), str('\x05', "dark")},
      {"ui.list", str('\x05', "[1, 2]"), str('\x05', "[1, 2]")},
      {":my.pref", std::string(1, '\0'), std::string(1, '\0')},
  };
  for (auto& c : cases) EXPECT_EQ(op(1, c.key, c.value), c.reply) << c.key;
  EXPECT_EQ(op(0, "ui.list"), array2(true, str('\x05', "[1, 2]"))) << "a string stays a string";

  // The reader knows no tag 9, so the value is refused before anything is stored.
  EXPECT_EQ(op(1, "x", "\x09"), std::unexpected(std::string(msg_invalid_set_value)));
  EXPECT_EQ(op(1, "  ", str('\x05', "v")), std::unexpected(std::string("mox/setting-set: empty setting key")));
  EXPECT_EQ(op(7, "theme"), std::unexpected(std::string(msg_unknown_settings_mode)));
}

TEST_F(SettingsCtl, DeleteAndListReplies) {
  ASSERT_TRUE(op(1, "ui.a", integer(1)));
  ASSERT_TRUE(op(1, "zz", str('\x05', "v")));
  // Taken after both sets, so an unchanged time and size show that deleting a core key answers
  // false without rewriting the file.
  auto before = fs::last_write_time(*path_);
  auto size = fs::file_size(*path_);
  EXPECT_EQ(op(2, "theme"), std::string(1, '\x01'));
  EXPECT_EQ(fs::last_write_time(*path_), before);
  EXPECT_EQ(fs::file_size(*path_), size);

  std::string ui = "\x08";
  u32(ui, 1);
  ui += str('\x05', "ui.a") + integer(1);
  // The prefix is trimmed before matching, and the number comes back as an integer, not as text.
  EXPECT_EQ(op(3, " ui. "), ui);
  auto all = op(3, ":all", {}, true);
  ASSERT_TRUE(all);
  std::string head = "\x08";
  // Eight entries in all, with theme first and zz last.
  u32(head, 8);
  head += str('\x05', "theme");
  EXPECT_TRUE(all->starts_with(head)) << "core keys first, as strings even with keyword keys";
  EXPECT_TRUE(all->ends_with(str('\x05', "zz") + str('\x05', "v")));

  // Deleting a key that exists answers true, and a get then reports it as not found.
  EXPECT_EQ(op(2, "ui.a"), std::string(1, '\x02'));
  EXPECT_EQ(op(0, "ui.a"), array2(false, std::string(1, '\0')));
}

TEST_F(SettingsCtl, TheChangeCallbackRunsOutsideTheLock) {
  std::vector<std::string> seen;
  // Notes each change as a word and a name, adding a question mark if the settings could not be
  // read from inside the callback.
  auto cb = [&](const SettingsChange_t& c) {
    // Reading the settings here would deadlock were the lock still held.
    auto theme = get_json(path_, "theme");
    seen.push_back(std::visit([](auto& x) -> std::string {
      using T = std::decay_t<decltype(x)>;
      if constexpr (std::is_same_v<T, SettingsChange::Theme>) return "theme " + x.name;
      else if constexpr (std::is_same_v<T, SettingsChange::User>) return "user " + x.key;
      else return "other";
    }, c) + (theme ? "" : "?"));
  };
  ASSERT_TRUE(op(1, "theme", str('\x05', "light"), false, cb));
  ASSERT_TRUE(op(1, "p.q", integer(1), false, cb));
  ASSERT_TRUE(op(2, "p.q", {}, false, cb));
  ASSERT_TRUE(op(2, "p.q", {}, false, cb));
  ASSERT_TRUE(op(0, "theme", {}, false, cb));
  // Three notes from five operations: the second delete found nothing to remove, and a get changes
  // nothing.
  EXPECT_EQ(seen, (std::vector<std::string>{"theme light", "user p.q", "user p.q"}));
}

}  // namespace
