#pragma once
// A reply in the form the page bridge reads: a large text travels as itself, since
// escaping it and parsing it again were most of a large reply's time in the page.
#include <string>

#include "core/json.hpp"

namespace lumra {

// compact_ascii, except for a large text (the value, or the longest text member of
// an object), which travels as itself:
//   "\x01" TEXT "\n" [REST, KEY, CHARACTERS]
// TEXT is the text with each NUL and each character beyond ASCII replaced by one NUL;
// CHARACTERS (JSON) are those characters in order; REST is the object with that member
// null (null for a text value) and KEY its name (null for a text value). The page
// takes the text as a one-byte string and parses only the small rest.
std::string page_text(const Json& value);

}  // namespace lumra
