/*
 * Builds a CSS rule that narrows the page's font lists to the families installed on this system.
 * The lists are found by plain text search in the stylesheet, split into entries, filtered and
 * written back as a :root rule. An empty result means there is nothing to override, and the page
 * keeps its own lists.
 */
#include "window/page_fonts.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "platform/fonts.hpp"

namespace lumra::window {

namespace {

constexpr std::array<std::string_view, 2> font_properties = {"--ui", "--mono"};

constexpr std::array<std::string_view, 13> generic_families = {
    "serif",         "sans-serif", "monospace", "cursive",  "fantasy", "system-ui", "ui-serif",
    "ui-sans-serif", "ui-monospace", "ui-rounded", "math", "emoji", "fangsong"};

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The value of the first declaration of `property` (not a var() use of it).
std::string_view declared_value(std::string_view css, std::string_view property) {
  // The colon must follow the name directly, which also keeps a longer name such as "--ui-size"
  // from matching "--ui".
  const std::string declaration = std::string(property) + ":";
  const auto at = css.find(declaration);
  if (at == std::string_view::npos) return {};
  const auto start = at + declaration.size();
  const auto end = css.find_first_of(";}", start);
  if (end == std::string_view::npos) return {};
  return trimmed(css.substr(start, end - start));
}

// The list's entries as written, quotes kept; commas inside quotes do not split.
std::vector<std::string_view> entries(std::string_view list) {
  std::vector<std::string_view> out;
  char quote = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= list.size(); ++i) {
    // One step past the end acts as a comma, so the last entry is stored by the same branch. If a
    // quote is never closed, that comma counts as quoted and the last entry is left out.
    const char c = i < list.size() ? list[i] : ',';
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == ',') {
      if (auto entry = trimmed(list.substr(start, i - start)); !entry.empty()) out.push_back(entry);
      start = i + 1;
    }
  }
  return out;
}

std::string_view family_name(std::string_view entry) {
  // A lone quote character is both front and back, so the size check leaves it as it is.
  if (entry.size() >= 2 && (entry.front() == '"' || entry.front() == '\'') && entry.back() == entry.front())
    return entry.substr(1, entry.size() - 2);
  return entry;
}

// Takes the entry with its quotes, so a quoted "serif" is looked up as a real family, as CSS
// treats it.
bool generic(std::string_view entry) { return std::ranges::find(generic_families, entry) != generic_families.end(); }

}  // namespace

std::string installed_font_lists(std::string_view page_css, const std::function<bool(std::string_view)>& installed) {
  std::string rules;
  for (auto property : font_properties) {
    const auto all = entries(declared_value(page_css, property));
    std::string kept;
    std::size_t count = 0;
    for (auto entry : all) {
      if (!generic(entry) && !installed(family_name(entry))) continue;
      kept += count++ ? ", " : "";
      kept += entry;
    }
    // Written only when some entries went and some stayed. With only B installed, the --ui list
    // "A", "B", sans-serif becomes "B", sans-serif; with nothing left, the page's own list stands.
    // The !important lets the rule win over the page's normal declaration wherever it is inserted.
    if (count > 0 && count < all.size()) rules += " " + std::string(property) + ": " + kept + " !important;";
  }
  return rules.empty() ? std::string() : ":root {" + rules + " }";
}

std::string installed_font_lists(const PageAssets& assets) {
  const auto css = assets.get("/app.css");
  if (!css) return {};
  auto fonts = platform::FontFamilies::load();
  // If the stylesheet or the system's font list cannot be had, nothing is filtered.
  if (!fonts) return {};
  return installed_font_lists(*css, [&fonts](std::string_view family) { return fonts->has(family); });
}

}  // namespace lumra::window
