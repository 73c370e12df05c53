#pragma once
// A path's parts the way the file operations see them: repeated separators and
// "." components other than a leading one do not count, ".." does.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumra::platform {

// "/" for the root, "." only as the first component of a relative path.
std::vector<std::string_view> components(std::string_view path);
// The last component when it is a name (not the root, ".", or "..").
std::optional<std::string_view> file_name(std::string_view path);
// The path without its last component ("" for a lone relative name); none for the
// root and the empty path.
std::optional<std::string_view> parent(std::string_view path);
// The components joined again: "a//./b/" becomes "a/b".
std::string rebuild(std::string_view path);
// `name` below `base`; an absolute `name` stands for itself.
std::string join(std::string_view base, std::string_view name);
// A path that would read as an option ("-x") is passed to programs as "./-x".
std::string as_operand(std::string_view path);

}  // namespace lumra::platform
