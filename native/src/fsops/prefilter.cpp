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
  Prefilter(const std::string& pattern, const re2::RE2::Options& options) {
    int id = 0;
    if (filter_.Add(pattern, options, &id) != re2::RE2::NoError) return;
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

// The atoms are lower-cased, so they are looked for without case whatever the
// expression's own case: each as the part of it that folded_part takes, its ASCII
// letters in either case and every other case of its other characters spelt out.
// An atom without such a part counts as present everywhere. Of the rest, as few as
// will do are kept: every match holds one of those kept, and the rarest are kept first.
Needles expression_needles(const std::string& pattern, const re2::RE2::Options& options) {
  Prefilter prefilter(pattern, options);
  const auto& atoms = prefilter.atoms();
  if (!prefilter.added() || atoms.empty() || atoms.size() > most_atoms) return {};
  std::vector<Needles::Part> parts;
  std::vector<int> present;
  std::vector<int> wanted;
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    parts.push_back(Needles::folded_part(atoms[i]));
    (parts.back().empty() ? present : wanted).push_back(static_cast<int>(i));
  }
  if (prefilter.passes(present)) return {};
  // Likeliest first, each given up when a match still needs one of the others:
  // shorter parts, then those of commoner bytes.
  std::vector<std::string> first_spelt(parts.size());
  for (int atom : wanted) first_spelt[atom] = Needles::spellings(parts[atom]).front();
  std::stable_sort(wanted.begin(), wanted.end(), [&](int a, int b) {
    if (parts[a].size() != parts[b].size()) return parts[a].size() < parts[b].size();
    return Needles::commonness(first_spelt[a]) > Needles::commonness(first_spelt[b]);
  });
  std::vector<Needles::Part> kept;
  for (int atom : wanted) {
    present.push_back(atom);
    if (!prefilter.passes(present)) continue;
    present.pop_back();
    kept.push_back(parts[atom]);
  }
  Needles needles = Needles::folded(kept);
  if (needles.pieces() > most_pieces) return {};
  return needles;
}

}  // namespace lumra::fsops
