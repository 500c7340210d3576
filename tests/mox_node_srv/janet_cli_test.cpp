// The `janet` command tools, driven in-process with files for their standard streams.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "mox_native_core/ipc.hpp"
#include "mox_native_core/janet.hpp"
#include "mox_node_srv/janet/janet_cli.hpp"
#include "mox_proto/panel_ipc/message.hpp"
#include "srv_common_fixture.hpp"

namespace {

using namespace Janet_cli;
namespace Ipc = Mox_native_core::Ipc;
using srv_test::Temp_dir;
using srv_test::write_file;

std::string read_back(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) s.append(buf, n);
  return s;
}

std::string read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// Waits until a file of that name in dir is opened after this call; false after a generous deadline.
bool opened_after(const std::string& dir, const std::string& name) {
  const int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (in < 0) return false;
  bool seen = false;
  if (::inotify_add_watch(in, dir.c_str(), IN_OPEN) >= 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    alignas(inotify_event) char buf[4096];
    while (!seen && std::chrono::steady_clock::now() < deadline) {
      pollfd p{in, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::read(in, buf, sizeof buf);
      for (char* at = buf; n > 0 && at < buf + n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(at);
        if (ev->len && name == ev->name) seen = true;
        at += sizeof(inotify_event) + ev->len;
      }
    }
  }
  ::close(in);
  return seen;
}

// Output and error output in temporary files, input from a pipe already closed at its far end;
// no desktop and no control server are found, not even the last one a multiplexer of this user
// published in the home directory.
class JanetCli : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("MOX_HOME", dir_.path()).set("MOX_SOCK", std::nullopt).set("MOX_CTL_SOCK", std::nullopt);
    env_.set("HOME", dir_.path()).set("MOX_MUX_DIR", std::nullopt);
    out_ = std::tmpfile();
    err_ = std::tmpfile();
    set_input("");
  }
  void TearDown() override {
    std::fclose(out_);
    std::fclose(err_);
    if (in_) std::fclose(in_);
  }
  void set_input(const std::string& text) {
    if (in_) std::fclose(in_);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fds[1]);
    in_ = ::fdopen(fds[0], "r");
  }
  Streams io() const { return {in_, out_, err_}; }
  std::string out() { return read_back(out_); }
  std::string err() { return read_back(err_); }
  // Fresh streams between the cases of a table.
  void reset() {
    std::fclose(out_);
    std::fclose(err_);
    out_ = std::tmpfile();
    err_ = std::tmpfile();
  }
  Opt_text root() const { return dir_.path(); }
  // Polls the error output, which a tool running on another thread writes and flushes, until it
  // holds the text; false after a deadline generous enough for a loaded machine.
  bool err_shows(const std::string& text) const {
    const std::string path = "/proc/self/fd/" + std::to_string(::fileno(err_));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (read_text(path).find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  Temp_dir dir_;
  srv_test::Env_guard env_;
  std::FILE* in_ = nullptr;
  std::FILE* out_ = nullptr;
  std::FILE* err_ = nullptr;
};

TEST(JanetCliText, QuotingAndBalance) {
  struct Quote {
    std::string text, quoted;
  } quotes[] = {
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"t\tn\nr\r", "\"t\\tn\\nr\\r\""},
      {"\x01\xff", "\"\x01\xff\""},
  };
  for (const auto& q : quotes) EXPECT_EQ(janet_quote_string(q.text), q.quoted) << q.text;

  struct Balance {
    std::string text;
    bool balanced;
  } cases[] = {
      {"", true},
      {"(+ 1 2)", true},
      {"(", false},
      {"(\"(\")", true},          // the bracket in the string does not count
      {"(# )\n", false},          // nor does the one in the comment
      {"(# )\n)", true},          // a newline ends the comment
      {")", true},                // surplus closers count as balanced
      {"\"open", false},
      {"\"esc \\\" (\"", true},   // an escaped quote does not end the string
      {"[{(", false},
      {"[{()}]", true},
  };
  for (const auto& c : cases) EXPECT_EQ(forms_balanced(c.text), c.balanced) << c.text;
}

