/*
 * Turns a tree of Command values into CLI11 apps, parses a command line against them and hands
 * back one action with its arguments, or a status. parse builds the nodes, lets CLI11 read the
 * words, finds the deepest command reached and copies its results into Args, so the apps can go
 * when it returns. run prints what parse wrote and then calls the action. The Command tree must
 * stay alive during parsing, because the nodes and the help formatter point into it. Shell
 * completion walks the same tree without CLI11.
 */
#include "mox_platform/cli.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <deque>
#include <iomanip>
#include <map>
#include <memory>
#include <span>
#include <sstream>

namespace Cli {

namespace {

bool is_positional(std::string_view names) { return !names.empty() && names.front() != '-'; }

std::vector<std::string> split_names(std::string_view names) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= names.size()) {
    size_t comma = names.find(',', start);
    if (comma == std::string_view::npos) comma = names.size();
    if (comma > start) out.emplace_back(names.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

// One CLI11 app per command, with the options it created, kept so the results can be read
// back after parsing.
struct Node {
  const Command* command = nullptr;
  CLI::App* app = nullptr;
  // The CLI::Option is null for a Rest positional, which is never registered with CLI11 as an
  // option. The Opt pointers lead into the caller's Command tree.
  std::vector<std::pair<const Opt*, CLI::Option*>> options;
  std::vector<std::unique_ptr<Node>> children;
};

// CLI11's help with what it cannot know of this tree: the words a Rest positional takes (CLI11
// only sees a prefix command), and a subcommand whose names fill their column keeps its
// description apart instead of running into it.
class Help_formatter : public CLI::Formatter {
 public:
  void add_rest(const CLI::App* app, const Opt* o) { rests_[app].push_back(o); }

  std::string make_usage(const CLI::App* app, std::string name) const override {
    std::string usage = CLI::Formatter::make_usage(app, name);
    auto it = rests_.find(app);
    if (it == rests_.end() || !app->get_usage().empty()) return usage;
    std::string words;
    for (const Opt* o : it->second) words += " [" + o->names + "...]";
    // The words go in before the trailing newlines, so a Rest named ARGS turns "p [OPTIONS]" into
    // "p [OPTIONS] [ARGS...]" on the same line.
    usage.insert(usage.find_last_not_of('\n') + 1, words);
    return usage;
  }

  std::string make_positionals(const CLI::App* app) const override {
    std::string out = CLI::Formatter::make_positionals(app);
    auto it = rests_.find(app);
    if (it == rests_.end()) return out;
    // CLI11 returns nothing when the app has no positional it knows, so the heading is missing
    // too.
    if (out.empty()) out = "\n" + get_label("POSITIONALS") + ":\n";
    for (const Opt* o : it->second) out += column_line("  " + o->names + " ...", o->help);
    return out;
  }

  std::string make_subcommand(const CLI::App* sub) const override {
    return column_line("  " + sub->get_display_name(true) + (sub->get_required() ? " " + get_label("REQUIRED") : ""),
                       sub->get_description());
  }

 private:
  // The left text padded to the column, or on a line of its own when it fills the column.
  std::string column_line(const std::string& left, const std::string& desc) const {
    std::stringstream out;
    out << std::setw(static_cast<int>(column_width_)) << std::left << left;
    // With a column of 30, a left text of 12 characters is padded and the description follows on
    // its line. One of 30 or more gets a newline, and then the description's first line needs the
    // indent as well.
    const bool own_line = left.size() >= column_width_;
    if (own_line) out << '\n';
    CLI::detail::streamOutAsParagraph(out, desc, right_column_width_, std::string(column_width_, ' '), !own_line);
    out << '\n';
    return out.str();
  }

  std::map<const CLI::App*, std::vector<const Opt*>> rests_;
};

void add_options(Node& node, Help_formatter& help) {
  CLI::App& app = *node.app;
  for (const Opt& o : node.command->options) {
    if (o.kind == Kind::Rest) {
      // Everything from the first word the command does not know passes through untouched.
      app.prefix_command();
      help.add_rest(&app, &o);
      node.options.emplace_back(&o, nullptr);
      continue;
    }
    CLI::Option* opt = nullptr;
    if (o.kind == Kind::Flag) {
      opt = app.add_flag(o.names, o.help);
    } else {
      opt = app.add_option(o.names, o.help);
      opt->type_size(1);
      opt->expected(1);
      if (o.kind == Kind::Integer) opt->check(CLI::TypeValidator<long long>("INT"));
      if (o.kind == Kind::Float) opt->check(CLI::TypeValidator<double>("FLOAT"));
      // This only feeds the help; collect puts the default in when the option was not given.
      if (o.default_value) opt->default_str(*o.default_value);
    }
    // A second occurrence adds a value for Repeat and is a usage error for the other kinds, flags
    // included.
    if (o.kind == Kind::Repeat) {
      opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    } else {
      opt->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    }
    if (o.required) opt->required();
    node.options.emplace_back(&o, opt);
  }
}

// The subcommand a word names, by name or alias.
const Command* named_subcommand(const Command& cmd, std::string_view word) {
  for (const Command& sub : cmd.subcommands)
    if (sub.name == word || std::ranges::find(sub.aliases, word) != sub.aliases.end()) return &sub;
  return nullptr;
}

// `path` holds the words that follow the command on the command line. When the first names one
// of its subcommands, the parser can select no other, so only that one is built: a command line
// pays for its own branch of the tree, not for every command the program has. Any other word
// builds them all, so that help and errors see the whole tree.
std::unique_ptr<Node> build(const Command& cmd, CLI::App* app, Help_formatter& help,
                            std::span<const std::string> path = {}) {
  auto node = std::make_unique<Node>();
  node->command = &cmd;
  node->app = app;
  add_options(*node, help);
  const Command* only = path.empty() ? nullptr : named_subcommand(cmd, path.front());
  for (const Command& sub : cmd.subcommands) {
    if (only && &sub != only) continue;
    CLI::App* child = app->add_subcommand(sub.name, sub.help);
    for (const auto& a : sub.aliases) child->alias(a);
    // For the words net add x, the root builds only net, net builds only add, and add looks for x.
    // Once a word names no subcommand the path is dropped, so everything below is built whole.
    node->children.push_back(build(sub, child, help, only ? path.subspan(1) : std::span<const std::string>{}));
  }
  // None is allowed here so that parse can choose between the group's own action and the
  // missing-subcommand message.
  if (cmd.is_group()) app->require_subcommand(0, 1);
  return node;
}

// The deepest command the parser selected.
Node* selected(Node& node) {
  // Also used after a failed parse, where it gives the command reached before the error. A group
  // with no subcommand parsed is itself the answer.
  for (auto& child : node.children)
    if (child->app->parsed()) return selected(*child);
  return &node;
}

Args collect(const Node& node) {
  Args args;
  for (const auto& [o, opt] : node.options) {
    std::string key = option_key(o->names);
    if (o->kind == Kind::Rest) {
      args.set(key, node.app->remaining());
      continue;
    }
    if (o->kind == Kind::Flag) {
      // An absent flag is stored as an empty list, which Args::has treats as not given.
      args.set(key, opt->count() > 0 ? std::vector<std::string>{"true"} : std::vector<std::string>{});
      continue;
    }
    if (opt->count() > 0) {
      args.set(key, opt->results());
    } else if (o->default_value) {
      args.set(key, {*o->default_value});
    }
  }
  return args;
}

std::string usage_line(const CLI::App& app) {
  std::istringstream help(app.help());
  std::string line;
  while (std::getline(help, line))
    if (line.rfind("Usage:", 0) == 0) return line;
  return "Usage: " + app.get_name() + " [OPTIONS]";
}

std::string program_path(const Node& node) {
  std::string path;
  // Climbs from the command to the root and puts each name in front: add, then net add, then tool
  // net add.
  for (const CLI::App* a = node.app; a != nullptr; a = a->get_parent()) path = a->get_name() + (path.empty() ? "" : " " + path);
  return path;
}

}  // namespace

std::string option_key(std::string_view names) {
  // The first long name wins wherever it stands, then the first short one, then the bare word:
  // "-c,--connect" gives connect, "-v" gives v and "PATH" gives PATH.
  auto parts = split_names(names);
  for (const auto& p : parts)
    if (p.rfind("--", 0) == 0) return p.substr(2);
  for (const auto& p : parts)
    if (!p.empty() && p[0] == '-') return p.substr(1);
  return parts.empty() ? std::string() : parts.front();
}

void Args::set(std::string key, std::vector<std::string> values) { values_[std::move(key)] = std::move(values); }

bool Args::has(std::string_view key) const {
  auto it = values_.find(key);
  return it != values_.end() && !it->second.empty();
}

std::optional<std::string> Args::text(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

std::string Args::text_or(std::string_view key, std::string_view fallback) const {
  auto v = text(key);
  return v ? *v : std::string(fallback);
}

std::optional<long long> Args::integer(std::string_view key) const {
  auto v = text(key);
  if (!v) return std::nullopt;
  long long n = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  // The whole text must convert and fit: "12x" and a number beyond long long both give nullopt,
  // the same as an absent key.
  if (ec != std::errc() || end != v->data() + v->size()) return std::nullopt;
  return n;
}

std::optional<double> Args::number(std::string_view key) const {
  auto v = text(key);
  if (!v) return std::nullopt;
  double d = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), d);
  if (ec != std::errc() || end != v->data() + v->size()) return std::nullopt;
  return d;
}

bool Args::flag(std::string_view key) const { return has(key); }

const std::vector<std::string>& Args::list(std::string_view key) const {
  // The result is a reference, so an absent key needs a list that outlives the call. Otherwise the
  // reference is tied to this Args.
  static const std::vector<std::string> none;
  auto it = values_.find(key);
  return it == values_.end() ? none : it->second;
}

Parsed parse(const Command& root, const std::vector<std::string>& argv_in, std::string_view version,
             std::string& out, std::string& err) {
  std::vector<std::string> argv = argv_in;
  // A group with a default command: a command line without a command word is that command's.
  if (root.default_subcommand) {
    bool help = !argv.empty() && (argv[0] == "-h" || argv[0] == "--help" || argv[0] == "--version");
    // With serve as the default, "--port 80" becomes "serve --port 80" and an empty line becomes
    // "serve". A first word without a dash is left for the parser to judge.
    if (!help && (argv.empty() || argv[0].starts_with("-"))) argv.insert(argv.begin(), *root.default_subcommand);
  }

  CLI::App app{root.help, root.name};
  app.set_version_flag("--version", std::string(version));
  auto help = std::make_shared<Help_formatter>();
  // Set before build, since subcommands take over their parent's formatter when they are added.
  // build still fills in the Rest words through the shared object.
  app.formatter(help);
  auto tree = build(root, &app, *help, argv);
  // Handled by run before any parsing, so CLI11 cannot list it among the options. Set once the
  // subcommands exist, which would otherwise inherit it.
  app.footer("Shell completion: " + root.name + " --completion-script bash|zsh prints a script to source.");

  // CLI11 takes the words in reverse order.
  std::vector<std::string> words(argv.rbegin(), argv.rend());
  Parsed result;
  try {
    // CLI11 reports help and version requests as exceptions derived from ParseError, so their
    // handlers must come before the general one.
    app.parse(words);
  } catch (const CLI::CallForHelp&) {
    // The root passes this on to the subcommand already parsed, so tool net --help shows the help
    // of net.
    out = app.help();
    result.status = exit_ok;
    return result;
  } catch (const CLI::CallForAllHelp&) {
    out = app.help("", CLI::AppFormatMode::All);
    result.status = exit_ok;
    return result;
  } catch (const CLI::CallForVersion&) {
    out = std::string(root.name) + " " + std::string(version) + "\n";
    result.status = exit_ok;
    return result;
  } catch (const CLI::ParseError& e) {
    Node* where = selected(*tree);
    err = std::string(e.what()) + "\n" + usage_line(*where->app) + "\nRun '" + program_path(*where) +
          " --help' for more information.\n";
    result.status = exit_usage;
    return result;
  }

  Node* node = selected(*tree);
  // A group with an action of its own runs it like a leaf. Without one the status is exit_failure,
  // not the exit_usage of a parse error.
  if (node->command->is_group() && !node->command->action) {
    err = std::string(missing_subcommand_text) + "\n" + node->app->help();
    result.status = exit_failure;
    return result;
  }
  result.args = collect(*node);
  result.action = node->command->action;
  return result;
}

int run(const Command& root, int argc, char** argv, std::string_view version) {
  std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  // Taken only as the first word, before any parsing. A missing shell becomes an empty string,
  // which completion_script refuses.
  if (!words.empty() && words[0] == "--completion-script") {
    auto script = completion_script(root, words.size() > 1 ? words[1] : "");
    if (!script || words.size() > 2) {
      std::fprintf(stderr, "--completion-script: expected one shell, bash or zsh\n");
      return exit_usage;
    }
    std::fputs(script->c_str(), stdout);
    return exit_ok;
  }
  std::string out, err;
  Parsed p = parse(root, words, version, out, err);
  std::fputs(out.c_str(), stdout);
  std::fputs(err.c_str(), stderr);
  std::fflush(stdout);
  if (!p.action) return p.status;
  return p.action(p.args);
}

namespace {

void completion_cases(const Command& cmd, const std::string& path, std::string& cases) {
  std::string words;
  auto add = [&](const std::string& w) { words += (words.empty() ? "" : " ") + w; };
  for (const Command& sub : cmd.subcommands) {
    add(sub.name);
    for (const auto& a : sub.aliases) add(a);
  }
  for (const Opt& o : cmd.options)
    if (!is_positional(o.names))
      for (const auto& n : split_names(o.names))
        if (n.starts_with("--")) add(n);
  add("--help");
  cases += "    \"" + path + "\") echo \"" + words + "\" ;;\n";
  // Each name gets its own path, so with net/n and add/a the command add appears under four: net
  // add, net a, n add and n a.
  for (const Command& sub : cmd.subcommands) {
    std::vector<std::string> names{sub.name};
    names.insert(names.end(), sub.aliases.begin(), sub.aliases.end());
    for (const auto& n : names) completion_cases(sub, path.empty() ? n : path + " " + n, cases);
  }
}

}  // namespace

std::optional<std::string> completion_script(const Command& root, std::string_view shell) {
  if (shell != "bash" && shell != "zsh") return std::nullopt;
  std::string fn;
  // A dash in the program name becomes an underscore in the function names: my-tool gives
  // _my_tool_words.
  for (char c : root.name) fn += (c == '-' ? '_' : c);
  std::string cases;
  completion_cases(root, "", cases);
  std::string s;
  // bashcompinit gives zsh the bash-style complete that the rest of the script uses.
  if (shell == "zsh") s += "autoload -U +X bashcompinit && bashcompinit\n";
  s += "_" + fn + "_words() {\n  case \"$1\" in\n" + cases + "    *) echo \"\" ;;\n  esac\n}\n";
  // Rebuilds the command path from the words before the cursor. For tool --port 80 net, --port is
  // skipped for its dash, 80 is not among the root's words, and net becomes the path whose words
  // are offered. The spaces around the list and the word make only whole words match.
  s += "_" + fn + "_complete() {\n"
       "  local cur=${COMP_WORDS[COMP_CWORD]} path=\"\" i w\n"
       "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
       "    w=${COMP_WORDS[i]}\n"
       "    case \"$w\" in -*) continue ;; esac\n"
       "    case \" $(_" + fn + "_words \"$path\") \" in *\" $w \"*) path=\"${path:+$path }$w\" ;; esac\n"
       "  done\n"
       "  COMPREPLY=($(compgen -W \"$(_" + fn + "_words \"$path\")\" -- \"$cur\"))\n"
       "}\n";
  s += "complete -F _" + fn + "_complete " + root.name + "\n";
  return s;
}

}  // namespace Cli
