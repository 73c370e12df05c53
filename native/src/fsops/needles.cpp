#include "fsops/needles.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

#include <unicode/uset.h>
#include <unicode/utf8.h>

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

// A character's spellings without case: its ASCII form (whose other case the
// search folds), and each of its other cases beyond ASCII.
std::vector<std::string> case_spellings(UChar32 c) {
  if (c < 0x80 && c != 'k' && c != 'K' && c != 's' && c != 'S') return {std::string(1, ascii_lower(static_cast<char>(c)))};
  std::vector<std::string> spellings;
  USet* cases = uset_open(c, c);
  uset_closeOver(cases, USET_CASE_INSENSITIVE);
  for (int32_t item = 0, items = uset_getItemCount(cases); item < items; ++item) {
    UChar32 first = 0, last = 0;
    UErrorCode error = U_ZERO_ERROR;
    // Strings (a full folding, "ss" for ß) are no single case the engine matches.
    if (uset_getItem(cases, item, &first, &last, nullptr, 0, &error) != 0 || U_FAILURE(error)) continue;
    for (UChar32 member = first; member <= last; ++member) {
      std::string spelt;
      if (member < 0x80) {
        spelt = std::string(1, ascii_lower(static_cast<char>(member)));
      } else {
        char bytes[U8_MAX_LENGTH];
        int32_t length = 0;
        UBool failed = false;
        U8_APPEND(bytes, length, U8_MAX_LENGTH, member, failed);
        if (failed) continue;
        spelt.assign(bytes, static_cast<std::size_t>(length));
      }
      if (std::find(spellings.begin(), spellings.end(), spelt) == spellings.end()) spellings.push_back(spelt);
    }
  }
  uset_close(cases);
  return spellings;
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
std::pair<std::size_t, std::size_t> rarest_places(std::string_view piece, bool folded) {
  auto commonness = [&](std::size_t at) {
    return folded ? folded_commonness(piece[at]) : byte_commonness(static_cast<unsigned char>(piece[at]));
  };
  std::vector<std::size_t> places(piece.size());
  for (std::size_t i = 0; i < places.size(); ++i) places[i] = i;
  std::stable_sort(places.begin(), places.end(),
                   [&](std::size_t a, std::size_t b) { return commonness(a) < commonness(b); });
  const std::size_t second = places.size() > 1 ? places[1] : places[0];
  return {std::min(places[0], second), std::max(places[0], second)};
}

}  // namespace

Needles::Probe Needles::probe(std::string_view piece, std::size_t at, bool folded) {
  const char c = piece[at];
  if (!folded) return {at, 0, static_cast<unsigned char>(c)};
  const bool letter = ascii_lower(c) != ascii_upper(c);
  return {at, static_cast<unsigned char>(letter ? 0x20 : 0), static_cast<unsigned char>(ascii_lower(c))};
}

Needles::Piece Needles::piece(std::string text, std::vector<Spelling> around, bool folded) {
  const auto [first, second] = rarest_places(text, folded);
  Piece made{std::move(text), {}, std::move(around)};
  made.probes[0] = probe(made.text, first, folded);
  made.probes[1] = probe(made.text, second, folded);
  return made;
}

Needles Needles::exact(std::string text) {
  Needles needles;
  needles.exact_ = true;
  if (!text.empty()) needles.pieces_.push_back(piece(std::move(text), {}, false));
  return needles;
}

Needles Needles::folded(const std::vector<Part>& parts) {
  Needles needles;
  for (const auto& part : parts) {
    if (part.empty()) continue;
    // The longest run of characters spelt one way, the rarest of those as long.
    std::size_t run_from = 0, run_to = 0;
    std::string run_text;
    for (std::size_t from = 0; from < part.size(); ++from) {
      std::size_t to = from;
      std::string text;
      while (to < part.size() && part[to].size() == 1) text += part[to++].front();
      if (to - from > run_to - run_from ||
          (to - from == run_to - run_from && to > from && commonness(text) < commonness(run_text)))
        run_from = from, run_to = to, run_text = std::move(text);
    }
    if (run_to - run_from == part.size()) {
      needles.pieces_.push_back(piece(std::move(run_text), {}, true));
    } else if (run_to == run_from) {
      for (auto& spelt : spellings(part)) needles.pieces_.push_back(piece(std::move(spelt), {}, true));
    } else {
      std::vector<Spelling> around{{"", 0}};
      for (std::size_t i = 0; i < part.size(); ++i) {
        std::vector<Spelling> longer;
        for (const auto& start : around)
          for (const auto& spelt : part[i])
            longer.push_back({start.text + spelt, i == run_from ? start.text.size() : start.run_at});
        around = std::move(longer);
      }
      needles.pieces_.push_back(piece(std::move(run_text), std::move(around), true));
    }
  }
  return needles;
}

