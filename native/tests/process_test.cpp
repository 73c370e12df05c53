/*
 * Starts real children, mostly small shell scripts, and checks what they print, how they end and
 * what /proc shows of them. A Command is built by chained calls and then run whole with output()
 * or status(), or spawned as a child that the test waits for, kills or talks to through pipes. The
 * descriptor tests use plain pipes, files and an eventfd to pin down short writes, waits for room
 * and bounded reads. Changes to the test process itself, such as its environment and signal mask,
 * are undone before the assertions that could leave a test early.
 */
#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/fd.hpp"
#include "support/temp_folder.hpp"

namespace lumra::platform {
namespace {

using test::TempFolder;

Command sh(const std::string& script) { return Command("/bin/sh").args({"-c", script}); }

TEST(Process, OutputCollectsBothStreamsAndTheExitCode) {
  auto ran = sh("printf out; printf err >&2; exit 3").output();
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->out, "out");
  EXPECT_EQ(ran->err, "err");
  // A non-zero exit is a result and not an error: output() still holds a value, and the code is
  // read from its status.
  EXPECT_EQ(ran->status.code(), 3);
  EXPECT_FALSE(ran->status.success());
  EXPECT_FALSE(ran->timed_out);
}

// A non-blocking pipe: small writes go whole or not at all, never waiting, while
// write_all waits for room until everything is through.
TEST(Fd, NonBlockingPipeTakesSmallWritesWholeOrNotAtAllAndWriteAllWaitsForRoom) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  Fd reader(ends[0]), writer(ends[1]);
  // Only the write end becomes non-blocking. The reader still blocks, so read_some below waits for
  // bytes instead of failing while the writer is between writes.
  ASSERT_EQ(::fcntl(writer.get(), F_SETFL, O_NONBLOCK), 0);

  const std::string chunk(PIPE_BUF, 'c');
  // Refused although the pipe is empty: a pipe takes a write in one piece only up to PIPE_BUF
  // bytes, so one byte more could be split.
  EXPECT_EQ(writer.write_whole_or_nothing(std::string(PIPE_BUF + 1, 'x')), false);
  std::size_t queued = 0;
  // Fills the pipe until a chunk is refused. With Linux's usual 64 KiB pipe and a PIPE_BUF of 4096
  // that is after 16 chunks; the bound of 1000 only keeps a broken refusal from looping forever.
  for (int i = 0; i < 1000 && writer.write_whole_or_nothing(chunk) == true; ++i) queued += chunk.size();
  EXPECT_GT(queued, 0u);
  EXPECT_EQ(writer.write_whole_or_nothing("x"), false);  // full: refused at once

  const std::string big(1 << 20, 'b');
  std::expected<void, std::string> written;
  // One MiB does not fit in the pipe, so write_all has to wait while this thread reads. Its result
  // is looked at only after the join.
  std::thread writing([&] { written = writer.write_all(big); });
  std::size_t total = 0;
  // The chunks from the filling loop are still in the pipe ahead of the big text, so they count
  // too. The loop stops by count because the writer stays open and no end of file comes.
  while (total < queued + big.size()) {
    auto more = reader.read_some();
    ASSERT_TRUE(more && !more->empty());
    total += more->size();
  }
  writing.join();
  EXPECT_TRUE(written) << written.error();
  EXPECT_EQ(total, queued + big.size());

  // With no reader left a write raises SIGPIPE, which ends a process by default, so getting the
  // error text back also shows that the signal was held off.
  reader.close();
  EXPECT_EQ(writer.write_whole_or_nothing("x"), std::unexpected(std::string("Broken pipe (os error 32)")));
}

// A wake ends a wait for room, but only where nothing else would: a full pipe
// gives ECANCELED, one whose reader went meanwhile still gives its EPIPE.
// The size the caller expects only sizes the buffer: a file larger or smaller than
// that (it changed after the caller looked) is read whole all the same, and the
// limit still stops the read one byte past it.
TEST(Fd, ReadBoundedReadsWhatIsThereWhateverSizeWasExpected) {
  TempFolder temp;
  const std::string text(200000, 'x');
  test::put_file(temp / "f", text);
  struct Case {
    std::size_t limit, expected, got;
  };
  // Each row is limit, expected size, bytes read. With a limit of 100000 the 200000-byte file
  // gives 100001 bytes: the extra byte lets a caller tell a file over the limit from one exactly
  // at it.
  const Case cases[] = {{1 << 20, 200000, 200000}, {1 << 20, 0, 200000},     {1 << 20, 1000, 200000},
                        {1 << 20, 900000, 200000}, {100000, 200000, 100001}, {100000, 10, 100001}};
  for (const auto& c : cases) {
    Fd file(::open((temp / "f").c_str(), O_RDONLY | O_CLOEXEC));
    auto bytes = read_bounded(file.get(), c.limit, c.expected);
    ASSERT_TRUE(bytes) << c.expected;
    EXPECT_EQ(*bytes, text.substr(0, c.got)) << c.limit << " " << c.expected;
  }
}

