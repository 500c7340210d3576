// The prelude over a real VM host: widget clicks reach their callbacks through the host's
// on-exec path and the program renders again, live state survives reloads, system modules
// resolve from the workspace and the node's cache, and the control wrappers raise rather
// than answer when no control server is reachable.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "mox_native_core/mox_janet_vm.hpp"
#include "test_paths.hpp"

namespace {

namespace fs = std::filesystem;

// Takes over a string the VM host allocated: copies it, frees the original and turns null into an
// empty string. The pointer must not be used afterwards.
std::string take(char* s) {
  std::string r = s ? s : "";
  free(s);
  return r;
}

struct Out {
  int rc = 0;
  std::string out, err, value;
};

// Gives each test a fresh VM on an empty workspace, with the environment stripped of addresses
// that could lead to a running server.
class JanetPrelude : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::path(MOX_BINARY_DIR) / ("janet-prelude-" + std::to_string(::getpid()));
    // The directory name depends on the process alone, so all tests of one run share it, and an
    // earlier process with the same id may have left files in it.
    fs::remove_all(root);
    fs::create_directories(root);
    ::unsetenv("MOX_SOCK");
    ::unsetenv("MOX_CTL_SOCK");
    ::unsetenv("MOX_SYS_DIR");
    ::unsetenv("MOX_MUX_DIR");
    // No address of a desktop or node of the machine's user may leak in.
    ::setenv("HOME", root.c_str(), 1);
    // Created after the environment is cleared, so nothing read at start-up can pick up a variable
    // from the user's session.
    vm = mox_janet_vm_create("", root.c_str());
    ASSERT_NE(vm, nullptr);
  }
  void TearDown() override {
    // The VM goes before its workspace directory. MOX_SYS_DIR is cleared again because the module
    // test sets it, and the process environment outlives the fixture.
    mox_janet_vm_destroy(vm);
    ::unsetenv("MOX_SYS_DIR");
    fs::remove_all(root);
  }

  // Transactional mode changes two things together: the source is named app.janet and the host's
  // transactional flag is set, which is how these tests load a whole program. Plain mode is for
  // probing the VM afterwards.
  Out eval(std::string_view code, bool transactional = false) {
    char *o, *e, *v;
    Out r;
    r.rc = mox_janet_vm_eval(vm, code.data(), code.size(), transactional ? "app.janet" : "<test>",
                             transactional ? 1 : 0, &o, &e, &v);
    r.out = take(o), r.err = take(e), r.value = take(v);
    return r;
  }
  // For code that should succeed. A failure is recorded with its error text but does not stop the
  // test, so the comparison at the caller runs as well.
  std::string value(std::string_view code) {
    const Out r = eval(code);
    EXPECT_EQ(r.rc, 0) << code << "\n" << r.err;
    return r.value;
  }
  // Delivers one word to the on-exec hook, the path a widget click takes. Unlike a direct call of
  // __mox_ui_dispatch_exec, it also makes the program render again.
  Out exec(const std::string& word) {
    const char* argv[] = {word.c_str()};
    char *o, *e, *v;
    Out r;
    r.rc = mox_janet_vm_call_hook(vm, "on-exec", 0, 1, argv, &o, &e, &v);
    r.out = take(o), r.err = take(e), r.value = take(v);
    return r;
  }

  fs::path root;
  mox_janet_vm* vm = nullptr;
};

// A panel app as users write them: its state, a render hook that lays out a button and a
// dropdown, and the last canvas text kept so the test can see what the desktop would get.
constexpr std::string_view widget_app = R"(
(mox/defstate st @{:clicks 0 :renders 0 :choice "a"})
(defn render [s]
  (++ (s :renders))
  (def c (mox/ui/render
           (mox/ui/card
             (mox/ui/text "Pick one")
             (mox/ui/button "Go" :variant :primary :on-click (fn [] (++ (st :clicks))))
             (mox/ui/dropdown :id "pick" :options [["a" "Apple"] ["b" "Banana"]] :value (st :choice)
                              :on-change (fn [v opt] (put st :choice v) (put st :label (opt 1)))))
           :width 320))
  (put s :text (c :text))
  (put s :size [(c :width) (c :height)])
  c)
)";