Needles::Part Needles::folded_part(std::string_view text) {
  // Each character's spellings; none for a byte that is not UTF-8, which no part takes.
  Part characters;
  for (int32_t at = 0, length = static_cast<int32_t>(text.size()); at < length;) {
    UChar32 c = 0;
    U8_NEXT(text.data(), at, length, c);
    characters.push_back(c < 0 ? std::vector<std::string>{} : case_spellings(c));
  }
  // A part without a character spelt one way is looked for in each spelling, so it takes fewer.
  auto within_bound = [](std::size_t count, bool has_run) { return count <= (has_run ? most_spellings : 4); };
  std::size_t best_from = 0, best_to = 0, best_count = 0;
  for (std::size_t from = 0; from < characters.size(); ++from) {
    std::size_t count = 1, to = from;
    bool has_run = false;
    while (to < characters.size() && !characters[to].empty() &&
           within_bound(count * characters[to].size(), has_run || characters[to].size() == 1)) {
      has_run = has_run || characters[to].size() == 1;
      count *= characters[to++].size();
    }
    if (to - from > best_to - best_from || (to - from == best_to - best_from && count < best_count))
      best_from = from, best_to = to, best_count = count;
  }
  return Part(characters.begin() + static_cast<std::ptrdiff_t>(best_from),
              characters.begin() + static_cast<std::ptrdiff_t>(best_to));
}

std::vector<std::string> Needles::spellings(const Part& part) {
  if (part.empty()) return {};
  std::vector<std::string> all{""};
  for (const auto& character : part) {
    std::vector<std::string> longer;
    for (const auto& start : all)
      for (const auto& spelt : character) longer.push_back(start + spelt);
    all = std::move(longer);
  }
  return all;
}

int Needles::commonness(std::string_view folded) {
  int rarest = 0;
  for (std::size_t i = 0; i < folded.size(); ++i)
    if (i == 0 || folded_commonness(folded[i]) < rarest) rarest = folded_commonness(folded[i]);
  return rarest;
}

std::vector<std::string> Needles::spelt() const {
  std::vector<std::string> texts;
  for (const auto& piece : pieces_) {
    if (piece.around.empty()) texts.push_back(piece.text);
    for (const auto& spelling : piece.around) texts.push_back(spelling.text);
  }
  return texts;
}

bool Needles::found_in_raw_bytes() const {
  const auto texts = spelt();
  return std::none_of(texts.begin(), texts.end(),
                      [](const std::string& text) { return text.find("\xEF\xBF\xBD") != std::string::npos; });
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

std::size_t Needles::spelt_around(const Piece& piece, std::string_view text, std::size_t at, std::size_t from) const {
  if (piece.around.empty()) return at;
  for (const auto& spelling : piece.around) {
    if (at < spelling.run_at) continue;
    const std::size_t start = at - spelling.run_at;
    if (start >= from && text.size() - start >= spelling.text.size() &&
        equal_ignoring_ascii_case(text.data() + start, spelling.text))
      return start;
  }
  return std::string_view::npos;
}

// The next place where the piece stands, as written or (folded) in other ASCII
// case. A piece's two probes test a block of places at once, and only the places
// where both hold are compared whole (a folded piece, and the spellings around it).
std::size_t Needles::Finder::find(std::size_t index, std::size_t from) const {
  const Piece& piece = needles_.pieces_[index];
  const std::size_t length = piece.text.size();
  if (from > text_.size() || text_.size() - from < length) return std::string_view::npos;
  const char* text = text_.data();
  const std::size_t last = text_.size() - length;  // the last place the piece fits at
  // Where a match starts when the piece stands at `start`.
  auto spelt_at = [&](std::size_t start) {
    if (start > last) return std::string_view::npos;
    if (needles_.exact_) return std::memcmp(text + start, piece.text.data(), length) == 0 ? start : std::string_view::npos;
    if (!equal_ignoring_ascii_case(text + start, piece.text)) return std::string_view::npos;
    return needles_.spelt_around(piece, text_, start, from);
  };
  const auto& [first, second] = piece.probes;
  const Block fold1 = Block{} + first.fold, want1 = Block{} + first.want;
  const Block fold2 = Block{} + second.fold, want2 = Block{} + second.want;
  std::size_t at = from;
  for (; at + second.at + block <= text_.size(); at += block) {
    const auto at_first = (load_block(text + at + first.at) | fold1) == want1;
    const auto both = reinterpret_cast<Halves>(at_first & ((load_block(text + at + second.at) | fold2) == want2));
    if ((both[0] | both[1]) == 0) continue;
    for (std::size_t half = 0; half < 2; ++half) {
      for (std::uint64_t hits = both[half]; hits != 0;) {
        const auto byte = static_cast<std::size_t>(__builtin_ctzll(hits)) / 8;
        hits &= ~(std::uint64_t{0xFF} << (8 * byte));
        if (const std::size_t spelt = spelt_at(at + 8 * half + byte); spelt != std::string_view::npos) return spelt;
      }
    }
  }
  for (; at <= last; ++at)
    if (const std::size_t spelt = spelt_at(at); spelt != std::string_view::npos) return spelt;
  return std::string_view::npos;
}

}  // namespace lumra::fsops
