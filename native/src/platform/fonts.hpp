#pragma once
// Which font families the machine's font configuration resolves, judged the way the
// web view's font manager judges a family name of a CSS font list: the name is
// there when the best match for it, after the configuration's substitutions, is a
// readable font of that name or of a name the configuration puts before it or
// binds to it strongly (an alias's "prefer", or one bound "strong" or "same").
// The weak names it adds after it, such as the generic fallbacks every name gets,
// do not count.
//
//   auto fonts = platform::FontFamilies::load();   // the configuration fontconfig reads
//   if (fonts && fonts->has("JetBrains Mono")) ...
#include <expected>
#include <memory>
#include <string>
#include <string_view>

struct _FcConfig;

namespace lumra::platform {

class FontFamilies {
 public:
  // The configuration and font caches fontconfig finds from the environment
  // (FONTCONFIG_FILE, else the system's); the error text when it cannot load them.
  static std::expected<FontFamilies, std::string> load();

  bool has(std::string_view family) const;

 private:
  struct Release {
    void operator()(_FcConfig* config) const;
  };
  explicit FontFamilies(_FcConfig* config) : config_(config) {}
  std::unique_ptr<_FcConfig, Release> config_;
};

}  // namespace lumra::platform
