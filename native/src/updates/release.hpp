#pragma once
// The release manifest the feed answers with, and the choice of its platform entry.
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "platform/semver.hpp"
#include "updates/url.hpp"

namespace lumra::updates {

struct PlatformEntry {
  Url url;
  std::string signature;
};

struct Release {
  platform::SemVer version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  // Keyed form: by platform key. Flat form: one entry that serves every key.
  std::map<std::string, PlatformEntry> platforms;
  std::optional<PlatformEntry> flat;
};

// The manifest, or the reader's message for the first rule it breaks.
std::expected<Release, std::string> read_release(const Json& manifest);

// The keys this build looks for, most specific first.
std::vector<std::string> platform_keys();

// The first of the keys the release serves, or the "None of the fallback platforms" text.
std::expected<PlatformEntry, std::string> platform_entry(const Release& release);

// Nothing for a valid RFC 3339 date-time, else what is wrong with it.
std::optional<std::string> rfc3339_fault(std::string_view text);

}  // namespace lumra::updates
