#include "updates/version.hpp"

namespace lumra::updates {

std::string_view without_v(std::string_view text) {
  text.remove_prefix(std::min(text.find_first_not_of('v'), text.size()));
  return text;
}

std::optional<platform::SemVer> parse_release_version(std::string_view text) {
  return platform::parse_semver(without_v(text));
}

bool same_version(const platform::SemVer& a, const platform::SemVer& b) {
  // Pre-release identifiers never carry leading zeros, so equal texts mean equal values.
  return a.major == b.major && a.minor == b.minor && a.patch == b.patch && a.pre == b.pre && a.build == b.build;
}

}  // namespace lumra::updates
