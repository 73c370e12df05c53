#pragma once
// The user's preferences and remembered state: one flat record, stored as
// settings.json in the per-user data directory. The file is the store: nothing is
// kept in memory. The chat gateway's key lives in the desktop's secret store.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/args.hpp"

namespace lumra::settings {

struct Project {
  std::string path;
  std::string name;

  bool operator==(const Project&) const = default;
};

using TextMap = std::map<std::string, std::string>;  // byte order of the keys

// The default member values are the defaults a missing key takes.
struct Settings {
  std::vector<Project> projects;
  std::optional<std::string> active_project;
  std::string openrouter_api_key;
  std::string openrouter_model = "anthropic/claude-sonnet-4.5";
  std::string lumra_model;
  std::string claude_model;
  std::string codex_model;
  std::string grok_model;
  std::string lumra_args;
  std::string claude_args;
  std::string codex_args;
  std::string grok_args;
  std::string commit_provider = "claude";
  std::string commit_instructions;
  TextMap claude_sessions;
  TextMap ai_tabs;
  std::uint32_t font_size = 13;
  std::uint32_t tab_size = 4;
  bool word_wrap = false;
  std::string theme = "dark";
  std::uint32_t sidebar_width = 280;
  std::uint32_t ai_panel_width = 460;
  std::uint32_t terminal_height = 260;
  bool language_servers = true;

  // Not a setting, and never read or written as one: the load found the key's
  // entry in a locked secret store, so the empty key stands for one it cannot read.
  bool key_locked = false;

  bool operator==(const Settings&) const = default;
};

// The record as JSON, its 24 keys in file order.
Json to_json(const Settings& record);

// Reads a record from a JSON value: absent keys take their defaults, unknown keys
// are dropped, any type mismatch fails the whole record. The error names what was
// found and what was expected, never a string's content.
std::expected<Settings, std::string> from_json(const Json& value);
const RecordReader<Settings>& reader();

// Reads the settings file's text: one object, none of the record's keys (nor a
// project's path or name) given twice, only whitespace after it; inside values the
// record ignores and inside the two maps the last of a repeated key counts. The
// error text never quotes the input.
std::expected<Settings, std::string> parse(std::string_view text);

// The file's text: two-space indentation, no line feed after the final "}".
std::string file_text(const Settings& record);

// The per-user data directory: XDG_DATA_HOME when absolute, else ~/.local/share,
// joined with the application identifier. Only computes the path.
std::expected<std::filesystem::path, std::string> data_directory();

// The settings file's path; creates the data directory.
std::expected<std::filesystem::path, std::string> file();

// The record from the file (defaults when it is missing or damaged), the key
// taken from the secret store when the file holds none (`key_locked` when the
// store holds it locked). Never fails, logs nothing.
Settings load();

// A save that wrote the file; the secret store's error when the key did not reach
// it (the file then keeps the key it held, so a key typed now never reaches it).
struct Saved {
  std::optional<std::string> key_error;
};

// Puts the key into the secret store and replaces the file atomically, one save
// at a time across processes (a save waits at most 2 s for another one). The key's
// failure is no failure of the save.
std::expected<Saved, std::string> save(const Settings& record);

// Maps a stored path to its resolved form.
using Resolver = std::function<std::string(const std::string&)>;

// Rewrites every stored path into its resolved form, dropping entries that then
// collide. True when anything changed.
bool migrate_paths(Settings& record, const Resolver& resolve);

// What the page loads at boot: the record with its paths migrated; the file is
// rewritten when that changed anything or when the file still held the key.
Settings load_for_page(const Resolver& resolve);

}  // namespace lumra::settings
