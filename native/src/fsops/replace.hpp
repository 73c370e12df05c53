#pragma once
// Project replace: every match of a query in a project's text files, or in those
// named, replaced with the same line model as the search. Editor texts are never
// written: their new texts go back to the page.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fsops/scan_pool.hpp"
#include "fsops/search.hpp"
#include "platform/files.hpp"

namespace lumra::fsops {

class Matcher;

struct ReplaceRequest {
  std::string root{};
  std::string query{};
  std::string replacement{};
  bool case_sensitive = false;
  bool regex = false;
  std::optional<std::vector<std::string>> only{};  // relative paths; none: every text file
  EditorTexts unsaved{};
  bool dry_run = false;
};

struct Replaced {
  std::vector<std::string> files;  // walk order
  std::uint64_t replacements = 0;
  std::vector<std::string> skipped;                          // not UTF-8, holding a match
  std::vector<std::pair<std::string, std::string>> unsaved;  // path, new editor text; walk order
  std::vector<std::string> failed;                           // "{path}: {error}"
};

struct Replacement {
  std::string text;  // the new text; empty when nothing matched
  std::uint64_t count = 0;
};

// Every match of every line replaced; line ends stay as they were. In regular
// expression mode "$1", "$name", "${name}" and "$$" in the replacement stand for
// groups and a dollar sign; in literal mode it goes in as written.
Replacement replace_in_text(std::string_view text, const Matcher& matcher, std::string_view replacement);

// Called with the relative path just before the check that the file is still as
// it was read: once its new bytes wait in their temporary file, before the
// temporary is named, or before they are written in place.
using BeforeCheck = std::function<void(std::string_view path)>;

// Seams for tests.
struct ReplaceSeams {
  BeforeCheck before_check{};
  platform::WallClock now{};  // ages the temporaries killed writers left beside a file
};

// The matcher's error text for a query it cannot compile; every other failure is
// a file's entry in `failed`. The walk passes over the program's own temporaries.
std::expected<Replaced, std::string> replace(const ReplaceRequest& request, ScanPool& pool = ScanPool::shared(),
                                             const ReplaceSeams& seams = {});

}  // namespace lumra::fsops
