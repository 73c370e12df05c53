#include "settings/secret.hpp"

#include <libsecret/secret.h>

#include <mutex>

#include "main/manifest.hpp"

namespace lumra::settings::secret {
namespace {

constexpr const char* entry_name = "openrouter_api_key";
const std::string application(manifest::identifier);

const SecretSchema* schema() {
  static const std::string name = application + ".GatewayKey";
  static const SecretSchema value = [] {
    SecretSchema s{};
    s.name = name.c_str();
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"application", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"entry", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &value;
}

std::string take_message(GError* error) {
  std::string text = error->message ? error->message : "the secret store refused";
  g_error_free(error);
  return text;
}

// What this run knows of the entry, so that the many saves with an unchanged
// key do not reach the store, and an unknown key is never taken for a cleared one.
struct Knowledge {
  bool key_known = false;             // the store answered, or the file held the key
  std::optional<std::string> stored;  // the entry as last seen in the store; "" for none
};

std::mutex knowledge_lock;
Knowledge knowledge;

std::expected<void, std::string> store(const std::string& key) {
  GError* error = nullptr;
  secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "Lumra IDE: OpenRouter API key", key.c_str(),
                             nullptr, &error, "application", application.c_str(), "entry", entry_name, nullptr);
  if (error) return std::unexpected(take_message(error));
  return {};
}

std::expected<void, std::string> remove() {
  GError* error = nullptr;
  // False without an error means there was no entry, which is no failure.
  secret_password_clear_sync(schema(), nullptr, &error, "application", application.c_str(), "entry", entry_name,
                             nullptr);
  if (error) return std::unexpected(take_message(error));
  return {};
}

}  // namespace

std::optional<std::string> fetch() {
  std::lock_guard hold(knowledge_lock);
  GError* error = nullptr;
  gchar* text = secret_password_lookup_sync(schema(), nullptr, &error, "application", application.c_str(), "entry",
                                            entry_name, nullptr);
  if (error) {
    g_error_free(error);
    return std::nullopt;
  }
  std::string key = text ? text : "";
  secret_password_free(text);
  knowledge = {true, key};
  return key;
}

void learned_from_file() {
  std::lock_guard hold(knowledge_lock);
  knowledge.key_known = true;
}

std::expected<void, std::string> put(const std::string& key) {
  std::lock_guard hold(knowledge_lock);
  if (knowledge.stored == key) return {};
  if (key.empty() && !knowledge.key_known) return {};
  auto done = key.empty() ? remove() : store(key);
  if (done) knowledge = {true, key};
  return done;
}

}  // namespace lumra::settings::secret