// Loads the app, then drives it by clicks alone. Canvas text and state are read back through st,
// where the app's render hook leaves them.
TEST_F(JanetPrelude, WidgetClicksRunTheirCallbacksAndRenderAgain) {
  ASSERT_EQ(eval(widget_app, true).rc, 0);
  // Loading the program already renders it once, without any click.
  EXPECT_EQ(value("(st :renders)"), "1");
  const std::string first = value("(st :text)");
  EXPECT_NE(first.find("HITBOX"), std::string::npos) << first;
  EXPECT_NE(first.find("@ui:cb:0"), std::string::npos) << first;
  EXPECT_NE(first.find("UI_FX btn"), std::string::npos) << first;
  EXPECT_NE(first.find("UI_FX dd-trig dd:pick"), std::string::npos) << first;
  EXPECT_NE(first.find("UI_FX fb-begin"), std::string::npos) << first;
  EXPECT_EQ(first.find("@ui:dd-close"), std::string::npos) << "a closed dropdown catches no clicks";
  EXPECT_EQ(value("(= 320 ((st :size) 0))"), "true");

  // After word is sent, check is evaluated and its printed form must equal want.
  struct Step {
    const char* word;
    const char* check;
    const char* want;
  };
  // Callback ids are handed out in layout order and anew at each render: the button is 0,
  // the trigger 1, and while the menu is open its items follow as 2 and 3.
  const Step steps[] = {
      {"@ui:cb:0", "(st :clicks)", "1"},
      {"@ui:cb:0", "(st :clicks)", "2"},
      {"@ui:cb:1", "(mox/ui/open-dropdown)", "\"pick\""},
      {"@ui:cb:3", "[(st :choice) (st :label) (mox/ui/open-dropdown)]", "(\"b\" \"Banana\" nil)"},
      {"@ui:cb:1", "(mox/ui/open-dropdown)", "\"pick\""},
      {"@ui:dd-close", "(nil? (mox/ui/open-dropdown))", "true"},
  };
  // Starts at the render done on loading and is raised before each comparison, so the six steps
  // expect 2 to 7.
  int renders = 1;
  // The steps build on each other. The first "@ui:cb:1" opens the menu, and only then does
  // "@ui:cb:3" exist: it is the second item, so :on-change gets "b" and its option pair, whose
  // element 1 is "Banana", and the menu closes.
  for (const auto& s : steps) {
    const Out r = exec(s.word);
    ASSERT_EQ(r.rc, 0) << s.word << "\n" << r.err;
    EXPECT_EQ(value(s.check), s.want) << s.word;
    EXPECT_EQ(value("(st :renders)"), std::to_string(++renders)) << s.word << " renders again";
  }

  // The last step closed the menu, so one more click on the trigger opens it for the checks on the
  // open layout.
  ASSERT_EQ(exec("@ui:cb:1").rc, 0);
  const std::string open = value("(st :text)");
  EXPECT_NE(open.find("@ui:dd-close"), std::string::npos) << open;
  EXPECT_NE(open.find("UI_FX overlay-begin"), std::string::npos) << open;
  // Items are numbered from 0, so this is Banana. The space at the end keeps an index such as 10
  // from matching.
  EXPECT_NE(open.find("UI_FX dd-item dd:pick:1 "), std::string::npos) << open;
  EXPECT_LT(open.find("@ui:dd-close"), open.find("UI_FX overlay-begin"))
      << "the close target lies under the menu, so the menu's items win";

  // A word no render handed out is not a widget's: nothing runs.
  ASSERT_EQ(exec("@ui:cb:99").rc, 0);
  EXPECT_EQ(value("(st :clicks)"), "2");
  // The hook returns 0 for an unknown word too, so the dispatcher is asked directly: false means
  // that no callback had this id.
  EXPECT_EQ(value("(__mox_ui_dispatch_exec \"@ui:cb:99\")"), "false");
}

