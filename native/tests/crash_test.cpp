#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/crash.hpp"
#include "support/temp_folder.hpp"

namespace fs = std::filesystem;
using lumra::crash::format_record;
using lumra::crash::quote_message;

namespace {
std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
}  // namespace

TEST(CrashRecord, HasTheFixedShape) {
  EXPECT_EQ(format_record(17, "boom", "src/x.cpp:12", "0: frame\n"),
            "[unix 17] panic: boom at src/x.cpp:12\n0: frame\n\n");
  EXPECT_EQ(format_record(0, "m", "f:1", ""), "[unix 0] panic: m at f:1\n\n");
}

TEST(CrashRecord, MessagesAreQuotedWithEscapes) {
  EXPECT_EQ(quote_message("plain"), "\"plain\"");
  EXPECT_EQ(quote_message("a \"b\" \\ \n\t\r"), "\"a \\\"b\\\" \\\\ \\n\\t\\r\"");
  EXPECT_EQ(quote_message(std::string("\x01", 1)), "\"\\u{1}\"");
  EXPECT_EQ(quote_message("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
}

TEST(CrashFolder, HomeThenUserProfile) {
  auto saved_home = getenv("HOME") ? std::optional<std::string>(getenv("HOME")) : std::nullopt;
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
  fs::remove_all(root / "deep");
  lumra::crash::write_record("second", "b.cpp:2", "0: g\n");
  lumra::crash::write_record("third", "c.cpp:3", "0: h\n");
  std::string log = read_all(folder / "panic.log");
  EXPECT_EQ(log.find("first"), std::string::npos);
  auto second = log.find("] panic: second at b.cpp:2\n0: g\n\n");
  auto third = log.find("] panic: third at c.cpp:3\n0: h\n\n");
  EXPECT_NE(second, std::string::npos);
  EXPECT_GT(third, second);
  lumra::crash::install_panic_log(std::nullopt);
}

TEST(CrashLog, UnwritableFolderStillReachesStandardError) {
  // A crash folder below a plain file cannot be created, whoever runs the test.
  lumra::test::TempFolder temp;
  fs::path root = temp.path();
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

TEST(CrashLog, FatalSignalWritesItsRecordBeforeTheProcessEnds) {
  lumra::test::TempFolder temp;
  fs::path root = temp.path();
  pid_t child = fork();
  if (child == 0) {
    lumra::crash::install_panic_log(root);
    freopen("/dev/null", "w", stderr);
    raise(SIGSEGV);
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  std::string log = read_all(root / "panic.log");
  EXPECT_TRUE(log.starts_with("[unix ")) << log;
  EXPECT_NE(log.find("] panic: fatal signal SEGV at "), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with("\n\n"));
}
