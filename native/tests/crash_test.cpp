/*
 * Checks what a crash leaves behind: the text of a record, the folder it goes to, and what is
 * written after a fatal signal, a stack overflow or an exception. Real crashes run in a forked
 * child through crashed_child, so the test process survives them and reads panic.log once the
 * child has ended. Tests that install a log in the test process itself set it back to nullopt as
 * their last use of it, since later tests share that process. The replaced operator new serves the
 * whole program, but its flag is raised only inside a child and so never affects the parent.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <new>
#include <vector>

#include "core/crash.hpp"
#include "platform/process.hpp"
#include "platform/pump.hpp"
#include "platform/thread.hpp"
#include "support/temp_folder.hpp"

namespace fs = std::filesystem;
using lumra::crash::format_record;
using lumra::crash::quote_message;
using lumra::test::file_bytes;

// Set in a child process just before it crashes on purpose: from then on any
// allocation through operator new ends the child with status 77, so a handler
// that allocates shows.
std::atomic<bool> allocation_forbidden{false};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Size 0 becomes 1 because malloc(0) may return null, which would be taken for a lack of memory.
// The child ends with _exit, which runs no exit handlers or destructors that could allocate again.
void* operator new(std::size_t size) {
  if (allocation_forbidden) _exit(77);
  if (void* memory = std::malloc(size ? size : 1)) return memory;
  throw std::bad_alloc();
}
// Memory comes from malloc above, so both forms of delete must hand it to free; the compiler may
// call either the plain or the sized one.
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
#pragma GCC diagnostic pop

// Outside any anonymous namespace, so that their names reach the stack traces.
[[gnu::noinline]] void thrower_of_our_own() { throw std::runtime_error("thrown here"); }
// Exists to leave an earlier stack behind, which the record of a later exception must not show.
// Not inlining it keeps a frame of its own that would give it away.
[[gnu::noinline]] void unrelated_earlier_thrower() { throw std::runtime_error("earlier"); }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winfinite-recursion"
// Each call keeps at least 1024 bytes, so a stack of 8 MiB would be used up within 8192 calls.
// Reading room[0] after the inner call, with sibling calls left alone, stops the recursion from
// becoming a loop that reuses one frame.
[[gnu::noinline, gnu::optimize("no-optimize-sibling-calls")]] int run_out_of_stack(int depth) {
  volatile char room[1024];
  room[0] = static_cast<char>(depth);
  return run_out_of_stack(depth + 1) + room[0];
}
#pragma GCC diagnostic pop

namespace {

std::string read_all(const fs::path& p) { return file_bytes(p); }

// Runs `crash` in a child process with the crash log in `folder`; its wait status.
int crashed_child(const fs::path& folder, const std::function<void()>& crash) {
  pid_t child = fork();
  if (child == 0) {
    // Installed after the fork, so the parent's own crash log setting stays as it was.
    lumra::crash::install_panic_log(folder);
    freopen("/dev/null", "w", stderr);
    crash();
    // Reached only if `crash` returns. The status is then a plain exit with 0, which the callers'
    // WIFSIGNALED checks reject. _exit skips the exit handlers copied from the test process.
    _exit(0);
  }
  int status = 0;
  // Blocks until the child is gone, so its log is complete when the caller reads it.
  waitpid(child, &status, 0);
  return status;
}

}  // namespace

TEST(CrashRecord, HasTheFixedShape) {
  EXPECT_EQ(format_record(17, "boom", "src/x.cpp:12", "0: frame\n"),
            "[unix 17] panic: boom at src/x.cpp:12\n0: frame\n\n");
  // The blank line that ends a record is there without a trace too: the first line's newline is
  // followed directly by the closing one.
  EXPECT_EQ(format_record(0, "m", "f:1", ""), "[unix 0] panic: m at f:1\n\n");
}

TEST(CrashRecord, MessagesAreQuotedWithEscapes) {
  EXPECT_EQ(quote_message("plain"), "\"plain\"");
  EXPECT_EQ(quote_message("a \"b\" \\ \n\t\r"), "\"a \\\"b\\\" \\\\ \\n\\t\\r\"");
  EXPECT_EQ(quote_message(std::string("\x01", 1)), "\"\\u{1}\"");
  EXPECT_EQ(quote_message("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
}

TEST(CrashFolder, HomeThenUserProfile) {
  // Copied into a string because the pointer from getenv may no longer hold once setenv changes
  // the variable.
  auto saved_home = getenv("HOME") ? std::optional<std::string>(getenv("HOME")) : std::nullopt;
  // With both variables set HOME wins; USERPROFILE counts only once HOME is gone, and with neither
  // there is no folder at all.
  setenv("HOME", "/h", 1);
  setenv("USERPROFILE", "/u", 1);
  EXPECT_EQ(lumra::crash::folder_from_environment(), fs::path("/h/.local/share/dev.lumra.ide"));
  unsetenv("HOME");
  EXPECT_EQ(lumra::crash::folder_from_environment(), fs::path("/u/.local/share/dev.lumra.ide"));
  unsetenv("USERPROFILE");
  EXPECT_EQ(lumra::crash::folder_from_environment(), std::nullopt);
  if (saved_home) setenv("HOME", saved_home->c_str(), 1);
}

TEST(CrashLog, AppendsOneRecordPerCrashAndRecreatesTheFolder) {
  lumra::test::TempFolder temp;
  fs::path root = temp.path();
  fs::path folder = root / "deep" / "crash";
  lumra::crash::install_panic_log(folder);
  lumra::crash::write_record("first", "a.cpp:1", "0: f\n");
  // Removes both levels, so the next write has to create "deep" as well as "crash". The first
  // record goes with them, which is why the log read below must not hold it.
  fs::remove_all(root / "deep");
  lumra::crash::write_record("second", "b.cpp:2", "0: g\n");
  lumra::crash::write_record("third", "c.cpp:3", "0: h\n");
  std::string log = read_all(folder / "panic.log");
  EXPECT_EQ(log.find("first"), std::string::npos);
  auto second = log.find("] panic: second at b.cpp:2\n0: g\n\n");
  auto third = log.find("] panic: third at c.cpp:3\n0: h\n\n");
  EXPECT_NE(second, std::string::npos);
  EXPECT_GT(third, second);
  // Detaches the log from the temporary folder before later tests run in this process.
  lumra::crash::install_panic_log(std::nullopt);
}

TEST(CrashLog, UnwritableFolderStillReachesStandardError) {
  // A crash folder below a plain file cannot be created, whoever runs the test.
  lumra::test::TempFolder temp;
  fs::path root = temp.path();
  // The temporary stream closes at the end of this statement, so the plain file is in place before
  // the log is pointed below it.
  std::ofstream(root / "file") << "x";
  lumra::crash::install_panic_log(root / "file" / "crash");
  testing::internal::CaptureStderr();
  lumra::crash::write_record("quiet", "d.cpp:4", "");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("panic: quiet at d.cpp:4"), std::string::npos);
  EXPECT_FALSE(fs::exists(root / "file" / "crash"));
  lumra::crash::install_panic_log(std::nullopt);
}

TEST(CrashLog, StackTraceFollowsTheFirstLine) {
  auto trace = lumra::crash::capture_trace();
  EXPECT_NE(trace.find("0: "), std::string::npos);
  EXPECT_NE(trace.find('\n'), std::string::npos);
}

TEST(CrashLog, FatalSignalWritesItsRecordWithoutAllocatingEvenIntoADeletedFolder) {
  lumra::test::TempFolder temp;
  fs::path folder = fs::path(temp.path()) / "deep/crash";
  int status = crashed_child(folder, [&] {
    fs::remove_all(fs::path(temp.path()) / "deep");
    // Raised last: remove_all may allocate and has to be done by then. From here to the child's
    // death only the signal handling runs, and it must recreate the folder without operator new.
    allocation_forbidden = true;
    raise(SIGSEGV);
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status) << " (77: the handler allocated)";
  // The child must still die of the signal itself, not exit normally after its record is written.
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  std::string log = read_all(folder / "panic.log");
  EXPECT_TRUE(log.starts_with("[unix ")) << log;
  EXPECT_NE(log.find("] panic: fatal signal SEGV at <signal>:0\n"), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with("\n\n"));
}

TEST(CrashLog, StackOverflowOnAThreadOfOursStillWritesItsRecord) {
  lumra::test::TempFolder temp;
  // A handler cannot run on a stack that is used up, and an alternate signal stack belongs to one
  // thread. The overflow therefore happens on a thread made by start_thread, not on the main one.
  int status = crashed_child(temp.path(), [] { lumra::platform::start_thread([] { run_out_of_stack(0); }).join(); });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  EXPECT_NE(read_all(fs::path(temp.path()) / "panic.log").find("] panic: fatal signal SEGV at "), std::string::npos);
}

TEST(CrashLog, ARecordShowsItsOwnThrowOrSaysThatNoneWasKept) {
  lumra::test::TempFolder temp;
  lumra::crash::install_panic_log(fs::path(temp.path()));
  testing::internal::CaptureStderr();
  try {
    thrower_of_our_own();
  } catch (...) {
    lumra::crash::record_exception(std::current_exception());
  }
  // A throw inside the C++ library passes no hook of ours: its record must not
  // borrow the stack of an earlier throw.
  try {
    // Caught and dropped without a record, so that its stack is the latest one thrown from this
    // file when vector::at throws.
    unrelated_earlier_thrower();
  } catch (...) {
  }
  try {
    (void)std::vector<int>().at(3);
  } catch (...) {
    lumra::crash::record_exception(std::current_exception());
  }
  (void)testing::internal::GetCapturedStderr();
  lumra::crash::install_panic_log(std::nullopt);

  std::string log = read_all(fs::path(temp.path()) / "panic.log");
  auto second = log.find("] panic: vector::_M_range_check");
  ASSERT_NE(second, std::string::npos) << log;
  // The cut falls at the second record's "] panic:", so that record's "[unix N" stays at the end
  // of the first piece. The checks below look only for text after it.
  std::string first_record = log.substr(0, second), second_record = log.substr(second);
  EXPECT_NE(first_record.find("] panic: thrown here at "), std::string::npos) << log;
  EXPECT_NE(first_record.find("thrower_of_our_own"), std::string::npos) << first_record;
  EXPECT_NE(second_record.find("\n(no trace was kept of this throw; the stack where it was caught follows)\n"),
            std::string::npos)
      << second_record;
  EXPECT_EQ(second_record.find("unrelated_earlier_thrower"), std::string::npos) << second_record;
}

// An agent run is often a shell and its children: a crash ends the run's whole
// group, killing what ignores SIGTERM, whichever way the program crashes.
TEST(CrashLog, ACrashEndsTheAgentRunsStillGoingWithTheirGroups) {
  // An exception that leaves a thread's function ends in std::terminate, a different way out of
  // the program than a signal handler.
  const std::pair<const char*, std::function<void()>> crashes[] = {
      {"fatal signal", [] { raise(SIGSEGV); }},
      {"uncaught exception", [] { lumra::platform::start_thread([] { throw std::runtime_error("lost"); }).join(); }},
  };
  for (const auto& [name, crash] : crashes) {
    lumra::test::TempFolder temp;
    const std::string ready = temp / "ready";
    crashed_child(temp.path(), [&] {
      using lumra::platform::Stdio;
      // The sleep inherits the ignored TERM, so only a stronger signal to the group ends it within
      // its 30 seconds. Its pid is written to a second name and moved, so `ready` never shows half
      // written.
      auto tool = lumra::platform::Command("/bin/sh")
                      // Its input ends once the run is entered among those a crash ends.
                      .args({"-c", "cat >/dev/null; trap '' TERM; sleep 30 & echo $! > " + ready + ".new && mv " +
                                       ready + ".new " + ready + "; wait"})
                      .group(lumra::platform::Group::own)
                      .ended_at_exit()
                      .std_in(Stdio::piped)
                      .std_out(Stdio::piped)
                      .std_err(Stdio::piped)
                      .spawn();
      if (!tool) _exit(2);
      // The pump runs beside the crash, on a detached thread, because the run must still be going
      // when the program dies.
      std::thread([&] { (void)pump(*tool, {.whole_group = true}); }).detach();
      while (!fs::exists(ready)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      crash();
    });
    pid_t sleep = 0;
    std::istringstream(read_all(ready)) >> sleep;
    // Stays 0 if the run never got as far as its sleep, in which case there would be nothing to
    // check below.
    ASSERT_NE(sleep, 0) << name;
    EXPECT_TRUE(lumra::test::ends_soon(sleep)) << name << ": the run's sleep outlived the crash";
  }
}
