/*
 * Turns one command's JSON arguments into C++ values. A typed getter fetches its member through
 * `required` or `optional`, a free reader checks the kind and returns the value or a mismatch
 * text, and `take` unwraps it or throws DecodeError through `fail`. The readers know neither key
 * nor command, so records can share them; `fail` adds both. Args holds only a view of the command
 * name and a reference to the value, so both must outlive it.
 */
#include "core/args.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <sstream>
#include <utility>

#include <nlohmann/json.hpp>

namespace lumra {

namespace {

// Default formatting drops the fraction of a whole double, so 3.0 comes out as "3" and gets ".0"
// back to stay distinct from an integer. 1e20 prints as "1e+20" and stays as it is; the `n` in the
// search set does the same for "inf" and "nan".
std::string float_text(double d) {
  std::ostringstream out;
  out.precision(17);
  out << d;
  std::string s = out.str();
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

// What was found, in the JSON reader's words; strings are named, never quoted.
std::string found_text(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    // The signed and unsigned kinds are read through their own 64-bit types: a value above the
    // signed maximum would otherwise print as negative.
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + float_text(v.get<double>()) + "`";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

}  // namespace

std::string mismatch(const Json& found, std::string_view expected) {
  return "invalid type: " + found_text(found) + ", expected " + std::string(expected);
}

std::expected<std::string, std::string> read_text(const Json& v) {
  if (!v.is_string()) return std::unexpected(mismatch(v, "a string"));
  return v.get<std::string>();
}

std::expected<bool, std::string> read_boolean(const Json& v) {
  if (!v.is_boolean()) return std::unexpected(mismatch(v, "a boolean"));
  return v.get<bool>();
}

// The parser stores whole numbers without a minus sign as unsigned. With a `max` of 65535 and the
// name u16, 70000 and -1 both give "invalid value: ...", while 3.0 gives "invalid type: floating
// point `3.0`, expected u16". A number too large for 64 bits is parsed as a double and so also
// counts as the wrong type.
std::expected<std::uint64_t, std::string> read_unsigned(const Json& v, std::uint64_t max,
                                                        std::string_view name) {
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= max) return v.get<std::uint64_t>();
  // A whole number of the right kind but out of range; a fraction (also 3.0) is the wrong type.
  if (v.is_number_unsigned() || v.is_number_integer())
    return std::unexpected("invalid value: " + found_text(v) + ", expected " + std::string(name));
  return std::unexpected(mismatch(v, name));
}

// One bad element fails the whole list, and the text describes that element without its index:
// ["a", 1] gives "invalid type: integer `1`, expected a string". An empty array is a valid, empty
// result.
std::expected<std::vector<std::string>, std::string> read_texts(const Json& v) {
  if (!v.is_array()) return std::unexpected(mismatch(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    auto text = read_text(item);
    if (!text) return std::unexpected(text.error());
    out.push_back(std::move(*text));
  }
  return out;
}

// A null member fails like any other non-string; it isn't skipped. The result is ordered by key.
std::expected<std::map<std::string, std::string>, std::string> read_text_map(const Json& v) {
  if (!v.is_object()) return std::unexpected(mismatch(v, "a map"));
  std::map<std::string, std::string> out;
  for (const auto& [key, item] : v.items()) {
    auto text = read_text(item);
    if (!text) return std::unexpected(text.error());
    out[key] = std::move(*text);
  }
  return out;
}

const Json& Args::required(std::string_view key) const {
  // A member that is present but null is a value of the wrong type, not a missing key.
  const Json* member = bytes_ || !value_.is_object() ? nullptr : find(key);
  // `fail` doesn't return, so the dereference below never sees null. A value that is not an object
  // is reported as a missing key.
  if (!member) {
    if (bytes_)
      fail(key, "command " + std::string(command_) + " expected a value for key " + std::string(key) +
                    " but the IPC call used a bytes payload");
    fail(key, "command " + std::string(command_) + " missing required key " + std::string(key));
  }
  return *member;
}

// Returns a pointer into `value_`, also for a member that is null; the callers decide what null
// means.
const Json* Args::find(std::string_view key) const {
  auto found = value_.find(key);
  return found == value_.end() ? nullptr : &*found;
}

// Absent, null, a bytes payload and a non-object value all count as not given. A member of the
// wrong kind is still returned, so its reader rejects it and the call fails.
const Json* Args::optional(std::string_view key) const {
  if (bytes_ || !value_.is_object()) return nullptr;
  const Json* member = find(key);
  return member && !member->is_null() ? member : nullptr;
}

// A missing key `k` of command `c` reads "invalid args `k` for command `c`: command c missing
// required key k".
void Args::fail(std::string_view key, std::string_view detail) const {
  throw DecodeError("invalid args `" + std::string(key) + "` for command `" + std::string(command_) +
                    "`: " + std::string(detail));
}

std::string Args::text(std::string_view key) const { return take(key, read_text(required(key))); }
bool Args::boolean(std::string_view key) const { return take(key, read_boolean(required(key))); }
// The cast can't lose bits: `read_unsigned` has already refused everything above the type's
// maximum.
std::uint16_t Args::u16(std::string_view key) const {
  return static_cast<std::uint16_t>(
      take(key, read_unsigned(required(key), std::numeric_limits<std::uint16_t>::max(), "u16")));
}
std::uint32_t Args::u32(std::string_view key) const {
  return static_cast<std::uint32_t>(
      take(key, read_unsigned(required(key), std::numeric_limits<std::uint32_t>::max(), "u32")));
}
// Here the limit is the whole range, so only the sign and the kind can fail.
std::uint64_t Args::u64(std::string_view key) const {
  return take(key, read_unsigned(required(key), std::numeric_limits<std::uint64_t>::max(), "u64"));
}
std::vector<std::string> Args::texts(std::string_view key) const { return take(key, read_texts(required(key))); }
std::map<std::string, std::string> Args::text_map(std::string_view key) const {
  return take(key, read_text_map(required(key)));
}

// An empty string is a given value and comes back as one, not as nullopt.
std::optional<std::string> Args::optional_text(std::string_view key) const {
  const Json* member = optional(key);
  if (!member) return std::nullopt;
  return take(key, read_text(*member));
}
std::optional<std::vector<std::string>> Args::optional_texts(std::string_view key) const {
  const Json* member = optional(key);
  if (!member) return std::nullopt;
  return take(key, read_texts(*member));
}
std::optional<std::map<std::string, std::string>> Args::optional_text_map(std::string_view key) const {
  const Json* member = optional(key);
  if (!member) return std::nullopt;
  return take(key, read_text_map(*member));
}

}  // namespace lumra
