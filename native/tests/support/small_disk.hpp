#pragma once
// A small file system that only this test sees, for what a full disk does: a tmpfs
// that a helper process mounts in a user and mount namespace of its own, reached
// from here through that process's root (/proc/PID/root/...). It needs no
// privilege, so it serves root and any other user alike. Of the type "ramfs" it is
// one that reserves no room ahead (no fallocate), and the size means nothing.
//
//   test::SmallDisk disk(64 * 1024);
//   if (!disk.mounted()) GTEST_SKIP() << disk.refusal();
//   put_file(disk / "f.txt", text);
//   disk.fill();
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.hpp"
#include "support/temp_folder.hpp"

namespace lumra::test {

class SmallDisk {
 public:
  explicit SmallDisk(std::size_t bytes, std::string_view type = "tmpfs");
  // Ends the helper, and the file system with it.
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return !root_.empty(); }
  // What the kernel said when it refused the namespace or the mount.
  const std::string& refusal() const { return refusal_; }
  std::string operator/(std::string_view relative) const { return root_ + "/" + std::string(relative); }
  // A file named "filler" that takes all the room left.
  void fill() const;

 private:
  TempFolder mount_point_;
  std::optional<platform::Child> helper_;
  std::string root_;
  std::string refusal_;
};

}  // namespace lumra::test