// The tree is rendered once by hand and there is no render hook, so the callback ids stay the same
// through all the dispatches below. Each callback notes its call in got.
TEST_F(JanetPrelude, EveryWidgetLaysOutAndCallbacksSeeTheirArguments) {
  ASSERT_EQ(eval(R"(
(def got @[])
(def tree
  (mox/ui/card :tone :info :padding 10
    (mox/ui/text "line one\nline two" :size 14)
    (mox/ui/divider)
    (mox/ui/flow :gap 4 (mox/ui/badge "NEW" :tone :success) (mox/ui/chip "tag" :on-click (fn [] (array/push got :chip))
                                                                 :on-remove (fn [] (array/push got :remove))))
    (mox/ui/table :id "t" :columns [{:key :name :label "Name"} {:key :size :label "Size" :width 60}]
                  :rows [{:name "a" :size 1} {:name "b" :size 2} {:name "c" :size 3}] :max-rows 2
                  :on-select (fn [i row] (array/push got [i (row :name)])))
    (mox/ui/alert "It failed" :tone :danger :title "Build" :action-label "Retry" :on-action (fn [] (array/push got :retry)))
    (mox/ui/progress 1.7 :label "Copy" :value-text "100%")
    (mox/ui/toggle "Wrap" :id "wrap" :value false :on-change (fn [v] (array/push got [:wrap v])))
    (mox/ui/checkbox "Sure" :id "sure" :value true :on-change (fn [v] (array/push got [:sure v])))
    (mox/ui/code "" :title "log" :empty-text "nothing yet")
    (mox/ui/button "Off" :disabled true :on-click (fn [] (array/push got :disabled)))))
(def c (mox/ui/render tree :width 100))
)").rc, 0);
  const std::string text = value("(c :text)");
  for (const char* want : {"UI_FX chip", "UI_FX row row:t:1 ", "UI_FX progress", "UI_FX toggle toggle:wrap",
                           "UI_FX checkbox checkbox:sure", "nothing yet", "line two", "Retry"})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  // Rows count from 0, so with three rows and a limit of two, index 2 is the first one left out.
  EXPECT_EQ(text.find("UI_FX row row:t:2 "), std::string::npos) << ":max-rows keeps two rows";
  // The render asked for a width of 100, which is raised to the minimum.
  EXPECT_EQ(value("(c :width)"), "160") << "a render is at least 160 wide";
  // The progress value 1.7 is cut to 1, which is looked for as 1000. The spaces around it keep
  // part of a longer number from matching.
  EXPECT_NE(text.find(" 1000 "), std::string::npos) << "the fraction is clamped to 1: " << text;

  // Ids in layout order: chip 0, its remove 1, rows 2 and 3, retry 4, toggle 5, checkbox 6;
  // the disabled button has none.
  EXPECT_EQ(value(R"((each w ["@ui:cb:0" "@ui:cb:1" "@ui:cb:3" "@ui:cb:4" "@ui:cb:5" "@ui:cb:6"]
                       (__mox_ui_dispatch_exec w "" ""))
                     (deep= got @[:chip :remove [1 "b"] :retry [:wrap true] [:sure false]]))"),
            "true")
      << value("got");
  // Ids 0 to 6 are taken, so 7 is what the disabled button would have received had its :on-click
  // been registered.
  EXPECT_EQ(value("(__mox_ui_dispatch_exec \"@ui:cb:7\")"), "false");
}

