#pragma once
// Compact JSON, the text of every reply and event. The library's own writer sends
// every byte of a string through its UTF-8 decoder, which was most of the time of a
// large reply (a file's content); this one gives the same text, copying a valid
// string in blocks.
#include <string>

#include "core/json.hpp"

namespace lumra {

// Compact JSON; invalid UTF-8 in a string is replaced rather than failing.
std::string compact(const Json& value);
// The same with every character beyond ASCII escaped (\uXXXX): a reply's text, which a
// web view then takes as a one-byte string.
std::string compact_ascii(const Json& value);
// Appends compact (with `ascii`, compact_ascii) JSON of `value` to `out`.
void append_compact(std::string& out, const Json& value, bool ascii);

}  // namespace lumra
