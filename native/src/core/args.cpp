#include "core/args.hpp"

#include <cmath>
#include <limits>
#include <sstream>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/memory.hpp"
#include "platform/utf8.hpp"

namespace lumra {

namespace {

// The library's writer sends every byte of a string through its UTF-8 decoder, which
// was most of the time of a large reply (a file's content). This writer gives the
// same text: a valid string is copied in runs and only what JSON must escape is
// escaped (with `ascii`, also every character beyond ASCII, as \uXXXX); one that is
// not valid UTF-8 goes to the library for its replacement characters.
// With `ascii` the library also escapes DEL.
bool plain(unsigned char c, bool ascii) { return c >= 0x20 && c != '"' && c != '\\' && (!ascii || c < 0x7F); }

// The letter of a two-character escape (\n for a line feed), or 0 where JSON has none.
char short_escape(unsigned char c) {
  switch (c) {
    case '"': return '"';
    case '\\': return '\\';
    case '\b': return 'b';
    case '\t': return 't';
    case '\n': return 'n';
    case '\f': return 'f';
    case '\r': return 'r';
    default: return 0;
  }
}

// The length of a UTF-8 sequence by its first byte (the text is known to be valid).
int sequence_length(unsigned char lead) { return lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2; }

// The quoted text's length, so that its buffer is made once: a reply of megabytes
// that outgrew its reserve was copied (and its new pages faulted in) again.
std::size_t quoted_size(std::string_view text, bool ascii) {
  std::size_t size = text.size() + 2;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (plain(c, ascii)) continue;
    if (c >= 0x80) {
      int length = sequence_length(c);
      size += (length == 4 ? 12 : 6) - length;
      i += static_cast<std::size_t>(length - 1);
    } else {
      size += short_escape(c) ? 1 : 5;
    }
  }
  return size;
}

void append_unit(std::string& out, unsigned unit) {
  static constexpr char hex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += hex[(unit >> shift) & 15];
}

// One character beyond ASCII at `p`, as the library escapes it; returns what follows.
const unsigned char* append_beyond_ascii(std::string& out, const unsigned char* p) {
  int length = sequence_length(*p);
  unsigned point = *p++ & (0x7F >> length);
  for (int i = 1; i < length; ++i) point = (point << 6) | (*p++ & 0x3F);
  if (point >= 0x10000) {
    point -= 0x10000;
    append_unit(out, 0xD800 + (point >> 10));
    append_unit(out, 0xDC00 + (point & 0x3FF));
  } else {
    append_unit(out, point);
  }
  return p;
}

void append_quoted(std::string& out, std::string_view text, bool ascii) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  const std::size_t needed = out.size() + quoted_size(text, ascii);
  if (needed > out.capacity()) {
    // Room for what usually follows a large string (the rest of its record) too.
    out.reserve(needed + needed / 64 + 256);
    platform::prefer_huge_pages(out.data(), out.capacity());
  }
  out += '"';
  while (p < end) {
    const auto* run = p;
    while (p < end && plain(*p, ascii)) ++p;
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    if (p == end) break;
    if (*p >= 0x80) {
      p = append_beyond_ascii(out, p);
      continue;
    }
    unsigned char c = *p++;
    if (char letter = short_escape(c)) {
      out += '\\';
      out += letter;
    } else {
      append_unit(out, c);
    }
  }
  out += '"';
}

void append_string(std::string& out, const std::string& text, bool ascii) {
  if (platform::valid_utf8(text))
    append_quoted(out, text, ascii);
  else
    out += Json(text).dump(-1, ' ', ascii, Json::error_handler_t::replace);
}

void append_compact(std::string& out, const Json& value, bool ascii) {
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!std::exchange(first, false)) out += ',';
        append_string(out, key, ascii);
        out += ':';
        append_compact(out, member, ascii);
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& member : value) {
        if (!std::exchange(first, false)) out += ',';
        append_compact(out, member, ascii);
      }
      out += ']';
      return;
    }
    case Json::value_t::string:
      append_string(out, value.get_ref<const std::string&>(), ascii);
      return;
    default:
      out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

}  // namespace

std::string compact(const Json& value) {
  std::string out;
  append_compact(out, value, false);
  return out;
}

std::string compact_ascii(const Json& value) {
  std::string out;
  append_compact(out, value, true);
  return out;
}

namespace {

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

std::expected<std::uint64_t, std::string> read_unsigned(const Json& v, std::uint64_t max,
                                                        std::string_view name) {
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= max) return v.get<std::uint64_t>();
  // A whole number of the right kind but out of range; a fraction (also 3.0) is the wrong type.
  if (v.is_number_unsigned() || v.is_number_integer())
    return std::unexpected("invalid value: " + found_text(v) + ", expected " + std::string(name));
  return std::unexpected(mismatch(v, name));
}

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
  if (!member) {
    if (bytes_)
      fail(key, "command " + std::string(command_) + " expected a value for key " + std::string(key) +
                    " but the IPC call used a bytes payload");
    fail(key, "command " + std::string(command_) + " missing required key " + std::string(key));
  }
  return *member;
}

const Json* Args::find(std::string_view key) const {
  auto found = value_.find(key);
  return found == value_.end() ? nullptr : &*found;
}

const Json* Args::optional(std::string_view key) const {
  if (bytes_ || !value_.is_object()) return nullptr;
  const Json* member = find(key);
  return member && !member->is_null() ? member : nullptr;
}

void Args::fail(std::string_view key, std::string_view detail) const {
  throw DecodeError("invalid args `" + std::string(key) + "` for command `" + std::string(command_) +
                    "`: " + std::string(detail));
}

std::string Args::text(std::string_view key) const { return take(key, read_text(required(key))); }
bool Args::boolean(std::string_view key) const { return take(key, read_boolean(required(key))); }
std::uint16_t Args::u16(std::string_view key) const {
  return static_cast<std::uint16_t>(
      take(key, read_unsigned(required(key), std::numeric_limits<std::uint16_t>::max(), "u16")));
}
std::uint32_t Args::u32(std::string_view key) const {
  return static_cast<std::uint32_t>(
      take(key, read_unsigned(required(key), std::numeric_limits<std::uint32_t>::max(), "u32")));
}
std::uint64_t Args::u64(std::string_view key) const {
  return take(key, read_unsigned(required(key), std::numeric_limits<std::uint64_t>::max(), "u64"));
}
std::vector<std::string> Args::texts(std::string_view key) const { return take(key, read_texts(required(key))); }
std::map<std::string, std::string> Args::text_map(std::string_view key) const {
  return take(key, read_text_map(required(key)));
}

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
