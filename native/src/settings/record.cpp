// The record's JSON form: one table of fields drives reading and writing, so the
// order of the file and of the reply is the order of that table.
#include <algorithm>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "settings/settings.hpp"

namespace lumra::settings {
namespace {

using Status = std::expected<void, std::string>;

Status failed(std::string detail) { return std::unexpected(std::move(detail)); }

// Writes to `out` only after a successful read, so a failed one leaves the caller's value as it
// was.
template <class T>
Status assign(std::expected<T, std::string> read, T& out) {
  if (!read) return failed(std::move(read.error()));
  out = std::move(*read);
  return {};
}

Status decode(const Json& v, std::string& out) { return assign(read_text(v), out); }
Status decode(const Json& v, bool& out) { return assign(read_boolean(v), out); }
Status decode(const Json& v, TextMap& out) { return assign(read_text_map(v), out); }

Status decode(const Json& v, std::uint32_t& out) {
  // The bound passed here is the largest 32-bit value, which is what the narrowing cast below
  // relies on.
  auto read = read_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!read) return failed(std::move(read.error()));
  out = static_cast<std::uint32_t>(*read);
  return {};
}

// Null stands for "no value" here only.
Status decode(const Json& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  // Decoded into a local first: a value that is neither null nor text fails without touching
  // `out`.
  std::string text;
  if (auto read = decode(v, text); !read) return read;
  out = std::move(text);
  return {};
}

// Both keys are optional and others are ignored: {"path": "/a"} gives path "/a" and leaves the
// name empty.
Status decode(const Json& v, Project& out) {
  if (!v.is_object()) return failed(mismatch(v, "struct Project"));
  for (auto [key, member] : {std::pair{"path", &out.path}, std::pair{"name", &out.name}}) {
    auto found = v.find(key);
    if (found == v.end()) continue;
    if (auto read = decode(*found, *member); !read) return read;
  }
  return {};
}

Status decode(const Json& v, std::vector<Project>& out) {
  if (!v.is_array()) return failed(mismatch(v, "a sequence"));
  // Sized up front so each element decodes in place. One bad element fails the whole list, and
  // `out` is replaced only once all have been read.
  std::vector<Project> projects(v.size());
  for (std::size_t i = 0; i < v.size(); ++i)
    if (auto read = decode(v[i], projects[i]); !read) return read;
  out = std::move(projects);
  return {};
}

// Serves the plain member types; overload resolution prefers the non-template versions below for
// optionals, maps and project lists.
template <class T>
Json encode(const T& value) {
  return Json(value);
}
Json encode(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }
Json encode(const TextMap& map) {
  // Started as an object so that an empty map is written as {} and not as null.
  Json out = Json::object();
  for (const auto& [key, value] : map) out[key] = value;
  return out;
}
Json encode(const std::vector<Project>& projects) {
  Json out = Json::array();
  for (const auto& project : projects) out.push_back(Json{{"path", project.path}, {"name", project.name}});
  return out;
}

// One row ties a key to its two conversions. Plain function pointers keep the table a compile-time
// constant.
struct Field {
  std::string_view key;
  Status (*read)(const Json&, Settings&);
  Json (*write)(const Settings&);
};

// The member pointer is a template argument, so the lambdas capture nothing and convert to
// function pointers. The member's type picks the decode and encode overloads.
template <auto Member>
constexpr Field field(std::string_view key) {
  return {key, [](const Json& v, Settings& s) { return decode(v, s.*Member); },
          [](const Settings& s) { return encode(s.*Member); }};
}

constexpr Field fields[] = {
    field<&Settings::projects>("projects"),
    field<&Settings::active_project>("active_project"),
    field<&Settings::openrouter_api_key>("openrouter_api_key"),
    field<&Settings::openrouter_model>("openrouter_model"),
    field<&Settings::lumra_model>("lumra_model"),
    field<&Settings::claude_model>("claude_model"),
    field<&Settings::codex_model>("codex_model"),
    field<&Settings::grok_model>("grok_model"),
    field<&Settings::lumra_args>("lumra_args"),
    field<&Settings::claude_args>("claude_args"),
    field<&Settings::codex_args>("codex_args"),
    field<&Settings::grok_args>("grok_args"),
    field<&Settings::commit_provider>("commit_provider"),
    field<&Settings::commit_instructions>("commit_instructions"),
    field<&Settings::claude_sessions>("claude_sessions"),
    field<&Settings::ai_tabs>("ai_tabs"),
    field<&Settings::font_size>("font_size"),
    field<&Settings::tab_size>("tab_size"),
    field<&Settings::word_wrap>("word_wrap"),
    field<&Settings::theme>("theme"),
    field<&Settings::sidebar_width>("sidebar_width"),
    field<&Settings::ai_panel_width>("ai_panel_width"),
    field<&Settings::terminal_height>("terminal_height"),
    field<&Settings::language_servers>("language_servers"),
};
// Stops the build when a row is added or removed without updating the count. It does not look at
// Settings itself: a member without a row, such as key_locked, is neither read nor written.
static_assert(std::size(fields) == 24);

// Flags a key given twice where the record reads it: one of the record's own keys
// and a project's path or name. Elsewhere (values the record ignores, the two
// maps) the parser keeps the last one, as a JSON reader does.
class DuplicateKeys {
 public:
  // The parser calls this as it goes. The answer is true even for a repeated key, so parsing
  // continues and the verdict waits in found_.
  bool operator()(int, Json::parse_event_t event, Json& parsed) {
    using Event = Json::parse_event_t;
    switch (event) {
      // The role is worked out before the push, while the back of the stack is still the parent.
      case Event::object_start: open_.push_back({role_of(false), {}, {}}); break;
      case Event::array_start: open_.push_back({role_of(true), {}, {}}); break;
      case Event::object_end:
      case Event::array_end: open_.pop_back(); break;
      case Event::key: key(parsed.get<std::string>()); break;
      default: break;
    }
    return true;
  }
  bool found() const { return found_; }

