// Terminal sessions through the real dispatcher, on real pseudo-terminals with real
// shells. The login shell is a fake one (in a folder whose name holds a single
// quote) with a fixed login PATH and variables; it runs /bin/sh interactively.
#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/bridge.hpp"
#include "core/json_writer.hpp"
#include "main/states.hpp"
#include "platform/pty.hpp"
#include "pty/pty.hpp"
#include "shell/shell.hpp"
#include "support/bridge_runner.hpp"
#include "support/recording_host.hpp"
#include "support/temp_folder.hpp"

namespace {

using lumra::Json;
using lumra::test::put_file;
using lumra::test::put_script;
using lumra::test::TempFolder;
using Events = lumra::test::RecordingHost::Events;
using Event = Events::value_type;
using namespace std::chrono_literals;

// The longest a wait may take before its test fails. The waits return as soon as their condition
// holds, so a passing test does not pay for it.
constexpr auto patience = 30s;
// The line is compared byte for byte, from the line break in front to the reset of the dim style,
// so a change of its wording has to be made here too.
const std::string dim_line_of_true =
    "\r\n\x1b[2m[true exited with status 0. This shell stays open: run it again, or close the tab.]\x1b[0m\r\n";

// Our own environment and the login shell's, fixed before the first session of the
// process computes the login environment.
struct FakeLogin {
  // Declared first because the two paths below are built from it, and members are initialised in
  // this order.
  TempFolder temp;
  std::string home = temp / "home";
  std::string shell = temp / "it's here/login";
  // Called with -lc, the script exports the login variables and runs the given command. Called in
  // any other way it becomes an interactive shell whose prompt is "$ ", the text that
  // Sessions::shell() waits for.
  FakeLogin() {
    std::filesystem::create_directories(home);
    put_script(shell,
               "case \"$1\" in -lc)\n"
               "  export PATH=/login/bin:/usr/bin:/bin LOGIN_ONLY=yes OLDPWD=/login/old SHLVL=7 _=/login/underscore\n"
               "  export PWD=/login/pwd LANG=ll_LL.UTF-8\n"
               "  exec /bin/sh -c \"$2\";;\n"
               "esac\n"
               "PS1='$ ' exec /bin/sh");
    setenv("SHELL", shell.c_str(), 1);
    setenv("HOME", home.c_str(), 1);
    setenv("PATH", "/usr/bin:/bin", 1);
    // With LANG gone, a test can tell a default value from an inherited one. ENV could name a
    // startup file that an interactive sh would read.
    for (const char* gone : {"LANG", "OLDPWD", "ENV", "LC_ALL"}) unsetenv(gone);
    // Markers of coding agents, set so that the environment test can show that sessions do not
    // inherit them.
    setenv("CLAUDECODE", "1", 1);
    setenv("CODEX_SANDBOX", "seatbelt", 1);
    setenv("GROK_SESSION_ID", "7", 1);
  }
};

// The static is built on the first call and kept until the process exits, so the environment is
// changed once and the script stays on disk for all tests.
const FakeLogin& fake_login() {
  static FakeLogin login;
  return login;
}

std::string decoded(const Json& payload) {
  std::string text = payload["data"].get<std::string>();
  // Base64 decodes to fewer bytes than it has characters, so the text's own size is room enough.
  // "QUJD", for example, has 4 characters and gives 3 bytes, to which the buffer is then cut.
  std::string bytes(text.size(), '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(),
                        nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    throw std::runtime_error("not standard Base64: " + text);
  bytes.resize(length);
  return bytes;
}

Json payload(const Event& event) { return Json::parse(event.second); }

// Events are joined in the order they came, because a text that a test looks for may be split
// across two reads.
std::string output_of(const Events& events, std::uint32_t id) {
  std::string all;
  for (const auto& event : events)
    if (event.first == "pty:data" && payload(event)["id"] == id) all += decoded(payload(event));
  return all;
}

// The pointer leads into `events`, so the caller has to keep that list alive while using it.
const Event* exit_of(const Events& events, std::uint32_t id) {
  for (const auto& event : events)
    if (event.first == "pty:exit" && payload(event)["id"] == id) return &event;
  return nullptr;
}

// NAME=VALUE lines of `env` output.
std::map<std::string, std::string> variables_in(const std::string& output) {
  std::map<std::string, std::string> found;
  // The terminal turns each newline into CR LF, so a value stops before the CR and the CR LF is
  // left to open the next match. "A=1\r\nB=2" gives A as 1 and B as 2. A name that comes twice
  // keeps its last value.
  static const std::regex line("(?:^|\r\n)([A-Za-z_][A-Za-z0-9_]*)=([^\r]*)");
  for (auto it = std::sregex_iterator(output.begin(), output.end(), line); it != std::sregex_iterator(); ++it)
    found[(*it)[1]] = (*it)[2];
  return found;
}

// Whether `done` comes true within the test's patience.
bool soon(const std::function<bool()>& done) {
  // The condition is tested before the clock, so it is tried at least once, and once more after
  // the last sleep before the wait is given up.
  for (auto until = std::chrono::steady_clock::now() + patience; !done(); std::this_thread::sleep_for(10ms))
    if (std::chrono::steady_clock::now() >= until) return false;
  return true;
}

// The fields of /proc/PID/stat after the name: state, parent, group, ...; empty once reaped.
std::vector<std::string> stat_fields(const std::string& pid) {
  std::string stat = lumra::test::file_bytes("/proc/" + pid + "/stat");
  // The name stands in parentheses and may hold spaces or a parenthesis itself, so the last ") "
  // is taken as its end. "12 (a b) S 1 12" gives S, 1 and 12: the state at index 0, the parent at
  // 1, the group at 2.
  auto name_end = stat.rfind(") ");
  if (name_end == std::string::npos) return {};
  std::istringstream rest(stat.substr(name_end + 2));
  return {std::istream_iterator<std::string>(rest), std::istream_iterator<std::string>()};
}

// A zombie keeps its entry in /proc until its parent reaps it, but it runs no more code, so it
// counts as ended.
bool running(const std::string& pid) {
  auto fields = stat_fields(pid);
  return !fields.empty() && fields[0] != "Z";
}

// Whether the process ends (a zombie or reaped) within the test's patience.
bool ends(pid_t pid) {
  return soon([&] { return !running(std::to_string(pid)); });
}

// Whether no process of the group is left running within the test's patience.
bool group_ends(pid_t group) {
  // Each try walks the whole of /proc, since members of a group need not be children of this
  // process or of each other. Entries that are not processes give too few fields and are passed
  // over.
  return soon([&] {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::string pid = entry.path().filename();
      auto fields = stat_fields(pid);
      if (fields.size() > 2 && fields[2] == std::to_string(group) && running(pid)) return false;
    }
    return true;
  });
}

// One app with its own session table, driven through the dispatcher. Host can be replaced to
// change how the page takes output. The members' order matters: the app is made from the host and
// the bridge from the app, and they are destroyed in reverse.
template <class Host = lumra::test::RecordingHost>
class Sessions {
 public:
  // fake_login() comes first, so SHELL, HOME and PATH are in place before the app exists.
  Sessions() : login_(fake_login()), app_(lumra::make_app(host_)), bridge_(*app_, lumra::build_command_table()) {}
  // Ends whatever sessions a test left open while the host and the app are still there.
  ~Sessions() { lumra::pty::kill_all(state()); }

