#pragma once
// Which pieces of text every match of a regular expression holds one of, from the
// engine's own prefilter: the expression's literal parts, each looked for without
// case in all its spellings (fsops/needles.hpp).
#include <re2/re2.h>

#include <string>

#include "fsops/needles.hpp"

namespace lumra::fsops {

// No needles when some match may hold none that is worth looking for.
Needles expression_needles(const std::string& pattern, const re2::RE2::Options& options);

}  // namespace lumra::fsops
