#include "core/args.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <sstream>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/memory.hpp"
#include "platform/utf8.hpp"

namespace lumra {

namespace {

// The library's writer sends every byte of a string through its UTF-8 decoder, which
// was most of the time of a large reply (a file's content). This writer gives the
// same text: a valid string is copied in blocks and only what JSON must
// escape is escaped (with `ascii`, also every character beyond ASCII, as \uXXXX);
// one that is not valid UTF-8 goes to the library for its replacement characters.
// With `ascii` the library also escapes DEL.
constexpr bool plain(unsigned char c, bool ascii) {
  return c >= 0x20 && c != '"' && c != '\\' && (!ascii || c < 0x7F);
}

// JSON's two-character escapes: the byte, and the letter written after a backslash.
constexpr std::pair<unsigned char, char> two_character_escapes[] = {
    {'"', '"'}, {'\\', '\\'}, {'\b', 'b'}, {'\t', 't'}, {'\n', 'n'}, {'\f', 'f'}, {'\r', 'r'}};

// The letter of a byte's two-character escape (n for a line feed), or 0 where JSON
// has none; by table, since a switch's jumps were mispredicted in a text's mix of escapes.
constexpr auto short_escapes = [] {
  std::array<char, 256> letters{};
  for (auto [byte, letter] : two_character_escapes) letters[byte] = letter;
  return letters;
}();

// What each byte of a valid string adds to the quoted text's length beyond itself.
// With `ascii`, a lead byte adds what its whole \uXXXX form adds over its sequence
// (a pair of units for four bytes), and a continuation byte adds nothing.
constexpr std::array<unsigned char, 256> extra_widths(bool ascii) {
  std::array<unsigned char, 256> extra{};
  for (unsigned c = 0; c < 256; ++c) {
    if (plain(static_cast<unsigned char>(c), ascii) || (c >= 0x80 && c < 0xC0)) continue;
    if (c >= 0xF0) extra[c] = 12 - 4;
    else if (c >= 0xE0) extra[c] = 6 - 3;
    else if (c >= 0x80) extra[c] = 6 - 2;
    else extra[c] = short_escapes[c] ? 1 : 5;
  }
  return extra;
}
constexpr auto utf8_extra = extra_widths(false);
constexpr auto ascii_extra = extra_widths(true);

// Sixteen bytes at a time: the compiler's vectors are plain SSE2 on x86-64.
using Block = unsigned char __attribute__((vector_size(16)));
constexpr std::size_t block = sizeof(Block);
static_assert(std::endian::native == std::endian::little, "Hits reads a block's first bytes from the low bits");

inline Block load_block(const unsigned char* p) {
  Block bytes;
  std::memcpy(&bytes, p, block);
  return bytes;
}

// Which of a block's bytes need escaping, as 0xFF bytes in two words (first bytes
// in the low bits of `low`: the machine is little-endian).
struct Hits {
  std::uint64_t low, high;
  explicit operator bool() const { return (low | high) != 0; }
  // A multiply adds up the bytes' low bits (the machine may have no popcount).
  std::size_t count() const {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    return static_cast<std::size_t>((((low & ones) * ones) >> 56) + (((high & ones) * ones) >> 56));
  }
  std::size_t first() const {
    return low ? static_cast<std::size_t>(__builtin_ctzll(low)) / 8
               : 8 + static_cast<std::size_t>(__builtin_ctzll(high)) / 8;
  }
};

template <typename Mask>
inline Hits hits_of(Mask mask) {
  Hits out;
  std::memcpy(&out.low, &mask, 8);
  std::memcpy(&out.high, reinterpret_cast<const char*>(&mask) + 8, 8);
  return out;
}

template <bool ascii>
inline Hits needing_escape(Block bytes) {
  auto hits = (bytes < 0x20) | (bytes == '"') | (bytes == '\\');
  if constexpr (ascii) hits |= bytes >= 0x7F;
  return hits_of(hits);
}

// The bytes written as a backslash and a letter; a fold, so that each comparison is
// with a constant (a loop over the list was not unrolled).
template <std::size_t... escape>
inline Hits doubled_in(Block bytes, std::index_sequence<escape...>) {
  return hits_of(((bytes == two_character_escapes[escape].first) | ...));
}
inline Hits doubled_in(Block bytes) {
  return doubled_in(bytes, std::make_index_sequence<std::size(two_character_escapes)>{});
}

// The quoted text's length, so that its buffer is made once: a reply of megabytes
// that outgrew its reserve was copied (and its new pages faulted in) again.
template <bool ascii>
std::size_t quoted_size(std::string_view text) {
  constexpr auto& extra = ascii ? ascii_extra : utf8_extra;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  std::size_t size = text.size() + 2;
  for (; static_cast<std::size_t>(end - p) >= block; p += block) {
    Block bytes = load_block(p);
    Hits hits = needing_escape<ascii>(bytes);
    if (!hits) continue;
    // Most escapes in a text are two characters: those are counted in one step.
    Hits doubled = doubled_in(bytes);
    if (hits.low == doubled.low && hits.high == doubled.high)
      size += hits.count();
    else
      for (std::size_t i = 0; i < block; ++i) size += extra[p[i]];
  }
  for (; p < end; ++p) size += extra[*p];
  return size;
}

inline char* write_unit(char* out, unsigned unit) {
  static constexpr char hex[] = "0123456789abcdef";
  *out++ = '\\';
  *out++ = 'u';
  for (int shift = 12; shift >= 0; shift -= 4) *out++ = hex[(unit >> shift) & 15];
  return out;
}

// The length of the character whose valid UTF-8 sequence starts with `lead`.
constexpr int sequence_length(unsigned char lead) { return lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0x80 ? 2 : 1; }

// One character beyond ASCII at `p`, as the library escapes it; gives where its
// sequence ends.
const unsigned char* write_beyond_ascii(char*& out, const unsigned char* p) {
  int length = sequence_length(*p);
  unsigned point = *p++ & (0x7F >> length);
  for (int i = 1; i < length; ++i) point = (point << 6) | (*p++ & 0x3F);
  if (point < 0x10000) {
    out = write_unit(out, point);
  } else {
    point -= 0x10000;
    out = write_unit(write_unit(out, 0xD800 + (point >> 10)), 0xDC00 + (point & 0x3FF));
  }
  return p;
}

// The character at `p`, which needs escaping; advances both.
template <bool ascii>
inline const unsigned char* write_escaped(char*& out, const unsigned char* p) {
  unsigned char c = *p;
  if (ascii && c >= 0x80) return write_beyond_ascii(out, p);
  if (char letter = short_escapes[c]) {
    out[0] = '\\';
    out[1] = letter;
    out += 2;
  } else {
    out = write_unit(out, c);
  }
  return p + 1;
}

// The characters from `p` to `end`, plain or escaped, one by one; gives where the
// output ends.
template <bool ascii>
char* write_characters(char* out, const unsigned char* p, const unsigned char* end) {
  while (p < end) {
    if (plain(*p, ascii))
      *out++ = static_cast<char>(*p++);
    else
      p = write_escaped<ascii>(out, p);
  }
  return out;
}

// Copies the bytes from `p` on, whole blocks at a time, up to the first that
// `hits_in` finds: true there, false once less than a block is left. Each block is
// stored whole and what follows its plain start is written over, so the output must
// have at least as many bytes left as the input.
template <typename Find>
inline bool copy_to_hit(char*& out, const unsigned char*& p, const unsigned char* end, Find hits_in) {
  while (static_cast<std::size_t>(end - p) >= block) {
    Block bytes = load_block(p);
    std::memcpy(out, &bytes, block);
    Hits hits = hits_in(bytes);
    std::size_t plain = hits ? hits.first() : block;
    out += plain;
    p += plain;
    if (hits) return true;
  }
  return false;
}

template <bool ascii>
void write_quoted(char* out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  *out++ = '"';
  while (copy_to_hit(out, p, end, [](Block bytes) { return needing_escape<ascii>(bytes); }))
    p = write_escaped<ascii>(out, p);
  *write_characters<ascii>(out, p, end) = '"';
}

template <bool ascii>
void append_quoted(std::string& out, std::string_view text) {
  const std::size_t start = out.size();
  const std::size_t needed = start + quoted_size<ascii>(text);
  if (needed > out.capacity()) {
    // Room for what usually follows a large string (the rest of its record) too.
    out.reserve(needed + needed / 64 + 256);
    platform::prefer_huge_pages(out.data(), out.capacity());
  }
  out.resize_and_overwrite(needed, [&](char* data, std::size_t size) {
    write_quoted<ascii>(data + start, text);
    return size;
  });
}

void append_string(std::string& out, const std::string& text, bool ascii) {
  if (!platform::valid_utf8(text))
    out += Json(text).dump(-1, ' ', ascii, Json::error_handler_t::replace);
  else if (ascii)
    append_quoted<true>(out, text);
  else
    append_quoted<false>(out, text);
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

// Below this a text's escaping and parsing cost little; above it they were most of
// a large reply's time in the page.
constexpr std::size_t raw_text_minimum = 64 * 1024;
// Beyond one character in this many bytes that is not plain ASCII, putting the text
// back together in the page costs more than parsing its escaped form.
constexpr std::size_t raw_text_density = 64;

// Appends `text` to `out` with each NUL and each character beyond ASCII replaced by one
// NUL, and those characters to `taken` in order. False, with `out` as it was, when
// they are too many for the raw form to pay.
bool append_raw(std::string& out, std::string_view text, std::string& taken) {
  const std::size_t start = out.size();
  std::size_t left = text.size() / raw_text_density;
  bool fits = true;
  // What is written never outruns what is read (copy_to_hit's condition).
  out.resize_and_overwrite(start + text.size(), [&](char* data, std::size_t) {
    char* to = data + start;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    // NUL (the stand-in) and every byte of a character beyond ASCII.
    const auto not_raw = [](Block bytes) { return hits_of((bytes == 0) | (bytes >= 0x80)); };
    while (p < end) {
      // Less than a block left: byte by byte.
      if (!copy_to_hit(to, p, end, not_raw)) {
        if (p == end) break;
        if (*p != 0 && *p < 0x80) {
          *to++ = static_cast<char>(*p++);
          continue;
        }
      }
      if (left-- == 0) {
        fits = false;
        return start;
      }
      const auto length = static_cast<std::size_t>(sequence_length(*p));
      taken.append(reinterpret_cast<const char*>(p), length);
      *to++ = '\0';
      p += length;
    }
    return static_cast<std::size_t>(to - data);
  });
  return fits;
}

// The text that travels raw: the value itself, or its object's longest text member
// (`key` names it).
struct RawCandidate {
  const std::string* text = nullptr;
  std::optional<std::string> key;
};

RawCandidate raw_candidate(const Json& value) {
  if (value.is_string()) return {&value.get_ref<const std::string&>(), std::nullopt};
  RawCandidate longest;
  if (!value.is_object()) return longest;
  for (const auto& [key, member] : value.items()) {
    if (!member.is_string()) continue;
    const auto& text = member.get_ref<const std::string&>();
    if (!longest.text || text.size() > longest.text->size()) longest = {&text, key};
  }
  return longest;
}

}  // namespace

std::string page_text(const Json& value) {
  auto [text, key] = raw_candidate(value);
  if (!text || text->size() < raw_text_minimum || !platform::valid_utf8(*text)) return compact_ascii(value);
  std::string out;
  out.reserve(text->size() + text->size() / 8 + 256);
  platform::prefer_huge_pages(out.data(), out.capacity());
  out += '\x01';
  std::string taken;
  if (!append_raw(out, *text, taken)) return compact_ascii(value);
  // The rest of the object, the raw text's member in its place as null.
  Json rest = nullptr;
  if (key) {
    rest = Json::object();
    for (const auto& [name, member] : value.items()) rest[name] = name == *key ? Json(nullptr) : member;
  }
  out += '\n';
  append_compact(out, Json::array({std::move(rest), key ? Json(*key) : Json(nullptr), std::move(taken)}), true);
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
