#include "fsops/prefilter.hpp"

#include <re2/filtered_re2.h>
#include <re2/re2.h>

#include <algorithm>
#include <vector>

namespace lumra::fsops {
namespace {

// Beyond these the selection and the search for the pieces cost more than they save.
constexpr std::size_t most_atoms = 64;
constexpr std::size_t most_pieces = 8;

// The engine's prefilter: which of its atoms, when present, let the expression match.
class Prefilter {
 public:
  explicit Prefilter(const re2::RE2& expression) {
    int id = 0;
    if (filter_.Add(expression.pattern(), expression.options(), &id) != re2::RE2::NoError) return;
    filter_.Compile(&atoms_);
    added_ = true;
  }
  bool added() const { return added_; }
  const std::vector<std::string>& atoms() const { return atoms_; }
  // A match is possible with only these atoms in the text.
  bool passes(const std::vector<int>& present) const {
    std::vector<int> potential;
    filter_.AllPotentials(present, &potential);
    return !potential.empty();
  }

 private:
  re2::FilteredRE2 filter_{1};  // every atom: which are worth looking for is decided here
  std::vector<std::string> atoms_;  // lower-cased by the engine
  bool added_ = false;
};

}  // namespace

// The atoms are lower-cased, so they are looked for without ASCII case whatever
// the expression's own case; what they spell beyond ASCII, and k and s (the
// lower case of the Kelvin sign and the long s), may stand for other bytes in the
// text, so only an atom's longest piece without them is looked for. An atom
// without such a piece counts as present everywhere. Of the rest, as few as will
// do are kept: every match holds one of those kept, and the rarest are kept first.
Needles expression_needles(const re2::RE2& expression) {
  Prefilter prefilter(expression);
  const auto& atoms = prefilter.atoms();
  if (!prefilter.added() || atoms.empty() || atoms.size() > most_atoms) return {};
  std::vector<std::string> pieces;
  std::vector<int> present;
  std::vector<int> wanted;
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    pieces.push_back(Needles::folded_piece(atoms[i]));
    (pieces.back().empty() ? present : wanted).push_back(static_cast<int>(i));
  }
  if (prefilter.passes(present)) return {};
  // Likeliest first, each given up when a match still needs one of the others:
  // shorter pieces, then those of commoner bytes.
  std::stable_sort(wanted.begin(), wanted.end(), [&](int a, int b) {
    if (pieces[a].size() != pieces[b].size()) return pieces[a].size() < pieces[b].size();
    return Needles::commonness(pieces[a]) > Needles::commonness(pieces[b]);
  });
  std::vector<std::string> kept;
  for (int atom : wanted) {
    present.push_back(atom);
    if (!prefilter.passes(present)) continue;
    present.pop_back();
    kept.push_back(pieces[atom]);
  }
  if (kept.size() > most_pieces) return {};
  return Needles::folded(kept);
}

}  // namespace lumra::fsops
