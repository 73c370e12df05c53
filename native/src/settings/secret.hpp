#pragma once
// The chat gateway's key in the desktop's secret store: one entry per user for
// this application. No text of this module ever carries the key.
#include <expected>
#include <string>

namespace lumra::settings::secret {

// Why the key could not be read: a store out of reach or refusing, or one that
// holds the entry locked (nothing here asks to unlock it).
enum class Unread { refused, locked };

// The stored key ("" when there is no entry), or why it could not be read.
std::expected<std::string, Unread> fetch();

// Notes that the key came from the settings file: this run knows it.
void learned_from_file();

// Makes the store hold `key`. An empty key removes the entry, but only when
// this run knows the key: an empty key after a load that could not reach the
// store means "unknown", and the stored entry stays. Skips the store when it
// already holds that text as far as this run knows. The error is the store's.
std::expected<void, std::string> put(const std::string& key);

// Forgets what this run knows of the entry, as a new process starts out. What a run
// knows is one value per process, as the entry is one per user and the settings
// have no state object (load and save serve any command on any thread); tests that
// run one after another in one process start each from nothing with this.
void forget();

}  // namespace lumra::settings::secret