  // Turns the asynchronous reply into a blocking call. The promise is shared with the callback, so
  // it lives as long as the callback does.
  lumra::Reply call(const std::string& name, Json args) {
    auto answer = std::make_shared<std::promise<lumra::Reply>>();
    auto reply = answer->get_future();
    bridge_.dispatch({name, std::move(args), false, [answer](lumra::Reply r) { answer->set_value(std::move(r)); }});
    EXPECT_EQ(reply.wait_for(patience), std::future_status::ready) << name;
    return reply.get();
  }
  // A null program asks for the plain login shell, and an empty folder stands for the fake home. A
  // failed start gives 0, which is no session's id, as ids count from 1.
  std::uint32_t spawn(Json program = nullptr, Json args = nullptr, unsigned cols = 80, unsigned rows = 24,
                      std::string cwd = "") {
    if (cwd.empty()) cwd = login_.home;
    auto reply = call("pty_spawn",
                      {{"cwd", cwd}, {"program", program}, {"args", args}, {"cols", cols}, {"rows", rows}});
    EXPECT_TRUE(reply.ok) << reply.body;
    return reply.ok ? static_cast<std::uint32_t>(std::stoul(reply.body)) : 0;
  }
  void type(std::uint32_t id, const std::string& text) {
    auto reply = call("pty_write", {{"id", id}, {"data", text}});
    EXPECT_TRUE(reply.ok) << reply.body;
  }
  std::string output(std::uint32_t id) { return output_of(host_.events(), id); }
  // The output once it holds `wanted` (`times` times).
  std::string wait_output(std::uint32_t id, std::string_view wanted, int times = 1) {
    // Counts occurrences that do not overlap, as the search goes on behind each one found.
    auto holds = [&](const std::string& out) {
      int found = 0;
      for (auto at = out.find(wanted); at != std::string::npos; at = out.find(wanted, at + wanted.size())) ++found;
      return found >= times;
    };
    std::string all;
    // The predicate gets the whole list of events each time, so this index makes it decode only
    // those that are new. Without it, a flood of some 180 events would be decoded again at every
    // arrival.
    std::size_t seen = 0;
    host_.wait_for(
        [&](const auto& events) {
          for (; seen < events.size(); ++seen)
            if (events[seen].first == "pty:data" && payload(events[seen])["id"] == id) all += decoded(payload(events[seen]));
          return holds(all);
        },
        patience);
    EXPECT_TRUE(holds(all)) << "waiting for " << wanted << " in " << all;
    return all;
  }
  // A login shell that has shown its prompt.
  std::uint32_t shell() {
    // Waiting for the prompt keeps it ahead of the echo of whatever the test types next.
    std::uint32_t id = spawn();
    wait_output(id, "$ ");
    return id;
  }
  Json wait_exit(std::uint32_t id) {
    auto events = host_.wait_for([&](const auto& all) { return exit_of(all, id) != nullptr; }, patience);
    const Event* exit = exit_of(events, id);
    EXPECT_TRUE(exit) << "no exit of " << id;
    // A word of its own, because null is a real result: it is the code of sessions ended by
    // kill_all.
    if (!exit) return "missing";
    // The exit has to be a session's last event, so any output of the same id behind it fails the
    // test.
    for (const Event* later = exit + 1; later != events.data() + events.size(); ++later)
      EXPECT_FALSE(later->first == "pty:data" && payload(*later)["id"] == id) << "output after the exit";
    return payload(*exit)["code"];
  }
  pid_t shell_pid(std::uint32_t id) {
    // The terminal echoes the typed line too, but with "$$" in place of digits, so the pattern
    // below matches only the answer. The wait includes the next prompt, which follows the answer
    // and not the echo.
    type(id, "echo pid=$$.\n");
    std::smatch found;
    std::string out = wait_output(id, ".\r\n$ ");
    std::regex_search(out, found, std::regex("pid=([0-9]+)\\.\r\n"));
    return static_cast<pid_t>(std::stol(found[1]));
  }
  lumra::pty::PtyState& state() { return app_->state<lumra::pty::PtyState>(); }
  const FakeLogin& login() const { return login_; }
  Host& host() { return host_; }

