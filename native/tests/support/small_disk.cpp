/*
 * Starts a shell under `unshare` that mounts the file system and then becomes `cat`, which keeps
 * the mount namespace alive. The constructor reads the shell's output to tell a mount, which sets
 * `root_`, from a refusal, which sets `refusal_`. The destructor closes the helper's input, kills
 * it and waits for it.
 */
#include "support/small_disk.hpp"

#include <fcntl.h>

#include <cerrno>
#include <stdexcept>

#include "platform/fd.hpp"

namespace lumra::test {

SmallDisk::SmallDisk(std::size_t bytes, std::string_view type) {
  // The helper stays in the namespace, holding it, until its input ends.
  auto started = platform::Command("unshare")
                     .args({"--user", "--map-root-user", "--mount", "--", "/bin/sh", "-c",
                            "mount -t " + std::string(type) + " -o size=" + std::to_string(bytes) +
                                " lumra-test \"$0\" && echo mounted && exec cat",
                            mount_point_.path()})
                     .std_in(platform::Stdio::piped)
                     .std_out(platform::Stdio::piped)
                     .std_err(platform::Stdio::piped)
                     .spawn();
  if (!started) throw std::runtime_error("cannot start unshare: " + started.error());
  helper_.emplace(std::move(*started));
  std::string line;
  // Ends with the newline after "mounted", or at the end of output when a failed mount keeps the
  // shell from reaching `echo`.
  while (!line.ends_with('\n')) {
    auto more = helper_->out().read_some();
    if (!more || more->empty()) break;
    line += *more;
  }
  if (line == "mounted\n") {
    root_ = "/proc/" + std::to_string(helper_->id()) + "/root" + mount_point_.path();
    return;
  }
  auto error = helper_->err().read_all();
  refusal_ = "the kernel gives this user no " + std::string(type) + " of its own: " + error.value_or(error.error());
}

SmallDisk::~SmallDisk() {
  helper_->in().close();
  (void)helper_->kill();
  (void)helper_->wait();
}

void SmallDisk::fill() const {
  platform::Fd filler(::open((*this / "filler").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!filler) throw std::runtime_error("cannot make the filler");
  const std::string zeros(1 << 20, '\0');
  // Only ENOSPC counts as full, so less than 1 MiB may be free: 64 KiB passes, 2 MiB throws.
  if (int error = platform::write_all(filler.get(), zeros); error != ENOSPC)
    throw std::runtime_error("the disk took 1 MiB: " + std::to_string(error));
}

}  // namespace lumra::test
