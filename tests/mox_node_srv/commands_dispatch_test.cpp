// The exec dispatch against a recording fake of the operations it routes to: exec texts to the
// routed operation for every built-in word, the reserved words, the Janet offers by hook mask
// and the default branch's shell forms.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "mox_node_srv/commands/exec_dispatch.hpp"

namespace {

using namespace Daemon_events;
using Panel_ipc::PanelSnapshot;
namespace msg = Panel_ipc::msg;

// Stands in for the real operations so a test can see which one the dispatch picked. Overrides
// that act append one line to calls. The lookups (get_panel, context_of, atop_filter_text,
// shows_janet_file and the two host parsers) return fixed answers and record nothing. The expected
// strings in the tables below spell out these line formats exactly, so changing a format here
// means changing the tables with it.
struct Recording_ops final : Exec_ops {
  std::map<std::int64_t, PanelSnapshot> panels;
  int app_mask = 0;  // a live app managing every panel, with this hook mask (0: none)
  int vm_mask = 0;   // a domain VM likewise
  // Kept in call order, and the tests compare the whole vector, so an extra, missing or reordered
  // operation fails a case just as a wrong one does.
  std::vector<std::string> calls;

  // The bar goes in only once s holds text, so empty arguments after the first stay visible:
  // {"Run", "", "sel"} gives "Run||sel", and {"touch", "planted", ""} gives "touch|planted|".
  static std::string join(const std::vector<std::string>& a) {
    std::string s;
    for (auto& x : a) s += (s.empty() ? "" : "|") + x;
    return s;
  }
  // No host prints as "-" and a host as "@name", so a word aimed at a host cannot pass for one
  // without.
  static std::string host_of(const std::optional<std::string>& h) { return h ? "@" + *h : "-"; }

