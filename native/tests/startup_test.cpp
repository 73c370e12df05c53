// Start-up failures of the real program: a crash on the start-up thread and a
// window that cannot be built both leave a crash record and exit status 101.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Outcome {
  int status = -1;
  std::string errors;
};

// Runs `program` with the current environment changed by `env` ("NAME=value"
// sets, "-NAME" removes); standard error is captured.
Outcome run_program(const std::string& program, const std::vector<std::string>& env) {
  // The pipe carries the child's standard error back to the test. If it cannot be made, the
  // default Outcome comes back, with status -1 and no text, which no test here accepts.
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {};
  pid_t child = fork();
  if (child == 0) {
    for (const auto& e : env) {
      if (e.starts_with('-')) {
        unsetenv(e.c_str() + 1);
      } else {
        // Only the first '=' splits the entry, so a value may hold more of them: "A=b=c" sets A to
        // "b=c".
        auto eq = e.find('=');
        setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
      }
    }
    dup2(pipe_fds[1], STDERR_FILENO);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit leaves out the exit handlers and buffered output copied
    // from the test process, and 127 cannot be mistaken for the expected 101.
    _exit(127);
  }
  // The parent has to give up its own write end: while it stays open, the read loop below never
  // sees the end of the output and hangs.
  close(pipe_fds[1]);
  Outcome run;
  char buffer[4096];
  // Reading to the end comes before waitpid because a child with more output than the pipe holds
  // would block in its write and never exit.
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) run.errors.append(buffer, static_cast<size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep tests apart that run at the same time, so
    // none finds another's crash log.
    home_ = fs::temp_directory_path() / ("lumra-startup-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(home_);
  }
  void TearDown() override { fs::remove_all(home_); }

  // A log that was never written reads as an empty string, so a missing record shows up as a
  // failed expectation and not as an exception.
  std::string crash_log() const {
    std::ifstream in(home_ / ".local/share/dev.lumra.ide/panic.log");
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::string home() const { return "HOME=" + home_.string(); }

  fs::path home_;
};

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  // Steps past the whole match, so matches do not overlap: "aa" is counted twice in "aaaa". `part`
  // must not be empty, or the position would never advance.
  for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
  return n;
}

TEST_F(Startup, ContextBuilderCrashLeavesOneRecordAndExits101WithoutAWindow) {
  // No display either: reaching the window would fail differently.
  Outcome run = run_program(LUMRA_IDE_AUTOMATION_BIN, {home(), "LUMRA_TEST_CONTEXT_PANIC=1", "-DISPLAY", "-WAYLAND_DISPLAY"});
  EXPECT_EQ(run.status, 101);
  EXPECT_NE(run.errors.find("] panic: context builder failed on request of a test at "), std::string::npos) << run.errors;
  EXPECT_NE(run.errors.find("the generated application context panicked during creation"), std::string::npos);
  // This text belongs to a window that could not be built; its absence shows that the program
  // stopped before that step.
  EXPECT_EQ(run.errors.find("error while building"), std::string::npos);
  std::string log = crash_log();
  EXPECT_TRUE(log.starts_with("[unix ")) << log;
  // Standard error carries two messages, the crash itself and the report that context creation
  // panicked, but the log may hold one record only.
  EXPECT_EQ(count(log, "] panic: "), 1u);
  EXPECT_NE(log.find("context builder failed on request of a test"), std::string::npos);
}

TEST_F(Startup, ReleaseBuildIgnoresTheTestHook) {
  // Same environment as the test above with the other binary: the run must get past the hook and
  // fail at the missing display instead.
  Outcome run = run_program(LUMRA_IDE_BIN, {home(), "LUMRA_TEST_CONTEXT_PANIC=1", "-DISPLAY", "-WAYLAND_DISPLAY"});
  EXPECT_EQ(run.status, 101);
  EXPECT_EQ(run.errors.find("context builder failed"), std::string::npos) << run.errors;
  EXPECT_NE(run.errors.find("error while building Lumra IDE: "), std::string::npos) << run.errors;
}

TEST_F(Startup, WindowThatCannotBeBuiltIsACrashWithExit101) {
  Outcome run = run_program(LUMRA_IDE_BIN, {home(), "-DISPLAY", "-WAYLAND_DISPLAY"});
  EXPECT_EQ(run.status, 101);
  std::string log = crash_log();
  EXPECT_EQ(count(log, "] panic: error while building Lumra IDE: "), 1u) << log;
}

TEST_F(Startup, WithoutHomeTheCrashFolderIsUnderUserProfile) {
  // The test's folder is handed over as USERPROFILE, so crash_log() looks in the same place as in
  // the other tests.
  Outcome run = run_program(LUMRA_IDE_BIN, {"-HOME", "USERPROFILE=" + home_.string(), "-DISPLAY", "-WAYLAND_DISPLAY"});
  EXPECT_EQ(run.status, 101);
  EXPECT_EQ(count(crash_log(), "] panic: error while building Lumra IDE: "), 1u) << run.errors;
}

}  // namespace