TEST(Fd, WriteAllStopsWaitingForRoomOnceWoken) {
  const std::string big(1 << 20, 'b');
  for (bool reader_gone : {false, true}) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    Fd reader(ends[0]), writer(ends[1]), wake(::eventfd(0, EFD_CLOEXEC));
    ASSERT_EQ(::fcntl(writer.get(), F_SETFL, O_NONBLOCK), 0);
    ASSERT_TRUE(wake);
    int error = -1;
    std::thread writing([&] {
      // The kernel sends a write's SIGPIPE to the thread that wrote, so the hold has to live on
      // this thread and around the call.
      SigpipeHold hold;
      error = write_all(writer.get(), big, wake.get());
      if (error == EPIPE) hold.raised();
    });
    // Closing the reader before the wake means the writer finds a broken pipe whenever it looks,
    // so EPIPE has to win over the cancel.
    if (reader_gone) reader.close();
    // An eventfd keeps its count until it is read, so the wake is not lost if it comes before the
    // other thread starts waiting. With the reader open and not reading, nothing else could end
    // that wait.
    ASSERT_EQ(::eventfd_write(wake.get(), 1), 0);
    writing.join();
    EXPECT_EQ(error, reader_gone ? EPIPE : ECANCELED);
  }
}

TEST(Process, WorkingFolderAndEnvironmentChanges) {
  TempFolder temp;
  setenv("LUMRA_PROCESS_KEEP", "kept", 1);
  setenv("LUMRA_PROCESS_DROP", "dropped", 1);
  // The ${NAME-unset} form prints "unset" only for a variable that does not exist, so a removed
  // variable is told apart from one set to empty. The new value holds an equals sign of its own,
  // which must survive.
  auto ran = sh("pwd; printf '%s|%s|%s' \"$LUMRA_PROCESS_KEEP\" \"${LUMRA_PROCESS_DROP-unset}\" \"$LUMRA_PROCESS_NEW\"")
                 .cwd(temp.path())
                 .env("LUMRA_PROCESS_NEW", "a=b")
                 .env_remove("LUMRA_PROCESS_DROP")
                 .output();
  unsetenv("LUMRA_PROCESS_KEEP");
  unsetenv("LUMRA_PROCESS_DROP");
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->out, temp.path() + "\nkept|unset|a=b");
}

TEST(Process, BareNameIsFoundAlongTheChildsSearchPathOnly) {
  TempFolder temp;
  test::put_script(temp / "bin/lumra-probe", "printf found");
  test::put_file(temp / "other/lumra-probe", "not executable");
  // The first folder holds a file of the right name that cannot be executed; the search must pass
  // over it and go on to the second.
  auto found = Command("lumra-probe").env("PATH", temp / "other:" + temp / "bin").output();
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->out, "found");

  // Our own PATH holding it does not count.
  std::string own = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", (temp / "bin:" + own).c_str(), 1);
  auto missing = Command("lumra-probe").env("PATH", "/usr/bin:/bin").output();
  setenv("PATH", own.c_str(), 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  // When the only match cannot be executed the answer is "Permission denied", not "No such file",
  // as with execvp.
  EXPECT_EQ(Command("lumra-probe").env("PATH", temp / "other").executable().error(),
            "Permission denied (os error 13)");
}

TEST(Process, StartFailuresGiveTheSystemText) {
  EXPECT_EQ(Command("/nonexistent/program").output().error(), "No such file or directory (os error 2)");
  EXPECT_EQ(Command("/bin/true").cwd("/nonexistent-folder").output().error(),
            "No such file or directory (os error 2)");
  // The length of 3 keeps the NUL inside the string. Program arguments end at their first NUL, so
  // the child would see just "a"; the start is refused instead.
  EXPECT_EQ(Command("/bin/echo").arg(std::string("a\0b", 3)).output().error(), "Invalid argument (os error 22)");
  EXPECT_EQ(os_error_text(13), "Permission denied (os error 13)");
}

