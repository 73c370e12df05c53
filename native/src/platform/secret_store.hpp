#pragma once
// The desktop's secret store, reached with plain strings: one entry is named by a
// schema name and string attributes. Knows nothing of what the secret is for.
// Nothing here ever asks to unlock the store: a locked entry or keyring fails
// with "the secret store is locked" and no prompt appears.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumra::platform::secret_store {

// The error of every call that met a locked entry or keyring: never the store's
// unlock prompt, so a locked keyring neither pops up a dialog nor blocks the caller.
inline constexpr std::string_view locked_text = "the secret store is locked";

struct Entry {
  std::string schema;
  std::vector<std::pair<std::string, std::string>> attributes;
};

// The stored secret, "" when there is no entry, or the store's error text.
std::expected<std::string, std::string> lookup(const Entry& entry);

std::expected<void, std::string> store(const Entry& entry, const std::string& label, const std::string& secret);

// No entry to remove is no failure.
std::expected<void, std::string> clear(const Entry& entry);

}  // namespace lumra::platform::secret_store
