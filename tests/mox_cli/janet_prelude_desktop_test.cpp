// Janet scripts run by `mox janet run` against a real headless desktop through the prelude's
// panel helpers and widget toolkit, and against the control server the run gets: JSON, child
// processes and system modules. The script finds the desktop as a user's would, through the
// .mox_sock marker of its working directory.
#include <initializer_list>

#include "headless_desktop.hpp"
#include "test_paths.hpp"

namespace {

// Lets each Janet script make its own comparisons and print the results as labelled lines, so the
// C++ side only has to match text. A test writes the script into the workspace, runs it as a child
// process through run_script or run_script_with, asserts exit status 0 and then searches the
// captured output. The status comes first because a script that stops early would otherwise show
// up as a row of missing lines. The scripts work on live panels and jobs, so steps within one
// script build on the state left by earlier ones and cannot be reordered freely.
class JanetPreludeDesktop : public Headless_desktop::Janet_fixture {
 protected:
  // The process id in the directory name keeps two test processes running at once out of each
  // other's workspace.
  JanetPreludeDesktop()
      : Janet_fixture(std::filesystem::path(MOX_BINARY_DIR) / ("janet-prelude-desktop-" + std::to_string(::getpid()))) {}

  // Run in the workspace with `env` (NAME=value words) added to the run's environment.
  std::pair<int, std::string> run_script_with(const std::string& env, const std::string& code) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // script before the shell starts.
    std::ofstream(root_ / "script.janet") << code;
    // Unsetting the socket variables keeps a desktop in the developer's own session from being
    // picked up instead of the workspace's. `env` stands after the -u options, so a MOX_SYS_DIR
    // given by the caller survives the unset. The pieces are joined without quoting, so the paths
    // and `env` must hold no spaces or shell metacharacters. Running from root_ is what lets
    // script.janet be named without a path.
    const std::string cmd = "cd " + root_.string() + " && env -u MOX_SOCK -u MOX_CTL_SOCK -u MOX_SYS_DIR HOME=" +
                            (root_ / "home").string() + " " + env + " " + MOX_BINARY_DIR + "/bin/mox janet run --root " +
                            root_.string() + " script.janet >" + (root_ / "out").string() + " 2>&1";
    const int st = std::system(cmd.c_str());
    // std::system returns a wait status, not an exit code. A shell that did not exit normally
    // gives -1, which no test accepts as success.
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, Headless_desktop::slurp(root_ / "out")};
  }
  // Looks for each string on its own, in any order and anywhere in the output, so an entry may be
  // just the tail of a line. A miss does not stop the loop, and one run reports all missing
  // entries.
  static void expect_lines(const std::string& out, std::initializer_list<const char*> lines) {
    for (const char* line : lines) EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
};