TEST(Process, ChildStartsWithDefaultSignalsAnEmptyMaskAndOnlyItsThreeStreams) {
  // A live child with a pipe to us: its pipe ends must not reach the next child.
  auto holder = Command("/bin/cat").std_in(Stdio::piped).std_out(Stdio::piped).spawn();
  ASSERT_TRUE(holder) << holder.error();
  // An ignored signal and a blocked one both pass through fork and exec, so without a reset the
  // child would start with SIGPIPE ignored and SIGUSR1 blocked.
  signal(SIGPIPE, SIG_IGN);
  sigset_t blocked, old;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &blocked, &old);
  auto signals = sh("exec grep -E '^(SigBlk|SigIgn)' /proc/self/status").output();
  auto streams = sh("for f in /proc/$$/fd/*; do readlink $f; done").std_in(Stdio::null).output();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  signal(SIGPIPE, SIG_DFL);
  ASSERT_TRUE(signals) << signals.error();
  unsigned long long blocked_mask = 0, ignored_mask = 0;
  ASSERT_EQ(std::sscanf(signals->out.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked_mask, &ignored_mask), 2);
  EXPECT_EQ(blocked_mask, 0u);
  // Signal n is bit n - 1 of the mask: SIGPIPE is 13 on Linux, so this tests 0x1000.
  EXPECT_EQ(ignored_mask & (1ull << (SIGPIPE - 1)), 0u);
  ASSERT_TRUE(streams) << streams.error();
  // A pipe shows in /proc as pipe:[inode], so the inode of each of our ends finds the same pipe
  // among the second child's descriptors.
  for (Fd* end : {&holder->in(), &holder->out()}) {
    struct stat info {};
    ASSERT_EQ(fstat(end->get(), &info), 0);
    EXPECT_EQ(streams->out.find("pipe:[" + std::to_string(info.st_ino) + "]"), std::string::npos) << streams->out;
  }
  // End of file on its input is what makes cat exit; with the pipe open the wait below would not
  // return.
  holder->in().close();
  EXPECT_TRUE(holder->wait()->success());
}

TEST(Process, TryWaitKillAndWait) {
  auto child = Command("/bin/sleep").arg("30").spawn();
  ASSERT_TRUE(child) << child.error();
  auto running = child->try_wait();
  ASSERT_TRUE(running) << running.error();
  // The outer value says the check worked, the empty inner one that the child is still running.
  EXPECT_FALSE(running->has_value());
  ASSERT_TRUE(child->kill());
  auto ended = child->wait();
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_EQ(ended->signal(), SIGKILL);
  EXPECT_EQ(ended->code(), std::nullopt);
  // The kernel hands out an exit status once, so a later try_wait has to answer from what wait()
  // kept.
  EXPECT_EQ(child->try_wait()->value().raw, ended->raw);
  EXPECT_TRUE(child->kill());  // reaped already: nothing to signal, no error
}

TEST(Process, KillFromAnotherThreadWhileWaiting) {
  auto child = Command("/bin/sleep").arg("30").spawn();
  ASSERT_TRUE(child) << child.error();
  std::thread killer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    child->kill(SIGTERM);
  });
  auto ended = child->wait();
  killer.join();
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_EQ(ended->signal(), SIGTERM);
}

// Process group, session and controlling terminal of a child, as /proc shows them.
struct Placement {
  long pid, group, session, tty;
};

// A function with a result cannot use ASSERT, so a failed run is reported and read as empty text,
// which gives zeros.
Placement placement_of(Command command) {
  auto ran = command.output();
  EXPECT_TRUE(ran) << ran.error();
  Placement seen{};
  std::istringstream(ran ? ran->out : "") >> seen.pid >> seen.group >> seen.session >> seen.tty;
  return seen;
}

TEST(Process, GroupChoicePlacesTheChild) {
  // Fields 1 and 5 to 7 of stat: pid, process group, session, controlling terminal.
  const std::string probe = "set -- $(cat /proc/$$/stat); echo $1 $5 $6 $7";
  Placement ours = placement_of(sh(probe));
  EXPECT_EQ(ours.group, getpgrp());
  EXPECT_EQ(ours.session, getsid(0));
  Placement own = placement_of(sh(probe).group(Group::own));
  EXPECT_EQ(own.group, own.pid);
  EXPECT_EQ(own.session, getsid(0));
  // The leader of a new session also leads a new group, so the three ids are equal, and it has no
  // controlling terminal, which stat shows as 0.
  Placement alone = placement_of(sh(probe).group(Group::new_session));
  EXPECT_EQ(alone.group, alone.pid);
  EXPECT_EQ(alone.session, alone.pid);
  EXPECT_EQ(alone.tty, 0);
}

TEST(Process, TerminalModeMakesTheSlaveTheControllingTerminalAndTheStreams) {
  // O_NOCTTY keeps the new terminal from becoming the test process's own controlling terminal.
  Fd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(master);
  ASSERT_EQ(grantpt(master.get()), 0);
  ASSERT_EQ(unlockpt(master.get()), 0);
  char name[128];
  ASSERT_EQ(ptsname_r(master.get(), name, sizeof name), 0);
  // The child prints only if its pid equals its session id, so it leads a session, and tty names
  // the terminal on its standard input.
  auto child = sh("set -- $(cat /proc/$$/stat); [ $1 = $6 ] && tty && echo done").terminal(name).spawn();
  ASSERT_TRUE(child) << child.error();
  std::string seen;
  while (seen.find("done") == std::string::npos) {
    auto chunk = master.read_some();
    if (!chunk || chunk->empty()) break;
    seen += *chunk;
  }
  // The terminal's output processing turns each newline into "\r\n", hence the carriage returns.
  EXPECT_EQ(seen, std::string(name) + "\r\ndone\r\n");
  EXPECT_TRUE(child->wait()->success());
}

TEST(Process, StatusInheritsStreams) {
  auto status = sh("exit 0").status();
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->success());
}

}  // namespace
}  // namespace lumra::platform
