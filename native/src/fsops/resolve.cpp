/*
 * Gives paths their real form, symbolic links followed, and hands them out as page text.
 * `canonical` has no answer for a path the system cannot resolve, while `resolve` falls back to
 * what `rebuild` makes of it.
 */
#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include "fsops/fsops.hpp"
#include "fsops/paths.hpp"
#include "platform/path_parts.hpp"

namespace lumra::fsops {
namespace {

using platform::file_name;
using platform::join;
using platform::parent;
using platform::rebuild;

// A text holding NUL would name a different path once it reaches the system.
bool passable(std::string_view path) { return path.find('\0') == std::string_view::npos; }

std::optional<std::string> canonical_bytes(std::string_view path) {
  if (!passable(path)) return std::nullopt;
  // Given a null buffer, `realpath` allocates the result with malloc, hence `free`.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(std::string(path).c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

bool names_folder(std::string_view path) {
  struct stat info {};
  return passable(path) && ::stat(std::string(path).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// For anything but a folder just the parent is resolved: a link to a file keeps its own name, and
// a missing file still gets its real folder. With `/l` linking to `/srv`, `/l/a.txt` becomes
// `/srv/a.txt`.
std::string resolved_bytes(std::string_view path, bool is_dir) {
  if (is_dir) return canonical_bytes(path).value_or(rebuild(path));
  auto name = file_name(path);
  auto folder = parent(path);
  if (name && folder && !folder->empty())
    if (auto real = canonical_bytes(*folder)) return join(*real, *name);
  return rebuild(path);
}

}  // namespace

std::optional<std::string> canonical(std::string_view path) {
  auto real = canonical_bytes(path);
  if (!real) return std::nullopt;
  return page_path(*real);
}

Resolved resolve(std::string_view path) {
  Resolved resolved;
  resolved.is_dir = names_folder(path);
  std::string result = resolved_bytes(path, resolved.is_dir);
  auto name = file_name(path);
  if (!name) name = file_name(result);
  resolved.name = page_path(name ? *name : std::string_view(result));
  resolved.path = page_path(result);
  return resolved;
}

}  // namespace lumra::fsops
