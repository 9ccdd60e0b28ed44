#include "platform/secrets/secrets.hpp"

#include <libsecret/secret.h>

#include <memory>
#include <mutex>
#include <string>

namespace kovra::platform::secrets {
namespace {

const SecretSchema* credential_schema() {
  static const SecretSchema schema = {
      "com.kovra.desktop.Credential",
      SECRET_SCHEMA_NONE,
      {
          {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &schema;
}

// Keyring calls are rare and short; running them one at a time keeps libsecret's shared service
// object and its session negotiation away from concurrent first use.
std::mutex& keyring_mutex() {
  static std::mutex mutex;
  return mutex;
}

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct GObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
struct HashUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
struct ItemListFree {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};

using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;
using CollectionPtr = std::unique_ptr<SecretCollection, GObjectUnref>;
using ItemPtr = std::unique_ptr<SecretItem, GObjectUnref>;
using HashPtr = std::unique_ptr<GHashTable, HashUnref>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;
using ItemList = std::unique_ptr<GList, ItemListFree>;

bool is_unavailable(const GError* error) {
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_TIMED_OUT:
        return true;
      default:
        return false;
    }
  }
  // No session bus at all (no address, unreachable socket) comes back as an I/O error.
  return error->domain == G_IO_ERROR;
}

SecretsError from_gerror(GError* raw) {
  ErrorPtr error(raw);
  if (!error) return {SecretsErrorKind::kFailed, "unknown keyring failure"};
  SecretsErrorKind kind = SecretsErrorKind::kFailed;
  if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) {
    kind = SecretsErrorKind::kLocked;
  } else if (is_unavailable(error.get())) {
    kind = SecretsErrorKind::kUnavailable;
  }
  return {kind, error->message != nullptr ? error->message : ""};
}

std::expected<ServicePtr, SecretsError> open_service() {
  GError* error = nullptr;
  // OPEN_SESSION negotiates an encrypted transfer of secrets over the bus, and fails at once when
  // no Secret Service answers, which is what tells "no keyring" apart from "no entry".
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (service == nullptr) {
    SecretsError failure = from_gerror(error);
    failure.kind = SecretsErrorKind::kUnavailable;
    return std::unexpected(std::move(failure));
  }
  return ServicePtr(service);
}

HashPtr attributes_for(std::string_view target, std::string_view user) {
  const std::string target_text(target);
  const std::string user_text(user);
  return HashPtr(secret_attributes_build(credential_schema(), "target", target_text.c_str(), "user",
                                         user_text.c_str(), nullptr));
}

// Every entry of (target, user), locked ones included: the search itself never unlocks anything.
std::expected<ItemList, SecretsError> find_items(SecretService* service, std::string_view target,
                                                 std::string_view user) {
  HashPtr attributes = attributes_for(target, user);
  GError* error = nullptr;
  GList* items = secret_service_search_sync(service, credential_schema(), attributes.get(), SECRET_SEARCH_ALL,
                                            nullptr, &error);
  if (error != nullptr) {
    g_list_free_full(items, g_object_unref);
    return std::unexpected(from_gerror(error));
  }
  return ItemList(items);
}

// The collection behind the "default" alias, where entries are stored; none when the service has
// no default keyring.
std::expected<CollectionPtr, SecretsError> default_collection(SecretService* service) {
  GError* error = nullptr;
  CollectionPtr collection(secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                            SECRET_COLLECTION_NONE, nullptr, &error));
  if (error != nullptr) return std::unexpected(from_gerror(error));
  return collection;
}

// The entries of (target, user) in one collection, locked ones included.
std::expected<ItemList, SecretsError> find_items_in(SecretCollection* collection, std::string_view target,
                                                    std::string_view user) {
  HashPtr attributes = attributes_for(target, user);
  GError* error = nullptr;
  GList* items = secret_collection_search_sync(collection, credential_schema(), attributes.get(),
                                               SECRET_SEARCH_ALL, nullptr, &error);
  if (error != nullptr) {
    g_list_free_full(items, g_object_unref);
    return std::unexpected(from_gerror(error));
  }
  return ItemList(items);
}

}  // namespace