TEST(JanetCliText, SocketAndRootResolution) {
  Temp_dir d;
  srv_test::Env_guard env;
  // A desktop another process runs publishes its address under the home directory: this one is empty.
  env.set("MOX_HOME", d.path()).set("MOX_SOCK", std::nullopt).set("HOME", d.path()).set("MOX_MUX_DIR", std::nullopt);
  EXPECT_EQ(resolve_sock_and_root(std::nullopt, std::nullopt).root, ".");
  EXPECT_EQ(resolve_sock_and_root(std::nullopt, "  ").root, ".");
  const auto sr = resolve_sock_and_root("/run/x.sock", " " + d.path() + "\n");
  EXPECT_EQ(sr.root, d.path());
  EXPECT_EQ(sr.sock, "/run/x.sock");
  EXPECT_EQ(resolve_sock_and_root(std::nullopt, d.path()).sock, "");
  env.set("MOX_SOCK", "/run/env.sock");
  EXPECT_EQ(resolve_sock_and_root(std::nullopt, d.path()).sock, "/run/env.sock");
}

TEST_F(JanetCli, EvalPrintsOutputErrorsAndValue) {
  struct Case {
    std::string code;
    bool print;
    int status;
    std::string out, err_part;
  } cases[] = {
      {"(+ 1 2)", true, 0, "3\n", ""},
      {"(+ 1 2)", false, 0, "", ""},
      // Code that printed something does not get its value printed after it.
      {"(print \"hi\") 5", true, 0, "hi\n", ""},
      {"(print \"hi\") 5", false, 0, "hi\n", ""},
      {"(error \"boom\")", true, 1, "", "boom"},
      {"(+ 1", true, 1, "", "<eval>"},
  };
  for (const auto& c : cases) {
    reset();
    EXPECT_EQ(eval_code(std::nullopt, root(), std::nullopt, c.print, c.code, io()), c.status) << c.code;
    EXPECT_EQ(out(), c.out) << c.code;
    const std::string e = err();
    EXPECT_NE(e.find(c.err_part), std::string::npos) << c.code << ": " << e;
    if (!e.empty()) {
      EXPECT_TRUE(e.ends_with("\n")) << e;
    }
  }
}

TEST_F(JanetCli, HostOperationsServeTheLocalHostWithoutADesktop) {
  {
    std::ofstream(dir_.path() + "/a.txt") << "alpha";
  }
  EXPECT_EQ(eval_code(std::nullopt, root(), std::nullopt, false,
                      "(print (get (mox/host-read \"local\" \"a.txt\") :content))", io()),
            0)
      << err();
  EXPECT_EQ(out(), "alpha\n");
}

// The temporary control server costs a socket and a thread, so a run brings it up only when its
// code looks for a control server; the sockets of this process live in a runtime directory of
// the test's own, where the code itself counts them.
TEST_F(JanetCli, TemporaryControlServerStartsWhenTheCodeAsksForIt) {
  env_.set("XDG_RUNTIME_DIR", dir_.path());
  {
    std::ofstream(dir_.path() + "/a.txt") << "alpha";
  }
  const std::string prologue =
      "(def d (string (os/getenv \"XDG_RUNTIME_DIR\") \"/mox\"))\n"
      "(defn socks [] (length (or (try (os/dir d) ([_] nil)) [])))\n";
  struct Case {
    std::string code, out;
  } cases[] = {
      {"(print (socks))", "0\n"},
      {"(print (socks) \" \" (string/has-prefix? d (mox/default-ctl-sock)) \" \" (socks))", "0 true 1\n"},
      // Started late, the server still serves the host operations.
      {"(print (socks)) (print (get (mox/host-read \"local\" \"a.txt\") :content) \" \" (socks))",
       "0\nalpha 1\n"},
  };
  const std::string script = dir_ / "ctl.janet";
  for (const auto& c : cases) {
    reset();
    EXPECT_EQ(eval_code(std::nullopt, root(), std::nullopt, false, prologue + c.code, io()), 0) << c.code << err();
    EXPECT_EQ(out(), c.out) << "eval " << c.code;
    reset();
    write_file(script, prologue + c.code);
    EXPECT_EQ(run_file(std::nullopt, root(), {}, script, io()), 0) << c.code << err();
    EXPECT_EQ(out(), c.out) << "run " << c.code;
  }
}

