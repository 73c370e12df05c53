#include "settings/secret.hpp"

#include <mutex>

#include "core/manifest.hpp"
#include "platform/secret_store.hpp"

namespace lumra::settings::secret {
namespace {

const platform::secret_store::Entry& gateway_entry() {
  static const platform::secret_store::Entry entry{
      std::string(manifest::identifier) + ".GatewayKey",
      {{"application", std::string(manifest::identifier)}, {"entry", "openrouter_api_key"}}};
  return entry;
}

// What this run knows of the entry, so that the many saves with an unchanged
// key do not reach the store, and an unknown key is never taken for a cleared one.
struct Knowledge {
  bool key_known = false;             // the store answered, or the file held the key
  std::optional<std::string> stored;  // the entry as last seen in the store; "" for none
};

std::mutex knowledge_lock;
Knowledge knowledge;

}  // namespace

std::expected<std::string, Unread> fetch() {
  std::lock_guard hold(knowledge_lock);
  auto key = platform::secret_store::lookup(gateway_entry());
  if (!key)
    return std::unexpected(key.error() == platform::secret_store::locked_text ? Unread::locked : Unread::refused);
  knowledge = {true, *key};
  return *key;
}

void learned_from_file() {
  std::lock_guard hold(knowledge_lock);
  knowledge.key_known = true;
}

std::expected<void, std::string> put(const std::string& key) {
  std::lock_guard hold(knowledge_lock);
  if (knowledge.stored == key) return {};
  if (key.empty() && !knowledge.key_known) return {};
  auto done = key.empty() ? platform::secret_store::clear(gateway_entry())
                          : platform::secret_store::store(gateway_entry(), "Lumra IDE: OpenRouter API key", key);
  if (done) knowledge = {true, key};
  return done;
}

void forget() {
  std::lock_guard hold(knowledge_lock);
  knowledge = {};
}

}  // namespace lumra::settings::secret
