#include "platform/secret_store.hpp"

#include <libsecret/secret.h>

#include <memory>

namespace lumra::platform::secret_store {
namespace {

struct HashTableFree {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableFree>;

// A schema of string attributes with the entry's names; libsecret keeps the pointers.
struct Schema {
  explicit Schema(const Entry& entry) : value{} {
    value.name = entry.schema.c_str();
    value.flags = SECRET_SCHEMA_NONE;
    std::size_t i = 0;
    for (const auto& [name, unused] : entry.attributes) {
      if (i + 1 >= std::size(value.attributes)) break;
      value.attributes[i++] = {name.c_str(), SECRET_SCHEMA_ATTRIBUTE_STRING};
    }
  }
  SecretSchema value;
};

Attributes attributes_of(const Entry& entry) {
  Attributes table(g_hash_table_new(g_str_hash, g_str_equal));
  for (const auto& [name, value] : entry.attributes)
    g_hash_table_insert(table.get(), const_cast<char*>(name.c_str()), const_cast<char*>(value.c_str()));
  return table;
}

std::string take_message(GError* error) {
  std::string text = error->message ? error->message : "the secret store refused";
  g_error_free(error);
  return text;
}

}  // namespace

std::expected<std::string, std::string> lookup(const Entry& entry) {
  Schema schema(entry);
  auto attributes = attributes_of(entry);
  GError* error = nullptr;
  gchar* text = secret_password_lookupv_sync(&schema.value, attributes.get(), nullptr, &error);
  if (error) return std::unexpected(take_message(error));
  std::string secret = text ? text : "";
  secret_password_free(text);
  return secret;
}

std::expected<void, std::string> store(const Entry& entry, const std::string& label, const std::string& secret) {
  Schema schema(entry);
  auto attributes = attributes_of(entry);
  GError* error = nullptr;
  secret_password_storev_sync(&schema.value, attributes.get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                              secret.c_str(), nullptr, &error);
  if (error) return std::unexpected(take_message(error));
  return {};
}

std::expected<void, std::string> clear(const Entry& entry) {
  Schema schema(entry);
  auto attributes = attributes_of(entry);
  GError* error = nullptr;
  // False without an error means there was no entry.
  secret_password_clearv_sync(&schema.value, attributes.get(), nullptr, &error);
  if (error) return std::unexpected(take_message(error));
  return {};
}

}  // namespace lumra::platform::secret_store