 private:
  enum class Role { record, projects, project, other };
  struct Container {
    Role role;
    std::set<std::string> keys;
    std::string last_key;
  };

  // What a container starting now is: the top object is the record, the record's
  // "projects" array holds projects.
  Role role_of(bool is_array) const {
    // An empty stack means the outermost value. For {"projects": [{"path": "a", "path": "b"}]} the
    // roles run record, projects, project, and the second "path" is flagged.
    if (open_.empty()) return is_array ? Role::other : Role::record;
    const Container& parent = open_.back();
    if (is_array && parent.role == Role::record && parent.last_key == "projects") return Role::projects;
    if (!is_array && parent.role == Role::projects) return Role::project;
    return Role::other;
  }

  static bool is_field(std::string_view name) {
    return std::any_of(std::begin(fields), std::end(fields), [&](const Field& f) { return f.key == name; });
  }

  void key(std::string name) {
    Container& object = open_.back();
    bool checked = (object.role == Role::record && is_field(name)) ||
                   (object.role == Role::project && (name == "path" || name == "name"));
    // Keys that are not checked never enter the set, so repeating them flags nothing.
    if (checked && !object.keys.insert(name).second) found_ = true;
    // Kept for unchecked keys too: role_of reads it when this key's value opens a container, and a
    // stale "projects" would give a later array the wrong role.
    object.last_key = std::move(name);
  }

  // The containers now open, innermost last; each start event pushes one and each end event pops
  // one.
  std::vector<Container> open_;
  bool found_ = false;
};

constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

}  // namespace

Json to_json(const Settings& record) {
  Json out = Json::object();
  for (const auto& f : fields) out[f.key] = f.write(record);
  return out;
}

// Starts from a default record and overwrites what is present. Fields are visited in table order,
// so with several bad values the error is that of the first in the table, not the first in the
// text.
std::expected<Settings, std::string> from_json(const Json& value) {
  if (!value.is_object()) return std::unexpected(mismatch(value, "struct Settings"));
  Settings record;
  for (const auto& f : fields) {
    auto found = value.find(f.key);
    if (found == value.end()) continue;
    if (auto read = f.read(*found, record); !read) return std::unexpected(std::move(read.error()));
  }
  return record;
}

// Built once on first use and shared by reference; the language makes that initialization
// thread-safe.
const RecordReader<Settings>& reader() {
  static const RecordReader<Settings> read = from_json;
  return read;
}

std::expected<Settings, std::string> parse(std::string_view text) {
  // The reader would skip a byte order mark; a JSON text has none.
  if (text.starts_with(byte_order_mark)) return std::unexpected(std::string("byte order mark before the object"));
  // Passed by reference below because the parser takes its callback by value: a copy would collect
  // the finding and this object would still report none.
  DuplicateKeys duplicates;
  // The reader's own error texts quote the input, which may hold the key: none is kept.
  Json value = Json::parse(text.begin(), text.end(), std::ref(duplicates), /*allow_exceptions=*/false);
  // With exceptions off, a syntax error comes back as a discarded value. It is tested first, since
  // the duplicate check only means something for a text that parsed to its end.
  if (value.is_discarded()) return std::unexpected(std::string("not a JSON text"));
  if (duplicates.found()) return std::unexpected(std::string("a key given twice"));
  return from_json(value);
}

std::string file_text(const Settings& record) {
  return to_json(record).dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace lumra::settings
