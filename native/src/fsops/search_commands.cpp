// The two commands' argument records and replies.
#include "fsops/search_commands.hpp"

#include "fsops/replace.hpp"
#include "fsops/search.hpp"

namespace lumra::fsops {
namespace {

// The native hit limit; the page's note on a full result list counts on it.
inline constexpr std::size_t search_limit = 500;

using Status = std::expected<void, std::string>;

// Callers hand over the target and get back a bare status. On an error `out` keeps the value it
// had, so a field's default survives a failed read.
template <class T>
Status assign(std::expected<T, std::string> read, T& out) {
  if (!read) return std::unexpected(std::move(read.error()));
  out = std::move(*read);
  return {};
}

struct FindOptions {
  bool case_sensitive = false;
  bool regex = false;
};

// A key that is absent keeps its default of false, and a key other than these two is ignored. A
// null or an array is an error here, not an empty set of options.
std::expected<FindOptions, std::string> read_find_options(const Json& v) {
  if (!v.is_object()) return std::unexpected(mismatch(v, "struct FindOptions"));
  FindOptions options;
  for (auto [key, member] : {std::pair{"case", &options.case_sensitive}, std::pair{"regex", &options.regex}}) {
    auto found = v.find(key);
    if (found == v.end()) continue;
    if (auto read = assign(read_boolean(*found), *member); !read) return std::unexpected(read.error());
  }
  return options;
}

// Parsed into a local record first, so a bad flag leaves both of the request's flags alone. On
// success both are written: `{"case": true}` also sets regex to false.
Status read_options_into(const Json& v, ReplaceRequest& request) {
  auto options = read_find_options(v);
  if (!options) return std::unexpected(options.error());
  request.case_sensitive = options->case_sensitive;
  request.regex = options->regex;
  return {};
}

// Null counts as a missing key and leaves `request.only` as it was. An empty array is different:
// it is assigned, as an empty list.
Status read_only_into(const Json& v, ReplaceRequest& request) {
  if (v.is_null()) return {};
  std::vector<std::string> only;
  if (auto read = assign(read_texts(v), only); !read) return read;
  request.only = std::move(only);
  return {};
}

struct Field {
  std::string_view key;
  bool required;
  // A plain function pointer, which lambdas without captures convert to; that lets the table below
  // be constexpr.
  Status (*read)(const Json&, ReplaceRequest&);
};

// The rows' order decides which error is reported when several fields are unreadable. A new field
// needs a row here, and its key must match the request's spelling (`dryRun`, not `dry_run`).
constexpr Field request_fields[] = {
    {"root", true, [](const Json& v, ReplaceRequest& r) { return assign(read_text(v), r.root); }},
    {"query", true, [](const Json& v, ReplaceRequest& r) { return assign(read_text(v), r.query); }},
    {"replacement", true, [](const Json& v, ReplaceRequest& r) { return assign(read_text(v), r.replacement); }},
    {"options", false, read_options_into},
    {"only", false, read_only_into},
    {"unsaved", false, [](const Json& v, ReplaceRequest& r) { return assign(read_text_map(v), r.unsaved); }},
    {"dryRun", false, [](const Json& v, ReplaceRequest& r) { return assign(read_boolean(v), r.dry_run); }},
};

// Present fields are read first and missing ones looked for after, so a request with an unreadable
// root and no query reports the root. Keys without a row are ignored.
std::expected<ReplaceRequest, std::string> read_replace_request(const Json& v) {
  if (!v.is_object()) return std::unexpected(mismatch(v, "struct ReplaceRequest"));
  ReplaceRequest request;
  for (const auto& field : request_fields) {
    auto found = v.find(field.key);
    if (found == v.end()) continue;
    if (auto read = field.read(*found, request); !read) return std::unexpected(read.error());
  }
  for (const auto& field : request_fields)
    if (field.required && !v.contains(field.key))
      return std::unexpected("missing field `" + std::string(field.key) + "`");
  return request;
}

Json hits_json(const std::vector<Hit>& hits) {
  // Made an array at once, so that no hits give `[]` and not null.
  Json out = Json::array();
  for (const auto& hit : hits) out.push_back(Json{{"path", hit.path}, {"line", hit.line}, {"text", hit.text}});
  return out;
}

Json replaced_json(const Replaced& replaced) {
  // Likewise `{}` when no unsaved text was changed.
  Json unsaved = Json::object();
  for (const auto& [path, text] : replaced.unsaved) unsaved[path] = text;
  return Json{{"files", replaced.files},
              {"replacements", replaced.replacements},
              {"skipped", replaced.skipped},
              {"unsaved", std::move(unsaved)},
              {"failed", replaced.failed}};
}

}  // namespace

void bind_search_commands(CommandTable& table) {
  // Static, because the handlers capture nothing and run after this function has returned.
  static const RecordReader<FindOptions> find_options = read_find_options;
  static const RecordReader<ReplaceRequest> replace_request = read_replace_request;
  table.bind("fs_search", [](Call& call) -> Result {
    auto root = call.args.text("root");
    auto query = call.args.text("query");
    auto options = call.args.optional_record("options", find_options).value_or(FindOptions{});
    auto unsaved = call.args.optional_text_map("unsaved").value_or(EditorTexts{});
    auto hits = search(root, query, options.case_sensitive, options.regex, unsaved, search_limit);
    if (!hits) return std::unexpected(hits.error());
    return hits_json(*hits);
  });
  table.bind("fs_replace", [](Call& call) -> Result {
    auto replaced = replace(call.args.record("request", replace_request));
    if (!replaced) return std::unexpected(replaced.error());
    return replaced_json(*replaced);
  });
}

}  // namespace lumra::fsops
