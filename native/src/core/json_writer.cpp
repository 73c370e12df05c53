#include "core/json_writer.hpp"

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/byte_blocks.hpp"
#include "platform/memory.hpp"
#include "platform/utf8.hpp"

namespace lumra {
namespace {

using namespace byte_blocks;

// A valid string is copied in blocks and only what JSON must escape is escaped
// (with `ascii`, also every character beyond ASCII, as \uXXXX); one that is not
// valid UTF-8 goes to the library for its replacement characters. With `ascii` the
// library also escapes DEL.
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

}  // namespace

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

}  // namespace lumra