TEST_F(JanetPrelude, PanelTabsKeyValuesAndPreferences) {
  // Tabs may be a plain string, which serves as value and label, or a pair of both; one of each is
  // used here.
  const Out made = eval(R"(
(def picked @[])
(def c (mox/ui/render
  (mox/ui/panel :title "Build"
    (mox/ui/tabs :id "view" :tabs ["log" ["stats" "Stats"]] :value "log" :on-change (fn [v] (array/push picked v)))
    (mox/ui/kv {:jobs 3 :host "box"}))
  :width 300))
(mox/defprefs prefs "demo" @{:size 12 :mode "dark"})
)");
  ASSERT_EQ(made.rc, 0) << made.err;
  const std::string text = value("(c :text)");
  for (const char* want : {"Build", "UI_FX tab tab:view:log", "UI_FX tab tab:view:stats", "Stats", "host", "box", "jobs"})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  // The pairs are written with :jobs first, so finding host earlier shows that the widget sorts
  // its keys.
  EXPECT_LT(text.find("host"), text.find("jobs")) << "keys in order";
  // Only the tab not selected takes a click; it reports its value.
  EXPECT_EQ(value("(__mox_ui_dispatch_exec \"@ui:cb:0\" \"\" \"\") (deep= picked @[\"stats\"])"), "true") << value("picked");
  // Without a settings service the defaults stand.
  EXPECT_EQ(value("(string (prefs :size) \" \" (prefs :mode))"), "\"12 dark\"");
}

// Every mox/ name that the shipped texts teach (the agents' skill, the lessons, the system panels
// and the apps) is defined: an agent or a learner that calls what it read finds it.
TEST_F(JanetPrelude, EveryNameTheShippedTextsTeachIsDefined) {
  const fs::path src = MOX_SOURCE_DIR;
  std::vector<fs::path> files;
  for (const auto& dir : {src / "lib/mox_node_srv/sys_scripts/texts", src / "share/mox"})
    for (const auto& e : fs::recursive_directory_iterator(dir))
      if (e.is_regular_file()) files.push_back(e.path());
  // Guards against an empty pass: if the directories moved or held next to nothing, no name would
  // be missing.
  ASSERT_GT(files.size(), 10u);
  // A name starts with "mox/" where no word or path goes on before it, and runs over the
  // characters a Janet symbol of ours may hold; it ends on a letter, digit or !?*.
  auto symbol_char = [](char c) { return c != 0 && (std::isalnum(static_cast<unsigned char>(c)) || std::strchr("/_!?*-", c)); };
  // A set, so a name used in many files is looked up once.
  std::set<std::string> names;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    for (auto at = text.find("mox/"); at != std::string::npos; at = text.find("mox/", at + 1)) {
      // Drops paths: in "share/mox/x" a slash comes before the match, and in ".mox/sys" a dot.
      if (at > 0 && (symbol_char(text[at - 1]) || text[at - 1] == '.')) continue;
      // Four is the length of "mox/", so the scan starts at the first character of the name
      // proper.
      auto end = at + 4;
      while (end < text.size() && symbol_char(text[end]) && !std::isupper(static_cast<unsigned char>(text[end]))) ++end;
      while (end > at + 4 && std::strchr("/_-", text[end - 1])) --end;
      if (end > at + 4) names.insert(text.substr(at, end - at));
    }
  }
  // Not functions: the skill's own folder and files, and families named by their prefix.
  std::erase_if(names, [](const std::string& n) {
    return n == "mox/ui" || n.ends_with("/*") || n.starts_with("mox/references") || n.ends_with(".md");
  });
  // The same guard for the scan itself: a broken pattern that found few names would otherwise
  // pass.
  ASSERT_GT(names.size(), 30u);
  std::string missing;
  // Looking the symbol up with dyn yields nil for an undefined name, where evaluating the name
  // itself would be a compile error. The missing names are gathered so that one run reports them
  // all.
  for (const auto& n : names)
    if (value("(truthy? (dyn (symbol \"" + n + "\")))") != "true") missing += " " + n;
  EXPECT_EQ(missing, "") << "named in the shipped texts but not defined";
}