 private:
  const FakeLogin& login_;
  Host host_;
  std::unique_ptr<lumra::App> app_;
  lumra::Bridge bridge_;
};

TEST(Terminals, IdsCountFromOneAndSizesAreClamped) {
  Sessions page;
  // A size of zero is raised to the smallest one allowed, 10 columns and 2 rows. stty prints the
  // rows first, hence "2 10".
  std::uint32_t first = page.spawn(nullptr, nullptr, 0, 0);
  EXPECT_EQ(first, 1u);
  page.type(first, "stty size\n");
  page.wait_output(first, "2 10\r\n");
  ASSERT_TRUE(page.call("pty_resize", {{"id", first}, {"cols", 120u}, {"rows", 40u}}).ok);
  page.type(first, "stty size; exit\n");
  page.wait_output(first, "40 120\r\n");
  EXPECT_EQ(page.wait_exit(first), 0);

  EXPECT_EQ(page.spawn(), 2u);  // also after the first has ended
  ASSERT_TRUE(page.call("pty_resize", {{"id", 2u}, {"cols", 0u}, {"rows", 1u}}).ok);
  page.type(2, "stty size\n");
  page.wait_output(2, "2 10\r\n");
}

TEST(Terminals, ProgramEndsWithTheDimLineAndTheLoginShellTakesOver) {
  Sessions page;
  std::uint32_t id = page.spawn("true");
  // The login shell's prompt after the line: its quoted path started.
  std::string out = page.wait_output(id, dim_line_of_true + "$ ");
  // Equality, where the wait only looks for the text somewhere: `true` prints nothing, so nothing
  // may stand before the line.
  EXPECT_EQ(out, dim_line_of_true + "$ ");
  // The end of the program is not the end of the session. The exit event comes when the login
  // shell ends, and carries that shell's code.
  EXPECT_FALSE(exit_of(page.host().events(), id));
  page.type(id, "exit 4\n");
  EXPECT_EQ(page.wait_exit(id), 4);
}

TEST(Terminals, ProgramGetsItsArgumentsAndAStartFailureIsReported) {
  Sessions page;
  // printf repeats its format for each argument, so the brackets show where one argument ends. The
  // space and the quote would break them apart if they were not quoted on the way.
  std::uint32_t id = page.spawn("printf", {"<%s>", "a b", "it's"});
  page.wait_output(id, "<a b><it's>\r\n\x1b[2m[printf exited with status 0.");

  setenv("SHELL", (page.login().temp / "no-such-shell").c_str(), 1);
  auto failed = page.call("pty_spawn", {{"cwd", "/"}, {"cols", 80u}, {"rows", 24u}});
  // Put back before the checks, so that later tests find the fake login shell again.
  setenv("SHELL", page.login().shell.c_str(), 1);
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.body, "cannot start terminal: No such file or directory (os error 2)");
}

