/*
 * Takes paths apart and puts them together as plain text, without asking the file system. The
 * splitting in components() is what file_name(), parent() and rebuild() start from. Its pieces are
 * views into the caller's text, so they last only as long as that text.
 */
#include "platform/path_parts.hpp"

namespace lumra::platform {

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  if (path.starts_with('/')) parts.push_back(path.substr(0, 1));
  // The piece that ends at path.size() is handled too, and then `start` passes the size. "/a/./b/"
  // gives "/", "a", "b"; "./a" keeps its "." because that piece starts at 0.
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view piece = path.substr(start, end - start);
    bool leading = start == 0;
    start = end + 1;
    if (piece.empty() || (piece == "." && !leading)) continue;
    parts.push_back(piece);
  }
  return parts;
}

std::optional<std::string_view> file_name(std::string_view path) {
  auto parts = components(path);
  if (parts.empty()) return std::nullopt;
  std::string_view last = parts.back();
  if (last == "/" || last == "." || last == "..") return std::nullopt;
  return last;
}

std::optional<std::string_view> parent(std::string_view path) {
  auto parts = components(path);
  if (parts.empty() || parts.back() == "/") return std::nullopt;
  // The last component is a view into `path`, so its address gives its offset: in "a//./b/" it is
  // 5, leaving "a//./", which the loop trims to "a".
  std::string_view rest = path.substr(0, static_cast<std::size_t>(parts.back().data() - path.data()));
  // Drop trailing separators and "." components, but never the root itself.
  for (;;) {
    if (rest.size() > 1 && rest.ends_with('/'))
      rest.remove_suffix(1);
    else if (rest.ends_with("/."))
      rest.remove_suffix(1);
    else
      return rest;
  }
}

std::string join(std::string_view base, std::string_view name) {
  if (name.starts_with('/') || base.empty()) return std::string(name);
  std::string joined(base);
  if (!joined.ends_with('/')) joined += '/';
  return joined += name;
}

std::string rebuild(std::string_view path) {
  std::string out;
  for (std::string_view part : components(path)) out = out.empty() ? std::string(part) : join(out, part);
  return out;
}

std::string as_operand(std::string_view path) {
  if (path.starts_with('-')) return "./" + std::string(path);
  return std::string(path);
}

}  // namespace lumra::platform
