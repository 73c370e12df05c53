#pragma once
// Temporary folders and small file helpers for tests that touch real files.
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd.hpp"

namespace lumra::test {

// A fresh folder under the system's temporary folder, removed with everything in
// it on destruction. `path()` is canonical (no links), so resolved paths compare equal.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  // `relative` below the folder.
  std::string operator/(std::string_view relative) const { return path_ + "/" + std::string(relative); }

 private:
  std::string path_;
};

// Writes the bytes, making missing parent folders.
void put_file(const std::string& path, std::string_view bytes);
// The whole file, or "" when it cannot be read.
std::string file_bytes(const std::string& path);
// The permission bits, or 0 when the file cannot be examined.
mode_t file_mode(const std::string& path);
// An executable "/bin/sh" script with the given body.
void put_script(const std::string& path, std::string_view body);
// A shell word that stands for `text` exactly (for script bodies).
std::string shell_quote(std::string_view text);

// `depth` folders named "d", each inside the one before, below `folder` (made one
// by one: their path outgrows what one system call takes). The deepest, open.
platform::Fd make_nested_folders(const std::string& folder, std::size_t depth);

// Runs `body` on a thread with a 256 KiB stack while this process may hold only
// 128 descriptors: code that recursed, or kept a folder open, per level of a deep
// tree does not get through.
void run_with_little_room(const std::function<void()>& body);

// Runs a "/bin/sh -c" line for a test's set-up, in `folder` when one is given:
// its output streams and exit status.
struct ShellRun {
  std::string out;
  std::string err;
  int status = -1;
};
ShellRun run_shell(const std::string& line, const std::string& folder = "");
// The same for a script that must succeed (each command, as with sh -e): its
// standard output; thrown with its standard error when it fails.
std::string sh_in(const std::string& folder, const std::string& script);

// True once the process `pid` has ended (a zombie waiting for its new parent
// counts), false when it still runs after 10 s.
bool ends_soon(pid_t pid);

// The git processes whose working folder is `folder`.
std::vector<pid_t> gits_in(const std::string& folder);

}  // namespace lumra::test