TEST_F(JanetCli, RunFileScriptsAndArguments) {
  const std::string script = dir_ / "s.janet";
  struct Case {
    std::string text;
    std::vector<std::string> args;
    int status;
    std::string out, err_part;
  } cases[] = {
      {"#!/usr/bin/env mox janet run", {}, 0, "", ""},
      {"#!/usr/bin/env mox janet run\n(print \"after\")", {}, 0, "after\n", ""},
      // The arguments arrive as they were given, one string each, in order.
      {"(each a mox/args (print \"<\" a \">\")) (print (length mox/args))",
       {"a b", "say \"hi\""},
       0,
       "<a b>\n<say \"hi\">\n2\n",
       ""},
      {"(print (length mox/args))", {}, 0, "0\n", ""},
      // The "#!" line stays a line: the error is reported on line 3 of the file.
      {"#!/bin/x\n\n(error \"bad\")", {}, 1, "", "line 3"},
      {"(+ 1 2)", {}, 0, "", ""},  // the value of a script is not printed
  };
  for (const auto& c : cases) {
    reset();
    write_file(script, c.text);
    EXPECT_EQ(run_file(std::nullopt, root(), c.args, script, io()), c.status) << c.text;
    EXPECT_EQ(out(), c.out) << c.text;
    const std::string e = err();
    EXPECT_NE(e.find(c.err_part), std::string::npos) << c.text << ": " << e;
    if (c.err_part.empty()) {
      EXPECT_EQ(e, "") << c.text;
    }
  }
  reset();
  EXPECT_EQ(run_file(std::nullopt, root(), {}, dir_ / "missing.janet", io()), 1);
  EXPECT_EQ(err(), "mox janet: cannot read '" + (dir_ / "missing.janet") + "'\n");
}

TEST_F(JanetCli, ReplCollectsFormsOverLines) {
  set_input(
      "(do\n"
      "(print \"a\")\n"
      "(error \"boom\"))\n"
      "\n"
      "(def x 2)\n"
      "(+ x\n"
      "3)\n"
      "(print `(`)");  // unbalanced by bracket count, so evaluated at end of input
  run_repl(std::nullopt, root(), io());
  // Not a terminal: no banner, no prompts. Definitions persist between forms.
  EXPECT_EQ(out(), "a\n=> 2\n=> 5\n(\n");
  const std::string e = err();
  EXPECT_NE(e.find("boom"), std::string::npos) << e;
  EXPECT_NE(e.find("repl:3"), std::string::npos) << e;
}

