#pragma once
// Project search: the lines of a project's text files that match a query, editor
// texts standing in for the files they hold.
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fsops/scan_pool.hpp"

namespace lumra::fsops {

// Relative path (page text) to the text an editor holds for it.
using EditorTexts = std::map<std::string, std::string>;

struct Hit {
  std::string path;  // relative, "/"-joined, page text
  std::uint32_t line;
  std::string text;  // the line trimmed, at most `hit_text_limit` code points
};

inline constexpr std::size_t hit_text_limit = 240;

// The first `limit` matching lines in walk order, one per line however many
// matches it holds; the matcher's error text for a query it cannot compile.
std::expected<std::vector<Hit>, std::string> search(const std::string& root, std::string_view query,
                                                    bool case_sensitive, bool regex, const EditorTexts& unsaved,
                                                    std::size_t limit, ScanPool& pool = ScanPool::shared());

// The line as a hit shows it: Unicode white space off both ends, cut to its first
// `hit_text_limit` code points. `line` is valid UTF-8.
std::string hit_text(std::string_view line);

}  // namespace lumra::fsops
