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

  // A part of a query matched without case, character by character: the ways each
  // character may be spelt, ASCII letters standing for both their cases.
  using Part = std::vector<std::vector<std::string>>;
  // Parts looked for without case; the empty ones are left out. A part spelt more
  // ways than one is looked for by its longest run spelt one way, and only where
  // one of its spellings stands around that run.
  static Needles folded(const std::vector<Part>& parts);
  // The longest part of `text` (UTF-8) that every text equal to it without case
  // holds and that is spelt at most `most_spellings` ways: each character in each
  // of its cases (k also as the Kelvin sign, s as the long s, ß as ẞ, é as É);
  // empty when the text has no character to take. Of parts as long, the one spelt
  // fewest ways.
  static Part folded_part(std::string_view text);
  static constexpr std::size_t most_spellings = 16;
  // The ways a part may be spelt.
  static std::vector<std::string> spellings(const Part& part);
  // How often the rarest byte of a folded text turns up, in either case, in source
  // code and prose, roughly; lower is rarer.
  static int commonness(std::string_view folded);

  bool empty() const { return pieces_.empty(); }
  // How many pieces are looked for, one search of a text each.
  std::size_t pieces() const { return pieces_.size(); }
  // The spellings looked for, each part's in order.
  std::vector<std::string> spelt() const;
  // No piece holds the replacement character, the only one that decoding a text's
  // invalid bytes puts in: a text whose raw bytes hold no piece holds none decoded.
  bool found_in_raw_bytes() const;

  // Finds the pieces in one text, each no more than once from any place on.
  class Finder {
   public:
    Finder(const Needles& needles, std::string_view text);
    // The first place at or after `from` where a piece starts, or one a little
    // later in the same line; `from` never goes back.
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
  // Two bytes of a piece that a block of text is tested for at once: the rarest,
  // each of a folded piece with its other ASCII case (a byte or'ed with `fold` is `want`).
  struct Probe {
    std::size_t at = 0;
    unsigned char fold = 0;
    unsigned char want = 0;
  };
  struct Spelling {
    std::string text;
    std::size_t run_at;  // where the piece's text stands in it
  };
  struct Piece {
    std::string text;
    Probe probes[2] = {};  // in the order they stand
    std::vector<Spelling> around;  // none: the piece's text is the whole spelling
  };
  static Probe probe(std::string_view piece, std::size_t at, bool folded);
  static Piece piece(std::string text, std::vector<Spelling> around, bool folded);
  // Where one of the piece's spellings starts, at or after `from`, around its text at `at`.
  std::size_t spelt_around(const Piece& piece, std::string_view text, std::size_t at, std::size_t from) const;
  std::vector<Piece> pieces_;
  bool exact_ = false;
};

}  // namespace lumra::fsops
