// A live Janet app under a real `mox desktop --headless` with the workspace daemon attached through
// a tap: started with `Run`, clicked through the hitbox its canvas carries, edited on disk, broken,
// ticked and closed, all observed through what the app itself draws and counts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <format>
#include <filesystem>
#include <fstream>
#include <optional>
#include <initializer_list>
#include <string_view>

#include "commands_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace req = Panel_ipc::req;
namespace msg = Panel_ipc::msg;
namespace Ipc = Mox_native_core::Ipc;
using srv_test::eventually;

// The app counts clicks, and the ticks of the first two seconds after its first tick by its own
// clock; the body shows both, and the label of its button.
std::string counter_app(std::string_view label) {
  return std::format(R"((mox/defstate st @{{:count 0 :ticks 0 :t0 nil :window nil}})
(defn on-exec [word rest sel] nil)
(defn on-tick [s]
  (def now (os/clock))
  (unless (st :t0) (put st :t0 now))
  (if (< (- now (st :t0)) 2.0)
    (++ (st :ticks))
    (unless (st :window) (put st :window (st :ticks)))))
(defn render [&opt s]
  (mox/panel-upsert "Counter"
    :body (string "count=" (st :count) " window=" (or (st :window) "-") " label={0}\n")
    :canvas (mox/ui/render (mox/ui/button "{0}" :on-click (fn [] (++ (st :count)))))))
)",
                     label);
}

class LiveAppDesktop : public commands_test::CommandsDesktop {
 protected:
  // Words with or without a panel, as the user runs them.
  void exec(std::optional<std::int64_t> panel_id, const std::string& cmd) {
    auto line = "'" + mox_.string() + "' panel exec --sock '" + addr_ + "' " +
                (panel_id ? "-p " + std::to_string(*panel_id) + " " : "") + "'" + cmd + "' >/dev/null";
    ASSERT_EQ(std::system(line.c_str()), 0) << line;
  }
  // Replaced in one step, so that the watch never reads half a file.
  void write_app(std::string_view text) {
    std::ofstream(root_ / "counter.janet.tmp") << text;
    fs::rename(root_ / "counter.janet.tmp", root_ / "counter.janet");
  }
  // The Counter panel's body once it holds every part.
  std::optional<std::string> counter_body_with(std::initializer_list<std::string_view> parts) {
    std::optional<std::string> body;
    eventually([&] {
      auto p = titled("Counter");
      if (p && std::ranges::all_of(parts, [&](auto part) { return p->body.find(part) != std::string::npos; }))
        body = p->body;
      return body.has_value();
    });
    return body;
  }
  std::string counter_body() {
    auto p = titled("Counter");
    return p ? p->body : "(no Counter panel)";
  }
  std::size_t status_count(std::string_view text) {
    std::size_t n = 0;
    for (auto& s : tap_->of<req::Set_status>()) n += s.text == text;
    return n;
  }
  // Clicks the button of the newest canvas on the panel as the desktop does: its hitbox payload
  // comes back as the panel's exec word.
  void click(std::int64_t panel_id) {
    std::optional<std::string> payload;
    for (auto& c : tap_->of<req::Put_canvas>()) {
      if (c.panel_id != panel_id) continue;
      for (auto& prim : c.canvas.prims)
        if (auto* h = std::get_if<mox_workspace::canvas::Hitbox>(&prim); h && h->payload.starts_with("@ui:cb:"))
          payload = h->payload;
    }
    ASSERT_TRUE(payload) << "the app drew no button";
    exec(panel_id, *payload);
  }

};

TEST_F(LiveAppDesktop, ACounterAppClicksReloadsInPlaceSurvivesABadEditTicksAndStopsWithItsPanel) {
  constexpr std::string_view reloaded = "janet live app reloaded: counter.janet → managing Counter";
  write_app(counter_app("Add"));
  exec(std::nullopt, "Run counter.janet");
  ASSERT_TRUE(counter_body_with({"count=0 ", "label=Add"})) << "the app did not draw its panel";
  auto id = titled("Counter")->panel_id;
  ASSERT_TRUE(eventually([&] { return status_count(reloaded) == 1; }));

  click(id);
  ASSERT_TRUE(counter_body_with({"count=1 "})) << counter_body();

  write_app(counter_app("Plus"));
  ASSERT_TRUE(counter_body_with({"count=1 ", "label=Plus"})) << "reloaded in place with the count kept";
  click(id);
  ASSERT_TRUE(counter_body_with({"count=2 ", "label=Plus"}));

  write_app("(defn render [] (mox/panel-upsert \"Counter\" :body \"broken\")\n(+ 1");
  ASSERT_TRUE(eventually([&] {
    auto e = titled("+Errors");
    return e && e->body.find("janet counter.janet") != std::string::npos;
  })) << "+Errors shows the failed reload";
  EXPECT_TRUE(std::ranges::any_of(tap_->of<req::Set_status>(), [](auto& s) {
    return s.text.starts_with("janet reload error (live state preserved): ");
  }));
  click(id);
  ASSERT_TRUE(counter_body_with({"count=3 ", "label=Plus"})) << "the old app runs on";
  EXPECT_EQ(status_count(reloaded), 2u) << "one reload for the one good edit, none for the watch passes since";

  // Ticks at about 20 Hz: the app's own count of the ticks in its first two seconds. A loaded
  // machine may deliver fewer, never more than the 0.048 s period allows.
  std::optional<int> window;
  eventually([&] {
    auto body = counter_body();
    auto at = body.find("window=");
    if (at != std::string::npos && std::isdigit(static_cast<unsigned char>(body[at + 7])))
      window = std::stoi(body.substr(at + 7));
    return window.has_value();
  });
  ASSERT_TRUE(window) << counter_body();
  auto ticks = *window;
  RecordProperty("ticks_in_two_seconds", ticks);
  EXPECT_GE(ticks, 1);
  EXPECT_LE(ticks, 45);

  // Closing the app's panel stops the app: the next Run starts a new one, with a fresh count.
  call(req::Close_panel{id});
  ASSERT_TRUE(eventually([&] { return !titled("Counter"); }));
  // The desktop forgets the panel before the daemon reads the close; a word sent after it is
  // handled after it, so once the word's answer shows the app is gone and no watch pass of the old
  // app can take the next edit.
  auto putall_answers = [&] {
    return std::ranges::count_if(tap_->of<req::Set_status>(), [](auto& s) { return s.text.starts_with("Putall → "); });
  };
  const auto answered = putall_answers();
  exec(std::nullopt, "Putall");
  ASSERT_TRUE(eventually([&] { return putall_answers() > answered; }));
  write_app(counter_app("Again"));
  exec(std::nullopt, "Run counter.janet");
  ASSERT_TRUE(counter_body_with({"count=0 ", "label=Again"})) << counter_body();
}

}  // namespace
