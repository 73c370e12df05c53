#pragma once
// The project file list: git's own list in a work tree, else a walk of the folders.
#include <cstddef>
#include <string>
#include <vector>

namespace lumra::fsops {

// Paths relative to `root` with "/" separators, at most `limit`; never fails.
std::vector<std::string> walk(const std::string& root, std::size_t limit);

namespace walk_detail {

// The walk without git: every file except those inside the skipped folders, in
// the system's directory order, depth first. A linked folder's files appear under
// the link's path; only a folder already on the current path is not entered again,
// and the walk enters no more than 100,000 folders, none on a virtual file system.
std::vector<std::string> visit(const std::string& root, std::size_t limit);

}  // namespace walk_detail

}  // namespace lumra::fsops
