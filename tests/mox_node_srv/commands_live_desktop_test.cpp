// A live Janet app under a real `mox desktop --headless` with the workspace daemon attached through
// a tap: started with `Run`, clicked through the hitbox its canvas carries, edited on disk, broken,
// ticked and closed, all observed through what the app itself draws and counts; a card of widgets
// whose button and dropdown are clicked as the desktop does.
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
std::string ticking_counter_app(std::string_view label) {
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
  write_app(ticking_counter_app("Add"));
  exec(std::nullopt, "Run counter.janet");
  ASSERT_TRUE(counter_body_with({"count=0 ", "label=Add"})) << "the app did not draw its panel";
  auto id = titled("Counter")->panel_id;
  ASSERT_TRUE(eventually([&] { return status_count(reloaded) == 1; }));

  click(id);
  ASSERT_TRUE(counter_body_with({"count=1 "})) << counter_body();

  write_app(ticking_counter_app("Plus"));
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
  write_app(ticking_counter_app("Again"));
  exec(std::nullopt, "Run counter.janet");
  ASSERT_TRUE(counter_body_with({"count=0 ", "label=Again"})) << counter_body();
}

// A card with a button and a dropdown. The body tells what the app's state and its VM's open
// dropdown are after each click.
constexpr std::string_view widgets_app = R"J((mox/defstate st @{:count 0 :mode "a" :changes 0})
(defn on-exec [word rest sel] nil)
(defn render [&opt s]
  (mox/panel-upsert "Widgets"
    :body (string "count=" (st :count) " mode=" (st :mode) " changes=" (st :changes)
                  " open=" (or (mox/ui/open-dropdown) "-") "\n")
    :canvas (mox/ui/render
              (mox/ui/card
                (mox/ui/text "Widgets")
                (mox/ui/flow
                  (mox/ui/button "Add" :on-click (fn [] (++ (st :count))))
                  (mox/ui/dropdown :id "mode" :options [["a" "Alpha"] ["b" "Beta"]] :value (st :mode)
                                   :on-change (fn [v] (put st :mode v) (++ (st :changes)))))))))
)J";

class LiveWidgetsDesktop : public LiveAppDesktop {
 protected:
  // The newest canvas the daemon put on the panel.
  std::optional<mox_workspace::Canvas> newest_canvas(std::int64_t panel_id) {
    std::optional<mox_workspace::Canvas> last;
    for (auto& c : tap_->of<req::Put_canvas>())
      if (c.panel_id == panel_id) last = c.canvas;
    return last;
  }
  // The word of the hitbox over the live widget `role`/`key` of a canvas, as a click on it sends.
  static std::optional<std::string> word_over(const mox_workspace::Canvas& c, std::string_view role,
                                              std::string_view key) {
    using namespace mox_workspace::canvas;
    const Ui_fx* fx = nullptr;
    for (auto& p : c.prims)
      if (auto* f = std::get_if<Ui_fx>(&p); f && f->role == role && f->key == key) fx = f;
    if (!fx) return std::nullopt;
    for (auto& p : c.prims)
      if (auto* h = std::get_if<Hitbox>(&p);
          h && h->x == fx->x && h->y == fx->y && h->w == fx->w && h->h == fx->h && h->payload.starts_with("@ui:"))
        return h->payload;
    return std::nullopt;
  }
  static bool has_role(const mox_workspace::Canvas& c, std::string_view role) {
    return std::ranges::any_of(c.prims, [&](auto& p) {
      auto* f = std::get_if<mox_workspace::canvas::Ui_fx>(&p);
      return f && f->role == role;
    });
  }
  // Clicks the widget on the newest canvas that has it, then waits for the body the app draws next.
  void click_widget(std::int64_t id, std::string_view role, std::string_view key, std::string_view then_body) {
    std::optional<std::string> word;
    eventually([&] {
      if (auto c = newest_canvas(id)) word = word_over(*c, role, key);
      return word.has_value();
    });
    ASSERT_TRUE(word) << "no " << role << " " << key << " on the newest canvas";
    exec(id, *word);
    ASSERT_TRUE(eventually([&] {
      auto p = titled("Widgets");
      return p && p->body.find(then_body) != std::string::npos;
    })) << "after " << role << " " << key << ": " << (titled("Widgets") ? titled("Widgets")->body : "(no panel)");
  }
};

TEST_F(LiveWidgetsDesktop, ButtonAndDropdownClicksRunTheirCallbacksAndTheCardRendersAgain) {
  std::ofstream(root_ / "widgets.janet") << widgets_app;
  exec(std::nullopt, "Run widgets.janet");
  ASSERT_TRUE(eventually([&] {
    auto p = titled("Widgets");
    return p && p->body.find("count=0 mode=a changes=0 open=-") != std::string::npos;
  })) << "the app did not draw its panel";
  const auto id = titled("Widgets")->panel_id;

  click_widget(id, "btn", "btn:Add", "count=1 mode=a changes=0 open=-");
  // Open: the menu's items come with the next canvas, and a click off the menu closes it.
  click_widget(id, "dd-trig", "dd:mode", "count=1 mode=a changes=0 open=mode");
  ASSERT_TRUE(eventually([&] { auto c = newest_canvas(id); return c && has_role(*c, "dd-item"); }));
  {
    auto c = newest_canvas(id);
    ASSERT_TRUE(c);
    auto close = std::ranges::find_if(c->prims, [](auto& p) {
      auto* h = std::get_if<mox_workspace::canvas::Hitbox>(&p);
      return h && h->payload == "@ui:dd-close";
    });
    ASSERT_NE(close, c->prims.end()) << "an open menu is closed by a click anywhere else";
    exec(id, "@ui:dd-close");
  }
  ASSERT_TRUE(eventually([&] {
    auto p = titled("Widgets");
    auto c = newest_canvas(id);
    return p && p->body.find("open=-") != std::string::npos && c && !has_role(*c, "dd-item");
  })) << "the menu stays open";
  // Open again and pick the second item: its on-change runs and the menu closes.
  click_widget(id, "dd-trig", "dd:mode", "count=1 mode=a changes=0 open=mode");
  click_widget(id, "dd-item", "dd:mode:1", "count=1 mode=b changes=1 open=-");
  ASSERT_TRUE(eventually([&] { auto c = newest_canvas(id); return c && !has_role(*c, "dd-item"); }));
  // The trigger shows the value picked, and the button's callback of the newest render still counts.
  {
    auto c = newest_canvas(id);
    ASSERT_TRUE(c);
    EXPECT_TRUE(std::ranges::any_of(c->prims, [](auto& p) {
      auto* f = std::get_if<mox_workspace::canvas::Ui_fx>(&p);
      return f && f->role == "dd-trig" && f->label == "Beta";
    }));
  }
  click_widget(id, "btn", "btn:Add", "count=2 mode=b changes=1 open=-");
}

}  // namespace
