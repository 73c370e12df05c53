#include "fsops/needles.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

namespace lumra::fsops {
namespace {

// How often a byte turns up in source code and prose, roughly; lower is rarer.
int byte_commonness(unsigned char byte) {
  constexpr std::string_view letters = "etaoinsrhldcumfpgwybvkxjqz";  // most common first
  if (byte >= 'a' && byte <= 'z') return 80 - 3 * static_cast<int>(letters.find(static_cast<char>(byte)));
  if (byte >= 'A' && byte <= 'Z') return 30 - static_cast<int>(letters.find(static_cast<char>(byte + 32)));
  if (byte == ' ') return 100;
  if (byte == '\t' || byte == '\r') return 40;
  if (byte >= '0' && byte <= '9') return 25;
  if (std::string_view("(){}[];,.=_-\"'/:*#<>").find(static_cast<char>(byte)) != std::string_view::npos) return 30;
  return byte < 0x80 ? 10 : 3;
}

// ASCII case alone, whatever the locale says of other bytes.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

bool is_spelt_as_typed(char c) {
  return static_cast<unsigned char>(c) < 0x80 && std::string_view("kKsS").find(c) == std::string_view::npos;
}

// How often a byte of a folded piece turns up in either case.
int folded_commonness(char c) {
  int sum = byte_commonness(static_cast<unsigned char>(ascii_lower(c)));
  if (ascii_upper(c) != ascii_lower(c)) sum += byte_commonness(static_cast<unsigned char>(ascii_upper(c)));
  return sum;
}

bool equal_ignoring_ascii_case(const char* text, std::string_view piece) {
  for (std::size_t i = 0; i < piece.size(); ++i)
    if (ascii_lower(text[i]) != ascii_lower(piece[i])) return false;
  return true;
}

// Sixteen bytes at a time: the compiler's vectors are plain SSE2 on x86-64.
using Block = unsigned char __attribute__((vector_size(16)));
using Halves = std::uint64_t __attribute__((vector_size(16)));  // a block's first bytes, then its last
constexpr std::size_t block = sizeof(Block);
static_assert(std::endian::native == std::endian::little, "a block's first bytes are its low bits");

Block load_block(const char* p) {
  Block bytes;
  std::memcpy(&bytes, p, block);
  return bytes;
}

// The two rarest places of a folded piece in the order they stand; a piece of one
// byte gives its one place twice.
std::pair<std::size_t, std::size_t> rarest_places(std::string_view piece) {
  std::vector<std::size_t> places(piece.size());
  for (std::size_t i = 0; i < places.size(); ++i) places[i] = i;
  std::stable_sort(places.begin(), places.end(), [&](std::size_t a, std::size_t b) {
    return folded_commonness(piece[a]) < folded_commonness(piece[b]);
  });
  const std::size_t second = places.size() > 1 ? places[1] : places[0];
  return {std::min(places[0], second), std::max(places[0], second)};
}

}  // namespace

Needles::Probe Needles::probe(std::string_view piece, std::size_t at) {
  const char c = piece[at];
  const bool letter = ascii_lower(c) != ascii_upper(c);
  return {at, static_cast<unsigned char>(letter ? 0x20 : 0), static_cast<unsigned char>(ascii_lower(c))};
}

Needles Needles::exact(std::string piece) {
  Needles needles;
  needles.exact_ = true;
  if (!piece.empty()) needles.pieces_.push_back({std::move(piece)});
  return needles;
}

Needles Needles::folded(const std::vector<std::string>& pieces) {
  Needles needles;
  for (const auto& text : pieces) {
    if (text.empty()) continue;
    const auto [first, second] = rarest_places(text);
    needles.pieces_.push_back({text, {probe(text, first), probe(text, second)}});
  }
  return needles;
}

std::string Needles::folded_piece(std::string_view text) {
  std::string_view best;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::size_t end = i;
    while (end < text.size() && is_spelt_as_typed(text[end])) ++end;
    if (end - i > best.size()) best = text.substr(i, end - i);
    i = end;
  }
  return std::string(best);
}

int Needles::commonness(std::string_view folded) {
  int rarest = 0;
  for (std::size_t i = 0; i < folded.size(); ++i)
    if (i == 0 || folded_commonness(folded[i]) < rarest) rarest = folded_commonness(folded[i]);
  return rarest;
}

bool Needles::ascii() const {
  return std::all_of(pieces_.begin(), pieces_.end(), [](const Piece& piece) {
    return std::all_of(piece.text.begin(), piece.text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  });
}

Needles::Finder::Finder(const Needles& needles, std::string_view text)
    : needles_(needles), text_(text), cursors_(needles.pieces_.size()) {}

std::size_t Needles::Finder::next(std::size_t from) {
  std::size_t nearest = std::string_view::npos;
  for (std::size_t p = 0; p < cursors_.size(); ++p) {
    Cursor& cursor = cursors_[p];
    if (!cursor.searched || (cursor.found != std::string_view::npos && cursor.found < from)) {
      cursor.found = find(p, from);
      cursor.searched = true;
    }
    nearest = std::min(nearest, cursor.found);
  }
  return nearest;
}

// The next place where the piece stands, as written or (folded) in other ASCII
// case. A folded piece's two probes test a block of places at once, and only the
// places where both hold are compared whole.
std::size_t Needles::Finder::find(std::size_t index, std::size_t from) const {
  const Piece& piece = needles_.pieces_[index];
  const std::size_t length = piece.text.size();
  if (from > text_.size() || text_.size() - from < length) return std::string_view::npos;
  const char* text = text_.data();
  if (needles_.exact_) {
    const void* at = ::memmem(text + from, text_.size() - from, piece.text.data(), length);
    return at ? static_cast<std::size_t>(static_cast<const char*>(at) - text) : std::string_view::npos;
  }
  const auto& [first, second] = piece.probes;
  const Block fold1 = Block{} + first.fold, want1 = Block{} + first.want;
  const Block fold2 = Block{} + second.fold, want2 = Block{} + second.want;
  const std::size_t last = text_.size() - length;  // the last place the piece fits at
  std::size_t at = from;
  for (; at + second.at + block <= text_.size(); at += block) {
    const auto at_first = (load_block(text + at + first.at) | fold1) == want1;
    const auto both = reinterpret_cast<Halves>(at_first & ((load_block(text + at + second.at) | fold2) == want2));
    if ((both[0] | both[1]) == 0) continue;
    for (std::size_t half = 0; half < 2; ++half) {
      for (std::uint64_t hits = both[half]; hits != 0;) {
        const auto byte = static_cast<std::size_t>(__builtin_ctzll(hits)) / 8;
        hits &= ~(std::uint64_t{0xFF} << (8 * byte));
        const std::size_t start = at + 8 * half + byte;
        if (start <= last && equal_ignoring_ascii_case(text + start, piece.text)) return start;
      }
    }
  }
  for (; at <= last; ++at)
    if (equal_ignoring_ascii_case(text + at, piece.text)) return at;
  return std::string_view::npos;
}

}  // namespace lumra::fsops
