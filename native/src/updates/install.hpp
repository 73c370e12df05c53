#pragma once
// The downloaded package, kept in an unnamed file beside the AppImage (or in the
// user's cache folder), and the install that replaces the running AppImage with it.
#include <expected>
#include <string>
#include <string_view>

#include "platform/fd.hpp"

namespace lumra::updates {

// A file of no name in the AppImage's folder: a crash or a kill leaves nothing on
// disk, and the install can link it into place. Where the file system has no
// unnamed files, a named one is removed at once (and then copied at the install).
// Where the folder takes no file (one the user cannot write), the same in the user's
// cache folder for this program ($XDG_CACHE_HOME, else ~/.cache), copied at the install.
struct PackageFile {
  platform::Fd file;  // open for reading and writing
  bool linkable = true;
};

std::expected<PackageFile, std::string> create_package_file(const std::string& target);

// Puts the package (or, for a gzip tar, its first regular ".AppImage" entry) in
// the target's place with the target's permissions, through a rename beside it.
// Any failure leaves the target untouched.
std::expected<void, std::string> install_package(const PackageFile& package, const std::string& target);

}  // namespace lumra::updates