std::expected<std::optional<core::SecretString>, SecretsError> read_secret(std::string_view target,
                                                                           std::string_view user) {
  std::lock_guard<std::mutex> hold(keyring_mutex());
  auto service = open_service();
  if (!service) return std::unexpected(service.error());
  // Only the keyring that store_secret writes to: an entry of the same name in another collection
  // is not the saved key (it may be an old one) and must never be read in its place.
  auto collection = default_collection(service->get());
  if (!collection) return std::unexpected(collection.error());
  if (!*collection) return std::optional<core::SecretString>();
  auto items = find_items_in(collection->get(), target, user);
  if (!items) return std::unexpected(items.error());
  if (!*items) return std::optional<core::SecretString>();
  for (GList* node = items->get(); node != nullptr; node = node->next) {
    if (secret_item_get_locked(SECRET_ITEM(node->data))) {
      return std::unexpected(SecretsError{SecretsErrorKind::kLocked, "the entry's keyring is locked"});
    }
  }
  SecretItem* item = SECRET_ITEM(items->get()->data);
  GError* error = nullptr;
  if (!secret_item_load_secret_sync(item, nullptr, &error)) return std::unexpected(from_gerror(error));
  ValuePtr value(secret_item_get_secret(item));
  // The entry exists but holds no value: that is a damaged entry, not a missing one, and reads as
  // empty bytes, which the caller refuses as a format error.
  if (!value) return std::optional<core::SecretString>(core::SecretString());
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  // The value lives in libsecret's wiped memory; this one copy is the caller's, wiped by SecretString.
  return std::optional<core::SecretString>(core::SecretString(std::string_view(bytes, length)));
}

std::expected<void, SecretsError> store_secret(std::string_view target, std::string_view user,
                                               std::string_view label, const core::SecretString& secret) {
  std::lock_guard<std::mutex> hold(keyring_mutex());
  auto service = open_service();
  if (!service) return std::unexpected(service.error());
  auto found = default_collection(service->get());
  if (!found) return std::unexpected(found.error());
  CollectionPtr collection = std::move(*found);
  GError* error = nullptr;
  if (!collection) {
    return std::unexpected(
        SecretsError{SecretsErrorKind::kUnavailable, "the service has no default keyring"});
  }
  // Checked first so that a locked keyring is reported, not answered with an unlock prompt.
  if (secret_collection_get_locked(collection.get())) {
    return std::unexpected(SecretsError{SecretsErrorKind::kLocked, "the default keyring is locked"});
  }
  HashPtr attributes = attributes_for(target, user);
  // secret_value_new copies into libsecret's own memory, which it wipes when the value is freed.
  ValuePtr value(secret_value_new(secret.expose().data(), static_cast<gssize>(secret.size()), "text/plain"));
  const std::string label_text(label);
  ItemPtr item(secret_item_create_sync(collection.get(), credential_schema(), attributes.get(),
                                       label_text.c_str(), value.get(), SECRET_ITEM_CREATE_REPLACE, nullptr,
                                       &error));
  if (error != nullptr) return std::unexpected(from_gerror(error));
  if (!item) return std::unexpected(SecretsError{SecretsErrorKind::kFailed, "the entry was not created"});
  return {};
}

std::expected<void, SecretsError> delete_secret(std::string_view target, std::string_view user) {
  std::lock_guard<std::mutex> hold(keyring_mutex());
  auto service = open_service();
  if (!service) return std::unexpected(service.error());
  auto items = find_items(service->get(), target, user);
  if (!items) return std::unexpected(items.error());
  // All or nothing where it can be told beforehand: a locked entry stops the call before any delete.
  for (GList* node = items->get(); node != nullptr; node = node->next) {
    if (secret_item_get_locked(SECRET_ITEM(node->data))) {
      return std::unexpected(SecretsError{SecretsErrorKind::kLocked, "the entry's keyring is locked"});
    }
  }
  for (GList* node = items->get(); node != nullptr; node = node->next) {
    GError* error = nullptr;
    if (!secret_item_delete_sync(SECRET_ITEM(node->data), nullptr, &error)) {
      return std::unexpected(from_gerror(error));
    }
  }
  return {};
}

}  // namespace kovra::platform::secrets
