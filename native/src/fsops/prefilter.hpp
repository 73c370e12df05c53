#pragma once
// Which pieces of text every match of a regular expression holds one of, from the
// engine's own prefilter: the expression's literal parts, reduced to what a search
// of the whole text can find without folding case beyond ASCII.
#include <string>

#include "fsops/needles.hpp"

namespace re2 {
class RE2;
}

namespace lumra::fsops {

// No needles when some match may hold none that is worth looking for.
Needles expression_needles(const re2::RE2& expression);

}  // namespace lumra::fsops
