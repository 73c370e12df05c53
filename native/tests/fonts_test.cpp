// Which font families the machine has, as the web view's font manager judges a
// name, and the page's font lists cut down to them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "platform/fonts.hpp"
#include "support/temp_folder.hpp"
#include "window/page_fonts.hpp"

namespace fs = std::filesystem;
using lumra::platform::FontFamilies;
using lumra::window::installed_font_lists;

namespace {

constexpr const char* system_font = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";

// A configuration of its own: one font, aliases to it that put it before the name
// (strongly and weakly) and after it, and no generic fallbacks.
class OwnFontConfiguration : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(folder / "fonts");
    fs::copy_file(system_font, folder / "fonts/DejaVuSansMono.ttf");
    lumra::test::put_file(folder / "fonts.conf", R"(<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "fonts.dtd">
<fontconfig>
  <dir>)" + (folder / "fonts") + R"(</dir>
  <cachedir>)" + (folder / "cache") + R"(</cachedir>
  <alias binding="same"><family>Menlo</family><prefer><family>DejaVu Sans Mono</family></prefer></alias>
  <alias><family>Consolas</family><prefer><family>DejaVu Sans Mono</family></prefer></alias>
  <alias><family>Monaco</family><accept><family>DejaVu Sans Mono</family></accept></alias>
</fontconfig>
)");
    const char* before = std::getenv("FONTCONFIG_FILE");
    saved = before ? std::optional<std::string>(before) : std::nullopt;
    setenv("FONTCONFIG_FILE", (folder / "fonts.conf").c_str(), 1);
  }
  void TearDown() override {
    if (saved)
      setenv("FONTCONFIG_FILE", saved->c_str(), 1);
    else
      unsetenv("FONTCONFIG_FILE");
  }

  lumra::test::TempFolder folder;
  std::optional<std::string> saved;
};

TEST_F(OwnFontConfiguration, AFamilyIsThereByItsNameOrAPreferredAliasButNotAFallback) {
  auto fonts = FontFamilies::load();
  ASSERT_TRUE(fonts) << fonts.error();
  const struct {
    const char* family;
    bool there;
  } cases[] = {
      {"DejaVu Sans Mono", true},
      {"dejavu sans mono", true},  // names compare without case
      {"Menlo", true},             // bound "same": drawn with the font it names
      {"Consolas", true},          // preferred to the name, even when bound weakly
      {"Monaco", false},           // a weak name after it is a fallback, not the family
      {"SF Mono", false},          // the one font is still the best match, but of another name
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(fonts->has(c.family), c.there) << '"' << c.family << '"';
}

TEST_F(OwnFontConfiguration, ThePagesListsKeepOnlyTheFamiliesTheMachineHas) {
  const std::string page_css = lumra::test::file_bytes(std::string(LUMRA_SOURCE_DIR) + "/ui/app.css");
  ASSERT_NE(page_css.find("--mono: \"SF Mono\""), std::string::npos) << "the page's lists moved";
  auto fonts = FontFamilies::load();
  ASSERT_TRUE(fonts) << fonts.error();
  EXPECT_EQ(installed_font_lists(page_css, [&](std::string_view f) { return fonts->has(f); }),
            ":root { --ui: sans-serif !important; --mono: Menlo, monospace !important; }");
}

TEST(PageFontLists, KeepTheOrderTheQuotesAndTheGenericFamilies) {
  const std::string css = R"(:root {
  --mono: "SF Mono", 'JetBrains Mono', Menlo, monospace;
  --ui: -apple-system, "Odd, Name", sans-serif;
}
body { font-family: var(--ui); }
)";
  const struct {
    std::set<std::string_view> installed;
    std::string style;
  } cases[] = {
      {{}, ":root { --ui: sans-serif !important; --mono: monospace !important; }"},
      {{"JetBrains Mono", "Odd, Name"},
       ":root { --ui: \"Odd, Name\", sans-serif !important; --mono: 'JetBrains Mono', monospace !important; }"},
      // nothing to drop from --ui: it is left to the page's own sheet
      {{"SF Mono", "-apple-system", "Odd, Name"}, ":root { --mono: \"SF Mono\", monospace !important; }"},
      {{"SF Mono", "JetBrains Mono", "Menlo", "-apple-system", "Odd, Name"}, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(installed_font_lists(css, [&](std::string_view f) { return c.installed.contains(f); }), c.style);
}

TEST(PageFontLists, AListLeftWithNoFamilyOrNoListAtAllChangesNothing) {
  const auto none = [](std::string_view) { return false; };
  EXPECT_EQ(installed_font_lists(":root { --ui: \"SF Pro Text\", Helvetica; }", none), "");
  EXPECT_EQ(installed_font_lists("body { font-family: var(--ui); }", none), "");
  EXPECT_EQ(installed_font_lists(":root { --mono: Menlo", none), "");
}

}  // namespace
