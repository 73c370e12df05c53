/*
 * Gives tests real files, scripts, shells and processes to work with. Most set-up failures are
 * thrown, so that a test stops at the cause, while the helpers that inspect files answer with an
 * empty or zero value. run_shell() is the base of sh_in(), which adds `set -e` and turns a failing
 * status into an exception. The process helpers at the end read /proc and so need Linux.
 */
#include "support/temp_folder.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/process.hpp"

namespace lumra::test {

TempFolder::TempFolder() {
  // mkdtemp() replaces the X's in place, so afterwards `pattern` holds the name of the folder it
  // made.
  std::string pattern = (std::filesystem::temp_directory_path() / "lumra-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = std::filesystem::canonical(pattern).string();
}

TempFolder::~TempFolder() {
  // rm copes with any depth; folders a test made unreadable need their rights back first.
  auto remove = [this] { return platform::Command("rm").args({"-rf", "--", path_}).status(); };
  auto removed = remove();
  if (removed && removed->success()) return;
  (void)platform::Command("chmod").args({"-R", "u+rwx", "--", path_}).status();
  (void)remove();
}

void put_file(const std::string& path, std::string_view bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

mode_t file_mode(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  // The mask keeps the set-user-id, set-group-id and sticky bits as well as the nine rwx bits, and
  // drops the file type.
  return info.st_mode & 07777;
}

// Replaced whole, never rewritten in place: a shell already started from the
// old script may not have read it yet, and a file open for writing cannot run.
void put_script(const std::string& path, std::string_view body) {
  // Written beside the target so that the rename stays on one file system, where it replaces the
  // old script in one step. The mode is set before that, so the final name never shows a script
  // that is not yet executable.
  std::string fresh = path + ".new";
  put_file(fresh, "#!/bin/sh\n" + std::string(body) + "\n");
  ::chmod(fresh.c_str(), 0755);
  std::filesystem::rename(fresh, path);
}

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  // Nothing can be escaped inside single quotes, so a quote closes the word, adds an escaped quote
  // and opens it again: a'b becomes 'a'\''b'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

platform::Fd make_nested_folders(const std::string& folder, std::size_t depth) {
  platform::Fd current(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Each step names only "d" relative to the open parent, so the length of the whole path never
  // matters. A "d" that already exists is entered, not refused. A failed open ends the loop and is
  // thrown below.
  for (std::size_t level = 0; level < depth && current; ++level) {
    if (::mkdirat(current.get(), "d", 0755) != 0 && errno != EEXIST) throw std::runtime_error("mkdirat failed");
    current = platform::Fd(::openat(current.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  if (!current) throw std::runtime_error("cannot open the nested folders");
  return current;
}

ShellRun run_shell(const std::string& line, const std::string& folder) {
  platform::Command shell("/bin/sh");
  shell.args({"-c", line});
  if (!folder.empty()) shell.cwd(folder);
  auto ran = shell.output();
  if (!ran) throw std::runtime_error("/bin/sh did not start: " + ran.error());
  // A status of -1 means that the shell left no exit code.
  return {ran->out, ran->err, ran->status.code().value_or(-1)};
}

std::string sh_in(const std::string& folder, const std::string& script) {
  auto ran = run_shell("set -e\n" + script, folder);
  if (ran.status != 0) throw std::runtime_error("set-up failed: " + script + "\n" + ran.err);
  return ran.out;
}

}  // namespace lumra::test

namespace lumra::test {

void run_with_little_room(const std::function<void()>& body) {
  rlimit before {};
  if (::getrlimit(RLIMIT_NOFILE, &before) != 0) throw std::runtime_error("getrlimit failed");
  rlimit few = before;
  // Only the soft limit drops, so raising it again needs no privilege. A lower limit stays as it
  // is: 1024 becomes 128, but 64 stays 64. It binds the whole process, other threads included.
  few.rlim_cur = std::min<rlim_t>(before.rlim_cur, 128);
  if (::setrlimit(RLIMIT_NOFILE, &few) != 0) throw std::runtime_error("setrlimit failed");
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 256 * 1024);
  pthread_t thread;
  // `body` must not throw: an exception that leaves a thread's start function ends the process.
  auto run = [](void* work) -> void* {
    (*static_cast<const std::function<void()>*>(work))();
    return nullptr;
  };
  int failed = pthread_create(&thread, &attributes, run, const_cast<std::function<void()>*>(&body));
  pthread_attr_destroy(&attributes);
  // The join comes before the limit is restored, so `body` runs wholly under it, and before
  // returning, because the thread holds only a pointer to `body`.
  if (failed == 0) pthread_join(thread, nullptr);
  ::setrlimit(RLIMIT_NOFILE, &before);
  if (failed != 0) throw std::runtime_error("pthread_create failed");
}

bool ends_soon(pid_t pid) {
  auto ended = [pid] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string id, name, state;
    // The third field is the state, as in "1234 (git) Z". A stat file that can no longer be read
    // means that the process is gone.
    return !(stat >> id >> name >> state) || state == "Z";
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!ended()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::vector<pid_t> gits_in(const std::string& folder) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    // Process folders have names of digits only; this passes over entries such as "self" and
    // "meminfo".
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code failed;
    // A process may end or deny access during the scan. With the error code, read_symlink() then
    // returns an empty path instead of throwing, and the entry is passed over.
    if (std::filesystem::read_symlink(entry.path() / "cwd", failed) == folder &&
        file_bytes(entry.path() / "comm") == "git\n")
      found.push_back(std::stoi(name));
  }
  return found;
}

}  // namespace lumra::test
