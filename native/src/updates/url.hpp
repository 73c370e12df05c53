#pragma once
// A small parser for absolute URLs (WHATWG-like for the http family), the feed URL
// and its placeholders.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/semver.hpp"

namespace lumra::updates {

struct Url {
  std::string scheme;  // lower case
  std::string text;    // the serialised form; unsafe characters percent-encoded in upper-case hex
};

// An absolute URL, or the parser's message ("relative URL without a base", "empty host", ...).
std::expected<Url, std::string> parse_url(std::string_view text);

// The placeholders of the feed URL's text filled in, encoded forms first.
std::string fill_placeholders(std::string text, std::string_view current_version);

// The feed URL for a base (trailing slashes dropped), the product slug and the
// current version; "bad update URL {url}: {error}" when it does not parse.
std::expected<Url, std::string> feed_url(std::string_view base, std::string_view slug,
                                         const platform::SemVer& current);

// The base the program asks: LUMRA_UPDATES_URL when set and valid UTF-8, else the built-in one.
std::string feed_base();

}  // namespace lumra::updates
