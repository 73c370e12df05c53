/*
 * Asks fontconfig for the best match to a family name and decides whether the match really bears
 * that name or merely stands in for it. The name goes into a pattern, the loaded configuration's
 * substitutions extend that pattern, and the matched font's names are compared with the pattern's
 * leading names. The configuration is loaded once and stays owned by the FontFamilies that answers
 * the queries.
 */
#include "platform/fonts.hpp"

#include <fontconfig/fontconfig.h>
#include <unistd.h>

namespace lumra::platform {

namespace {

struct PatternRelease {
  void operator()(FcPattern* pattern) const { FcPatternDestroy(pattern); }
};
using Pattern = std::unique_ptr<FcPattern, PatternRelease>;

// The pattern's family names up to the last one bound strongly: the names a match
// may carry for the requested one to count as found.
int strong_family_count(FcPattern* pattern) {
  int count = 0;
  FcValue value;
  FcValueBinding binding;
  // A weak name before a strong one counts too: the bindings strong, weak, strong, weak give 3.
  for (int i = 0; FcPatternGetWithBinding(pattern, FC_FAMILY, i, &value, &binding) == FcResultMatch; ++i)
    if (binding != FcValueBindingWeak) count = i + 1;
  return count;
}

bool names_one_of(FcPattern* font, FcPattern* wanted, int wanted_count) {
  FcChar8* name = nullptr;
  // A font can carry several family names, so each is compared with the first wanted_count names;
  // a count of 0 matches nothing.
  for (int i = 0; FcPatternGetString(font, FC_FAMILY, i, &name) == FcResultMatch; ++i) {
    FcChar8* candidate = nullptr;
    for (int j = 0; j < wanted_count; ++j)
      if (FcPatternGetString(wanted, FC_FAMILY, j, &candidate) == FcResultMatch &&
          FcStrCmpIgnoreCase(name, candidate) == 0)
        return true;
  }
  return false;
}

bool readable(FcPattern* font) {
  FcChar8* file = nullptr;
  return FcPatternGetString(font, FC_FILE, 0, &file) == FcResultMatch &&
         access(reinterpret_cast<const char*>(file), R_OK) == 0;
}

}  // namespace

void FontFamilies::Release::operator()(_FcConfig* config) const { FcConfigDestroy(config); }

std::expected<FontFamilies, std::string> FontFamilies::load() {
  FcConfig* config = FcInitLoadConfigAndFonts();
  if (!config) return std::unexpected("the font configuration could not be loaded");
  return FontFamilies(config);
}

bool FontFamilies::has(std::string_view family) const {
  Pattern pattern(FcPatternCreate());
  if (!pattern) return false;
  std::string name(family);
  FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(name.c_str()));
  // Must run before the match: it edits the pattern in place, and strong_family_count later reads
  // the names it added.
  FcConfigSubstitute(config_.get(), pattern.get(), FcMatchPattern);
  FcDefaultSubstitute(pattern.get());
  FcResult result;
  Pattern font(FcFontMatch(config_.get(), pattern.get(), &result));
  return font && readable(font.get()) && names_one_of(font.get(), pattern.get(), strong_family_count(pattern.get()));
}

}  // namespace lumra::platform