TEST_F(JanetCli, FormatFilesAndStandardInput) {
  const std::string messy = "(defn f [x]\n(+ x 1))\n";
  const auto formatted = Mox_native_core::Janet::format(messy, true);
  ASSERT_TRUE(formatted.has_value());
  ASSERT_NE(*formatted, messy);
  const std::string a = dir_ / "a.janet", b = dir_ / "b.janet", bad = dir_ / "bad.janet";
  const std::string missing = dir_ / "missing.janet";
  const std::string unparseable = "(defn f [x";

  struct Case {
    bool check, write;
    std::vector<std::string> paths;
    int status;
    std::string out, err;
    std::string a_after;  // a.janet's content afterwards
  } cases[] = {
      {true, false, {a, b}, 1, "", a + ": needs formatting\n", messy},
      {true, true, {a}, 1, "", a + ": needs formatting\n", messy},  // check wins: nothing written
      {false, false, {a}, 0, *formatted, "", messy},
      {false, true, {missing, a, b}, 1, "", "mox janet format: cannot read '" + missing + "'\n", *formatted},
      {true, false, {b}, 0, "", "", messy},
  };
  for (const auto& c : cases) {
    reset();
    write_file(a, messy);
    ::chmod(a.c_str(), 0640);
    write_file(b, *formatted);
    EXPECT_EQ(format_source(c.check, c.write, c.paths, io()), c.status);
    EXPECT_EQ(out(), c.out);
    EXPECT_EQ(err(), c.err);
    EXPECT_EQ(read_text(a), c.a_after);
  }
  // A rewrite keeps the file's permission bits.
  struct stat st {};
  ASSERT_EQ(::stat(a.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // A formatted file is left alone: the same file, not a copy renamed over it.
  struct stat before {}, after {};
  ::stat(b.c_str(), &before);
  EXPECT_EQ(format_source(false, true, {b}, io()), 0);
  ::stat(b.c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);

  // A file reached through a symbolic link is formatted where it lives; the link stays a link.
  const std::string target = dir_ / "real.janet", link = dir_ / "link.janet";
  write_file(target, messy);
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(format_source(false, true, {link}, io()), 0);
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(read_text(target), *formatted);

  reset();
  write_file(bad, unparseable);
  EXPECT_EQ(format_source(false, false, {bad}, io()), 1);
  EXPECT_TRUE(err().starts_with("mox janet format (" + bad + "): "));

  struct Stdin_case {
    bool check, write;
    std::string input;
    int status;
    std::string out, err_prefix;
  } stdin_cases[] = {
      {false, false, messy, 0, *formatted, ""},
      {true, false, messy, 1, "", ""},
      {true, false, *formatted, 0, "", ""},
      {false, true, messy, 2, "", "mox janet format: --write requires at least one file path\n"},
      {false, false, unparseable, 1, "", "mox janet format: "},
  };
  for (const auto& c : stdin_cases) {
    reset();
    set_input(c.input);
    EXPECT_EQ(format_source(c.check, c.write, {}, io()), c.status) << c.input;
    EXPECT_EQ(out(), c.out) << c.input;
    const std::string e = err();
    EXPECT_TRUE(e.starts_with(c.err_prefix)) << e;
    if (c.err_prefix.empty()) {
      EXPECT_EQ(e, "");
    }
  }
}

// The formatter itself ends a file whose last thing is a comment with a blank line, where the
// command ends it with one line feed: a check takes both, and nothing else that only looks alike.
TEST_F(JanetCli, FormatCheckTakesTheFormattersOwnEnding) {
  const std::string path = dir_ / "c.janet";
  struct Case {
    std::string text;
    bool formatted;
  } cases[] = {
      {"(def a 1)\n# end\n", true},
      {"(def a 1)\n# end\n\n", true},
      {"(def a 1) # end\n\n", true},
      {"(def a 1)\n\n", false},
      {"(def a 1)\n# end\n\n\n", false},
      {"(def a \"\\\" # no\")\n\n", false},
      {"(def a ``\n# no``)\n\n", false},
  };
  for (const auto& c : cases) {
    reset();
    write_file(path, c.text);
    EXPECT_EQ(format_source(true, false, {path}, io()), c.formatted ? 0 : 1) << c.text;
    EXPECT_EQ(err(), c.formatted ? "" : path + ": needs formatting\n") << c.text;
    reset();
    set_input(c.text);
    EXPECT_EQ(format_source(true, false, {}, io()), c.formatted ? 0 : 1) << c.text;
  }

  // A file the formatter module rewrote itself, inside a VM.
  reset();
  write_file(path, "(defn f [x]\n(+ x 1)\n)\n# the end");
  const auto r = Mox_native_core::Janet::eval_oneshot(
      "(import spork/fmt) (fmt/format-file \"" + path + "\")");
  ASSERT_TRUE(r.ok) << r.stderr;
  ASSERT_EQ(read_text(path), "(defn f [x]\n  (+ x 1))\n# the end\n\n");
  EXPECT_EQ(format_source(true, false, {path}, io()), 0) << err();
}

TEST_F(JanetCli, WatchEndsAfterTheInitialLoadWithNoReloadsLeft) {
  const std::string script = dir_ / "app.janet";
  write_file(script, "(print \"loaded\")");
  EXPECT_EQ(watch_file(std::nullopt, root(), 0, script, io()), 0);
  EXPECT_EQ(out(), "loaded\n");
  EXPECT_EQ(err(), "[mox janet watch] live app ready: " + script + "\n");

  reset();
  write_file(script, "\n(error \"first line\\nsecond\")");
  EXPECT_EQ(watch_file(std::nullopt, root(), 0, script, io()), 0);
  const std::string e = err();
  EXPECT_NE(e.find("[mox janet watch] initial error: "), std::string::npos) << e;
  EXPECT_NE(e.find("first line"), std::string::npos) << e;

  reset();
  EXPECT_EQ(watch_file(std::nullopt, root(), 0, dir_ / "none.janet", io()), 1);
  EXPECT_EQ(err(), "mox janet watch: cannot read '" + (dir_ / "none.janet") + "'\n");
}

TEST_F(JanetCli, WatchHotReloadsRealChangesOnlyAndKeepsState) {
  const std::string script = dir_ / "app.janet";
  auto version = [](const std::string& v) {
    return "(mox/defstate st @{:n 0})\n(++ (st :n))\n(print \"" + v + " n=\" (st :n))\n";
  };
  write_file(script, version("v1"));
  // Each edit lands whole, as an editor saving by rename does: the watch never sees half a file.
  auto save = [&](const std::string& text) {
    write_file(script + ".new", text);
    std::filesystem::rename(script + ".new", script);
  };
  bool loaded = false, reread = false;
  std::thread editor([&] {
    // The same bytes again, and the watch reads them: not a change. Then a real one.
    loaded = err_shows("live app ready");
    save(version("v1"));
    reread = opened_after(dir_.path(), "app.janet");
    save(version("v2"));
  });
  EXPECT_EQ(watch_file(std::nullopt, root(), 1, script, io()), 0);
  editor.join();
  EXPECT_TRUE(loaded && reread) << "the watch never loaded or never read the file again";
  EXPECT_EQ(out(), "v1 n=1\nv2 n=2\n");
  EXPECT_EQ(err(), "[mox janet watch] live app ready: " + script + "\n[mox janet watch] hot-reloaded " + script +
                       " (state preserved)\n");
}

TEST_F(JanetCli, WatchTicksAndReportsOnlyFailedTicks) {
  const std::string script = dir_ / "ticker.janet";
  const std::string app =
      "(mox/defstate st @{:t 0})\n"
      "(defn on-tick [s] (++ (s :t)) (print \"tick \" (s :t)) (when (= (s :t) 3) (error \"third\")))\n";
  write_file(script, app);
  std::thread editor([&] {
    // The edit after the third tick has failed ends the watch.
    EXPECT_TRUE(err_shows("third"));
    write_file(script + ".new", app + "# edited\n");
    std::filesystem::rename(script + ".new", script);
  });
  EXPECT_EQ(watch_file(std::nullopt, root(), 1, script, io()), 0);
  editor.join();
  EXPECT_EQ(out(), "tick 3\n");
  const std::string e = err();
  EXPECT_NE(e.find("third"), std::string::npos) << e;
  EXPECT_NE(e.find("hot-reloaded"), std::string::npos) << e;
}

TEST_F(JanetCli, WatchServesDesktopEventsForItsPanels) {
  auto listening = Ipc::listen();
  ASSERT_TRUE(listening.has_value());
  auto& [server, addr] = *listening;
  using namespace Panel_ipc;
  std::string subscribe;
  std::atomic<bool> watch_done = false, desktop_gave_up = false;
  std::thread desktop([&] {
    std::optional<Ipc::Conn> conn;
    for (int i = 0; i < 5000 && !(conn = Ipc::accept(server)); ++i)  // the listener does not block
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!conn) return;
    const auto first = Ipc::recv(*conn, 5000);
    if (const auto* m = std::get_if<Ipc::Message>(&first)) subscribe = m->bytes;
    Ipc::send(*conn, encode_msg(msg::Ok{}));
    Ipc::send(*conn, encode_msg(msg::Exec_event{99, "Go", "elsewhere", "", 0, 0}));  // not the app's panel
    Ipc::send(*conn, encode_msg(msg::Exec_event{11, "Go", " fast  lane ", "sel", 0, 0}));
    // A UI word goes to the VM's UI dispatcher, which a plain app lacks: nothing runs.
    Ipc::send(*conn, encode_msg(msg::Exec_event{11, "@ui:click", "", "", 0, 0}));
    Ipc::send(*conn, encode_msg(msg::Plumb_event{11, "file.txt", true}));
    Ipc::send(*conn, "\xff");  // undecodable: ignored
    Ipc::send(*conn, encode_msg(msg::Closed_event{99}));
    Ipc::send(*conn, encode_msg(msg::Closed_event{11}));
    // Keep the connection open: the watch must end on the closed panel, not on the link.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!watch_done && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    desktop_gave_up = !watch_done;
  });
  const std::string script = dir_ / "app.janet";
  write_file(script,
             "(defn render [s] (mox/track-managed 11 \"+App\"))\n"
             "(defn on-exec [w r sel] (print \"exec \" w \"|\" r \"|\" sel))\n"
             "(defn on-plumb [tok where] (print \"plumb \" tok \" \" where))\n");
  EXPECT_EQ(watch_file(addr, root(), std::nullopt, script, io()), 0);
  EXPECT_FALSE(desktop_gave_up) << "the watch ended only when the desktop closed the link";
  watch_done = true;
  desktop.join();
  EXPECT_EQ(decode_req(subscribe), std::optional<PanelIpcRequest>(req::Subscribe{"mox-janet-watch", true}));
  EXPECT_EQ(out(), "exec Go|fast  lane|sel\nplumb file.txt tag\n");
}

}  // namespace
