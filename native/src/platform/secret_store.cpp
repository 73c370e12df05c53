/*
 * Keeps text secrets in the desktop's secret service through libsecret, with blocking calls.
 * lookup(), store() and clear() each get the service first, then describe the entry twice, as a
 * schema of attribute names and as a table of their values, which together select the items. None
 * of them asks for an unlock: where a locked item or keyring stands in the way, they return
 * locked_text. The small deleters tie each GLib object to a unique_ptr, so that early returns
 * release it too.
 */
#include "platform/secret_store.hpp"

#include <libsecret/secret.h>

#include <memory>

namespace lumra::platform::secret_store {
namespace {

struct Unref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using Owned = std::unique_ptr<T, Unref>;

// Releases the table only; its strings belong to the Entry.
struct HashTableFree {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableFree>;

// Frees the list nodes and drops the reference held on each item; a null list is simply an empty
// result.
struct ListFree {
  void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
using Items = std::unique_ptr<GList, ListFree>;

struct ValueFree {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using Error = std::unique_ptr<GError, ErrorFree>;

// A schema of string attributes with the entry's names; libsecret keeps the pointers.
struct Schema {
  // Zeroing the whole value matters: libsecret reads the attributes up to the first one without a
  // name, so the loop leaves the last slot empty. The Entry must outlive the schema, whose
  // pointers lead into it.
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

// The table is made without destroy functions and borrows the entry's strings, so it must not
// outlive the entry. The casts only satisfy GLib's untyped pointers.
Attributes attributes_of(const Entry& entry) {
  Attributes table(g_hash_table_new(g_str_hash, g_str_equal));
  for (const auto& [name, value] : entry.attributes)
    g_hash_table_insert(table.get(), const_cast<char*>(name.c_str()), const_cast<char*>(value.c_str()));
  return table;
}

// Takes over the error a call reported.
std::unexpected<std::string> failed(GError* reported) {
  // Owning the error here frees it after its message has been copied into the result.
  Error error(reported);
  return std::unexpected(std::string(error->message ? error->message : "the secret store refused"));
}

std::expected<Owned<SecretService>, std::string> service() {
  GError* error = nullptr;
  Owned<SecretService> found(secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error));
  if (error) return failed(error);
  return found;
}

// The entry's items, locked ones included, without unlocking anything.
std::expected<Items, std::string> search(SecretService* store, const Entry& entry, SecretSearchFlags flags) {
  Schema schema(entry);
  auto attributes = attributes_of(entry);
  GError* error = nullptr;
  // SECRET_SEARCH_ALL asks for more than the first match, which lets lookup() pass over a locked
  // item and clear() delete duplicates. No match is a success with a null list.
  Items items(secret_service_search_sync(store, &schema.value, attributes.get(),
                                         static_cast<SecretSearchFlags>(flags | SECRET_SEARCH_ALL), nullptr, &error));
  if (error) return failed(error);
  return items;
}

}  // namespace

// Returns the first readable secret. A locked item is reported only if no other item gave a value;
// with nothing found the result is an empty string, not an error.
std::expected<std::string, std::string> lookup(const Entry& entry) {
  auto store = service();
  if (!store) return std::unexpected(store.error());
  auto items = search(store->get(), entry, SECRET_SEARCH_LOAD_SECRETS);
  if (!items) return std::unexpected(items.error());
  bool locked = false;
  for (GList* at = items->get(); at; at = at->next) {
    auto* item = static_cast<SecretItem*>(at->data);
    if (secret_item_get_locked(item)) {
      locked = true;
      continue;
    }
    std::unique_ptr<SecretValue, ValueFree> value(secret_item_get_secret(item));
    if (!value) continue;
    const gchar* text = secret_value_get_text(value.get());
    // The text belongs to `value`, so it is copied before that is released.
    return std::string(text ? text : "");
  }
  if (locked) return std::unexpected(std::string(locked_text));
  return std::string();
}

std::expected<void, std::string> store(const Entry& entry, const std::string& label, const std::string& secret) {
  auto store = service();
  if (!store) return std::unexpected(store.error());
  GError* error = nullptr;
  Owned<SecretCollection> keyring(secret_collection_for_alias_sync(store->get(), SECRET_COLLECTION_DEFAULT,
                                                                   SECRET_COLLECTION_NONE, nullptr, &error));
  if (error) return failed(error);
  // Without a default keyring the store would ask for a new one's password.
  if (!keyring) return std::unexpected(std::string("the secret store has no default keyring"));
  // Checked before writing, since storing into a locked keyring could bring up an unlock prompt.
  if (secret_collection_get_locked(keyring.get())) return std::unexpected(std::string(locked_text));
  Schema schema(entry);
  auto attributes = attributes_of(entry);
  // The length -1 makes libsecret measure the text up to its terminating zero.
  std::unique_ptr<SecretValue, ValueFree> value(secret_value_new(secret.c_str(), -1, "text/plain"));
  // An item in the keyring with the same attributes is updated rather than doubled.
  secret_service_store_sync(store->get(), &schema.value, attributes.get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                            value.get(), nullptr, &error);
  if (error) return failed(error);
  return {};
}

// Deletes the matches one by one and stops at the first locked item or error; items before it are
// already gone by then. Finding none counts as success.
std::expected<void, std::string> clear(const Entry& entry) {
  auto store = service();
  if (!store) return std::unexpected(store.error());
  auto items = search(store->get(), entry, SECRET_SEARCH_NONE);
  if (!items) return std::unexpected(items.error());
  for (GList* at = items->get(); at; at = at->next) {
    auto* item = static_cast<SecretItem*>(at->data);
    if (secret_item_get_locked(item)) return std::unexpected(std::string(locked_text));
    // GLib expects a null error going into each call, so every round starts with a fresh one.
    GError* error = nullptr;
    secret_item_delete_sync(item, nullptr, &error);
    if (error) return failed(error);
  }
  return {};
}

}  // namespace lumra::platform::secret_store