  // An id missing from the map yields nullopt, which is how a test models a panel that has closed:
  // the event still carries the id, but the lookup finds nothing.
  std::optional<PanelSnapshot> get_panel(std::int64_t id) override {
    auto it = panels.find(id);
    if (it == panels.end()) return std::nullopt;
    return it->second;
  }
  // The directory is "src" with a panel and "." without, so the "in src" or "in ." at the end of a
  // recorded shell line shows which context the dispatch passed on.
  Panel_context context_of(const std::optional<PanelSnapshot>& p) override {
    return p ? Panel_context{"local", "src", "src"} : Panel_context{"local", ".", "."};
  }
  // One shared bit between the fake's mask and the offered mask is enough to accept. A refusal
  // records nothing and returns false, so the dispatch's next choice is what appears in calls. The
  // panel itself is ignored: app_mask answers for whichever panel is offered.
  bool offer_live_app(const PanelSnapshot&, int mask, const std::vector<std::string>& args) override {
    if ((app_mask & mask) == 0) return false;
    calls.push_back("app on-exec " + join(args));
    return true;
  }
  bool offer_domain_vm(const PanelSnapshot&, int mask, const std::vector<std::string>& args) override {
    if ((vm_mask & mask) == 0) return false;
    calls.push_back("vm on-exec " + join(args));
    return true;
  }
  void not_available(std::string_view w) override { calls.push_back("na " + std::string(w)); }
  void set_status(std::string_view t) override { calls.push_back("status " + std::string(t)); }
  void open_errors_panel(std::string_view host, std::string_view hint) override {
    calls.push_back("errors " + std::string(host) + " " + std::string(hint));
  }
  void run_cells(const std::optional<std::string>& h, const Exec_frame& f) override {
    calls.push_back("cells " + host_of(h) + " " + f.context.cwd);
  }
  void run_all_cells(const std::optional<std::string>& h, const Exec_frame&) override {
    calls.push_back("runall " + host_of(h));
  }
  void job_logs(const std::optional<std::string>& h, const Exec_frame& f) override {
    calls.push_back("logs " + host_of(h) + " " + f.rest);
  }
  void bg_job(const Exec_frame&, std::string_view c) override { calls.push_back("bg " + std::string(c)); }
  void atop_keyword(std::int64_t id, std::string_view k) override {
    calls.push_back("atop " + std::to_string(id) + " " + std::string(k));
  }
  // Word and rest are recorded apart, with the bar kept when the rest is empty: "Stop" gives "stop
  // Stop|" and "Kill 12" gives "stop Kill|12".
  void stop_jobs(const Exec_frame& f) override { calls.push_back("stop " + f.word + "|" + f.rest); }
  void open_atop(const std::optional<std::string>& h, const Exec_frame&, std::string_view filter) override {
    calls.push_back("atop-open " + host_of(h) + " " + std::string(filter));
  }
  void open_game(const std::optional<std::string>& h, const Exec_frame&) override {
    calls.push_back("game-open " + host_of(h));
  }
  void play(const Exec_frame&, std::string_view text) override { calls.push_back("play " + std::string(text)); }
  // Reads f.panel without checking it, so the dispatch may come here only with a panel present;
  // the same holds for game_keyword.
  void play_panel_program(const std::optional<std::string>& h, const Exec_frame& f) override {
    calls.push_back("play-panel " + host_of(h) + " " + f.panel->title);
  }
  void game_code(const Exec_frame&, std::string_view name) override { calls.push_back("code " + std::string(name)); }
  void game_keyword(const Exec_frame& f, std::string_view k) override {
    calls.push_back("game " + std::to_string(f.panel->panel_id) + " " + std::string(k));
  }
  // The "from-tag" marker shows that the filter was asked for with an empty rest: a bare Search on
  // the ATOP panel ends up as "filter:from-tag", while "Search x" gives "filter:x".
  std::string atop_filter_text(const Exec_frame& f) override { return f.rest.empty() ? "from-tag" : f.rest; }
  // The title alone decides here, which is why the routing test renames panel 5 to game.janet.
  bool shows_janet_file(const PanelSnapshot& p) override { return p.title.ends_with(".janet"); }
  void open_apps(const Exec_frame&) override { calls.push_back("apps"); }
  void open_keys(const Exec_frame&) override { calls.push_back("keys"); }
  void open_tutorial(const Exec_frame& f) override { calls.push_back("tutorial " + f.rest); }
  void open_learn(const Exec_frame&) override { calls.push_back("learn"); }
  void open_lesson(const Exec_frame& f) override { calls.push_back("lesson " + f.rest); }
  void file_word(const Exec_frame& f) override { calls.push_back("file " + f.word + "|" + f.rest); }
  void settings_word(const Exec_frame& f) override { calls.push_back("settings " + f.word + "|" + f.rest); }
  void edit_word(const Exec_frame& f) override { calls.push_back("edit " + f.word + "|" + f.rest); }
  void tree_word(const Exec_frame& f) override { calls.push_back("tree " + f.word + "|" + f.rest); }
  void mux_panel(const std::optional<std::string>& h, const Exec_frame&) override { calls.push_back("mux " + host_of(h)); }
  void agent_word(const Exec_frame& f) override { calls.push_back("agent " + f.word + "|" + f.rest); }
  // A missing span prints as "errors", a present one as first-last. The input text sits between
  // angle brackets so that empty input still shows as "<>".
  void shell_job(const Exec_frame& f, const Shell_form& s) override {
    auto span = s.span ? std::to_string(s.span->first) + "-" + std::to_string(s.span->second) : "errors";
    calls.push_back("shell " + s.command + " <" + s.stdin_text + "> " + span + " in " + f.context.cwd);
  }
  // Needs both a leading @ and a colon: "@box:12" has its colon at index 4, so the host is the 3
  // characters from index 1, "box", and the remainder is "12". Text without a colon, such as
  // "@box", comes back whole with no host.
  std::pair<std::optional<std::string>, std::string> split_host_spec(std::string_view t) override {
    if (t.starts_with('@') && t.find(':') != std::string_view::npos)
      return {std::string(t.substr(1, t.find(':') - 1)), std::string(t.substr(t.find(':') + 1))};
    return {std::nullopt, std::string(t)};
  }
  // Takes a host only when the text is one unbroken @ token: "@box" gives host "box" and an empty
  // target. A space anywhere makes the whole text the target, with no host.
  std::pair<std::optional<std::string>, std::string> parse_host_and_target(std::string_view t) override {
    if (t.starts_with('@') && t.find(' ') == std::string_view::npos) return {std::string(t.substr(1)), ""};
    return {std::nullopt, std::string(t)};
  }
};

// The title is derived from the id, so panel 3 is "t3". The tests also use the id as the map key;
// keep the two equal, because game_keyword prints panel_id from the snapshot and not the key that
// was looked up.
PanelSnapshot snap(std::int64_t id, std::string badge, std::string body = "") {
  PanelSnapshot p;
  p.panel_id = id;
  p.badge = std::move(badge);
  p.title = "t" + std::to_string(id);
  p.body = std::move(body);
  return p;
}

// Clears the record first, so one Recording_ops can serve a whole table of cases. The event's
// origin is left at its default, which the program-word test below relies on as the user's side;
// an event from a program has to be built by hand.
std::vector<std::string> run(Recording_ops& ops, std::optional<std::int64_t> panel, std::string cmd, std::string arg = "",
                             std::string sel = "", std::int64_t lo = 0, std::int64_t hi = 0) {
  ops.calls.clear();
  handle_exec(ops, msg::Exec_event{panel, std::move(cmd), std::move(arg), std::move(sel), lo, hi});
  return ops.calls;
}

// The expected triple is the full text, the word and the rest. cmd and arg are joined by one
// space, and no space is added when either is empty. The full text keeps its padding while the
// rest is trimmed: "Put   a b  " gives the rest "a b". Only a space ends the word, so "Put\tname"
// is a single word, and a leading space leaves the word empty with "Put" as the rest.
TEST(CommandsDispatch, TheExecTextSplitsIntoWordAndTrimmedRest) {
  struct Case {
    std::string_view cmd, arg;
    Word_split want;
  };
  for (auto& c : std::vector<Case>{
           {"Put", "notes.txt", {"Put notes.txt", "Put", "notes.txt"}},
           {"", "Put", {"Put", "Put", ""}},
           {"Put", "", {"Put", "Put", ""}},
           {"Put   a b  ", "", {"Put   a b  ", "Put", "a b"}},
           {"Put\tname", "", {"Put\tname", "Put\tname", ""}},
           {" Put", "", {" Put", "", "Put"}},
       }) {
    EXPECT_EQ(split_exec(c.cmd, c.arg), c.want) << c.cmd << "/" << c.arg;
  }
}

TEST(CommandsDispatch, EveryBuiltinWordGoesWhereItsRowSays) {
  // The loop below visits only what builtin_words returns, so a word dropped from the table would
  // go unnoticed without this count. Adding or removing a built-in word means updating it.
  EXPECT_EQ(builtin_words().size(), 150u);
  // Words with a route of their own in this build; every other built-in word reports itself.
  const std::map<std::string_view, std::vector<std::string>> own = {
      {"+Errors", {"errors local "}},
      {"Errors", {"errors local "}},
      {"Run", {}},  // no panel, no host: nothing to run
      {"Exec", {}},
      {"RunAll", {}},
      {"Bg", {"status " + std::string(bg_usage)}},
      {"Spawn", {"status " + std::string(bg_usage)}},
      {"Logs", {"logs - "}},
      // Without a panel these words leave the table for the default branch.
      {"Kill", {"shell Kill <> errors in ."}},
      {"Stop", {"shell Stop <> errors in ."}},
      {"Put", {}},  // nothing to save without a panel
      {"Clear", {}},  // nothing to clear without a panel
      {"Reset", {}},
      {"Play", {"apps"}},  // no target and no panel: the catalogue
      {"+Apps", {"apps"}},
      {"+Catalog", {"apps"}},
      {"Apps", {"apps"}},
      {"Catalog", {"apps"}},
      {"+Help", {"keys"}},
      {"+Keys", {"keys"}},
      {"Help", {"keys"}},
      {"Keybindings", {"keys"}},
      {"Keys", {"keys"}},
      {"+Tutorial", {"tutorial "}},
      {"Tutorial", {"tutorial "}},
      {"+Course", {"learn"}},
      {"+Learn", {"learn"}},
      {"Course", {"learn"}},
      {"Learn", {"learn"}},
      {"Lesson", {"lesson "}},
      {"+Atop", {"atop-open - "}},
      {"+Monitor", {"atop-open - "}},
      {"Atop", {"atop-open - "}},
      {"+Game", {"game-open -"}},
      {"Game", {"game-open -"}},
      {"+Tracker", {"play tracker"}},
      {"Tracker", {"play tracker"}},
      {"PlayTracker", {"play tracker"}},
      {"PlayPlatformer", {"play platformer"}},
      {"PlayAtop3D", {"play atop3d"}},
      {"PlayPortal", {"play portal"}},
      {"CodeGit", {"code git"}},
      {"CodeTracker", {"code tracker"}},
      {"CodePlatformer", {"code platformer"}},
      {"CodeAtop3D", {"code atop3d"}},
      {"CodePortal", {"code portal"}},
      {"CodeKeyring", {"code keyring"}},
      {"CodeInspect", {"code inspect"}},
      {"CodeTransfer", {"code transfer"}},
      {"Edit", {"file Edit|"}},
      {"LiveRun", {}},  // nothing to run without a panel  // without a panel there is nothing to edit: it opens
  };
  const std::set<std::string_view> tree_words = {"Dir",  "NewDir",  "NewTree", "Tree", "Cd",  "CollapseAll",
                                                 "ExpandAll", "Home", "Mox", "MoxHome", "Root", "Tmp",
                                                 "Up",   "Workspace", "Filter", "Search"};
  // Each word gets a fresh fake with no panels and zero masks, so no program can take it and the
  // result depends on the word alone.
  for (auto w : builtin_words()) {
    Recording_ops ops;
    auto got = run(ops, std::nullopt, std::string(w));
    // The starting expectation is that a word reports itself as not available. Once a word gains a
    // real route, it has to be added to the map above or to a group below, or this test fails.
    std::vector<std::string> want{"na " + std::string(w)};
    // The map is consulted first and wins over the groups: Clear and Reset appear in the agent
    // group too, yet expect no call here. Lists without padding match any fragment of their text,
    // so "Put" would be found inside "Putall" had the map not caught it. The lists padded with
    // spaces match whole words only, so "Fonts" is not confused with "RescanFonts". Mind both when
    // adding a word.
    if (auto it = own.find(w); it != own.end()) want = it->second;
    else if (std::string_view("Putall Get Refresh Find Open New NewCol NewStack Split").find(w) != std::string_view::npos)
      want = {"file " + std::string(w) + "|"};
    else if (std::string_view(" +Hosts +Settings Fonts Hosts Settings AgentSource SettingsSource DirSource TreeSource "
                              "MuxSource AtopSource GameSource PanelSource SysSource SettingsChanged ThemeChanged "
                              "RescanFonts ResetFonts Pref SetPref DelPref DefaultAgent SetAgent ")
                 .find(" " + std::string(w) + " ") != std::string_view::npos)
      want = {"settings " + std::string(w) + "|"};
    else if (std::string_view("Look Fmt Format +Cell Cell Notebook").find(w) != std::string_view::npos)
      want = {"edit " + std::string(w) + "|"};
    else if (std::string_view(" +Agent +NewAgent Agent NewAgent Providers Send AgentCtl AgentResetWarm Clear Reset Ask "
                              "AskAgent ")
                 .find(" " + std::string(w) + " ") != std::string_view::npos)
      want = {"agent " + std::string(w) + "|"};
    else if (std::string_view("Level1 Level2 Level3 Chamber1 Chamber2 Chamber3 Song1 Song2 Song3 Music SaveSong")
                 .find(w) != std::string_view::npos)
      want = {"shell " + std::string(w) + " <> errors in ."};
    else if (tree_words.contains(w))
      want = {"tree " + std::string(w) + "|"};
    else if (w == "+Mux" || w == "Jobs" || w == "Mux")
      want = {"mux -"};
    EXPECT_EQ(got, want) << w;
  }
}

TEST(CommandsDispatch, RoutesWithPanelsHostsAndRests) {
  // One fake serves all cases: run clears the calls between them, and both masks stay 0, so no
  // program takes a word and the built-in routes show through.
  Recording_ops ops;
  ops.panels[1] = snap(1, "NOTEBOOK", "```sh\necho\n```\n");
  ops.panels[2] = snap(2, "SHM 60FPS");
  ops.panels[3] = snap(3, "ATOP");
  ops.panels[4] = snap(4, "SETTINGS");
  ops.panels[5] = snap(5, "FILE");
  // Replaces the derived title "t5" so that shows_janet_file accepts this panel, and "Play @box"
  // on it plays the panel's own program rather than a named one.
  ops.panels[5].title = "game.janet";
  ops.panels[7] = snap(7, "AI AGENT");
  ops.panels[8] = snap(8, "TREE");
  ops.panels[8].mode = Panel_ipc::PanelMode::Dir;
  struct Case {
    std::optional<std::int64_t> panel;
    std::string cmd;
    std::vector<std::string> want;
  };
  // The same word is tried on different panels to show that the panel picks the route. "Sort CPU"
  // becomes "sort:cpu", lowercased, on the ATOP panel but goes to the shell unchanged on the
  // notebook; Kill is a keyword on ATOP and stops jobs on the notebook. Built-in words are case
  // sensitive, so "put" is a shell command. The rest loses its outer blanks only: AgentCtl keeps
  // the tab inside "acp-mode\tcode". A case may expect two calls, and then their order counts too.
  for (auto& c : std::vector<Case>{
           {1, "Run", {"cells - src"}},
           {1, "Run @box", {"cells @box src"}},
           {1, "Run prog.janet", {"na Run <program>"}},
           {std::nullopt, "Run @box",
            {"apps", "status Run @box: focus a .janet / notebook panel first, or specify `Run @box <program>`"}},
           {4, "Run", {"settings Run|"}},
           {4, "Run @box", {"cells @box src"}},
           {4, "SysSource  Agent.janet ", {"settings SysSource|Agent.janet"}},
           {1, "RunAll", {"runall -"}},
           {1, "RunAll @box", {"runall @box"}},
           {1, "Logs @box:12", {"logs @box @box:12"}},
           {1, "Bg   python3 server.py ", {"bg python3 server.py"}},
           {1, "Errors @box:x", {"errors local @box:x"}},
           {2, "Level1", {"game 2 level1"}},
           {2, "SaveSong", {"game 2 savesong"}},
           {2, "Reset", {"game 2 reset"}},
           {3, "Clear", {"atop 3 clear"}},
           {3, "Filter  py ", {"atop 3 filter:py"}},
           {3, "Search", {"atop 3 filter:from-tag"}},
           {1, "Filter x", {"tree Filter|x"}},
           {1, "Clear", {"agent Clear|"}},  // Clear and Reset on any other panel are the agent words
           {1, "+Atop @box:.", {"atop-open @box "}},
           {1, "Atop python", {"atop-open - python"}},
           {1, "Game @box", {"game-open @box"}},
           {1, "PlayTracker @box", {"play tracker @box"}},
           {1, "Play", {"play "}},
           {5, "Play @box", {"play-panel @box game.janet"}},
           {1, "Play mygame.janet", {"play mygame.janet"}},
           {1, "Lesson 03", {"lesson 03"}},
           {1, "Tutorial  course ", {"tutorial course"}},
           {1, "Level1", {"shell Level1 <> errors in src"}},
           {1, "Stop", {"stop Stop|"}},
           {1, "Kill 12", {"stop Kill|12"}},
           {3, "Stop", {"shell Stop <> errors in src"}},
           {3, "Kill", {"atop 3 kill"}},
           {3, "Sort CPU", {"atop 3 sort:cpu"}},
           {3, "Sort", {"atop 3 sort:"}},
           {3, "Term", {"atop 3 term"}},
           {1, "Sort CPU", {"shell Sort CPU <> errors in src"}},
           {1, "put", {"shell put <> errors in src"}},
           {1, "Put notes.txt", {"file Put|notes.txt"}},
           {1, "Open  src/main.c:12 ", {"file Open|src/main.c:12"}},
           {std::nullopt, "Frobnicate now", {"shell Frobnicate now <> errors in ."}},
           // Edit runs inline only for a script (or nothing) on an editable panel.
           {1, "Edit ,s/a/b/g", {"edit Edit|,s/a/b/g"}},
           {1, "Edit", {"edit Edit|"}},
           {1, "Edit notes.txt", {"file Edit|notes.txt"}},
           {4, "Edit ,s/a/b/g", {"file Edit|,s/a/b/g"}},
           {7, "Edit ,x/a/p", {"file Edit|,x/a/p"}},
           {8, "Edit ,s/a/b/g", {"file Edit|,s/a/b/g"}},
           {1, "Fmt", {"edit Fmt|"}},
           {1, "NewTree @box:src", {"tree NewTree|@box:src"}},
           {std::nullopt, "Cd /tmp", {"tree Cd|/tmp"}},
           {3, "Search x", {"atop 3 filter:x"}},
           {1, "ExpandAll", {"tree ExpandAll|"}},
           {std::nullopt, "+Mux @box:", {"mux @box"}},
           {1, "Jobs", {"mux -"}},
           {1, "AgentCtl   acp-mode\tcode  ", {"agent AgentCtl|acp-mode\tcode"}},
           {1, "Ask why is it slow?", {"agent Ask|why is it slow?"}},
       }) {
    EXPECT_EQ(run(ops, c.panel, c.cmd), c.want) << c.cmd;
  }
}

// The four prefixes differ in input and target. "|" feeds body text and targets a span, "<" feeds
// nothing but targets a span, ">" feeds the selection and has no span, and "!" has neither. The
// two that target a span do nothing without a panel, whereas ">" still runs, in ".". A prefix
// followed by nothing but blanks calls no operation.
TEST(CommandsDispatch, ShellFormsTakeTheirInputAndTarget) {
  Recording_ops ops;
  ops.panels[1] = snap(1, "TEXT", "pear\napple\n");
  struct Case {
    std::optional<std::int64_t> panel;
    std::string cmd, sel;
    std::int64_t lo, hi;
    std::vector<std::string> want;
  };
  // The body "pear\napple\n" is 11 bytes long, with "apple" starting at 5. For "|", the empty
  // range 0-0 means the whole body, hence 0-11, and 5-11 feeds only "apple\n". For "<", an empty
  // range stays an insertion point, 3-3, and an end beyond the body is cut back, so 9-99 becomes
  // 9-11.
  for (auto& c : std::vector<Case>{
           {1, "|sort", "", 0, 0, {"shell sort <pear\napple\n> 0-11 in src"}},
           {1, "| sort ", "", 5, 11, {"shell sort <apple\n> 5-11 in src"}},
           {1, "|   ", "", 0, 0, {}},
           {std::nullopt, "|sort", "", 0, 0, {}},
           {1, "<date", "", 3, 3, {"shell date <> 3-3 in src"}},
           {1, "<date", "", 9, 99, {"shell date <> 9-11 in src"}},
           {std::nullopt, "<date", "", 0, 0, {}},
           {1, ">wc -l", "a\nb\n", 0, 4, {"shell wc -l <a\nb\n> errors in src"}},
           {std::nullopt, ">wc -l", "x", 0, 1, {"shell wc -l <x> errors in ."}},
           {1, "!ls", "", 0, 0, {"shell ls <> errors in src"}},
           {1, "!", "", 0, 0, {}},
       }) {
    EXPECT_EQ(run(ops, c.panel, c.cmd, "", c.sel, c.lo, c.hi), c.want) << c.cmd;
  }
}

// The words the system's programs send to a panel reach that panel's program or nobody: with the
// panel gone, or no program there to take them, their agent-chosen text never becomes a command.
TEST(CommandsDispatch, InternalWordsAndWordsForAClosedPanelNeverRunAsCommands) {
  // Only panel 1 exists, so the cases that name panel 7 refer to a panel that is gone. Both masks
  // start at 0, leaving no program to take a word.
  Recording_ops ops;
  ops.panels[1] = snap(1, "AI AGENT");
  // The J delimiter is needed because the text itself contains a parenthesis followed by a quote,
  // which would end a plain raw string early. The text holds both forms of shell substitution, so
  // it would have an effect if it ever reached a shell.
  const std::string planted = R"J({"agent-name":"$(touch planted)","plan":[{"content":"`touch planted`"}]})J";
  struct Case {
    std::optional<std::int64_t> panel;
    std::string cmd, arg;
    std::vector<std::string> want;
  };
  // The payload is tried both inside cmd and as a separate arg, since the dispatch joins the two
  // before splitting off the word. An empty expectation demands that no operation at all is
  // called, not even a status line.
  for (auto& c : std::vector<Case>{
           {1, "AgentTelemetry " + planted, "", {}},
           {std::nullopt, "AgentTelemetry " + planted, "", {}},
           {std::nullopt, "AgentTelemetry", planted, {}},
           {1, "AgentAttachFile", "/tmp/$(touch planted)", {}},
           {std::nullopt, "AgentPasteClipboard", "", {}},
           {std::nullopt, "@ui:cb:3", "$(touch planted)", {}},
           // Panel 7 has closed: even a plain command clicked there is not run elsewhere.
           {7, "touch planted", "", {}},
           {7, "Put", "", {}},
           // A command typed where no panel is meant still runs.
           {std::nullopt, "touch made", "", {"shell touch made <> errors in ."}},
       }) {
    EXPECT_EQ(run(ops, c.panel, c.cmd, c.arg), c.want) << c.cmd << " " << c.arg;
  }
  // With the panel's program there, the word is its own.
  ops.vm_mask = hook_on_exec;
  // The mask is set only after the loop, because its panel 1 cases depend on nobody taking the
  // word. The offer carries word, rest and selection; the selection is empty here, hence the
  // trailing bar.
  EXPECT_EQ(run(ops, 1, "AgentTelemetry {}"), std::vector<std::string>{"vm on-exec AgentTelemetry|{}|"});
}

// A word a program sent (a Janet program's Trigger_exec, a node's program, a canvas's hit box) runs
// as a built-in or as the panel's own program's word, never as a shell command: the same text from
// the user runs.
TEST(CommandsDispatch, AProgramsWordsNeverRunAsShellCommands) {
  Recording_ops ops;
  ops.panels[1] = snap(1, "TEXT", "pear\napple\n");
  // Builds the expected line with the dispatch's own refusal function, so the test pins down which
  // word is named but not the wording around it. That word is the text up to the first space: ">wc
  // -l" is refused as ">wc".
  const auto refused = [](std::string_view word) { return std::vector<std::string>{"status " + program_shell_refusal(word)}; };
  struct Case {
    std::string cmd;
    std::vector<std::string> program, user;
  };
  // Each text is paired with its result from a program and from the user, so a refusal cannot come
  // from the text being unrunnable. "Bg" with a command is refused to a program because it would
  // run one, while a bare "Bg" has nothing to run and gives both sides the usage line.
  for (auto& c : std::vector<Case>{
           {"$(touch planted)", refused("$(touch"), {"shell $(touch planted) <> errors in src"}},
           {"touch planted", refused("touch"), {"shell touch planted <> errors in src"}},
           {"|sort", refused("|sort"), {"shell sort <pear\napple\n> 0-11 in src"}},
           {"<date", refused("<date"), {"shell date <> 0-0 in src"}},
           {">wc -l", refused(">wc"), {"shell wc -l <> errors in src"}},
           {"!ls", refused("!ls"), {"shell ls <> errors in src"}},
           {"Bg touch planted", refused("Bg"), {"bg touch planted"}},
           {"Bg", {"status " + std::string(bg_usage)}, {"status " + std::string(bg_usage)}},
           // Built-in words are a program's as well as the user's.
           {"Put", {"file Put|"}, {"file Put|"}},
           {"RunAll", {"runall -"}, {"runall -"}},
       }) {
    ops.calls.clear();
    // Calls handle_exec directly because run has no parameter for the origin; that is also why the
    // calls are cleared by hand just before.
    handle_exec(ops, msg::Exec_event{1, c.cmd, "", "", 0, 0, Panel_ipc::WordOrigin::Program});
    EXPECT_EQ(ops.calls, c.program) << "program: " << c.cmd;
    EXPECT_EQ(run(ops, 1, c.cmd), c.user) << "user: " << c.cmd;
  }
  // What the panel's program takes is its own, whatever it looks like.
  ops.app_mask = hook_on_exec;
  // Without this the "runall -" left by the last user case would still stand in front of the new
  // record.
  ops.calls.clear();
  handle_exec(ops, msg::Exec_event{1, "touch planted", "", "", 0, 0, Panel_ipc::WordOrigin::Program});
  EXPECT_EQ(ops.calls, std::vector<std::string>{"app on-exec touch|planted|"});
}

// The offer comes before the built-in route unless the word is reserved, and its mask depends on
// the word. Frob is taken by an app with only the render hook, but "@ui:click" needs on-exec and
// is dropped otherwise. When both the app and the VM would accept, only the app's record appears.
TEST(CommandsDispatch, JanetProgramsAreOfferedUnreservedWordsByHookMask) {
  Recording_ops ops;
  ops.panels[1] = snap(1, "NOTEBOOK");
  ops.panels[2] = snap(2, "AI AGENT");
  struct Case {
    int app, vm;
    std::int64_t panel;
    std::string cmd;
    std::vector<std::string> want;
  };
  for (auto& c : std::vector<Case>{
           {hook_on_exec, 0, 1, "Run", {"app on-exec Run||sel"}},
           {hook_on_exec, 0, 1, "Run x", {"na Run <program>"}},  // reserved with a rest
           {hook_render, 0, 1, "Frob a", {"app on-exec Frob|a|sel"}},
           {hook_render, 0, 1, "@ui:click", {}},  // a widget's word that nothing takes is dropped
           {hook_on_exec, 0, 1, "@ui:click", {"app on-exec @ui:click||sel"}},
           {hook_on_exec, 0, 1, "Clear", {"app on-exec Clear||sel"}},
           {hook_on_exec, 0, 2, "Clear", {"agent Clear|"}},  // an agent word on an agent panel
           {hook_on_exec, 0, 1, "Settings", {"settings Settings|"}},
           {0, hook_on_exec, 1, "Frob", {"vm on-exec Frob||sel"}},
           {0, 8, 1, "Put", {"file Put|"}},  // the VM's mask has neither on-exec nor render
           {hook_on_exec, hook_on_exec, 1, "Frob", {"app on-exec Frob||sel"}},
       }) {
    // Both masks are set again for each case, so nothing carries over from the case before.
    ops.app_mask = c.app;
    ops.vm_mask = c.vm;
    // The selection "sel" appears as the third offered argument: "Frob a" gives "Frob|a|sel".
    EXPECT_EQ(run(ops, c.panel, c.cmd, "", "sel"), c.want) << c.cmd;
  }
  // Without a panel nothing is offered.
  ops.app_mask = hook_on_exec;
  // Both masks are still on-exec at this point, the VM's from the last case, so the shell line
  // proves that the missing panel alone prevents the offer.
  EXPECT_EQ(run(ops, std::nullopt, "Frob"), std::vector<std::string>{"shell Frob <> errors in ."});
}

// Checks the predicate on its own, without a fake. A reserved word is kept from the panel's
// programs, and the answer can hinge on all three arguments.
TEST(CommandsDispatch, ReservedWordsAndTheirConditions) {
  auto agent = std::optional(snap(1, "AI AGENT"));
  auto game = std::optional(snap(1, "SHM 60FPS"));
  auto plain = std::optional(snap(1, "NOTEBOOK"));
  struct Case {
    std::string_view word, rest;
    std::optional<PanelSnapshot> panel;
    bool want;
  };
  // The pairs isolate one condition each: Run is reserved only when it has a rest, Level2 only on
  // the game panel and Send only on the agent panel. Put is a built-in yet not reserved, so a
  // program with a suitable hook may take it first. Dump, RunAll, +Tutorial and ThemeChanged are
  // reserved even with no panel.
  for (auto& c : std::vector<Case>{{"Dump", "", std::nullopt, true},     {"Run", "", plain, false},
                                   {"Run", "x", plain, true},            {"RunAll", "x", std::nullopt, true},
                                   {"Level2", "", game, true},           {"Level2", "", plain, false},
                                   {"Send", "", agent, true},            {"Send", "", plain, false},
                                   {"Put", "", plain, false},            {"+Tutorial", "", std::nullopt, true},
                                   {"ThemeChanged", "", std::nullopt, true}}) {
    EXPECT_EQ(is_reserved(c.word, c.rest, c.panel), c.want) << c.word << " " << c.rest;
  }
}

}  // namespace
