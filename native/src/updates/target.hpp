#pragma once
// What this build is: the names the feed URL and the platform keys are made of.
#include <string_view>

namespace lumra::updates {

inline constexpr std::string_view os_name = "linux";
#if defined(__x86_64__)
inline constexpr std::string_view arch_name = "x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view arch_name = "aarch64";
#else
inline constexpr std::string_view arch_name = "unknown";
#endif
// Only the AppImage build checks for updates.
inline constexpr std::string_view bundle_type = "appimage";

}  // namespace lumra::updates