TEST_F(JanetPrelude, StateSurvivesReloadsAndTheFirstStateIsPrimary) {
  // Each load adds one to the counter. Two loads give 2 only if the second defstate keeps the
  // stored table; starting over from @{:n 0} would give 1.
  const std::string app = "(mox/defstate counter @{:n 0})\n(mox/defstate other @{})\n(++ (counter :n))\n";
  ASSERT_EQ(eval(app, true).rc, 0);
  ASSERT_EQ(eval(app, true).rc, 0);
  EXPECT_EQ(value("(counter :n)"), "2");
  // The reload offers a different initial value and then fails. Neither the 100 nor the error may
  // disturb the count of 2.
  const Out bad = eval("(mox/defstate counter @{:n 100}) (error \"boom\")", true);
  EXPECT_NE(bad.rc, 0);
  EXPECT_EQ(value("(counter :n)"), "2") << "a stored state is not replaced by its initial value";
  // counter is defined before other, and neither the later definition nor the reloads take its
  // place as primary.
  EXPECT_EQ(value("(__mox_states__ :__primary__)"), ":counter");
}

TEST_F(JanetPrelude, SystemModulesResolveFromTheWorkspaceThenTheCache) {
  const fs::path cache = root / "cache";
  fs::create_directories(root / ".mox" / "sys");
  fs::create_directories(cache);
  // alpha exists in both places with different contents, so its value tells which copy was loaded.
  // The temporary streams close at the end of each statement, which puts the text on disk before
  // any import.
  std::ofstream(root / ".mox" / "sys" / "alpha.janet") << "(def where \"workspace\")\n(def root (mox/root-dir))\n";
  std::ofstream(cache / "alpha.janet") << "(def where \"cache\")\n";
  std::ofstream(cache / "beta.janet") << "(def where \"cache\")\n(defn twice [x] (* 2 x))\n";
  std::ofstream(cache / "broken.janet") << "(def where (undefined-thing))\n";
  ::setenv("MOX_SYS_DIR", (" " + cache.string() + " ").c_str(), 1);

  EXPECT_EQ(value("(import mox-sys/alpha) [alpha/where (= alpha/root (mox/root-dir))]"), "(\"workspace\" true)");
  // beta is found in the cache although MOX_SYS_DIR was set after the VM was created and has a
  // space at both ends, so the variable is read late and trimmed.
  EXPECT_EQ(value("(import mox-sys/beta) [beta/where (beta/twice 21)]"), "(\"cache\" 42)");
  struct Case {
    const char* name;
    const char* error;
  };
  // A module that exists but does not compile must report its own error, not pass for an unknown
  // one.
  const Case cases[] = {
      {"gamma", "unknown MOX system module: gamma"},
      {"broken", "unknown symbol undefined-thing"},
  };
  for (const auto& c : cases) {
    const Out r = eval(std::string("(import mox-sys/") + c.name + ")");
    EXPECT_NE(r.rc, 0) << c.name;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << c.name << "\n" << r.err;
  }
}

TEST_F(JanetPrelude, WrappersRaiseWhenNoServerAnswers) {
  // The two messages differ in the variable they name, which shows which of the two sockets a
  // wrapper tried to reach.
  const std::string no_ctl = "mox: no active $MOX_CTL_SOCK found (run inside mox desktop or pass sock)";
  const std::string no_sock = "mox: no active $MOX_SOCK found (run inside mox desktop or pass sock)";
  struct Case {
    const char* code;
    // A reference to one of the two strings above, which outlive the table.
    const std::string& error;
  };
  const Case cases[] = {
      {"(mox/json-decode \"[1]\")", no_ctl},
      {"(mox/json-encode @{:a 1})", no_ctl},
      {"(mox/proc-spawn \"true\")", no_ctl},
      {"(mox/hosts)", no_ctl},
      {"(mox/host-exec \"local\" \"true\")", no_ctl},
      {"(mox/setting :theme :dark)", no_ctl},
      {"(mox/acp-start \"agent\")", no_ctl},
      {"(mox/vm-recv 0)", no_ctl},
      {"(mox/conn)", no_sock},
      {"(mox/panel-find \"x\")", no_sock},
      {"(mox/status \"hi\")", no_sock},
  };
  for (const auto& c : cases) {
    const Out r = eval(c.code);
    EXPECT_NE(r.rc, 0) << c.code << " gave " << r.value;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << c.code << "\n" << r.err;
  }
}