// Follows one panel by the id that panel-open returned. The lookups use that id, the exact title,
// another letter case, a part of the title, and "JAN", which occurs in the badge JANET but not in
// the title. An upsert on an existing title must return the old id, while a new title gets a new
// one. The last loop wraps calls on absent panels in protect, so the raised error becomes a
// printed false and message instead of ending the script.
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
  // "beta and more" depends on the order of the steps: the upsert replaced "alpha" with "beta",
  // and the append then added to that. The two error texts differ in form because a title is
  // printed in quotes and a numeric id without them.
  for (const char* line :
       {"open +Notes|JANET|prose|+Notes  Run  Clear  Del | \n", "opened true\n", "find +Notes true\n",
        "find +notes true\n", "find note true\n", "find JAN true\n", "none true\n", "upsert same true beta NOTE\n",
        "upsert new true JANET APP mono\n", "append beta and more\n", "busy true\n", "pos true\n", "status true\n",
        "same conn true\n", "reconnect true\n",
        "missing false mox/panel-append: no panel matching \"no such panel\"\n",
        "missing false mox/panel-busy: no panel matching 999999\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
}

// The callback word is not assumed but cut out of the rendered canvas text by the PEG, from the
// exec part of a HITBOX entry. The connection subscribes before it triggers that word, so it is
// already listening when the event is raised. The loop ignores events of other types and gives up
// after 300 polls; ev then stays nil and the expected event line is missing. Dispatching runs the
// button's closure, which only changes st, so the script calls render itself.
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
  // The first render takes renders from 0 to 1, the dispatched click takes clicks from 0 to 1, and
  // the second render makes renders 2. The panel stays the same because both renders upsert the
  // title "+Widgets".
  for (const char* line : {"hitbox @ui:cb:0\n", "event @ui:cb:0 true\n", "handled true\n", "clicks 1 renders 2\n",
                           "same panel true\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
}

TEST_F(JanetPreludeDesktop, JsonDocumentsOfTheStandardDecodeEncodeAndRoundTrip) {
  const auto [status, out] = run_script_with("", R"J(
(defn show [x] (string/format "%j" x))
(def image (mox/json-decode ``
  {"Image": {"Width": 800, "Height": 600, "Title": "View from 15th Floor",
             "Thumbnail": {"Url": "http://www.example.com/image/481989943", "Height": 125, "Width": 100},
             "Animated" : false, "IDs": [116, 943, 234, 38793]}}``))
(print "image " (get-in image [:Image :Width]) " " (get-in image [:Image :Title]) " "
       (get-in image [:Image :Thumbnail :Url]) " " (get-in image [:Image :Animated]) " "
       (show (get-in image [:Image :IDs])))
(def places (mox/json-decode ``
  [{"precision": "zip", "Latitude": 37.7668, "Longitude": -122.3959, "Address": "",
    "City": "SAN FRANCISCO", "State": "CA", "Zip": "94107", "Country": "US"},
   {"precision": "zip", "Latitude": 37.371991, "Longitude": -122.026020, "Address": "",
    "City": "SUNNYVALE", "State": "CA", "Zip": "95085", "Country": "US"}]``))
(print "places " (length places) " " (get-in places [0 :Latitude]) " " (get-in places [1 :Longitude]) " "
       (get-in places [1 :City]) " " (show (get-in places [0 :Address])))
(each text ["\"Hello world!\"" "42" "true" "false" "null" " \t\n[ ]\r\n" "{}" "[[[\"deep\"]]]"]
  (def [ok v] (protect (mox/json-decode text)))
  (print "good " text " => " (if ok (show v) (string "error " v))))
# Numbers as the nearest double, the one Janet's reader makes of the same text.
(each [text want] [["-0" -0] ["1e3" 1e3] ["1.5E-2" 1.5e-2] ["-12.5e+1" -125] ["37.371991" 37.371991]
                   ["-1e-400" 0]]
  (print "number " text " " (= want (mox/json-decode text))))
(print "escapes " (= (mox/json-decode "\"\\u00e9\\ud834\\udd1e\\n\\t\\\"\\\\\\/\"")
                     (string/from-bytes 0xC3 0xA9 0xF0 0x9D 0x84 0x9E 10 9 34 92 47)))
(each text ["[1,]" "{\"a\" 1}" "{\"a\":1,}" "01" "[1] 2" "'x'" "NaN" "\"abc" "1." ".5" "+1" ""
            (string "\"a" (string/from-bytes 9) "b\"") "[\"\\x\"]" "{1:2}" "tru"
            # Beyond the range of a double: refused, as the standard lets a reader limit it.
            "1E400"]
  (def [ok v] (protect (mox/json-decode text)))
  (print "bad " (show text) " " ok " " (string/has-prefix? "mox: " (string v))))
(print "encode " (mox/json-encode @["a\"b\\c\n" (string/from-bytes 1) "\u00e9" 1 2.5 -3 true false nil @[] @{}]))
(print "encode nested " (mox/json-encode @{:a @{"b" @[1 {:c "d"}]}}))
(print "round trip " (deep= (mox/json-decode (mox/json-encode image)) image) " "
       (deep= (mox/json-decode (mox/json-encode places)) places))
# Numbers JSON cannot write become null; values it has no form for go as their printed form.
(print "encode non-finite " (mox/json-encode @[math/inf math/nan]))
(print "encode function " (mox/json-encode @[print]))
)J");
  ASSERT_EQ(status, 0) << out;
  // The entry " => @[]" has no label because its input holds a raw newline and carriage return,
  // which split the printed line. Longitude loses its final zero since a number is kept, not its
  // text. The nested tables that are encoded have one key each, so the expected text does not
  // depend on table order.
  expect_lines(out, {"image 800 View from 15th Floor http://www.example.com/image/481989943 false "
                     "@[116 943 234 38793]\n",
                     "places 2 37.7668 -122.02602 SUNNYVALE \"\"\n",
                     "good \"Hello world!\" => \"Hello world!\"\n",
                     "good 42 => 42\n",
                     "good true => true\n",
                     "good false => false\n",
                     "good null => nil\n",
                     " => @[]\n",
                     "good {} => @{}\n",
                     "good [[[\"deep\"]]] => @[@[@[\"deep\"]]]\n",
                     "escapes true\n",
                     "encode [\"a\\\"b\\\\c\\n\",\"\\u0001\",\"\xC3\xA9\",1,2.5,-3,true,false,null,[],{}]\n",
                     "encode nested {\"a\":{\"b\":[1,{\"c\":\"d\"}]}}\n",
                     "round trip true true\n",
                     "encode non-finite [null,null]\n", "encode function [\"<cfunction print>\"]\n"});
  // Underflow and overflow are treated differently: -1e-400 is accepted and equals 0, while 1E400
  // is among the refused texts below.
  for (const char* number : {"-0", "1e3", "1.5E-2", "-12.5e+1", "37.371991", "-1e-400"})
    EXPECT_NE(out.find(std::string("number ") + number + " true\n"), std::string::npos) << number << "\n" << out;
  // The script prints these inputs with %j, so the output holds their escaped form, and the C++
  // literal escapes that once more: {"a" 1} is printed as {\"a\" 1}. The quotes added on both
  // sides tie the match to the whole input, which also makes the empty text checkable. "false
  // true" means that decoding raised an error and that its message began with "mox: ".
  for (const char* bad : {"[1,]", "{\\\"a\\\" 1}", "{\\\"a\\\":1,}", "01", "[1] 2", "'x'", "NaN", "\\\"abc", "1.",
                          ".5", "+1", "", "\\\"a\\tb\\\"", "[\\\"\\\\x\\\"]", "{1:2}", "tru", "1E400"})
    EXPECT_NE(out.find(std::string("bad \"") + bad + "\" false true\n"), std::string::npos) << bad << "\n" << out;
}

TEST_F(JanetPreludeDesktop, ProcessesRunAsRealChildrenOfTheControlServer) {
  // Must exist before the script runs, because one job is started with :cwd "sub".
  std::filesystem::create_directories(root_ / "sub");
  // In finish, the output of a poll is appended before the loop tests :running again, so text that
  // arrives together with the end of the job is kept. The poll limit turns a job that never ends
  // into a printed "running true" instead of a hang. The cat job ends only when its input is
  // closed, which is what :eof is for. In the kill case the shell ignores SIGTERM and its sleep
  // inherits that, so a plain termination signal would not end it.
  const auto [status, out] = run_script_with("", R"J(
(defn finish
  "Polls the job until it has ended; its last poll and all it printed."
  [job]
  (def text @"")
  (var p nil)
  (loop [_ :range [0 300] :while (or (nil? p) (p :running))]
    (set p (mox/proc-poll job 100))
    (buffer/push text (p :raw-delta)))
  [p (string text)])
(def j (mox/proc-spawn "printf 'one\\n'; sleep 0.2; printf 'two\\n'; exit 3"))
(print "spawned " (int? (j :job-id)) " " (pos? (j :os-pid)))
(def [p text] (finish j))
(print "printf " (string/format "%j" text) " running " (p :running) " exit " (p :exit-code))
(def c (mox/proc-spawn "cat" :keep-stdin true))
(mox/proc-write c "hello ")
(print "write " (mox/proc-write c "world\n" :eof))
(def [p text] (finish c))
(print "cat " (string/format "%j" text) " exit " (p :exit-code))
(def [p text] (finish (mox/proc-spawn "tr a-z A-Z" :stdin "shout")))
(print "stdin " text " exit " (p :exit-code))
# The run's server is the desktop's: the one its workspace marker names, which its children get.
(def [p text] (finish (mox/proc-spawn "printf %s \"$MOX_CTL_SOCK\"")))
(print "desktop's server " (and (os/stat ".mox_ctl") (= text (string/trim (slurp ".mox_ctl")))))
(def [p text] (finish (mox/proc-spawn "pwd" :cwd "sub")))
(print "cwd " (string/has-suffix? "/sub\n" text))
(def s (mox/proc-spawn "sleep 30"))
(print "stop " (mox/proc-stop s))
(def [p text] (finish s))
(print "stopped running " (p :running) " exit " (not= 0 (p :exit-code)))
(def k (mox/proc-spawn "trap '' TERM; sleep 30"))
(print "kill " (mox/proc-stop k :kill))
(def [p text] (finish k))
(print "killed running " (p :running))
)J");
  ASSERT_EQ(status, 0) << out;
  // The first job prints in two parts with a pause between, so "one\ntwo\n" shows that the pieces
  // were joined in order. For the stopped job only a non-zero exit code is required, not a
  // particular one.
  expect_lines(out, {"spawned true true\n", "desktop's server true\n",
                     "printf \"one\\ntwo\\n\" running false exit 3\n", "write true\n",
                     "cat \"hello world\\n\" exit 0\n", "stdin SHOUT exit 0\n", "cwd true\n", "stop true\n",
                     "stopped running false exit true\n", "kill true\n", "killed running false\n"});
}

TEST_F(JanetPreludeDesktop, SystemModulesComeFromTheWorkspaceTheCacheDirectoryAndTheControlServer) {
  namespace fs = std::filesystem;
  fs::create_directories(root_ / ".mox" / "sys");
  fs::create_directories(root_ / "cache");
  // Each place holds a module of its own, and a copy of one the place before it holds too.
  std::ofstream(root_ / ".mox" / "sys" / "ws_mod.janet") << "(def where \"workspace\")\n";
  // The same module with another value: if the cache were searched before the workspace, the
  // script would print "workspace cache".
  std::ofstream(root_ / "cache" / "ws_mod.janet") << "(def where \"cache\")\n";
  std::ofstream(root_ / "cache" / "cache_mod.janet") << "(def where \"cache\")\n(defn twice [x] (* 2 x))\n";
  const bool shipped_in_workspace = fs::exists(root_ / ".mox" / "sys" / "agent_providers.janet");
  ASSERT_FALSE(shipped_in_workspace) << "the server's module must be reached only through the server";
  // Here run_script_with supplies MOX_SYS_DIR, so the cache directory is the one filled above and
  // not one from the caller's environment.
  const auto [status, out] = run_script_with("MOX_SYS_DIR=" + (root_ / "cache").string(), R"J(
(import mox-sys/ws_mod)
(import mox-sys/cache_mod)
(import mox-sys/agent_providers :as ap)
(print "workspace " ws_mod/where)
(print "cache " cache_mod/where " " (cache_mod/twice 21))
(print "server " (ap/quote-arg "it's") " " (string/format "%j" (ap/split-provider-spec "claude:opus")))
(def [ok err] (protect (import mox-sys/no_such_module)))
(print "unknown " ok " " err)
)J");
  ASSERT_EQ(status, 0) << out;
  // A single quote cannot stand inside a single-quoted shell word, so it's becomes 'it'\''s':
  // close, escaped quote, reopen. A module found in none of the places raises an error that
  // protect catches, so the script still exits with 0.
  expect_lines(out, {"workspace workspace\n", "cache cache 42\n", "server 'it'\\''s' (\"claude\" \"opus\")\n",
                     "unknown false unknown MOX system module: no_such_module\n"});
}

}  // namespace
