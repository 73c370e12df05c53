#pragma once
// Pieces of text of which every match of a query holds at least one: looked for
// in a whole text before any line is matched, so that a text without one is never
// matched and only the lines that hold one are.
//
//   Needles::Finder finder(needles, text);
//   for (std::size_t at = finder.next(0); at != std::string_view::npos; at = finder.next(line_end(at)))
//     ...the line at `at` may match
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace lumra::fsops {

class Needles {
 public:
  // None: any place of a text may hold a match.
  Needles() = default;
  // One piece, spelt exactly so.
  static Needles exact(std::string piece);
  // Pieces of ASCII bytes, spelt so or in other ASCII case; the empty ones are left out.
  static Needles folded(const std::vector<std::string>& pieces);

  // The longest run of `text` that every text equal to it without case spells so
  // or in other ASCII case: ASCII bytes but the letters k and s, whose other cases
  // may be the Kelvin sign and the long s.
  static std::string folded_piece(std::string_view text);
  // How often the rarest byte of a folded piece turns up, in either case, in source
  // code and prose, roughly; lower is rarer.
  static int commonness(std::string_view folded);

  bool empty() const { return pieces_.empty(); }
  // Every piece is ASCII: decoding a text's invalid bytes adds none and moves none.
  bool ascii() const;

  // Finds the pieces in one text, each no more than once from any place on.
  class Finder {
   public:
    Finder(const Needles& needles, std::string_view text);
    // The first place at or after `from` where a piece starts; `from` never goes back.
    std::size_t next(std::size_t from);

   private:
    struct Cursor {
      std::size_t found = 0;  // where the piece was last found, once searched
      bool searched = false;
    };
    std::size_t find(std::size_t index, std::size_t from) const;

    const Needles& needles_;
    std::string_view text_;
    std::vector<Cursor> cursors_;
  };

 private:
  // Two bytes of a folded piece that a block of text is tested for at once: the
  // rarest, each with its other ASCII case (a byte or'ed with `fold` is `want`).
  struct Probe {
    std::size_t at = 0;
    unsigned char fold = 0;
    unsigned char want = 0;
  };
  struct Piece {
    std::string text;
    Probe probes[2] = {};  // in the order they stand
  };
  static Probe probe(std::string_view piece, std::size_t at);
  std::vector<Piece> pieces_;
  bool exact_ = false;
};

}  // namespace lumra::fsops
