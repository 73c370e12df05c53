/*
 * Connects named commands to the file operations and turns their results into JSON. Each handler
 * reads its arguments, calls one operation and returns either the converted value or the
 * operation's error text; operations that yield no value pass their result through nothing(). The
 * handlers keep no state between calls.
 */
#include <utility>

#include "fsops/commands.hpp"
#include "fsops/fsops.hpp"

namespace lumra::fsops {
namespace {

Json to_json(const Resolved& resolved) {
  return Json{{"path", resolved.path}, {"name", resolved.name}, {"is_dir", resolved.is_dir}};
}

Json to_json(const Entry& entry) {
  return Json{{"name", entry.name}, {"path", entry.path}, {"is_dir", entry.is_dir},
              {"is_symlink", entry.is_symlink}, {"size", entry.size}};
}

// Moved, not copied: the content may be megabytes.
Json to_json(FileContent file) {
  Json out = Json::object();
  // Its members made room for at once: growing copies them, the content too.
  out.get_ptr<Json::object_t*>()->reserve(3);
  // Moving the string leaves the flag and the size in place, so they can still be read below.
  out["content"] = std::move(file.content);
  out["binary"] = file.binary;
  out["size"] = file.size;
  return out;
}

// Only web links and absolute paths reach the desktop opener.
bool openable(std::string_view target) {
  return target.starts_with("https://") || target.starts_with("http://") || target.starts_with("/");
}

}  // namespace

void bind_file_commands(CommandTable& table) {
  table.bind("fs_resolve", [](Call& call) -> Result {
    auto path = call.args.text("path");
    return to_json(resolve(path));
  });
  table.bind("fs_list", [](Call& call) -> Result {
    auto path = call.args.text("path");
    auto entries = list_dir(path);
    if (!entries) return std::unexpected(entries.error());
    // Starting from an array makes an empty folder come out as [] and not as null.
    Json list = Json::array();
    // The array keeps the order list_dir sorted the entries into, folders first.
    for (const auto& entry : *entries) list.push_back(to_json(entry));
    return list;
  });
  table.bind("fs_read", [](Call& call) -> Result {
    auto path = call.args.text("path");
    auto file = read_file(path);
    if (!file) return std::unexpected(file.error());
    return to_json(std::move(*file));
  });
  table.bind("fs_write", [](Call& call) -> Result {
    auto path = call.args.text("path");
    auto content = call.args.text("content");
    return nothing(write_file(path, content));
  });
  table.bind("fs_create", [](Call& call) -> Result {
    auto path = call.args.text("path");
    auto is_dir = call.args.boolean("isDir");
    return nothing(create(path, is_dir));
  });
  table.bind("fs_rename", [](Call& call) -> Result {
    auto from = call.args.text("from");
    auto to = call.args.text("to");
    return nothing(rename(from, to));
  });
  table.bind("fs_delete", [](Call& call) -> Result { return nothing(remove_to_trash(call.args.text("path"))); });
  table.bind("fs_reveal", [](Call& call) -> Result { return nothing(reveal(call.args.text("path"))); });
  table.bind("open_external", [](Call& call) -> Result {
    auto target = call.args.text("target");
    // The check has to stand here, because open_external hands whatever it gets to the desktop
    // opener.
    if (!openable(target)) return std::unexpected(std::string("only web links and files can be opened"));
    return nothing(open_external(target));
  });
}

}  // namespace lumra::fsops
