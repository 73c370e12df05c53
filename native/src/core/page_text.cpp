#include "core/page_text.hpp"

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/byte_blocks.hpp"
#include "core/json_writer.hpp"
#include "platform/memory.hpp"
#include "platform/utf8.hpp"

namespace lumra {

namespace {

using namespace byte_blocks;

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

}  // namespace lumra