TEST(Terminals, EnvironmentOfShellsAndPrograms) {
  Sessions page;
  const std::string path = lumra::shell::login_path();
  struct Case {
    const char* name;
    bool program;
    const char* own_lang;
    std::string lang;
  } cases[] = {
      {"shell without LANG", false, nullptr, "en_US.UTF-8"},
      {"shell with LANG", false, "own_LL.UTF-8", "own_LL.UTF-8"},
      {"program: the login shell's LANG", true, "own_LL.UTF-8", "ll_LL.UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // LANG is set only around the start of the session, and removed at once so that the next case
    // begins without it.
    if (c.own_lang) setenv("LANG", c.own_lang, 1);
    std::uint32_t id = c.program ? page.spawn("/usr/bin/env") : page.shell();
    if (c.own_lang) unsetenv("LANG");
    // Until this line appears the program still has the terminal. Only then does the typed "exit"
    // go to the login shell that took over.
    if (c.program) page.wait_output(id, "[/usr/bin/env exited with status 0.");
    page.type(id, c.program ? "exit\n" : "/usr/bin/env; exit\n");
    page.wait_exit(id);
    auto vars = variables_in(page.output(id));
    EXPECT_EQ(vars["TERM"], "xterm-256color");
    EXPECT_EQ(vars["COLORTERM"], "truecolor");
    EXPECT_EQ(vars["TERM_PROGRAM"], "LumraIDE");
    EXPECT_EQ(vars["LUMRA_IDE"], "1");
    EXPECT_EQ(vars["PATH"], path);
    EXPECT_EQ(vars["LANG"], c.lang);
    // The variables exported under -lc reach programs. A plain shell session does not get them
    // from the app.
    EXPECT_EQ(vars.contains("LOGIN_ONLY"), c.program);
    for (const char* agent : {"CLAUDECODE", "CODEX_SANDBOX", "GROK_SESSION_ID"}) EXPECT_FALSE(vars.contains(agent));
    // These describe the login shell's own run and must not be handed on. A session's shell may
    // set SHLVL, _ and PWD itself, so those are only checked to differ from the login values. A
    // missing one reads as empty and passes.
    EXPECT_FALSE(vars.contains("OLDPWD"));
    EXPECT_NE(vars["SHLVL"], "7");
    EXPECT_NE(vars["_"], "/login/underscore");
    EXPECT_NE(vars["PWD"], "/login/pwd");
  }
}

TEST(Terminals, MissingFolderStartsInHome) {
  Sessions page;
  std::uint32_t id = page.spawn("pwd", nullptr, 80, 24, page.login().temp / "gone");
  // The first line break ends pwd's own output and the second opens the dim line.
  page.wait_output(id, page.login().home + "\r\n\r\n\x1b[2m[pwd exited");
}

TEST(Terminals, UnknownAndEndedSessions) {
  Sessions page;
  for (const auto& [name, args] : std::vector<std::pair<std::string, Json>>{
           {"pty_write", {{"id", 99u}, {"data", "x"}}}, {"pty_resize", {{"id", 99u}, {"cols", 80u}, {"rows", 24u}}}}) {
    auto reply = page.call(name, args);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.body, "terminal is closed") << name;
  }
  // Killing is the exception: an id that is unknown or has ended is answered as a success, where
  // writing and resizing fail.
  EXPECT_EQ(page.call("pty_kill", {{"id", 99u}}).body, "null");

  std::uint32_t id = page.spawn();
  page.type(id, "exit\n");
  page.wait_exit(id);
  EXPECT_EQ(page.call("pty_write", {{"id", id}, {"data", "x"}}).body, "terminal is closed");
  EXPECT_EQ(page.call("pty_resize", {{"id", id}, {"cols", 80u}, {"rows", 24u}}).body, "terminal is closed");
  EXPECT_EQ(page.call("pty_kill", {{"id", id}}).body, "null");
}

