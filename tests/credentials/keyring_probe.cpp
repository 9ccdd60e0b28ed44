// A small program the keyring tests start in an environment they cannot set up in their own
// process: with no session bus at all ("unavailable"; "save-unavailable SETTINGS_PATH" saves a new
// connection there), or in a private session whose keyring it locks itself ("locked", run inside its
// own keyring wrapper so no other test sees the lock).
// Prints one line per operation: "<operation>\t<code or ok/none/found>\t<message>".
#include <gio/gio.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/api/api.hpp"
#include "app/api/credentials.hpp"
#include "core/secret.hpp"

namespace {

using kovra::core::SecretString;

constexpr std::string_view kTarget = "KovraDesktop:v1:probe:kovra";
constexpr std::string_view kKey = "probe-key-value-0123456789";

void report_write(const char* op) {
  auto got = kovra::app::write_credential(kTarget, SecretString(kKey));
  std::printf("%s\t%s\t%s\n", op, got ? "ok" : got.error().code.c_str(),
              got ? "" : got.error().message.c_str());
}

void report_read(const char* op) {
  auto got = kovra::app::read_credential(kTarget);
  if (!got) {
    std::printf("%s\t%s\t%s\n", op, got.error().code.c_str(), got.error().message.c_str());
  } else {
    std::printf("%s\t%s\t\n", op, got->has_value() ? "found" : "none");
  }
}

void report_delete(const char* op) {
  auto got = kovra::app::delete_credential(kTarget);
  std::printf("%s\t%s\t%s\n", op, got ? "ok" : got.error().code.c_str(),
              got ? "" : got.error().message.c_str());
}

// Locks the default collection over plain D-Bus, leaving libsecret's own objects in this process
// untouched, so the next calls see the keyring as the service reports it.
bool lock_default_collection() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) return false;
  GVariant* alias = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                "org.freedesktop.Secret.Service", "ReadAlias",
                                                g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)"),
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (alias == nullptr) return false;
  const gchar* path = nullptr;
  g_variant_get(alias, "(&o)", &path);
  GVariantBuilder objects;
  g_variant_builder_init(&objects, G_VARIANT_TYPE("ao"));
  g_variant_builder_add(&objects, "o", path);
  GVariant* locked = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
      g_variant_new("(ao)", &objects), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  g_variant_unref(alias);
  g_object_unref(bus);
  if (locked == nullptr) return false;
  g_variant_unref(locked);
  return true;
}

// configure_connection's body with a new origin, then what the reply says: "save" with ok and the
// keyring issue, or the error; then "kovraKey" and "settingsOrigin" of the reply.
int report_save(const char* settings_path) {
  auto api = kovra::app::load_api_state(std::filesystem::path(settings_path));
  if (!api) {
    std::printf("load\t%s\t%s\n", api.error().code.c_str(), api.error().message.c_str());
    return 1;
  }
  kovra::app::Settings next = kovra::app::default_settings();
  next.origin = "https://saved.example";
  auto status = kovra::app::apply_connection_settings(**api, next);
  if (!status) {
    std::printf("save\t%s\t%s\n", status.error().code.c_str(), status.error().message.c_str());
    return 0;
  }
  std::printf("save\tok\t%s\n", status->keyring_issue.value_or("").c_str());
  std::printf("kovraKey\t%s\t\n", status->kovra_key ? "true" : "false");
  std::printf("settingsOrigin\t%s\t\n", status->settings.origin.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "save-unavailable" && argc > 2) return report_save(argv[2]);
  if (mode == "unavailable") {
    report_write("write");
    report_read("read");
    report_delete("delete");
    return 0;
  }
  if (mode == "locked") {
    report_write("write-before");
    if (!lock_default_collection()) {
      std::printf("lock\tfailed\t\n");
      return 1;
    }
    report_read("read");
    report_write("write");
    report_delete("delete");
    return 0;
  }
  std::fprintf(stderr, "usage: keyring_probe unavailable|locked|save-unavailable SETTINGS_PATH\n");
  return 2;
}