TEST_F(JanetPrelude, EndpointsLoseTheirBearerToken) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The token runs to the last @ before the path begins: "a@b@h:2" loses "a@b@", while the @ in
  // "/path@x" stays. Text without a token comes back unchanged, with or without a scheme.
  const Case cases[] = {
      {"quic://s3cret@node.example:4433", "quic://node.example:4433"},
      {"quic://user:pw@h:1/path@x", "quic://h:1/path@x"},
      {"tcp://a@b@h:2", "tcp://h:2"},
      {"tok@h:3", "h:3"},
      {"quic://h:4", "quic://h:4"},
      {"/home/me/work", "/home/me/work"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(value(std::string("(__mox_endpoint_without_token \"") + c.in + "\")"), std::string("\"") + c.out + "\"")
        << c.in;
  // The function's result is ignored and h is read again, so the tokens must be removed from the
  // tables in place, in both lists.
  EXPECT_EQ(value(R"((def h @{:connected @[@{:alias "n" :endpoint "quic://t@n:1"}]
                               :saved-offline @[@{:alias "o" :endpoint "quic://t2@o:2"}]})
                     (__mox_hosts_without_tokens h)
                     [((get-in h [:connected 0]) :endpoint) ((get-in h [:saved-offline 0]) :endpoint)])"),
            "(\"quic://n:1\" \"quic://o:2\")");
}

TEST_F(JanetPrelude, CanvasesCarryTheirSizeAndTheImageCanvasFrames) {
  EXPECT_EQ(value("(def c (mox/canvas 40 30 nil [[:rect 1 1 5 5 :red]])) [(c :width) (c :height)]"), "(40 30)");
  // c is still defined here because definitions made by one evaluation stay in the VM for the
  // next.
  EXPECT_NE(value("(c :text)").find("#161616FF"), std::string::npos) << "the dark theme's background";
  // A 2 x 1 PNG written by hand: two red pixels.
  const unsigned char png[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
      0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00, 0x00, 0x7b, 0x40, 0xe8, 0xdd, 0x00, 0x00, 0x00,
      0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0x00, 0x44, 0x00, 0x08, 0xfe, 0x01, 0xff,
      0xc6, 0x9e, 0x79, 0xf7, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  std::ofstream(root / "dot.png", std::ios::binary).write(reinterpret_cast<const char*>(png), sizeof png);
  std::ofstream(root / "junk.png") << "not an image";
  // The image is 2 by 1, so the width is max(180, 22) = 180 and the height 1 + 32 = 33.
  const std::string dims = value("(def ic (mox/image-canvas \"" + (root / "dot.png").string() +
                                 "\" :caption \"Dot\")) [(ic :width) (ic :height)]");
  EXPECT_EQ(dims, "(180 33)") << "max(180, w + 20) by h + 32";
  const std::string text = value("(ic :text)");
  for (const char* want : {"Dot", "2x1", "PIXELS 10 24 2 1 2 1 ff0000ff"})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  // The file exists and can be read, so the error comes from decoding its contents and not from
  // opening it.
  const Out bad = eval("(mox/image-canvas \"" + (root / "junk.png").string() + "\")");
  EXPECT_NE(bad.rc, 0);
  EXPECT_NE(bad.err.find("mox/image-canvas: failed to decode"), std::string::npos) << bad.err;
}

}  // namespace