TEST(Terminals, KillEndsAShellAlsoOneThatIgnoresTheHangUp) {
  Sessions page;
  std::uint32_t plain = page.shell();
  std::uint32_t stubborn = page.shell();
  page.type(stubborn, "trap '' HUP; echo armed\n");
  page.wait_output(stubborn, "armed\r\n");
  for (auto id : {plain, stubborn}) {
    EXPECT_EQ(page.call("pty_kill", {{"id", id}}).body, "null");
    EXPECT_EQ(page.wait_exit(id), 1) << id;
  }
}

// The two ways a session is ended from outside, and the code its exit then carries.
struct Ending {
  const char* name;
  std::function<void(Sessions<>&, std::uint32_t)> end;
  Json code;
};

// pty_kill goes through the dispatcher and leaves the code 1. kill_all is called straight on the
// state and leaves null.
const std::vector<Ending>& endings() {
  static const std::vector<Ending> all = {
      {"pty_kill", [](auto& page, auto id) { EXPECT_EQ(page.call("pty_kill", {{"id", id}}).body, "null"); }, 1},
      {"kill_all", [](auto& page, auto) { lumra::pty::kill_all(page.state()); }, nullptr},
  };
  return all;
}

TEST(Terminals, KillEndsEveryProcessOfAProgramThatIgnoresTheHangUp) {
  for (const auto& c : endings()) {
    SCOPED_TRACE(c.name);
    Sessions page;
    // Under the wrapper, with a child of its own that inherits the ignored hang-up.
    std::uint32_t id = page.spawn("/bin/sh", {"-c", "trap '' HUP; sleep 600 & echo started $$.; wait"});
    std::smatch found;
    std::string out = page.wait_output(id, ".\r\n");
    ASSERT_TRUE(std::regex_search(out, found, std::regex("started ([0-9]+)\\.")));
    // The program runs under a wrapper, so its own id need not be the group's. The group is read
    // now, as the entry may be gone once the session has ended.
    auto fields = stat_fields(found[1]);
    ASSERT_GT(fields.size(), 2u);
    pid_t group = std::stoi(fields[2]);
    c.end(page, id);
    EXPECT_EQ(page.wait_exit(id), c.code);
    bool ended = group_ends(group);
    EXPECT_TRUE(ended);
    // Only after a failure: the sleeper would otherwise stay behind for ten minutes.
    if (!ended) ::kill(-group, SIGKILL);
  }
}

// The process id that a line "PID.label" of the session's output gives, once it came.
template <class Host>
pid_t labelled_pid(Sessions<Host>& page, std::uint32_t id, const std::string& label) {
  // In the echo of the typed command the label is followed by more of the command, so the label
  // with a line break behind it comes only from the job itself.
  std::string out = page.wait_output(id, "." + label + "\r\n");
  std::smatch found;
  // Zero is no job's process id, so the caller can test for it.
  if (!std::regex_search(out, found, std::regex("([0-9]+)\\." + label + "\r\n"))) return 0;
  return static_cast<pid_t>(std::stol(found[1]));
}

TEST(Terminals, KillEndsTheForegroundJobAndLeavesDetachedOnes) {
  for (const auto& c : endings()) {
    SCOPED_TRACE(c.name);
    Sessions page;
    std::uint32_t id = page.shell();
    // Detached jobs; the one in a session of its own keeps the terminal open.
    page.type(id, "nohup sh -c 'echo $$.nohup > /dev/tty; exec sleep 7792' > /dev/null 2>&1 &\n");
    page.type(id, "setsid sh -c 'echo $$.setsid; exec sleep 7793' &\n");
    // Job control puts the foreground job in a group of its own.
    page.type(id, "sh -c 'trap \"\" HUP; echo $$.foreground; exec sleep 7791'\n");
    // Each job prints its id and then replaces itself with sleep by exec, so the id still names
    // the process that goes on running.
    const pid_t nohup = labelled_pid(page, id, "nohup"), setsid = labelled_pid(page, id, "setsid"),
                foreground = labelled_pid(page, id, "foreground");
    ASSERT_TRUE(nohup && setsid && foreground);
    c.end(page, id);
    EXPECT_EQ(page.wait_exit(id), c.code);
    EXPECT_EQ(page.call("pty_write", {{"id", id}, {"data", "x"}}).body, "terminal is closed");
    EXPECT_TRUE(ends(foreground));
    // Jobs that were detached on purpose have to survive both endings. The test then kills them
    // itself, as they would sleep for more than two hours.
    for (pid_t detached : {nohup, setsid}) {
      EXPECT_TRUE(running(std::to_string(detached))) << detached;
      ::kill(detached, SIGKILL);
    }
  }
}

