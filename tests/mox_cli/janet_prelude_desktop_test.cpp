// Janet scripts run by `mox janet run` against a real headless desktop through the prelude's
// panel helpers and widget toolkit. The script finds the desktop as a user's would, through
// the .mox_sock marker of its working directory.
#include "headless_desktop.hpp"

namespace {

class JanetPreludeDesktop : public Headless_desktop::Janet_fixture {
 protected:
  JanetPreludeDesktop()
      : Janet_fixture(std::filesystem::path(MOX_BINARY_DIR) / ("janet-prelude-desktop-" + std::to_string(::getpid()))) {}
};

TEST_F(JanetPreludeDesktop, PanelHelpersOpenFindUpdateAndAppend) {
  const auto [status, out] = run_script(R"(
(def id (mox/panel-open :title "+Notes" :body "alpha"))
(def p (mox/panel-find id))
(print "open " (p :title) "|" (p :badge) "|" (p :mode) "|" (p :tag))
(print "opened " (truthy? (get-in __mox_states__ [:__opened_titles__ "+Notes"])))
(each t ["+Notes" "+notes" "note" "JAN"]
  (print "find " t " " (= id (get (mox/panel-find t) :id))))
(print "none " (nil? (mox/panel-find "no such panel")))
(def up (mox/panel-upsert "+Notes" :body "beta" :badge "NOTE"))
(print "upsert same " (= up id) " " ((mox/panel-find id) :body) " " ((mox/panel-find id) :badge))
(def app (mox/panel-upsert "+App" :body "x"))
(def a (mox/panel-find app))
(print "upsert new " (not= app id) " " (a :badge) " " (a :mode))
(mox/panel-append "+Notes" " and more")
(print "append " ((mox/panel-find id) :body))
(print "busy " (mox/panel-busy id true "working"))
(print "pos " (truthy? (get (mox/panel-pos id) :col)))
(print "status " (mox/status "hello from the prelude"))
(print "same conn " (= (mox/conn) (mox/conn)))
(mox/ipc-close (mox/conn))
(print "reconnect " (mox/ipc-open? (mox/conn)))
(each f [|(mox/panel-append "no such panel" "x") |(mox/panel-busy 999999 true)]
  (def [ok err] (protect (f)))
  (print "missing " ok " " err))
)");
  ASSERT_EQ(status, 0) << out;
  for (const char* line :
       {"open +Notes|JANET|prose|+Notes  Run  Clear  Del | \n", "opened true\n", "find +Notes true\n",
        "find +notes true\n", "find note true\n", "find JAN true\n", "none true\n", "upsert same true beta NOTE\n",
        "upsert new true JANET APP mono\n", "append beta and more\n", "busy true\n", "pos true\n", "status true\n",
        "same conn true\n", "reconnect true\n",
        "missing false mox/panel-append: no panel matching \"no such panel\"\n",
        "missing false mox/panel-busy: no panel matching 999999\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
}

TEST_F(JanetPreludeDesktop, WidgetClickComesBackAsAnExecAndTheAppRendersAgain) {
  // The host's part is done by the script: an exec of a widget word goes to the widget
  // dispatcher and is followed by a render, as the VM host does for a managed panel.
  const auto [status, out] = run_script(R"(
(mox/defstate st @{:clicks 0 :renders 0})
(var panel nil)
(defn render [&]
  (++ (st :renders))
  (def c (mox/ui/render
           (mox/ui/card
             (mox/ui/text (string "clicked " (st :clicks)))
             (mox/ui/flow
               (mox/ui/button "Count" :on-click (fn [] (++ (st :clicks))))
               (mox/ui/dropdown :id "mode" :options [["a" "A"] ["b" "B"]] :value "a")))))
  (set panel (mox/panel-upsert "+Widgets" :canvas c))
  c)
(def c (render))
(def hit (peg/match ~(* (thru "HITBOX ") (thru "exec ") (<- (* "@ui:cb:" :d+))) (c :text)))
(print "hitbox " (hit 0))
(def conn (mox/conn))
(mox/ipc-subscribe conn "prelude-test")
(mox/ipc-trigger-exec conn (hit 0) panel)
(var ev nil)
(loop [_ :range [0 300] :until ev]
  (when-let [e (mox/ipc-poll-event conn 100)]
    (when (= (e :type) :exec) (set ev e))))
(print "event " (ev :cmd) " " (= (ev :panel-id) panel))
(print "handled " (__mox_ui_dispatch_exec (ev :cmd) (ev :arg) (ev :sel-text)))
(render)
(print "clicks " (st :clicks) " renders " (st :renders))
(print "same panel " (= panel (get (mox/panel-find "+Widgets") :id)))
)");
  ASSERT_EQ(status, 0) << out;
  for (const char* line : {"hitbox @ui:cb:0\n", "event @ui:cb:0 true\n", "handled true\n", "clicks 1 renders 2\n",
                           "same panel true\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
}

}  // namespace
