/*
 * The update loop, the restart question and the install run here against a host that records
 * dialogs, quit questions and restarts, with the loop's waits ended by hand. The loop and the
 * tests share the pending update behind a lock and a `checking` flag. Since work happens on other
 * threads, a test waits for a sleep, a dialog, a restart or the end of installs before it reads
 * results. An empty feed base makes a check fail before any request, and a pending update is put
 * straight into the state.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "main/states.hpp"
#include "support/recording_host.hpp"
#include "support/temp_folder.hpp"
#include "updates/updates.hpp"

using namespace std::chrono_literals;
using lumra::App;
using lumra::DialogKind;
using lumra::test::file_bytes;
using lumra::test::put_file;
using lumra::test::RecordingHost;
using lumra::test::TempFolder;
using lumra::updates::PackageFile;
using lumra::updates::PendingUpdate;
using lumra::updates::Schedule;
using lumra::updates::Updates;
using ms = std::chrono::milliseconds;

namespace {

// An empty base leaves just the path, which cannot be parsed as an absolute URL. The text contains
// build=35, so it has to follow the program's own version.
const std::string bad_url_error =
    "bad update URL /api/updates/lumra-ide/{{target}}/{{arch}}/{{current_version}}?build=35: relative URL without a base";

// A package held in memory only: it cannot be linked into place, so an install copies it.
PackageFile package(std::string_view bytes) {
  PackageFile made{lumra::platform::Fd(::memfd_create("package", MFD_CLOEXEC)), false};
  // memfd_create can fail, so the descriptor is tested before anything is written to it.
  if (!made.file || !made.file.write_all(bytes)) throw std::runtime_error("cannot make the package");
  return made;
}

std::string bytes_of(const PackageFile& package) {
  std::string bytes(4096, '\0');
  // pread reads from offset 0 without moving the file's own offset, so looking at a package does
  // not disturb a later install. One read of up to 4096 bytes is enough for these short packages,
  // and a failed read gives an empty string.
  ssize_t n = ::pread(package.file.get(), bytes.data(), bytes.size(), 0);
  bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return bytes;
}

// The program's state objects over a recording host; destroying it stops and joins
// the update loop.
struct World {
  // Members are destroyed in reverse order, so the app, which was made over this host, goes before
  // it. Swapping the two would leave the app with a dead host while it stops.
  RecordingHost host;
  std::unique_ptr<App> app = lumra::make_app(host);
  Updates& updates() { return app->state<Updates>(); }
};

// The loop's waits: each one is recorded and lasts until the test lets it end or
// the loop is stopped.
class Sleeps {
 public:
  Schedule schedule() {
    // The function keeps a pointer to this object, so a Sleeps must outlive the loop. The tests
    // declare it before the World for that reason: the World is destroyed first and joins the
    // loop.
    return {30s, 4h, [this](ms duration, std::stop_token stop) {
              std::unique_lock<std::mutex> hold(mutex_);
              asked_.push_back(duration);
              changed_.notify_all();
              // The wait gives true when the test ended the sleep and false when a stop came
              // first. In the second sleep asked_ has 2 entries and ended_ is 1, so it lasts until
              // step() raises ended_ to 2. The stop token is why changed_ is a
              // condition_variable_any.
              return changed_.wait(hold, stop, [&] { return ended_ >= asked_.size(); });
            }};
  }
  // The sleeps asked for once the loop sleeps for the `count`th time.
  std::vector<ms> wait_for(size_t count) {
    std::unique_lock<std::mutex> hold(mutex_);
    // The limit of one minute turns a stuck loop into a failed comparison instead of a hanging
    // test.
    changed_.wait_for(hold, 1min, [&] { return asked_.size() >= count; });
    return asked_;
  }
  // Ends the current sleep and waits until the loop sleeps again: one check has run in between.
  void step() {
    std::unique_lock<std::mutex> hold(mutex_);
    // With one sleep recorded, ended_ becomes 1 and the wait below lasts until asked_ holds 2
    // entries. Waiting releases the lock, which the loop needs to record its next sleep.
    ++ended_;
    changed_.notify_all();
    changed_.wait_for(hold, 1min, [&] { return asked_.size() > ended_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::vector<ms> asked_;
  // How many sleeps may end. The loop is asleep while asked_ has more entries than this, and both
  // are read and changed under mutex_.
  size_t ended_ = 0;
};

// Call this before the World is made: changing the environment while another thread reads it is a
// data race.
void run_as_appimage(const std::string& path, const char* feed_base) {
  ::setenv("APPIMAGE", path.c_str(), 1);
  ::setenv("LUMRA_UPDATES_URL", feed_base, 1);
}

TEST(UpdateLoop, ChecksAfterThirtySecondsThenFourHoursAfterEachCheckEnded) {
  run_as_appimage("/nowhere/Lumra.AppImage", "");
  Sleeps sleeps;
  World world;
  // The capture begins before the loop starts, so no line of its log can be missed.
  testing::internal::CaptureStderr();
  lumra::updates::start(*world.app, sleeps.schedule());
  EXPECT_EQ(sleeps.wait_for(1), (std::vector<ms>{30s}));
  sleeps.step();
  sleeps.step();
  // After the second step the loop is asleep again, so both checks have finished logging.
  std::string log = testing::internal::GetCapturedStderr();
  // Three sleeps enclose two checks. The second 4h shows that a failed check does not change the
  // interval.
  EXPECT_EQ(sleeps.wait_for(3), (std::vector<ms>{30s, 4h, 4h}));
  // An automatic check that fails only logs.
  EXPECT_EQ(log, "[updates] " + bad_url_error + "\n[updates] " + bad_url_error + "\n");
  EXPECT_TRUE(world.host.dialogs().empty());
  // A failed check must clear the flag too, or later checks would take it for one still running
  // and do nothing.
  EXPECT_FALSE(world.updates().checking);
}

TEST(UpdateLoop, APendingUpdateIsNotFetchedAgainAndOnlyAManualCheckAsks) {
  run_as_appimage("/nowhere/Lumra.AppImage", "");
  Sleeps sleeps;
  World world;
  **world.updates().pending.lock() = PendingUpdate{"0.2.0", package("package"), "/nowhere/Lumra.AppImage"};
  testing::internal::CaptureStderr();
  lumra::updates::start(*world.app, sleeps.schedule());
  sleeps.wait_for(1);
  sleeps.step();
  sleeps.step();
  // With an empty base, any attempt to fetch would have logged bad_url_error. Silence after two
  // automatic checks therefore shows that they stopped at the pending update.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(world.host.dialogs().empty());

  lumra::updates::check(*world.app, true);
  auto dialogs = world.host.dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].title, "Update ready");
  EXPECT_EQ(dialogs[0].kind, DialogKind::info);
  EXPECT_EQ(dialogs[0].text, "Lumra IDE 0.2.0 is ready. Restart now to finish updating. Or keep working and restart later.");
  EXPECT_EQ(dialogs[0].buttons, (std::vector<std::string>{"Restart Now", "Later"}));
  // lock() gives a result that can fail, then a guard, then the optional update, hence the
  // repeated dereferences. The package is still there because asking alone does not use it up.
  EXPECT_EQ(bytes_of((*world.updates().pending.lock())->value().package), "package");
}

TEST(UpdateLoop, ACheckWhileAnotherRunsDoesNothing) {
  run_as_appimage("/nowhere/Lumra.AppImage", "");
  Sleeps sleeps;
  World world;
  // Setting the flag by hand stands for a check in progress without needing a second thread.
  world.updates().checking = true;
  testing::internal::CaptureStderr();
  lumra::updates::start(*world.app, sleeps.schedule());
  sleeps.wait_for(1);
  sleeps.step();
  lumra::updates::check(*world.app, true);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // A check that was turned away must not clear a flag it did not set, or a third check could
  // start beside the running one.
  EXPECT_TRUE(world.updates().checking);
  EXPECT_TRUE(world.host.dialogs().empty());

  // Once the running check is over, a manual one runs and reports.
  world.updates().checking = false;
  lumra::updates::check(*world.app, true);
  auto dialogs = world.host.dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].title, "Update check failed");
  EXPECT_EQ(dialogs[0].kind, DialogKind::warning);
  EXPECT_EQ(dialogs[0].text,
            "Lumra IDE couldn't check for updates. Check your connection and try again.\n\n" + bad_url_error);
  EXPECT_EQ(dialogs[0].buttons, (std::vector<std::string>{"OK"}));
}

TEST(UpdateLoop, APoisonedLockFailsTheCheckAndTheInstall) {
  // This base is a valid URL, so the check cannot fail on its address and the lock is the only
  // fault in the log.
  run_as_appimage("/nowhere/Lumra.AppImage", "https://127.0.0.1:1");
  World world;
  try {
    // The guard is destroyed while the exception unwinds, and that marks the lock as poisoned for
    // every later user.
    auto held = world.updates().pending.lock();
    throw std::runtime_error("crash while holding the lock");
  } catch (const std::runtime_error&) {
  }
  testing::internal::CaptureStderr();
  lumra::updates::check(*world.app, true);
  lumra::updates::install_and_restart(*world.app);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[updates] poisoned lock: another task failed inside\n"
            "[updates] install failed: poisoned lock: another task failed inside\n");
  // The flag is cleared on this path as well, even though the shared state could not be read.
  EXPECT_FALSE(world.updates().checking);
  auto dialogs = world.host.dialogs();
  ASSERT_EQ(dialogs.size(), 2u);
  EXPECT_EQ(dialogs[0].title, "Update check failed");
  EXPECT_EQ(dialogs[1].title, "Update failed");
  EXPECT_EQ(dialogs[1].text, "The update couldn't be installed.\n\npoisoned lock: another task failed inside");
}

TEST(UpdateRestart, RestartNowInstallsThePendingPackageAndLaterKeepsIt) {
  TempFolder folder;
  std::string app_path = folder / "Lumra.AppImage";
  put_file(app_path, "old");
  ::chmod(app_path.c_str(), 0751);
  run_as_appimage(app_path, "");
  World world;
  **world.updates().pending.lock() = PendingUpdate{"0.2.0", package("new"), app_path};

  world.host.answer_dialogs("Later");
  lumra::updates::ask_to_restart(*world.app, "0.2.0");
  // Waiting here gives a wrongly started install time to finish, so the next line would notice
  // that the package was gone.
  lumra::updates::wait_for_installs(*world.app);
  EXPECT_TRUE(**world.updates().pending.lock());

  world.host.answer_dialogs("Restart Now");
  lumra::updates::ask_to_restart(*world.app, "0.2.0");
  // The install runs in the background, so the restart has to be waited for before the file is
  // read.
  EXPECT_EQ(world.host.wait_for_restarts(1), 1);
  lumra::updates::wait_for_installs(*world.app);
  EXPECT_EQ(file_bytes(app_path), "new");
  EXPECT_FALSE(**world.updates().pending.lock());
  // An older dialog answered now finds nothing to install.
  lumra::updates::ask_to_restart(*world.app, "0.2.0");
  lumra::updates::wait_for_installs(*world.app);
  // "Restart Now" is still the set answer, so the count stays at 1 because nothing was pending,
  // not because of the answer.
  EXPECT_EQ(world.host.restarts(), 1);
  // One dialog for each question and none for a failure: finding nothing to install is not
  // reported as an error.
  EXPECT_EQ(world.host.dialogs().size(), 3u);
}

TEST(UpdateRestart, RestartNowAsksThePageFirstAndKeptWorkLeavesTheUpdatePending) {
  TempFolder folder;
  std::string app_path = folder / "Lumra.AppImage";
  put_file(app_path, "old");
  run_as_appimage(app_path, "");
  World world;
  **world.updates().pending.lock() = PendingUpdate{"0.2.0", package("new"), app_path};

  world.host.answer_dialogs("Restart Now");
  // The page now refuses to quit. The question comes before the install, so a refusal leaves both
  // the old file and the pending package untouched.
  world.host.keep_work(true);
  lumra::updates::ask_to_restart(*world.app, "0.2.0");
  lumra::updates::wait_for_installs(*world.app);
  EXPECT_EQ(world.host.quit_questions(), 1);
  EXPECT_EQ(file_bytes(app_path), "old");
  EXPECT_TRUE(**world.updates().pending.lock());
  EXPECT_EQ(world.host.restarts(), 0);

  // "Later" asks nothing; the next "Restart Now" the page agrees to installs.
  world.host.answer_dialogs("Later");
  lumra::updates::ask_to_restart(*world.app, "0.2.0");
  EXPECT_EQ(world.host.quit_questions(), 1);
  world.host.keep_work(false);
  world.host.answer_dialogs("Restart Now");
  lumra::updates::ask_to_restart(*world.app, "0.2.0");
  EXPECT_EQ(world.host.wait_for_restarts(1), 1);
  lumra::updates::wait_for_installs(*world.app);
  // Only the two "Restart Now" answers reached the page; "Later" in between did not add a
  // question.
  EXPECT_EQ(world.host.quit_questions(), 2);
  EXPECT_EQ(file_bytes(app_path), "new");
}

TEST(UpdateRestart, AFailedInstallDropsThePackageAndReports) {
  TempFolder folder;
  run_as_appimage(folder / "missing.AppImage", "");
  World world;
  **world.updates().pending.lock() = PendingUpdate{"0.2.0", package("new"), folder / "missing.AppImage"};
  world.host.answer_dialogs("Restart Now");
  testing::internal::CaptureStderr();
  lumra::updates::ask_to_restart(*world.app, "0.2.0");
  // The first dialog is the restart question and the second reports the failure from the
  // background install.
  auto dialogs = world.host.wait_for_dialogs(2);
  lumra::updates::wait_for_installs(*world.app);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[updates] install failed: No such file or directory (os error 2)\n");
  ASSERT_EQ(dialogs.size(), 2u);
  EXPECT_EQ(dialogs[1].title, "Update failed");
  EXPECT_EQ(dialogs[1].kind, DialogKind::warning);
  EXPECT_EQ(dialogs[1].text, "The update couldn't be installed.\n\nNo such file or directory (os error 2)");
  // A pending update keeps checks from fetching, so a package that failed to install must not stay
  // there and block the next one.
  EXPECT_FALSE(**world.updates().pending.lock());
  EXPECT_EQ(world.host.restarts(), 0);
}

}  // namespace