TEST(Terminals, KillAllEndsEveryProgramAndReportsNoCode) {
  Sessions page;
  std::uint32_t plain = page.shell();
  std::uint32_t stubborn = page.shell();
  // The ids are asked for while the shells still answer, since after kill_all nothing can be
  // typed.
  pid_t plain_pid = page.shell_pid(plain);
  pid_t stubborn_pid = page.shell_pid(stubborn);
  page.type(stubborn, "trap '' HUP; echo armed\n");
  page.wait_output(stubborn, "armed\r\n");
  lumra::pty::kill_all(page.state());
  for (auto id : {plain, stubborn}) EXPECT_EQ(page.wait_exit(id), nullptr) << id;
  EXPECT_TRUE(ends(plain_pid));
  EXPECT_TRUE(ends(stubborn_pid));
}

TEST(Terminals, LargeOutputArrivesWholeInReadSizedEvents) {
  Sessions page;
  std::string bytes;
  // Numbered pieces make a lost, doubled or swapped part show up in the comparison. There is no
  // newline in them, which the terminal would turn into two bytes.
  for (int i = 0; bytes.size() < 100000; ++i) bytes += "chunk" + std::to_string(i) + ";";
  bytes.resize(100000);
  std::string file = page.login().temp / "big.txt";
  put_file(file, bytes);
  std::uint32_t id = page.spawn("cat", {file});
  std::string out = page.wait_output(id, "[cat exited with status 0.");
  EXPECT_EQ(out.substr(0, bytes.size()), bytes);
  for (const auto& event : page.host().events())
    if (event.first == "pty:data") {
      EXPECT_LE(decoded(payload(event)).size(), 16384u);
    }
}

TEST(Terminals, WriteIntoAProgramThatNeverReadsGivesUpAndTheSessionStays) {
  Sessions page;
  std::uint32_t id = page.spawn("sleep", {"600"});
  // Whole lines: a line without its end would be cut short by the terminal instead.
  std::string lines;
  while (lines.size() < 200000) lines += std::string(79, 'x') + "\n";
  // The program never reads, so the terminal's input fills up and the write ends with an error
  // instead of blocking for good. The calls after it show that the session can still be resized
  // and killed.
  auto reply = page.call("pty_write", {{"id", id}, {"data", lines}});
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.body, "Resource temporarily unavailable (os error 11)");
  EXPECT_TRUE(page.call("pty_resize", {{"id", id}, {"cols", 90u}, {"rows", 30u}}).ok);
  EXPECT_EQ(page.call("pty_kill", {{"id", id}}).body, "null");
  page.wait_exit(id);
}

// A page that acknowledges output late, in batches, from a thread of its own (none
// while held), and records the most output that ever waited for it.
class SlowPage : public lumra::test::RecordingHost {
 public:
  void emit_with_receipt(std::string_view event, std::string payload, std::function<void()> settled) override {
    // Measured before the payload is moved away, and in decoded bytes, the unit in which the limit
    // is checked.
    std::size_t bytes = decoded(Json::parse(payload)).size();
    emit(event, std::move(payload));
    std::lock_guard hold(mutex_);
    // The receipt is kept instead of being called, so to the sender these bytes still wait for the
    // page.
    held_.emplace_back(bytes, std::move(settled));
    waiting_ += bytes;
    most_ = std::max(most_, waiting_);
    changed_.notify_all();
  }
  // Until stop(): settles everything held whenever more than `above` bytes wait.
  void release_above(std::size_t above) {
    for (;;) {
      std::vector<std::pair<std::size_t, std::function<void()>>> taken;
      {
        std::unique_lock hold(mutex_);
        changed_.wait(hold, [&] { return stopped_ || (!holding_ && waiting_ > above); });
        // A moment for a reader that does not wait to show itself; one that waits
        // sends nothing more, whatever the moment's length.
        changed_.wait_for(hold, 20ms, [&] { return stopped_; });
        if (stopped_) return;
        // The batch is taken under the lock but settled after it is released, because a receipt
        // may let the reader send again, and emit_with_receipt needs the same lock.
        taken.swap(held_);
        waiting_ = 0;
      }
      for (auto& [bytes, settled] : taken) settled();
    }
  }
  void hold(bool holding) {
    std::lock_guard hold(mutex_);
    holding_ = holding;
    changed_.notify_all();
  }
  void stop() {
    std::lock_guard hold(mutex_);
    stopped_ = true;
    changed_.notify_all();
  }
  std::size_t most() {
    std::lock_guard hold(mutex_);
    return most_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::size_t, std::function<void()>>> held_;
  // waiting_ counts the bytes of the receipts in held_ and goes back to zero with them. most_ only
  // grows.
  std::size_t waiting_ = 0, most_ = 0;
  bool holding_ = false, stopped_ = false;
};

// The page's releases run beside the test for as long as it lives.
class Releaser {
 public:
  explicit Releaser(SlowPage& page) : page_(page), thread_([this] { page_.release_above(lumra::pty::unsettled_limit); }) {}
  // The stop has to come before the join, which would otherwise wait for a loop that does not end.
  // Tests declare this object after their Sessions, so it is destroyed first and the thread does
  // not outlive the host.
  ~Releaser() {
    page_.stop();
    thread_.join();
  }

 private:
  SlowPage& page_;
  std::thread thread_;
};

TEST(Terminals, AFloodWaitsForThePage) {
  Sessions<SlowPage> page;
  Releaser releaser(page.host());
  std::uint32_t id = page.spawn("head", {"-c", "3000000", "/dev/zero"});
  std::string out = page.wait_output(id, "[head exited with status 0.");
  // The terminal passes zero bytes unchanged, so the position of the first other byte is the
  // number of zeros that arrived.
  EXPECT_EQ(out.find_first_not_of('\0'), 3000000u);
  EXPECT_GT(page.host().most(), lumra::pty::unsettled_limit);
  // With exactly the limit waiting, one more read is still allowed, and a read holds at most 16384
  // bytes. That is the furthest the page can fall behind.
  EXPECT_LE(page.host().most(), lumra::pty::unsettled_limit + 16384);
}

TEST(Terminals, APasteIntoAnEchoingProgramIsNotCutShortByItsEcho) {
  Sessions<SlowPage> page;
  Releaser releaser(page.host());
  TempFolder temp;
  std::string copy = temp / "copy";
  // The echo alone fills the output; what the program reads is checked in its file, as the
  // terminal itself drops echoes that the output has no room for.
  std::uint32_t id = page.spawn("sh", {"-c", "exec cat > " + lumra::test::shell_quote(copy)});
  std::string lines;
  for (int i = 0; lines.size() < 600000; ++i) lines += "line " + std::to_string(i) + "\n";
  // As in the window: no acknowledgement gets through while the write runs.
  page.host().hold(true);
  // The write succeeds only if the echo goes on being read although nothing is acknowledged.
  // Otherwise the echo would fill the output and stop the program from taking more input.
  page.type(id, lines);
  page.host().hold(false);
  for (auto until = std::chrono::steady_clock::now() + patience;
       lumra::test::file_bytes(copy).size() < lines.size() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  // Compared as a plain truth value, so that a failure does not print both texts of 600000 bytes.
  EXPECT_TRUE(lumra::test::file_bytes(copy) == lines);
}

TEST(Terminals, PoisonedLockFailsEveryCommandAndEndsReadersWithoutCode) {
  Sessions page;
  std::uint32_t id = page.shell();
  pid_t pid = page.shell_pid(id);
  try {
    // The exception leaves this scope while the lock is held, which is what poisons it for
    // everyone after.
    auto held = page.state().sessions().lock();
    throw std::runtime_error("crash while holding the lock");
  } catch (const std::runtime_error&) {
  }
  for (const auto& [name, args] : std::vector<std::pair<std::string, Json>>{
           {"pty_spawn", {{"cwd", "/"}, {"cols", 80u}, {"rows", 24u}}},
           {"pty_write", {{"id", id}, {"data", "x"}}},
           {"pty_resize", {{"id", id}, {"cols", 80u}, {"rows", 24u}}},
           {"pty_kill", {{"id", id}}}}) {
    auto reply = page.call(name, args);
    EXPECT_FALSE(reply.ok) << name;
    EXPECT_EQ(reply.body, "poisoned lock: another task failed inside") << name;
  }
  lumra::pty::kill_all(page.state());  // does nothing
  ::kill(pid, SIGKILL);
  // The reader still reports the end of the shell, but without the sessions it has no code to
  // give.
  EXPECT_EQ(page.wait_exit(id), nullptr);
}

TEST(Terminals, FirstStartWaitsForTheLoginShellWithoutHoldingTheLoop) {
  TempFolder temp;
  std::string gate = temp / "gate";
  // Opening a FIFO for reading blocks until someone opens it for writing, so the login shell
  // stands still until the test writes to the gate.
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  std::string shell = temp / "slow-login";
  put_script(shell, "case \"$1\" in -lc) read go < " + lumra::test::shell_quote(gate) +
                        "; exec /bin/sh -c \"$2\";; esac\nexec /bin/sh");
  lumra::test::BridgeSession bridge({.env = {{"SHELL", shell}, {"HOME", temp.path()}}});
  auto spawn = bridge.send("pty_spawn", lumra::compact(Json{{"cwd", temp.path()}, {"cols", 80u}, {"rows", 24u}}));
  // Sent second but answered first, which shows that the start does not keep other commands
  // waiting.
  auto log = bridge.send("ui_log", R"({"level":"info","message":"the loop still answers"})");
  // Nothing can come before the spawn's reply but the log's.
  EXPECT_EQ(Json::parse(bridge.next_line()), Json({{"id", log}, {"ok", nullptr}}));
  put_file(gate, "go\n");
  // The shell's first output may come before the reply.
  Json line;
  // Lines without an id are events and not replies, so they are skipped.
  do line = Json::parse(bridge.next_line());
  while (!line.contains("id"));
  EXPECT_EQ(line, Json({{"id", spawn}, {"ok", 1}}));
}

TEST(OutputGate, ReadsWhileLittleWaitsOrAWriteWaitsForRoom) {
  const std::size_t limit = lumra::pty::unsettled_limit;
  // What waits is sent minus settled, and reading stops only above the limit. With limit + 1 sent
  // and 1 settled, exactly the limit waits and reading goes on. A running write or a gate opened
  // for good lifts the stop.
  struct Case {
    std::size_t sent, settled;
    bool writing, ended, may_read;
  } cases[] = {
      {0, 0, false, false, true},
      {limit, 0, false, false, true},
      {limit + 1, 0, false, false, false},
      {limit + 1, 1, false, false, true},
      {limit + 1, 0, true, false, true},
      {limit + 1, 0, false, true, true},
      {limit * 3, limit * 5, false, false, true},  // more settled than sent counts as none waiting
  };
  for (const auto& c : cases) {
    lumra::pty::OutputGate gate;
    gate.sent(c.sent);
    gate.settled(c.settled);
    // The wait lasts as long as this object, so it has to be alive when may_read() is asked.
    std::optional<lumra::pty::OutputGate::WriteWait> writing;
    if (c.writing) writing.emplace(gate);
    if (c.ended) gate.open_for_good();
    EXPECT_EQ(gate.may_read(), c.may_read) << c.sent << " " << c.settled << " " << c.writing << " " << c.ended;
  }

  lumra::pty::OutputGate gate;
  gate.sent(limit + 1);
  auto reader = std::async(std::launch::async, [&] { gate.wait_for_page(); });
  // Brings the waiting bytes from limit + 1 down to the limit. The reader returns whether it was
  // already blocked or only starts to wait after this.
  gate.settled(1);
  EXPECT_EQ(reader.wait_for(patience), std::future_status::ready);
}

TEST(HangUp, ChecksFiveTimesThenKillsTheGroup) {
  for (bool ignores : {false, true}) {
    SCOPED_TRACE(ignores ? "ignores the hang-up" : "ends at the hang-up");
    // A group leader with a child of its own, which outlives it when it ignores.
    auto child = lumra::platform::Command("/bin/sh")
                     .args({"-c", std::string(ignores ? "trap '' HUP; " : "") + "sleep 600 & echo armed; wait"})
                     .std_out(lumra::platform::Stdio::piped)
                     .group(lumra::platform::Group::own)
                     .spawn();
    ASSERT_TRUE(child);
    // Once this is read, the trap is set and the child is started, so the hang-up cannot come too
    // early. The output is a pipe and not a terminal, hence the plain "\n".
    auto armed = child->out().read_some();
    ASSERT_TRUE(armed);
    EXPECT_EQ(*armed, "armed\n");
    int pauses = 0;
    // The callback stands in for the sleep between two checks, so the test can count the pauses
    // and does not depend on their real length.
    ASSERT_TRUE(lumra::platform::hang_up(*child, 0, [&](auto span) {
      EXPECT_EQ(span, 50ms);
      ++pauses;
      // However long the group takes to end at the hang-up, it ends within this pause.
      if (!ignores) group_ends(child->id());
    }));
    // The leader is reaped only here. Until then it may be a zombie, which group_ends() does not
    // count as running.
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal(), ignores ? SIGKILL : SIGHUP);
    if (ignores) {
      // Five checks have four pauses between them, and the kill follows the last check directly.
      EXPECT_EQ(pauses, 4);
    }
    bool ended = group_ends(child->id());
    EXPECT_TRUE(ended);
    if (!ended) ::kill(-child->id(), SIGKILL);
  }
}

}  // namespace
